// Step 1 of the page: login, sign-up and the boxes that report on them.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { login, openPage, sleep, startWorld, until } from './harness.mjs';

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

// A world of its own: the tests above leave their client logged in, and a
// page loaded while a session lives opens at the lists.
describe('the page key and a flood without it', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(async () => { await world?.stop(); });

  test('the page keeps its first key: a later address with another brings none', async () => {
    const { page, errors } = await openPage(world);
    assert.equal(new URL(page.url()).hash, '', 'the key stays out of the address');
    // Loads of this tab after the first: another key in the address, and
    // none (a reload once the key is out of the address).
    for (const address of [`${world.origin}/index.html#key=${'0'.repeat(32)}`, `${world.origin}/`]) {
      await page.goto(address);
      assert.equal(await page.evaluate(() => window.sessionStorage.getItem('orvalisKey')), world.key, address);
    }
    const from = world.client.lines.length;
    await login(page);
    assert.deepEqual(world.client.lines.slice(from).filter((l) => /\[ui\] refused/.test(l)), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
  // Each sends a head without the key and then its body a byte every
  // 100 ms, and connects again 100 ms after the client has closed it: half
  // to a route (refused from the head), half to a page file (whose body is
  // read).
  function slowBodies(world, count) {
    const { port } = new URL(world.origin);
    const heads = ['/set-config', '/index.js'].map((p) =>
      `POST ${p} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 60000\r\n\r\n`);
    let flooding = true;
    let connections = 0;
    const one = (i) => {
      if (!flooding) return;
      connections++;
      const s = net.connect(Number(port), '127.0.0.1', () => s.write(heads[i % 2]));
      const drip = setInterval(() => { if (s.writable) s.write('a'); }, 100);
      s.on('data', () => {});
      s.on('error', () => {});
      s.on('close', () => { clearInterval(drip); setTimeout(() => one(i), 100); });
    };
    for (let i = 0; i < count; i++) one(i);
    return { stop: () => { flooding = false; }, connections: () => connections };
  }

  test('32 slow bodies without the key keep none of the page\'s requests out', async () => {
    const { page } = await openPage(world);
    // The session of the login above: the page opens at the lists.
    await page.waitForSelector('#step2', { state: 'visible' });
    // Every request the page starts during the flood, and when it ended.
    const requests = new Map();
    let flooding = false;
    page.on('request', (r) => { if (flooding) requests.set(r, { path: new URL(r.url()).pathname, at: Date.now() }); });
    page.on('requestfinished', (r) => { if (requests.has(r)) requests.get(r).ms = Date.now() - requests.get(r).at; });
    page.on('requestfailed', (r) => { if (requests.has(r)) requests.get(r).failed = true; });
    const flood = slowBodies(world, 32);
    await sleep(300);  // all 32 are in
    flooding = true;
    await sleep(4000);
    flooding = false;
    await sleep(1100);  // a request of the last moment may take its second
    flood.stop();
    const all = [...requests.values()];
    console.log(`32 slow bodies: ${flood.connections()} connections made; the page's ${all.length} requests: ` +
      `slowest ${Math.max(...all.map((t) => t.ms ?? Infinity))} ms`);
    assert.ok(all.filter((t) => t.path === '/games').length >= 3, JSON.stringify(all));
    assert.deepEqual(all.filter((t) => t.failed || t.ms === undefined || t.ms > 1000), []);
    await page.close();
  });
});


