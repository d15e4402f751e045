// The status box above the tabs: what Orvalis sees. Live, against the real
// client: the game's LAN screen (a fake game client takes UDP 6112), the
// advertised game, and a relayed game through a fake game host that cuts
// the connection; then every state the box can show, from replies held in
// the browser, and a reply that is not what it should be.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  login, openPage, setWorld, startStandin, startTool, startWorld, stopStandin, until, violations, worldFile,
} from './harness.mjs';

const LIVE_TIMEOUT_MS = 25000;  // a poll of the service, a join, a lobby of 2 s
const HOST_PORT = 6290;

const ON_LAN = 'Warcraft III is on the Local Area Network screen';
const OPEN_LAN = 'Open Local Area Network in Warcraft III to see the games here';

async function box(page) {
  return page.evaluate(() => ({
    visible: !!document.querySelector('#statusbox') && getComputedStyle(document.querySelector('#statusbox')).display !== 'none',
    service: document.querySelector('#status-service').textContent,
    serviceClass: document.querySelector('#status-service').className,
    lan: document.querySelector('#status-lan').textContent,
    lanClass: document.querySelector('#status-lan').className,
    advert: document.querySelector('#status-advert').textContent,
    version: document.querySelector('#status-version').textContent,
    connections: [...document.querySelectorAll('#status-connections > li')].map((li) => li.textContent),
  }));
}

async function waitBox(page, pred, what) {
  let last;
  try {
    await until(async () => pred(last = await box(page)), LIVE_TIMEOUT_MS, what);
  } catch (e) {
    throw new Error(`${e.message}; the box: ${JSON.stringify(last)}`);
  }
  return last;
}

describe('status box', () => {
  let world;
  let page;
  let errors;
  const helpers = [];

  before(async () => {
    world = await startWorld();
    await setWorld(world, {
      games: [{ name: 'Status Room', map: 'Maps\\Download\\Status.w3x', host_address: '127.0.0.1', host_port: HOST_PORT }],
    });
    ({ page, errors } = await openPage(world));
  });
  after(async () => {
    for (const h of helpers) await h.stop();
    await world?.stop();
  });

  test('the tabs and the lists stay where they were; the box comes after login', async () => {
    assert.equal(await page.isVisible('#statusbox'), false);
    await login(page);
    const b = await waitBox(page, (s) => s.visible && s.advert.includes('1 game'), 'the box to show the advert');
    // Above the tabs, after the line that tells the player what to do.
    const order = await page.evaluate(() => {
      const boxEl = document.querySelector('#statusbox');
      const tabs = document.querySelector('#mtab');
      return {
        beforeTabs: !!(boxEl.compareDocumentPosition(tabs) & Node.DOCUMENT_POSITION_FOLLOWING),
        previous: boxEl.previousElementSibling.textContent,
      };
    });
    assert.ok(order.beforeTabs);
    assert.equal(order.previous, 'Select a game below. Then, go to Local Area Network in Warcraft III and join it!');
    const fetched = await waitBox(page, (s) => s.service.startsWith('Game service: lists fetched at '), 'the service line');
    assert.match(fetched.service, /^Game service: lists fetched at \d{1,2}:\d\d:\d\d(\s?[AP]M)?$/);
    assert.match(fetched.serviceClass, /status-on/);
    assert.equal(b.lan, OPEN_LAN);
    assert.match(b.lanClass, /status-off/);
    assert.match(b.advert, /^Advertised: 1 game to 2 addresses, broadcast on, last sent .+; join port 7\d\d\d; game version 1\.26$/);
    assert.equal(b.version, '');
    assert.deepEqual(b.connections, []);
  });

  test('a game client on its LAN screen, joining, playing across a cut, leaving', async () => {
    const host = startTool('orvalis-fakehost', ['--ports', String(HOST_PORT), '--world', worldFile, '--lobby', '2',
      '--action-ms', '200', '--cut-every', '3']);
    helpers.push(host);
    const client = startTool('orvalis-fakeclient', ['join', 'Status Room', '--wait', '20']);
    helpers.push(client);

    await waitBox(page, (s) => s.lan === `${ON_LAN} (orvalis-fakeclient)`, 'the LAN screen to be seen');
    assert.match((await box(page)).lanClass, /status-on/);
    await waitBox(page, (s) => s.connections.some((c) => /^Status Room \(127\.0\.0\.1:6290\): in the lobby/.test(c)),
      'the connection in the lobby');
    const game = await waitBox(page, (s) => s.connections.some((c) => / in the game; .*[1-9]\d* reconnects?/.test(c)),
      `the game to go on after a reconnect; host: ${host.output()}`);
    const line = game.connections.find((c) => c.startsWith('Status Room'));
    assert.match(line, /disconnect protection on; \d+ kept for resend; [1-9]\d* reconnects?; RTT \d+\.\d ms$/);
    // The history beside the figures: the time line, a shaded span and a
    // mark for each reconnect so far, as many as the figures count.
    const graph = await page.evaluate(() => {
      const li = [...document.querySelectorAll('#status-connections > li')].find((l) => l.textContent.startsWith('Status Room'));
      const svg = li && li.querySelector('svg.rtt-graph');
      return svg && {
        lines: svg.querySelectorAll('polyline.rtt-line').length,
        lost: svg.querySelectorAll('rect.rtt-lost').length,
        marks: svg.querySelectorAll('line.rtt-reconnect').length,
        label: svg.getAttribute('aria-label'),
        reconnects: Number(/(\d+) reconnects?; RTT/.exec(li.textContent)[1]),
      };
    });
    assert.ok(graph, 'a graph beside the game');
    assert.ok(graph.lines >= 1, JSON.stringify(graph));
    assert.ok(graph.marks >= 1 && graph.lost >= graph.marks, JSON.stringify(graph));
    assert.ok(Math.abs(graph.marks - graph.reconnects) <= 1, JSON.stringify(graph));
    assert.match(graph.label, /^Round-trip time over the last 10 minutes, up to \d+ ms; [1-9]\d* reconnects?$/);

    await client.stop();
    const ended = await waitBox(page, (s) => s.lan === OPEN_LAN && s.connections.some((c) => / ended at /.test(c)),
      'the LAN screen to close and the connection to end');
    assert.match(ended.connections.find((c) => c.startsWith('Status Room')), /^Status Room \(127\.0\.0\.1:6290\): ended at \d/);
    await host.stop();
  });

  test('the service stopped after the login, then started again', async () => {
    await stopStandin(world);
    const stoppedAt = Date.now();
    const down = await waitBox(page, (s) => s.service.startsWith('Game service unreachable since '), 'the service line to turn');
    assert.ok(Date.now() - stoppedAt < 6000, `unreachable after ${Date.now() - stoppedAt} ms`);
    assert.match(down.service,
      /^Game service unreachable since \d{1,2}:\d\d:\d\d(\s?[AP]M)? \u2014 the lists are empty because of this; Orvalis tries again every 5 s$/);
    assert.match(down.serviceClass, /status-off/);
    const status = await (await fetch(world.origin + '/status', {
      method: 'POST', headers: { 'X-Orvalis-Key': world.key } })).json();
    assert.equal(status.service.reachable, false);
    assert.equal(status.service.last_error.kind, 'unreachable');
    assert.equal(typeof status.service.since, 'number');

    await startStandin(world);
    const startedAt = Date.now();
    const up = await waitBox(page, (s) => s.service.startsWith('Game service: lists fetched at '), 'the service line to come back');
    assert.ok(Date.now() - startedAt < 6000, `reachable after ${Date.now() - startedAt} ms`);
    assert.match(up.serviceClass, /status-on/);
  });

  test('every state the box can show', async () => {
    const at = Date.UTC(2024, 0, 2, 3, 4, 5);
    const reply = {
      lan_screen: { listening: true, program: 'war3.exe', message: `${ON_LAN} (war3.exe)` },
      advertised: {
        games: 1, picked: 'Picked <b>one</b>', broadcast: false, targets: 1, last_sent: at, join_port: 7113,
        version: 31, version_text: '1.31',
        version_note: 'Warcraft III 1.31 will not list these games: from 1.30 on the game looks for LAN games another way.',
      },
      connections: [
        { game: '', host: '', state: 'waiting', state_text: 'waiting for the join request', protected: false, kept: 0, reconnects: 0, rtt_ms: null },
        { game: 'G1', host: '127.0.0.1:6200', state: 'reconnecting', state_text: 'reconnecting, attempt 3 since 04:05:06', protected: true, kept: 7, reconnects: 1, rtt_ms: null },
        { game: 'G2', host: '10.0.0.2:6201', state: 'ended', state_text: 'ended at 04:05:07: error reading remote: EOF', protected: false, kept: 0, reconnects: 0, rtt_ms: 12.345 },
      ],
    };
    await page.route('**/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) }));
    const b = await waitBox(page, (s) => s.connections.length === 3, 'the held reply');
    assert.equal(b.lan, `${ON_LAN} (war3.exe)`);
    assert.match(b.advert, /^Advertised: Picked <b>one<\/b> to 1 address, broadcast off, last sent .+; join port 7113; game version 1\.31$/);
    assert.equal(b.version, reply.advertised.version_note);
    assert.deepEqual(b.connections, [
      'A join: waiting for the join request',
      'G1 (127.0.0.1:6200): reconnecting, attempt 3 since 04:05:06; disconnect protection on; 7 kept for resend; 1 reconnect',
      'G2 (10.0.0.2:6201): ended at 04:05:07: error reading remote: EOF; disconnect protection off; 0 kept for resend; 0 reconnects; RTT 12.3 ms',
    ]);
    // Texts stay texts.
    assert.equal(await page.$$eval('#statusbox b', (els) => els.length), 0);

    // A reply that is not an object changes nothing.
    await page.unroute('**/status');
    await page.route('**/status', (route) => route.fulfill({ contentType: 'application/json', body: '[1,2]' }));
    await page.waitForTimeout(2500);
    assert.deepEqual(await box(page), b);
    await page.unroute('**/status');
  });

  test('no script error and no breach of the content policy', async () => {
    assert.deepEqual(errors, []);
    assert.deepEqual(await violations(page), []);
  });
});
