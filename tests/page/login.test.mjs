// Step 1 of the page: login, sign-up and the boxes that report on them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { login, openPage, startWorld, until } from './harness.mjs';

describe('login page', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(async () => { await world?.stop(); });

  test('a refused login shows the reason, empties both fields and stays on step 1', async () => {
    const { page, posts } = await openPage(world);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
    await page.fill('#username', 'Tester');
    await page.fill('#password', 'wrong');
    await page.click('#login_form button[type=submit]');
    await page.waitForSelector('#loginerror', { state: 'visible' });

    assert.equal(await page.textContent('#loginerror'), 'Error logging in: invalid username or password.');
    assert.equal(await page.inputValue('#username'), '');
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
    assert.ok(await page.isVisible('#step1'));
    assert.ok(!(await page.isVisible('#step2')));
    assert.deepEqual(posts.filter((p) => p.path === '/login').map((p) => p.body),
      ['username=Tester&password=wrong']);
    await page.close();
  });

  test('sign-up reports success and refusal, and typing hides the boxes from the second character on', async () => {
    const { page } = await openPage(world);
    const cases = [
      { name: 'Newcomer', box: '#loginmsg', text: 'Your account has been created. You can now login below.' },
      { name: 'Tester', box: '#loginerror', text: 'Error signing up: username is already taken.' },
    ];
    for (const c of cases) {
      await page.fill('#username', c.name);
      await page.fill('#password', 'pw');
      await page.click('#signup_btn');
      await page.waitForSelector(c.box, { state: 'visible' });
      assert.equal(await page.textContent(c.box), c.text, c.name);
      assert.equal(await page.inputValue('#username'), '', c.name);
      assert.equal(await page.inputValue('#password'), '', c.name);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'username', c.name);

      // The field is empty: the first key leaves the box, the second hides it.
      await page.press('#username', 'a');
      await page.waitForTimeout(200);
      assert.ok(await page.isVisible(c.box), `${c.name}: box hidden by the first character`);
      await page.press('#username', 'b');
      await page.waitForSelector(c.box, { state: 'hidden' });
      assert.equal(await page.inputValue('#username'), 'ab');
      await page.fill('#username', '');
    }
    // The account made above logs in below: once logged in, every page of
    // this client opens at the lists.
    await page.close();
  });

  test('a login switches to the game browser and asks for version, message and settings without waiting', async () => {
    const { page, posts, errors } = await openPage(world);
    // Hold back the version answer: the other requests must go out anyway.
    let released = false;
    await page.route('**/version', async (route) => {
      await until(() => ['/motd', '/get-config', '/games'].every((p) => posts.some((x) => x.path === p)),
        10000, 'motd, get-config and games to be sent while version is pending');
      released = true;
      await route.continue();
    });
    await login(page, 'Newcomer', 'pw');  // made by the sign-up above
    assert.ok(!(await page.isVisible('#step1')));
    assert.equal(await page.inputValue('#username'), '');
    assert.equal(await page.inputValue('#password'), '');

    await page.waitForSelector('#motddiv', { state: 'visible' });
    assert.equal(await page.textContent('#motddiv'), 'Welcome');
    await page.waitForSelector('#versiondiv', { state: 'visible' });
    assert.ok(released);
    assert.equal(await page.textContent('#versiondiv'),
      `A new version is available! Download it at ${world.serviceURL}/orvalis`);
    for (const p of ['/version', '/motd', '/get-config']) {
      assert.deepEqual(posts.filter((x) => x.path === p).map((x) => x.body), [''], p);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
