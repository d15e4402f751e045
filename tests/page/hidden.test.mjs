// A page nobody can see asks nothing: with its window minimized (chromium
// then reports document.visibilityState "hidden"), neither "/games" nor the
// slots refresh goes out, so the service hears nothing of it either; shown
// again, both ask at once and keep their rhythm. Counted at the page and in
// the stand-in's request log.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { login, openPage, serviceRequests, setWorld, sleep, startHideableBrowser, startWorld, until } from './harness.mjs';

const HIDDEN_MS = 4500;   // past four "/games" ticks and one slots tick
const AT_ONCE_MS = 600;   // well inside the 1 s tick of "/games"
const SLOTS = /^GET \/forum\/slots_fast\.php$/;
const ALLGAMES = /^GET \/allgames$/;

describe('polling while hidden', () => {
  let world;
  let browser;
  let page;
  let posts;

  const count = (path, since) => posts.filter((p) => p.path === path && p.at >= since).length;
  const visibility = () => page.evaluate(() => document.visibilityState);

  before(async () => {
    world = await startWorld({ browser: false });
    await setWorld(world, {
      games: [{
        name: 'Seen', map: 'Maps\\Download\\SeenMap.w3x', host_address: '127.0.0.1', slots_total: 4, slots_open: 2,
        app_game: { id: 701, bot_id: 150, location: 'Here', host: 'HostS' },
      }],
    });
    browser = await startHideableBrowser(world);
    ({ page, posts } = await openPage(world, browser.context));
    await login(page);
    await page.waitForSelector('#public-tbody tr.game', { timeout: 20000 });
    await page.click('#public-tbody tr.game');
    await page.waitForSelector('#public-tbody tr.gameinfo h4');
  });
  after(async () => {
    await browser?.stop();
    await world?.stop();
  });

  test('hidden, the page and so the service hear nothing; shown, both lists ask at once and keep their rhythm', async () => {
    assert.equal(await visibility(), 'visible');
    const visibleFrom = Date.now();
    await sleep(3200);
    assert.ok(count('/games', visibleFrom) >= 2, 'the visible page polls "/games"');

    await browser.hide(page);
    assert.equal(await visibility(), 'hidden');
    // A request already on its way may still land.
    await sleep(300);
    const hiddenFrom = Date.now();
    const logFrom = world.standin.lines.length;
    await sleep(HIDDEN_MS);
    assert.equal(count('/games', hiddenFrom), 0, '"/games" while hidden');
    assert.equal(count('/gameinfo', hiddenFrom), 0, '"/gameinfo" while hidden');
    assert.equal(serviceRequests(world, ALLGAMES, logFrom), 0, 'the game-list host asked while hidden');
    assert.equal(serviceRequests(world, SLOTS, logFrom), 0, 'the slots page asked while hidden');

    const shownAt = Date.now();
    await browser.show(page);
    assert.equal(await visibility(), 'visible');
    await until(async () => count('/games', shownAt) >= 1 && count('/gameinfo', shownAt) >= 1, 5000,
      'both requests after showing');
    const firstGames = posts.find((p) => p.path === '/games' && p.at >= shownAt).at - shownAt;
    const firstSlots = posts.find((p) => p.path === '/gameinfo' && p.at >= shownAt).at - shownAt;
    assert.ok(firstGames < AT_ONCE_MS, `first "/games" ${firstGames} ms after showing`);
    assert.ok(firstSlots < AT_ONCE_MS, `first "/gameinfo" ${firstSlots} ms after showing`);
    await sleep(3500 - (Date.now() - shownAt));
    const games = count('/games', shownAt);
    const slots = count('/gameinfo', shownAt);
    // At once, then at 1 s, 2 s, 3 s; the slots at once and at 3 s.
    assert.ok(games >= 3 && games <= 5, `${games} "/games" in 3.5 s after showing`);
    assert.ok(slots >= 1 && slots <= 3, `${slots} "/gameinfo" in 3.5 s after showing`);
    assert.ok(serviceRequests(world, ALLGAMES, logFrom) >= 3, 'the game-list host is asked again');
  });
});
