// "Remember me": the last account name, and the password in the system's
// secret store, across starts of the client. On Linux the store is a real
// Secret Service (gnome-keyring on a bus of the test's own, unlocked for
// it); under Wine (ORVALIS_CLIENT_EXE) the prefix's Credential Manager.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { openPage, setFault, setWorld, startWorld, until } from './harness.mjs';

const run = promisify(execFile);
const underWine = Boolean(process.env.ORVALIS_CLIENT_EXE);
// Distinct enough that finding it in a file means it was written there.
const PASSWORD = 'Rem3mber-me-Pa55word';
const account = (password) => ({ accounts: [{ username: 'Tester', password, session_key: 42 }] });
const BUS_CONFIG = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>`;

// A session bus of its own, with nothing to start on demand: what is on it
// is what the test put there.
async function startBus(dir) {
  fs.writeFileSync(path.join(dir, 'bus.conf'), BUS_CONFIG);
  const proc = spawn('dbus-daemon', [`--config-file=${path.join(dir, 'bus.conf')}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon gave no address')), 10000);
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolve(out.trim()); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`dbus-daemon exited (${code})`)); });
  });
  const exited = new Promise((r) => proc.on('exit', r));
  return {
    address,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) { proc.kill('SIGTERM'); await exited; }
    },
  };
}

// gnome-keyring's Secret Service on that bus, its login keyring under dir,
// unlocked with a password on stdin. It ends with its bus.
async function startKeyring(dir, bus) {
  const env = {
    ...process.env, DBUS_SESSION_BUS_ADDRESS: bus, HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: path.join(dir, 'keyring-run'),
  };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const proc = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--daemonize'],
    { env, stdio: ['pipe', 'pipe', 'pipe'] });
  proc.stdin.end('unlock-for-the-test');
  const code = await new Promise((r) => proc.on('exit', r));
  if (code !== 0) throw new Error(`gnome-keyring-daemon exited (${code})`);
  // It takes its name on the bus a moment after it has returned.
  await until(async () => {
    const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env });
    return /boolean true/.test(stdout);
  }, 10000, 'the Secret Service on the bus');
  return env;
}

// The password the store keeps for Tester; null when none.
async function storedPassword(keyringEnv) {
  if (underWine) {
    const { stdout } = await run('wine', ['reg', 'query', 'HKCU\\Software\\Wine\\Credential Manager', '/s'])
      .catch(() => ({ stdout: '' }));
    return /Orvalis\/zorvikhall/.test(stdout) ? 'kept' : null;
  }
  try {
    const { stdout } = await run('secret-tool', ['lookup', 'xdg:schema', 'org.zorvikhall.orvalis.Password',
      'account', 'Tester'], { env: keyringEnv });
    return stdout;
  } catch {
    return null;
  }
}

// Files under the folders given that hold the password, as text or UTF-16.
function filesHolding(folders, password) {
  const needles = [Buffer.from(password), Buffer.from(password, 'utf16le')];
  const found = [];
  const walk = (p) => {
    let st;
    try { st = fs.lstatSync(p); } catch { return; }
    if (st.isDirectory()) {
      for (const n of fs.readdirSync(p)) walk(path.join(p, n));
    } else if (st.isFile()) {
      const bytes = fs.readFileSync(p);
      if (needles.some((n) => bytes.includes(n))) found.push(p);
    }
  };
  folders.forEach(walk);
  return found;
}

describe('remember me', () => {
  let tmp;
  let bus;
  let keyringEnv;
  let world;
  // Each start of the client keeps the folders of the first.
  // prepare(world) runs before the client starts: the client's own window
  // loads the page at once, and logs in as soon as it has.
  const startClient = async (prepare = (w) => setWorld(w, account(PASSWORD))) => {
    await world?.stop();
    // A profile of its own each time: chromium would open the last one's page.
    fs.rmSync(path.join(tmp, 'chromium'), { recursive: true, force: true });
    world = await startWorld({
      tmp, beforeClient: prepare, clientEnv: bus ? { DBUS_SESSION_BUS_ADDRESS: bus.address } : {},
    });
    return openPage(world);
  };
  const tickAndLogIn = async (page) => {
    await page.waitForSelector('#remember', { state: 'visible' });
    await page.check('#remember');
    await page.fill('#username', 'Tester');
    await page.fill('#password', PASSWORD);
    await page.click('#login_form button[type=submit]');
    await page.waitForSelector('#step2', { state: 'visible' });
  };

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalis-remember-'));
    if (underWine) {
      // The prefix outlives every test: no credential or name of an earlier one.
      await run('wine', ['reg', 'delete', 'HKCU\\Software\\Wine\\Credential Manager', '/f']).catch(() => {});
      fs.rmSync(path.join(process.env.ORVALIS_WINE_APPDATA, 'zorvikhall'), { recursive: true, force: true });
      return;
    }
    bus = await startBus(tmp);
    keyringEnv = await startKeyring(tmp, bus.address);
  });
  after(async () => {
    await world?.stop();
    await bus?.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('ticked at a login, the password logs in by itself at the next start, in no file; Forget removes it', async () => {
    let { page, posts } = await startClient();
    await page.waitForSelector('#remember', { state: 'visible' });
    assert.equal(await page.inputValue('#username'), '');
    assert.ok(!(await page.isChecked('#remember')));
    assert.ok(!(await page.isVisible('#remember_why_row')));
    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/login');
    await tickAndLogIn(page);
    const login = await sent;
    // The form is the service's as before; the box goes beside it.
    assert.equal(login.postData(), `username=Tester&password=${PASSWORD}`);
    assert.equal(login.headers()['x-orvalis-remember'], '1');
    assert.notEqual(await storedPassword(keyringEnv), null, 'stored');
    if (!underWine) assert.equal(await storedPassword(keyringEnv), PASSWORD);

    ({ page, posts } = await startClient());
    await page.waitForSelector('#step2', { state: 'visible' });
    assert.ok(!(await page.isVisible('#step1')));
    // On Linux the window's own page logged in by itself, and this page,
    // loaded while that session lives, opens at the lists and logs in no
    // more; under Wine the page is the browser's alone, and it logs in.
    await world.client.waitLine(/\[ui\] logged in as Tester/);
    assert.deepEqual(posts.filter((p) => /^\/login/.test(p.path)).map((p) => [p.path, p.body]),
      underWine ? [['/login-remembered', '']] : []);
    await page.waitForSelector('#motddiv', { state: 'visible' });

    const folders = underWine
      ? [tmp, process.env.ORVALIS_WINE_APPDATA, process.env.ORVALIS_WINE_LOCALAPPDATA]
      : [tmp];  // config, runtime, home (with its state and data folders)
    assert.deepEqual(filesHolding(folders, PASSWORD), []);
    assert.ok(!world.client.lines.some((l) => l.includes(PASSWORD)), 'the password in the log');
    // One login, whichever page made it: one Host.
    assert.equal(world.client.lines.filter((l) => l.includes('[ui] logged in as Tester')).length, 1);

    await page.click('#settings-tab');
    await page.click('#forget_btn');
    await page.waitForSelector('#settingsinfo', { state: 'visible' });
    assert.equal(await page.textContent('#settingsinfo'),
      'Your password is forgotten: Orvalis will not log in by itself at the next start.');
    assert.equal(await storedPassword(keyringEnv), null, 'still stored after Forget');

    // Only the name is left: filled in, the box clear, no login by itself.
    ({ page, posts } = await startClient());
    await page.waitForFunction(() => document.querySelector('#username').value === 'Tester');
    await page.waitForSelector('#remember', { state: 'visible' });
    assert.ok(!(await page.isChecked('#remember')));
    assert.ok(await page.isVisible('#step1'));
    assert.ok(!posts.some((p) => p.path === '/login-remembered'));
  });

  // The refusal forgets the password at the first page's login; the service
  // holds that login until the page under test has joined it (on Linux the
  // window's own page logs in first).
  const joined = async (w, posts) => {
    await until(() => posts.some((p) => p.path === '/login-remembered'), 15000, 'the automatic login');
    if (underWine) {
      await w.standin.waitLine(/ POST \/qlx-login spoiled: stall$/);
    } else {
      await w.client.waitLine(/\[ui\] a login with the remembered password is under way; waiting for it/);
    }
    await setFault(w, { mode: 'none' });
  };
  const failures = [
    {
      name: 'a changed password fails with the service\'s text and forgets it',
      prepare: async (w) => {
        await setWorld(w, account('changed-meanwhile'));
        await setFault(w, { path: '/qlx-login', mode: 'stall' });
      },
      meanwhile: joined,
      text: /^Error logging in: invalid username or password\.$/,
      kept: false,
    },
    {
      name: 'a stopped service fails with the request\'s text and keeps it',
      prepare: (w) => w.standin.stop(),
      text: /^Error logging in: .+\.$/,
      kept: true,
    },
  ];
  for (const c of failures) {
    test(`at the next start, ${c.name}`, async () => {
      const { page: first } = await startClient();
      await tickAndLogIn(first);
      assert.notEqual(await storedPassword(keyringEnv), null, 'stored');

      const { page, posts } = await startClient(c.prepare);
      if (c.meanwhile) await c.meanwhile(world, posts);
      await page.waitForSelector('#loginerror', { state: 'visible' });
      assert.match(await page.textContent('#loginerror'), c.text);
      assert.ok(await page.isVisible('#step1'));
      assert.ok(!(await page.isVisible('#step2')));
      // As after a click on Login: both fields emptied.
      assert.equal(await page.inputValue('#username'), '');
      assert.equal(await page.inputValue('#password'), '');
      assert.deepEqual(posts.filter((p) => /^\/login/.test(p.path)).map((p) => p.path), ['/login-remembered']);
      assert.equal(await storedPassword(keyringEnv) !== null, c.kept);
      if (c.kept) {
        // Kept, it is still what the box says.
        assert.ok(await page.isChecked('#remember'));
      }
    });
  }
});

// Where no secret store answers, nothing of it is offered and one line says
// why: no session bus at all (how every other test runs the client), or a
// bus without a Secret Service on it.
describe('remember me without a secret store', { skip: underWine && 'Windows always has its Credential Manager' },
  () => {
    let tmp;
    let bus;
    before(async () => {
      tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalis-nostore-'));
      bus = await startBus(tmp);
    });
    after(async () => {
      await bus?.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    });

    const cases = [
      { name: 'no session bus', env: () => ({}), why: /^no session bus$/ },
      { name: 'a bus without a Secret Service', env: () => ({ DBUS_SESSION_BUS_ADDRESS: bus.address }),
        why: /org\.freedesktop\.secrets/ },
    ];
    for (const c of cases) {
      test(`${c.name}: the box is not offered and the page says why`, async () => {
        const world = await startWorld({ clientEnv: c.env() });
        try {
          const { page, posts } = await openPage(world);
          await page.waitForSelector('#remember_why_row', { state: 'visible' });
          const line = await page.textContent('#remember_why');
          const m = /^Remember me is not offered: no secret store answers \((.*)\)\.$/.exec(line);
          assert.ok(m, line);
          assert.match(m[1], c.why);
          assert.ok(!(await page.isVisible('#remember_row')));
          // The login itself is as before, and nothing is sent to remember.
          const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/login');
          await page.fill('#username', 'Tester');
          await page.fill('#password', 'secret');
          await page.click('#login_form button[type=submit]');
          await page.waitForSelector('#step2', { state: 'visible' });
          assert.equal((await sent).headers()['x-orvalis-remember'], undefined);
          assert.ok(!posts.some((p) => p.path === '/login-remembered'));
        } finally {
          await world.stop();
        }
      });
    }
  });
