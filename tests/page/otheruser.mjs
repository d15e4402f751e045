// What another account of the machine can read of the player's files: a
// search run as an unprivileged uid (65534, nobody), which sees only what
// the files' modes let it see. Root runs the tests, so setpriv can drop to
// that uid; the needles go in on standard input, never on a command line.
import { spawn } from 'node:child_process';

export const OTHER_UID = 65534;

// Every file under the roots that the uid can read, searched for each
// needle as ASCII and as UTF-16LE text (some stores keep text so).
const SEARCH = `
import fs from 'node:fs';
import path from 'node:path';
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const { roots, needles } = JSON.parse(Buffer.concat(chunks).toString());
const forms = needles.map((n) => [Buffer.from(n, 'latin1'), Buffer.from(n, 'utf16le')]);
const hits = [];
let read = 0;
const walk = (p) => {
  let st;
  try { st = fs.lstatSync(p); } catch { return; }
  if (st.isDirectory()) {
    let names = [];
    try { names = fs.readdirSync(p); } catch { return; }
    for (const n of names) walk(path.join(p, n));
  } else if (st.isFile()) {
    let data;
    try { data = fs.readFileSync(p); } catch { return; }
    read++;
    forms.forEach((f, i) => { if (f.some((b) => data.includes(b))) hits.push({ needle: i, file: p }); });
  }
};
roots.forEach(walk);
process.stdout.write(JSON.stringify({ read, hits }));
`;

// { read: files the uid could read, hits: [{ needle, file }] }.
export async function searchAsOtherUser(roots, needles) {
  const proc = spawn('setpriv', [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups',
    process.execPath, '--input-type=module', '-e', SEARCH], { cwd: '/', stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => {
    proc.on('exit', resolve);
    proc.stdin.end(JSON.stringify({ roots, needles }));
  });
  if (code !== 0) throw new Error(`the search as uid ${OTHER_UID} failed (${code}): ${err}`);
  return JSON.parse(out);
}
