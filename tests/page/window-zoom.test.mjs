// The product's own window (GTK + WebKitGTK) zooms its page with Ctrl + =,
// Ctrl + - and Ctrl + 0, and comes back as it was left: zoomed twice,
// resized and moved, closed, started again. Everything is read from the
// window on its X display: its geometry, and the zoom from the width of the
// login button.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { startWorld, until } from './harness.mjs';
import { areasOf, LOGIN_BLUE, openWindow } from './xwindow.mjs';

const DRAW_TIMEOUT_MS = 15000;

describe('the product window\'s zoom and memory', () => {
  const worlds = [];
  after(async () => {
    for (const w of worlds) await w.stop();
  });

  // One world at a time: each takes the service's port.
  async function open(options = {}) {
    while (worlds.length) await worlds.pop().stop();
    const world = await startWorld({ browser: false, ...options });
    worlds.push(world);
    const view = await openWindow(world);
    // The blue buttons drawn: the page is there to be zoomed and measured.
    await until(async () => areasOf(await view.screenshot(), LOGIN_BLUE).length > 0, 30000, 'the login page to be drawn');
    await view.x('xdotool', 'mousemove', '--window', view.win, '400', '5');
    await view.x('xdotool', 'windowfocus', '--sync', view.win);
    return { world, view };
  }

  // The Login button's width in pixels, once two looks agree.
  async function buttonWidth(view) {
    const areas = await view.settledAreas([LOGIN_BLUE]);
    const first = areas?.[0]?.[0];
    return first ? first.x1 - first.x0 + 1 : null;
  }

  async function waitWidth(view, want, what) {
    let got = null;
    await until(async () => (got = await buttonWidth(view)) !== null && Math.abs(got - want) <= 2, DRAW_TIMEOUT_MS,
      `${what}: a button ${want} px wide`).catch((e) => { throw new Error(`${e.message} (got ${got})`); });
  }

  async function geometry(view) {
    const out = await view.x('xdotool', 'getwindowgeometry', view.win);
    const at = /Position: (-?\d+),(-?\d+)/.exec(out);
    const size = /Geometry: (\d+)x(\d+)/.exec(out);
    return { x: Number(at[1]), y: Number(at[2]), width: Number(size[1]), height: Number(size[2]) };
  }

  test('zoomed twice, resized and moved, closed and started again: the same zoom, size and place', async () => {
    const { world, view } = await open();
    assert.deepEqual(await geometry(view), { x: 0, y: 0, width: 800, height: 600 }, 'the first start');
    const plain = await buttonWidth(view);
    assert.ok(plain > 20, `the Login button is ${plain} px wide`);

    await view.x('xdotool', 'key', 'ctrl+equal');
    await waitWidth(view, plain * 1.1, 'one step in');
    await view.x('xdotool', 'key', 'ctrl+minus');
    await waitWidth(view, plain, 'one step back');
    await view.x('xdotool', 'key', 'ctrl+equal', 'ctrl+equal');
    await waitWidth(view, plain * 1.25, 'two steps in');

    await view.x('xdotool', 'windowsize', '--sync', view.win, '640', '480');
    await view.x('xdotool', 'windowmove', '--sync', view.win, '70', '40');
    await until(async () => JSON.stringify(await geometry(view)) === JSON.stringify({ x: 70, y: 40, width: 640, height: 480 }),
      5000, 'the window resized and moved');

    // Closed as SIGTERM closes it: the same road as the close button.
    await world.client.stop();
    const kept = fs.readFileSync(path.join(world.configHome, 'zorvikhall', 'orvalis', 'window.json'), 'utf8');
    assert.equal(fs.existsSync(path.join(world.configHome, 'zorvikhall', 'orvalis', 'cfg.json')), false,
      'nothing of the window in cfg.json');

    const again = await open({ configFiles: { 'window.json': kept } });
    assert.deepEqual(await geometry(again.view), { x: 70, y: 40, width: 640, height: 480 }, `kept: ${kept}`);
    await waitWidth(again.view, plain * 1.25, 'the zoom kept');
    await again.view.x('xdotool', 'key', 'ctrl+0');
    await waitWidth(again.view, plain, 'Ctrl + 0');
  });

  test('a kept place on no screen is not taken, nor a file that is not the window\'s', async () => {
    for (const [kept, line] of [
      // Tall enough for the login form's buttons at this zoom.
      ['{"width":720,"height":700,"x":5000,"y":4000,"maximized":false,"zoom":1.5}', null],
      ['hello', /\[ui\] window: cannot read its size and zoom: .*window\.json is not a JSON object$/],
    ]) {
      const { world, view } = await open({ configFiles: { 'window.json': kept } });
      const g = await geometry(view);
      if (line) {
        assert.deepEqual(g, { x: 0, y: 0, width: 800, height: 600 }, kept);
        await world.client.waitLine(line, 5000);
      } else {
        assert.deepEqual(g, { x: 0, y: 0, width: 720, height: 700 }, kept);
      }
    }
  });
});
