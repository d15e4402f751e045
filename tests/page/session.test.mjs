// One session per window: a page loaded anew while the client is logged in
// opens at the lists with the live session, and never offers the login
// again, which would start a second Host; before any login it is the login
// page as ever.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { callClient, login, openPage, setWorld, startWorld, until, violations } from './harness.mjs';
import { captureAdverts } from './instances.mjs';

// The advertise cycle runs every 5 s plus the fetch: this sees more than one.
const ADVERT_WINDOW_MS = 6500;

describe('a page loaded anew', () => {
  let world;
  before(async () => {
    world = await startWorld();
    await setWorld(world, { games: [{ name: 'Session Room', map: 'Maps\\Download\\Session.w3x', host_address: '127.0.0.1' }] });
  });
  after(async () => { await world?.stop(); });

  test('before any login a reload shows the login, asking only whether a session is live and who logged in last', async () => {
    const { page, posts, errors } = await openPage(world);
    const asked = (n) => posts.filter((p) => p.path === '/account-memory').length === n;
    await until(() => asked(1), 10000, 'the page to ask for the session and the remembered account');
    await page.reload();
    await until(() => asked(2), 10000, 'the reload to ask again');
    await page.waitForTimeout(500);  // the answer has come; nothing more may follow
    assert.ok(await page.isVisible('#step1'));
    assert.ok(!(await page.isVisible('#step2')));
    assert.ok(!(await page.isVisible('#running')));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
    // Each load: the session, then (none live) the remembered account.
    assert.deepEqual(posts.map((p) => p.path), ['/session', '/account-memory', '/session', '/account-memory']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('after a login a reload and a second tab open at the lists, with one Host', async () => {
    const { page, posts, errors } = await openPage(world);
    await login(page);
    await page.waitForSelector('#public-tbody > tr.game, #statusbox', { state: 'visible' });
    const adverts = await captureAdverts();
    try {
      const reloadFrom = posts.length;
      await page.reload();
      await page.waitForSelector('#step2', { state: 'visible' });
      assert.ok(!(await page.isVisible('#step1')), 'the login form is shown with a live session');
      // As after a login: version, message of the day, setting, then the lists.
      await page.waitForSelector('#motddiv', { state: 'visible' });
      assert.equal(await page.textContent('#motddiv'), 'Welcome');
      await page.waitForSelector('#statusbox', { state: 'visible' });
      const sent = () => posts.slice(reloadFrom).map((p) => p.path);
      await until(() => ['/version', '/motd', '/get-config', '/games'].every((p) => sent().includes(p)), 10000,
        'the start after login');
      assert.equal(sent()[0], '/session');

      // A second tab, as the Windows window's "Open Orvalis" opens one.
      const tab = await openPage(world);
      await tab.page.waitForSelector('#step2', { state: 'visible' });
      assert.ok(!(await tab.page.isVisible('#step1')));

      const from = Date.now();
      await new Promise((r) => setTimeout(r, ADVERT_WINDOW_MS));
      const status = await (await callClient(world, '/status')).json();
      assert.deepEqual(adverts.portsSince(from), [status.advertised.join_port], 'the join ports advertised');
      assert.ok(!posts.some((p) => p.path === '/login' && posts.indexOf(p) >= reloadFrom), 'a /login after the reload');
      assert.ok(!tab.posts.some((p) => p.path === '/login'), 'a /login from the second tab');
      assert.equal(world.client.lines.filter((l) => /\[ui\] logged in as/.test(l)).length, 1);
      assert.deepEqual([...errors, ...tab.errors], []);
      assert.deepEqual(await violations(page), []);
      await tab.page.close();
    } finally {
      await adverts.close();
    }
    await page.close();
  });

  test('the question at load needs the key, and tells what it must', async () => {
    assert.equal((await callClient(world, '/session', '', { key: null })).status, 403);
    const reply = await (await callClient(world, '/session')).json();
    assert.equal(reply.logged_in, true);
    assert.equal(reply.name, 'Tester');
    assert.equal(typeof reply.started, 'number');
    assert.ok(Math.abs(Date.now() - reply.started) < 120000, `started ${reply.started}`);
    assert.equal(reply.other, null);
  });
});
