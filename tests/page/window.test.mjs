// The product's own window (GTK + WebKitGTK) showing a hostile slots page,
// driven as a user would: keys and clicks on its X display. Nothing of the
// page may run, build markup or leave the window's own address, and none of
// the window's own requests may be refused by the loopback server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { canaries, setWorld, sleep, startWorld, until } from './harness.mjs';
import { forbiddenHits, gadgets, hostileSlotsPage, onlyRouteGadgetsRefused, ROUTE_GADGETS } from './hostile.mjs';
import { OTHER_UID, searchAsOtherUser } from './otheruser.mjs';
import { openWindow } from './xwindow.mjs';

const DANGER_RED = [0xd9, 0x53, 0x4f];  // Bootstrap's btn-danger: the clickable parts of the fragment
const WARNING_ORANGE = [0xf0, 0xad, 0x4e];  // btn-warning: the fragment's link to another site
const INFO_BLUE = [0x5b, 0xc0, 0xde];  // btn-info: its link back to the page with another key

describe('the product window', () => {
  let world;
  let x;
  let click;
  let win;
  let view;

  before(async () => {
    world = await startWorld({ browser: false });
    await setWorld(world, {
      games: [{
        name: 'Hostile', map: 'Maps\\Download\\HostileMap.w3x', host_address: '127.0.0.1', slots_total: 10, slots_open: 6,
        // A long location makes a tall row that a click can't miss.
        app_game: { id: 601, bot_id: 150, location: 'Far away '.repeat(120), host: 'HostH' },
        slots_html: hostileSlotsPage(world.serviceURL),
      }],
    });
    view = await openWindow(world);
    ({ win, x, click } = view);
  });
  after(async () => { await world?.stop(); });

  test('a hostile slots page runs nothing in the window, and the window\'s own requests all pass', async () => {
    await view.loginByKeys();
    await world.client.waitLine(/\[host\] got 1 games/);
    await sleep(2500);  // the page's next "/games" lists it

    // The game's row covers the lower half of the window (the status box
    // sits above the tabs): pick it.
    await click(400, 540);
    await world.standin.waitLine(/GET \/forum\/slots_fast\.php 200/, 10000);
    await until(async () => (await canaries(world)).includes('control'), 10000, 'the fragment\'s control image to load');

    // The fragment sits under the tall row: scroll to the end and click
    // every red button it shows.
    let buttons = [];
    await x('xdotool', 'key', 'End');
    await until(async () => {
      buttons = (await view.settledAreas([DANGER_RED]))?.[0] ?? [];
      // The gadgets and the script link.
      if (buttons.length >= gadgets(world.serviceURL).length + 1) return true;
      await x('xdotool', 'key', 'End');  // the fragment may have grown since
      return false;
    }, 15000, `the fragment's red buttons to be drawn (found ${buttons.length})`);
    for (const { x0, y0, x1, y1 } of buttons) {
      await click((x0 + x1) / 2, (y0 + y1) / 2);
      await sleep(150);
    }
    // Middle clicks on the fragment's links: to another site, and to the
    // page's own address with another key. Neither may take the window
    // anywhere (the page would stop asking for its lists) nor even try (a
    // refusal of the window); each is tried a few times, found anew, since
    // a click can land while the info row is redrawn.
    for (const [what, colour] of [['the link to another site', WARNING_ORANGE], ['the link back with another key', INFO_BLUE]]) {
      for (let attempt = 1; attempt <= 3; attempt++) {
        let link = [];
        await until(async () => (link = (await view.settledAreas([colour]))?.[0] ?? []).length === 1, 10000,
          `${what} to be drawn (found ${link.length})`);
        await click((link[0].x0 + link[0].x1) / 2, (link[0].y0 + link[0].y1) / 2, 2);
        await sleep(300);
      }
      const from = world.standin.lines.length;
      await until(async () => world.standin.lines.slice(from).filter((l) => /GET \/allgames \d+$/.test(l)).length >= 2,
        5000, `the page to go on asking for its lists after middle clicks on ${what}`);
    }
    assert.deepEqual(world.client.lines.filter((l) => /\[ui\] window: refused/.test(l)), []);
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

  // Logged in by the test above. The home folder as useradd makes it
  // (0755); the runtime folder stays the player's own (0700).
  test('another user finds the page key nowhere in the player\'s home or runtime folder', async () => {
    fs.chmodSync(world.tmp, 0o755);
    // The search's control: a file any user may read.
    const control = `control-${process.pid}-${Date.now()}`;
    fs.writeFileSync(path.join(world.tmp, 'readable.txt'), control, { mode: 0o644 });
    const { read, hits } = await searchAsOtherUser([world.tmp], [world.key, control]);
    console.log(`as uid ${OTHER_UID}: ${read} files readable under ${world.tmp}`);
    assert.deepEqual(hits.filter((h) => h.needle === 0).map((h) => h.file), []);
    assert.deepEqual(hits.filter((h) => h.needle === 1).map((h) => h.file), [path.join(world.tmp, 'readable.txt')]);
  });

  // Logged in, with the info row open, by the tests above. Without a window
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
