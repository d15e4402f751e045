// A second Orvalis of the same user, in the product's own windows under a
// window manager: it starts and leaves the first alone, its page tells the
// player about the first, "Show the running Orvalis" makes the first window
// the active one, and "Close this one" ends the second alone. The first
// window, reloaded from its context menu while logged in, opens at the
// lists.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { callClient, login, openPage, setWorld, sleep, startWorld, until } from './harness.mjs';
import { activeWindow, captureAdverts, startClient, startWindowManager, windowOf, x } from './instances.mjs';

const ADVERT_WINDOW_MS = 6500;  // more than one advertise cycle
const NOTICE = /^Orvalis is already running \(since \d\d:\d\d:\d\d, logged in as Tester\)\. Running it twice shows every game twice in Warcraft III\.$/;

describe('a second Orvalis of the same user', () => {
  let world;
  let wm;
  let first;
  let second;
  let adverts;

  before(async () => {
    world = await startWorld();
    await setWorld(world, { games: [{ name: 'Twice Room', map: 'Maps\\Download\\Twice.w3x', host_address: '127.0.0.1' }] });
    wm = await startWindowManager(world);
    first = await windowOf(world, world.client.proc.pid);
  });
  after(async () => {
    await second?.child.stop();
    await adverts?.close();
    await wm?.stop();
    await world?.stop();
  });

  test('starts beside the first, and its page tells about the first above the login', async () => {
    const { page } = await openPage(world);
    await login(page);
    await page.close();
    adverts = await captureAdverts();

    second = await startClient(world, 'second');
    await second.child.waitLine(/\[ui\] another Orvalis of this user is running/);
    const secondWindow = await windowOf(world, second.child.proc.pid);
    assert.notEqual(secondWindow, first);

    const other = await world.context.newPage();
    await other.goto(second.url);
    await other.waitForSelector('#running', { state: 'visible' });
    assert.match(await other.textContent('#running-notice'), NOTICE);
    assert.ok(await other.isVisible('#step1'), 'the second, not logged in, offers its login');
    const order = await other.evaluate(() => !!(document.querySelector('#running').compareDocumentPosition(
      document.querySelector('#step1')) & Node.DOCUMENT_POSITION_FOLLOWING));
    assert.ok(order, 'the notice above the login');
    assert.equal(await other.textContent('#show_running_btn'), 'Show the running Orvalis');
    assert.equal(await other.textContent('#close_this_btn'), 'Close this one');

    // The first one's own page says nothing of the kind.
    const firstPage = await openPage(world);
    await firstPage.page.waitForSelector('#step2', { state: 'visible' });
    assert.ok(!(await firstPage.page.isVisible('#running')));
    await firstPage.page.close();

    // The second window in front, then the button.
    await x(world, 'xdotool', 'windowactivate', '--sync', String(secondWindow));
    await until(async () => (await activeWindow(world)) === secondWindow, 10000, 'the second window to be active');
    await other.click('#show_running_btn');
    await world.client.waitLine(/\[ui\] another Orvalis asked for this window: bringing it to the front/, 10000);
    await until(async () => (await activeWindow(world)) === first, 10000,
      `the first window (${first}) to be active; it is ${await activeWindow(world)}`);
    assert.ok(!(await other.isVisible('#running-error')));

    // "Close this one": the second ends, the first goes on advertising.
    await other.click('#close_this_btn');
    const ended = await Promise.race([second.child.exited, sleep(10000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, sig: null });
    const from = Date.now();
    await sleep(ADVERT_WINDOW_MS);
    const status = await (await callClient(world, '/status')).json();
    assert.equal(status.advertised.games, 1);
    assert.deepEqual(adverts.portsSince(from), [status.advertised.join_port]);
    assert.equal(world.client.proc.exitCode, null, 'the first ended too');
    await other.close();
  });

  test('the first window, reloaded from its context menu, opens at the lists', async () => {
    // Only a page at the lists asks for them, and the chromium pages are
    // closed: the window, loaded at start, still shows its login.
    const lists = (from) => world.standin.lines.slice(from).filter((l) => /\[standin\] GET \/allgames \d+$/.test(l)).length;
    await sleep(1500);  // a request of a closed page may still land
    const quiet = world.standin.lines.length;
    await sleep(2000);
    assert.equal(lists(quiet), 0, 'the window asked for the lists before the reload');
    await x(world, 'xdotool', 'windowactivate', '--sync', String(first));
    await x(world, 'xdotool', 'mousemove', '--window', String(first), '400', '300', 'click', '3');
    await sleep(500);
    // Back and Forward are greyed out: the first item the keys reach is Reload.
    await x(world, 'xdotool', 'key', 'Down', 'Return');
    await until(() => lists(quiet) >= 2, 15000, 'the reloaded window to ask for the lists');
    assert.equal(world.client.lines.filter((l) => /\[ui\] (logged in as|got login attempt)/.test(l)).length, 2,
      'one login attempt and its success');
  });
});
