// A login on its way and a login that failed on its way: both buttons wait
// for the reply beside "Logging in…", every reply's error is shown anew,
// and a failure of the request itself gets one line in plain words from the
// service's state that "/status" reports.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, setFault, startWorld, until } from './harness.mjs';

const HINTS = {
  unreachable: 'Orvalis cannot reach the game service. Check your internet connection, ' +
    'and whether a firewall or antivirus program blocks Orvalis.',
  timeout: 'The game service did not answer in time. It may be busy or down; try again in a minute.',
  tls: 'The game service\'s certificate was refused, so nothing was sent. Check the date and time of ' +
    'this computer, and whether something on your network intercepts secure connections.',
  not_service: 'Something answered that is not the game service: a proxy, a login page of the network ' +
    'you are on, or the service while it is down for maintenance.',
};

// Every text the error box was given, in order: a repeated error shows as
// a second entry after the box was emptied.
async function recordErrorBox(page) {
  await page.evaluate(() => {
    window.__errorTexts = [];
    const box = document.getElementById('loginerror');
    new MutationObserver(() => window.__errorTexts.push(box.textContent)).observe(box, { childList: true });
  });
}

async function submit(page, username, password) {
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.click('#login_form button[type=submit]');
}

async function buttonsDisabled(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#login_form button')).map((b) => b.disabled));
}

describe('a login that is slow or fails on its way', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(async () => {
    await world?.stop();
  });

  test('while the service stalls both buttons wait beside "Logging in…", and a second click sends nothing', async () => {
    const { page, posts } = await openPage(world);
    assert.equal(await page.getAttribute('#loginerror', 'role'), 'alert');
    assert.ok(!(await page.isVisible('#loginbusy')));
    await setFault(world, { path: '/qlx-login', mode: 'stall' });
    // A password the service refuses: the tests after this one need the
    // client not logged in, or their pages would open at the lists.
    await submit(page, 'Tester', 'not-the-password');
    await page.waitForSelector('#loginbusy', { state: 'visible' });
    assert.equal(await page.textContent('#loginbusy'), 'Logging in…');
    assert.deepEqual(await buttonsDisabled(page), [true, true]);
    // Enter in a field and a click on either button send nothing more.
    await page.press('#password', 'Enter');
    await page.click('#signup_btn', { force: true });
    await page.waitForTimeout(300);
    assert.deepEqual(posts.filter((p) => p.path === '/login' || p.path === '/signup').map((p) => p.path), ['/login']);

    // The stall ends, the service answers: the buttons come back with it.
    await setFault(world, { mode: 'none' });
    await until(async () => (await page.textContent('#loginerror')) === 'Error logging in: invalid username or password.',
      10000, 'the refusal');
    assert.ok(!(await page.isVisible('#loginbusy')));
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    await page.close();
  });

  test('a sign-up that the service refuses brings the buttons back too, with no hint', async () => {
    const { page } = await openPage(world);
    await page.fill('#username', 'Tester');
    await page.fill('#password', 'pw');
    await page.click('#signup_btn');
    await until(async () => (await page.textContent('#loginerror')) === 'Error signing up: username is already taken.',
      10000, 'the sign-up error');
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    assert.ok(!(await page.isVisible('#loginbusy')));
    await page.waitForTimeout(500);  // a hint would come with /status's reply
    assert.ok(!(await page.isVisible('#loginhint')), 'a refusal by the service is no failure on the way');
    await page.close();
  });

  // In this order: the refused connection needs the stand-in stopped.
  const cases = [
    {
      name: 'a body that is not JSON',
      kind: 'not_service',
      async arrange() { await setFault(world, { path: '/qlx-login', mode: 'error_page' }); },
      error: /^Error logging in: \[json\.exception\.parse_error/,
    },
    {
      // The login's POST never follows a redirect to another origin, and this
      // build's service is plain HTTP: the client's answers are held in the
      // browser here, worded as a certificate the client refused words them
      // (service_test meets the untrusted HTTPS stand-in for real).
      name: 'an untrusted certificate',
      kind: 'tls',
      async arrange(page) {
        const error = 'Error logging in: Post "http://127.0.0.1:8471/qlx-login": SSL certificate problem: ' +
          'self-signed certificate in certificate chain.';
        await page.route('**/login', (route) => route.fulfill({ contentType: 'application/json',
          body: JSON.stringify({ name: '', session_key: 0, war3version: 0, error }) }));
        await page.route('**/status', (route) => route.fulfill({ contentType: 'application/json',
          body: JSON.stringify({ service: { reachable: false, since: Date.now(), last_ok: null,
            last_error: { kind: 'tls', text: error, at: Date.now() } } }) }));
      },
      error: /^Error logging in: Post "http:\/\/127\.0\.0\.1:\d+\/qlx-login": SSL certificate problem/,
    },
    {
      name: 'a stalled service',
      kind: 'timeout',
      async arrange() { await setFault(world, { path: '/qlx-login', mode: 'stall' }); },
      error: /^Error logging in: Post .*(timed out|Timeout was reached|too slow)/i,
      within: 20000,
    },
    {
      name: 'a refused connection',
      kind: 'unreachable',
      async arrange() { await world.standin.stop(); },
      error: /^Error logging in: Post .*Couldn't connect to server\.$/,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the error as the client words it, and under it what it means`, async () => {
      await setFault(world, { mode: 'none' }).catch(() => {});
      const { page } = await openPage(world);
      await recordErrorBox(page);
      await c.arrange(page);
      for (const attempt of [1, 2]) {
        await submit(page, 'Tester', 'secret');
        await until(async () => (await page.evaluate(() => window.__errorTexts.filter((t) => t).length)) === attempt,
          c.within || 10000, `reply ${attempt}`);
        await page.waitForSelector('#loginhint', { state: 'visible' });
        assert.match(await page.textContent('#loginerror'), c.error);
        assert.equal(await page.textContent('#loginhint'), HINTS[c.kind]);
        assert.deepEqual(await buttonsDisabled(page), [false, false]);
        if (c.kind === 'timeout') break;  // once is slow enough
      }
      const texts = await page.evaluate(() => window.__errorTexts);
      if (c.kind !== 'timeout') {
        // The same error twice, with the box emptied between: seen anew.
        const shown = texts.filter((t) => t);
        assert.equal(shown[0], shown[1]);
        assert.ok(texts.indexOf('', texts.indexOf(shown[0])) > 0, JSON.stringify(texts));
      }
      await page.close();
    });
  }
});
