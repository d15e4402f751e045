// The product's own window (GTK + WebKitGTK) showing a hostile slots page,
// driven as a user would: keys and clicks on its X display. Nothing of the
// page may run, build markup or leave the window's own address, and none of
// the window's own requests may be refused by the loopback server.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { canaries, setWorld, sleep, startWorld, until } from './harness.mjs';
import { forbiddenHits, gadgets, hostileSlotsPage, onlyRouteGadgetsRefused, ROUTE_GADGETS } from './hostile.mjs';

const run = promisify(execFile);

const DANGER_RED = [0xd9, 0x53, 0x4f];  // Bootstrap's btn-danger: the clickable parts of the fragment
const WARNING_ORANGE = [0xf0, 0xad, 0x4e];  // btn-warning: the fragment's link to another site
const LOGIN_BLUE = [0x33, 0x7a, 0xb7];  // btn-primary: the login page has been drawn
const MIN_BUTTON_PIXELS = 100;

describe('the product window', () => {
  let world;
  let env;
  let win;

  async function x(cmd, ...args) {
    const { stdout } = await run(cmd, args, { env });
    return stdout;
  }

  // The window's pixels, from an XWD dump (ZPixmap, 24 or 32 bits a pixel).
  async function screenshot() {
    const file = path.join(world.tmp, 'shot.xwd');
    await x('xwd', '-silent', '-id', win, '-out', file);
    const b = fs.readFileSync(file);
    const u32 = (i) => b.readUInt32BE(i * 4);
    const [headerSize, , format, , width, height, , byteOrder, , , , bitsPerPixel, bytesPerLine] =
      Array.from({ length: 13 }, (_, i) => u32(i));
    const [redMask, greenMask, blueMask] = [u32(14), u32(15), u32(16)];
    const ncolors = u32(19);
    assert.equal(format, 2, 'xwd: ZPixmap expected');
    const data = headerSize + ncolors * 12;
    const bytes = bitsPerPixel / 8;
    const shift = (m) => Math.log2(m & -m);
    const pixel = (px, py) => {
      const at = data + py * bytesPerLine + px * bytes;
      let v = 0;
      for (let k = 0; k < bytes; k++) {
        v += b[at + k] * 2 ** (8 * (byteOrder === 0 ? k : bytes - 1 - k));
      }
      return [(v & redMask) >>> shift(redMask), (v & greenMask) >>> shift(greenMask), (v & blueMask) >>> shift(blueMask)];
    };
    return { width, height, pixel };
  }

  // Bounding boxes of the areas of one exact colour, top to bottom.
  function areasOf(shot, rgb) {
    const { width, height } = shot;
    const hit = new Uint8Array(width * height);
    for (let py = 0; py < height; py++) {
      for (let px = 0; px < width; px++) {
        const [r, g, b] = shot.pixel(px, py);
        hit[py * width + px] = r === rgb[0] && g === rgb[1] && b === rgb[2] ? 1 : 0;
      }
    }
    const boxes = [];
    for (let i = 0; i < hit.length; i++) {
      if (hit[i] !== 1) continue;
      const box = { x0: width, y0: height, x1: 0, y1: 0, n: 0 };
      const todo = [i];
      hit[i] = 2;
      while (todo.length) {
        const j = todo.pop();
        const px = j % width;
        const py = (j - px) / width;
        Object.assign(box, { x0: Math.min(box.x0, px), y0: Math.min(box.y0, py), x1: Math.max(box.x1, px), y1: Math.max(box.y1, py), n: box.n + 1 });
        for (const k of [px > 0 ? j - 1 : -1, px < width - 1 ? j + 1 : -1, j - width, j + width]) {
          if (k >= 0 && k < hit.length && hit[k] === 1) {
            hit[k] = 2;
            todo.push(k);
          }
        }
      }
      if (box.n >= MIN_BUTTON_PIXELS) boxes.push(box);
    }
    return boxes.sort((a, b) => a.y0 - b.y0 || a.x0 - b.x0);
  }

  async function click(px, py, button = 1) {
    await x('xdotool', 'mousemove', '--window', win, String(Math.round(px)), String(Math.round(py)), 'click', String(button));
  }

  before(async () => {
    world = await startWorld({ browser: false });
    env = { ...process.env, DISPLAY: world.display };
    await setWorld(world, {
      games: [{
        name: 'Hostile', map: 'Maps\\Download\\HostileMap.w3x', host_address: '127.0.0.1', slots_total: 10, slots_open: 6,
        // A long location makes a tall row that a click can't miss.
        app_game: { id: 601, bot_id: 150, location: 'Far away '.repeat(120), host: 'HostH' },
        slots_html: hostileSlotsPage(world.serviceURL),
      }],
    });
    win = (await x('xdotool', 'search', '--sync', '--onlyvisible', '--name', '^Orvalis$')).trim().split('\n')[0];
  });
  after(async () => { await world?.stop(); });

  test('a hostile slots page runs nothing in the window, and the window\'s own requests all pass', async () => {
    await until(async () => areasOf(await screenshot(), LOGIN_BLUE).length > 0, 30000, 'the login page to be drawn');
    // Keys go to the window under the pointer; the page focuses the user name.
    await x('xdotool', 'mousemove', '--window', win, '400', '5');
    await x('xdotool', 'windowfocus', win);
    await x('xdotool', 'type', '--delay', '30', 'Tester');
    await x('xdotool', 'key', 'Tab');
    await x('xdotool', 'type', '--delay', '30', 'secret');
    await x('xdotool', 'key', 'Return');
    await world.client.waitLine(/\[ui\] logged in as Tester/);
    await world.client.waitLine(/\[host\] got 1 games/);
    await sleep(2500);  // the page's next "/games" lists it

    // The game's row covers the lower half of the window (the status box
    // sits above the tabs): pick it.
    await click(400, 540);
    await world.standin.waitLine(/GET \/forum\/slots_fast\.php 200/, 10000);
    await until(async () => (await canaries(world)).includes('control'), 10000, 'the fragment\'s control image to load');

    // The fragment sits under the tall row: scroll to the end and click
    // every red button it shows. Positions are taken only from two
    // screenshots that agree, so a page still drawing or still in its smooth
    // scroll (which takes its time on a busy machine) is never clicked on.
    const sameBoxes = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    const settledAreas = async (rgb) => {
      await x('xdotool', 'mousemove', '--window', win, '400', '5');  // no hover colours
      const first = areasOf(await screenshot(), rgb);
      await sleep(300);
      const second = areasOf(await screenshot(), rgb);
      return sameBoxes(first, second) ? second : [];
    };
    let buttons = [];
    await x('xdotool', 'key', 'End');
    await until(async () => {
      buttons = await settledAreas(DANGER_RED);
      // The gadgets and the script link.
      if (buttons.length >= gadgets(world.serviceURL).length + 1) return true;
      await x('xdotool', 'key', 'End');  // the fragment may have grown since
      return false;
    }, 15000, `the fragment's red buttons to be drawn (found ${buttons.length})`);
    for (const { x0, y0, x1, y1 } of buttons) {
      await click((x0 + x1) / 2, (y0 + y1) / 2);
      await sleep(150);
    }
    // A middle click on the fragment's link to another site. The page lets
    // it through; the window refuses to go. On a busy machine a click can
    // land while the info row is redrawn: the link is found again and the
    // click tried again.
    const refusedAway = /\[ui\] window: refused (navigation|new window) to \S+n=away-link$/;
    for (let attempt = 1; ; attempt++) {
      let away = [];
      await until(async () => (away = await settledAreas(WARNING_ORANGE)).length === 1, 10000,
        `the link to another site to be drawn (found ${away.length})`);
      await click((away[0].x0 + away[0].x1) / 2, (away[0].y0 + away[0].y1) / 2, 2);
      try {
        await world.client.waitLine(refusedAway, 5000);
        break;
      } catch (e) {
        if (attempt === 3) throw e;
      }
    }
    await sleep(1000);
    assert.deepEqual(forbiddenHits(await canaries(world)), []);
    // The fragment's images of the client's own routes were asked for, and
    // refused for want of the key: the setting, the pick and the session
    // stay as they were.
    for (const r of ROUTE_GADGETS) {
      await world.client.waitLine(new RegExp(`\\[ui\\] refused GET ${r}: no key$`), 5000);
    }
    assert.deepEqual(onlyRouteGadgetsRefused(world.client.lines), [], 'the window\'s own requests were refused');
    assert.equal(world.client.lines.filter((l) => /\[ui\] logged in as/.test(l)).length, 1);
    assert.equal(fs.existsSync(path.join(world.configHome, 'zorvikhall', 'orvalis', 'cfg.json')), false);
  });

  // Logged in, with the info row open, by the test above. Without a window
  // manager under Xvfb nothing minimizes a window; unmapping its X window is
  // what a window manager does to minimize it, and WebKitGTK then reports
  // the page hidden.
  test('the window taken off the screen asks the service nothing; back, it asks at once', async () => {
    const count = (re, from) => world.standin.lines.slice(from).filter((l) => re.test(l)).length;
    const lists = /\[standin\] GET \/allgames \d+$/;
    const slots = /\[standin\] GET \/forum\/slots_fast\.php \d+$/;
    const shownFrom = world.standin.lines.length;
    await sleep(3500);
    assert.ok(count(lists, shownFrom) >= 2, 'the shown window polls');
    assert.ok(count(slots, shownFrom) >= 1, 'the shown window refreshes the slots');

    await x('xdotool', 'windowunmap', '--sync', win);
    await sleep(500);  // a request already on its way may still land
    const hiddenFrom = world.standin.lines.length;
    await sleep(4500);
    assert.equal(count(lists, hiddenFrom), 0, 'game lists asked while the window was off the screen');
    assert.equal(count(slots, hiddenFrom), 0, 'slots asked while the window was off the screen');

    const mappedFrom = world.standin.lines.length;
    const mappedAt = Date.now();
    await x('xdotool', 'windowmap', '--sync', win);
    await until(async () => count(lists, mappedFrom) >= 1 && count(slots, mappedFrom) >= 1, 5000, 'both requests');
    // Well inside the slots' 3 s rhythm, and the lists' 1 s one.
    assert.ok(Date.now() - mappedAt < 1500, `${Date.now() - mappedAt} ms until both were asked`);
  });
});
