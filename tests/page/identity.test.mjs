// The Linux window is Orvalis's own to the desktop around it: its icon
// (_NET_WM_ICON) is the packaged orvalis icon drawn from the icon theme,
// and its WM_CLASS is what the desktop entry's StartupWMClass and id name,
// so docks and alt-tab put the window with its launcher. With GTK's stock
// application icon in its place, the same check must fail: it tells the
// packaged icon apart.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { describe, test } from 'node:test';
import { sourceDir, startWorld } from './harness.mjs';
import { iconTheme, renderedIcon } from './desktop.mjs';

const run = promisify(execFile);
const DESKTOP_ID = 'org.zorvikhall.orvalis';
// Mean difference per channel below which an icon is the packaged one: the
// same drawing by the same librsvg, give or take rounding.
const MAX_DIFFERENCE = 4;

// The desktop entry's keys.
function desktopEntry() {
  const text = fs.readFileSync(path.join(sourceDir, 'packaging', `${DESKTOP_ID}.desktop`), 'utf8');
  return Object.fromEntries(text.split('\n').filter((l) => /^[A-Za-z]+=/.test(l)).map((l) => l.split(/=(.*)/s, 2)));
}

// The window's WM_CLASS and _NET_WM_ICON images ({width, height, argb[]}).
async function windowIdentity(world) {
  const env = { ...process.env, DISPLAY: world.display };
  const x = async (cmd, ...args) => (await run(cmd, args, { env, maxBuffer: 64 << 20 })).stdout;
  const win = (await x('xdotool', 'search', '--sync', '--onlyvisible', '--name', '^Orvalis$')).trim().split('\n')[0];
  const wmClass = [...(await x('xprop', '-id', win, 'WM_CLASS')).matchAll(/"([^"]*)"/g)].map((m) => m[1]);
  const out = await x('xprop', '-id', win, '-notype', '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON');
  const icons = [];
  const m = /^_NET_WM_ICON=(.*)$/m.exec(out);
  const values = m ? m[1].split(',').map((v) => Number(v.trim())) : [];
  for (let i = 0; i + 2 <= values.length;) {
    const [width, height] = values.slice(i, i + 2);
    icons.push({ width, height, argb: values.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return { wmClass, icons };
}

// Mean difference per channel, 0 to 255, between an icon of the window and
// the packaged icon drawn at the same size.
function differenceFromPackagedIcon({ width, height, argb }) {
  assert.equal(width, height, 'a square icon');
  const { rgba } = renderedIcon(width);
  let sum = 0;
  for (let i = 0; i < width * height; i++) {
    const v = argb[i];
    const got = [(v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff, (v >>> 24) & 0xff];
    for (let k = 0; k < 4; k++) sum += Math.abs(got[k] - rgba[i * 4 + k]);
  }
  return sum / (width * height * 4);
}

describe('the window\'s identity', () => {
  const entry = desktopEntry();
  const cases = [
    { name: 'with the packaged icon in the theme', stock: false },
    { name: 'with the stock icon in its place, the check fails', stock: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const dir = fs.mkdtempSync('/tmp/orvalis-identity-');
      const data = iconTheme(dir, { stock: c.stock });
      const world = await startWorld({ browser: false, clientEnv: { XDG_DATA_DIRS: `${data}:/usr/share` } });
      try {
        const { wmClass, icons } = await windowIdentity(world);
        assert.equal(entry.StartupWMClass, DESKTOP_ID);
        assert.equal(entry.Icon, 'orvalis');
        assert.deepEqual(wmClass, [DESKTOP_ID, DESKTOP_ID]);
        assert.ok(icons.length > 0, 'no _NET_WM_ICON');
        const differences = icons.map((i) => `${i.width}x${i.height}: ${differenceFromPackagedIcon(i).toFixed(1)}`);
        const matching = icons.filter((icon) => differenceFromPackagedIcon(icon) < MAX_DIFFERENCE);
        if (c.stock) assert.equal(matching.length, 0, `the stock icon passed for the packaged one: ${differences}`);
        else assert.equal(matching.length, icons.length, `not the packaged icon: ${differences}`);
        console.log(`${c.name}: ${differences.join(', ')}`);
      } finally {
        await world.stop();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
