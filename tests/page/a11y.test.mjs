// The page for every player, in chromium: an accessibility check (axe-core)
// of every state the page can be in, the game lists by keyboard, what a
// screen reader is told, one time format, and a narrow window.
import assert from 'node:assert/strict';
import { AxeBuilder } from '@axe-core/playwright';
import { after, before, describe, test } from 'node:test';
import { login, openPage, setWorld, startTool, startWorld, until, violations, worldFile } from './harness.mjs';

const LIST_TIMEOUT_MS = 20000;  // a poll of the service plus a page poll, with room
const IMPACTS = ['critical', 'serious', 'moderate', 'minor'];
const HOST_PORT = 6293;
const LIVE_TIMEOUT_MS = 25000;  // a poll of the service, a join, a lobby

function appGame(name, id, botId, extra = {}) {
  return {
    name, map: `Maps\\Download\\${name}Map.w3x`, host_address: '127.0.0.1',
    slots_total: 10, slots_open: 6, app_game: { id, bot_id: botId, location: `Lab ${name}`, host: `Host${name}` },
    ...extra,
  };
}

// A game on each tab, two on the first so that the keys have somewhere to go.
const GAMES = [
  appGame('Alpha', 501, 150, { host_port: HOST_PORT, slots_html: '<h2>Alpha round 1</h2><table><tr><td>Player1</td><td><a href="x">link</a></td></tr></table>' }),
  appGame('Bravo', 502, 150),
  appGame('Delta', 504, 42),
  { name: 'Echo', map: 'Maps\\Download\\EchoMap.w3x', host_address: '127.0.0.2' },
  { name: 'Foxtrot', map: 'Maps\\FoxMap.w3m', host_address: '127.0.0.3' },
];

// A held "/status" reply: the box with every colour it has.
function statusReply({ listening = true, lastSent = Date.UTC(2024, 0, 2, 15, 4, 5), rtt = 12.345, states = ['lobby', 'reconnecting', 'ended'] } = {}) {
  const since = Date.UTC(2024, 0, 2, 16, 7, 8);
  return {
    lan_screen: { listening, program: 'war3.exe', message: listening ? 'Warcraft III is on the Local Area Network screen (war3.exe)' : 'Open Local Area Network in Warcraft III to see the games here' },
    advertised: {
      games: 1, picked: 'Alpha', broadcast: true, targets: 2, last_sent: lastSent, join_port: 7112,
      version: 31, version_text: '1.31',
      version_note: 'Warcraft III 1.31 will not list these games: from 1.30 on the game looks for LAN games another way.',
    },
    connections: [
      { game: '', host: '', state: 'waiting', state_text: 'waiting for the join request', protected: false, kept: 0, reconnects: 0, rtt_ms: null, since },
      ...states.map((state, i) => ({
        game: `G${i + 1}`, host: `127.0.0.1:620${i}`, state, state_text: `${state} (the client's words)`, protected: true,
        kept: 3, reconnects: 1, rtt_ms: rtt, attempt: 2, since, reason: state === 'ended' ? 'error reading remote: EOF' : '',
      })),
    ],
  };
}

describe('the page for every player', () => {
  let world;
  let page;
  let posts;
  let errors;
  const totals = Object.fromEntries(IMPACTS.map((i) => [i, 0]));

  // Runs axe on the page as it is now; prints the counts by impact and
  // fails on anything serious or critical.
  async function axe(state) {
    const { violations: found } = await new AxeBuilder({ page }).analyze();
    const counts = Object.fromEntries(IMPACTS.map((i) => [i, 0]));
    for (const v of found) counts[v.impact] = (counts[v.impact] ?? 0) + v.nodes.length;
    for (const i of IMPACTS) totals[i] += counts[i];
    console.log(`axe ${state}: ${IMPACTS.map((i) => `${i} ${counts[i]}`).join(', ')}` +
      (found.length ? ` (${found.map((v) => `${v.id}/${v.impact}`).join(' ')})` : ''));
    const bad = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(bad.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`) })), [],
      `axe found serious or critical violations in: ${state}`);
  }

  // The new reply is in place before the last one goes, so that no poll in
  // between reaches the client (whose ended games stay listed a minute).
  let held = null;
  async function holdStatus(reply) {
    const previous = held;
    held = (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
    await page.route('**/status', held);
    if (previous) await page.unroute('**/status', previous);
  }

  const rowNames = (tbody) => page.$$eval(`#${tbody} > tr.game`, (trs) => trs.map((tr) => tr.cells[1].textContent));
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el && el.matches('tr.game') ? `game:${el.cells[1].textContent}` : el && el.matches('tr.gameinfo') ? 'gameinfo' : el?.id || el?.tagName;
  });

  // A pane is shown once its fade has ended.
  async function showTab(tab) {
    await page.click(`#${tab}-tab`);
    await page.waitForFunction((id) => {
      const pane = document.getElementById(id);
      return pane.classList.contains('in') && getComputedStyle(pane).opacity === '1';
    }, tab);
  }

  before(async () => {
    world = await startWorld();
    await setWorld(world, { games: GAMES });
    ({ page, posts, errors } = await openPage(world));
  });
  after(async () => {
    console.log(`axe over every state: ${IMPACTS.map((i) => `${i} ${totals[i]}`).join(', ')}`);
    await world?.stop();
  });

  test('axe: the login, and its error', async () => {
    await axe('login');
    await page.fill('#username', 'Tester');
    await page.fill('#password', 'wrong');
    await page.click('#login_form button[type=submit]');
    await page.waitForSelector('#loginerror', { state: 'visible' });
    await axe('login error');
  });

  test('axe: the three lists, a hovered row, a picked row with its slots, the status box, Settings', async () => {
    await login(page);
    await until(async () => (await rowNames('public-tbody')).length === 3 && (await rowNames('autohost-tbody')).length === 1 &&
      (await rowNames('others-tbody')).length === 1, LIST_TIMEOUT_MS, 'every list to have its rows');
    await page.waitForSelector('#versiondiv', { state: 'visible' });
    await page.waitForSelector('#statusbox', { state: 'visible' });
    await axe('public list, the update notice, the message of the day, the live status box');
    for (const tab of ['autohost', 'others']) {
      await showTab(tab);
      await axe(`${tab} list`);
    }
    await showTab('public');
    await page.hover('#public-tbody tr.game:has(td:text-is("Bravo"))');
    await axe('a hovered row');
    await page.click('#public-tbody tr.game:has(td:text-is("Alpha"))');
    await page.waitForSelector('#public-tbody tr.gameinfo td.gameinfo h2');
    await page.mouse.move(0, 0);
    await axe('a picked row with its slots');
    await page.hover('#public-tbody tr.game.selected');
    await axe('the picked row hovered');
    await page.mouse.move(0, 0);

    // A live connection: a fake game client joins the picked game through a
    // fake game host.
    const host = startTool('orvalis-fakehost', ['--ports', String(HOST_PORT), '--world', worldFile, '--lobby', '30']);
    const client = startTool('orvalis-fakeclient', ['join', 'Alpha', '--wait', '20']);
    try {
      await until(async () => (await page.$$eval('#status-connections > li', (lis) => lis.map((li) => li.textContent)))
        .some((t) => /^Alpha \(127\.0\.0\.1:\d+\): in the lobby/.test(t)), LIVE_TIMEOUT_MS,
      `a live connection in the box; host: ${host.output()}; client: ${client.output()}`);
      await axe('the status box with a live connection, the LAN screen open');
    } finally {
      await client.stop();
      await host.stop();
    }

    await holdStatus(statusReply());
    await until(async () => (await page.$$('#status-connections > li')).length === 4, 5000, 'the held status');
    await holdStatus(statusReply({ listening: false, states: ['game'] }));
    await until(async () => (await page.textContent('#status-lan')).startsWith('Open'), 5000, 'the closed LAN screen');
    await axe('the status box, the LAN screen closed and a game in play');
    await holdStatus(statusReply());
    await until(async () => (await page.$$('#status-connections > li')).length === 4, 5000, 'the held status');
    await axe('the status box with a connection in every state');
    await page.unroute('**/status');

    await showTab('settings');
    await axe('Settings');
    await page.evaluate(() => $('#validateModal').one('shown.bs.modal', () => { window.__modalShown = true; }));
    await page.click('#settings button[data-target="#validateModal"]');
    await page.waitForFunction(() => window.__modalShown);
    await axe('the validation dialog');
    await page.fill('#validate_key', 'K1');
    // Enter in the key field presses "Validate Account".
    const validations = posts.filter((p) => p.path === '/validate').length;
    await page.press('#validate_key', 'Enter');
    await until(async () => posts.filter((p) => p.path === '/validate').length === validations + 1, 5000, 'Enter to send "/validate"');
    assert.equal(posts.filter((p) => p.path === '/validate').at(-1).body, 'key=K1');
    await page.waitForSelector('#settingsinfo', { state: 'visible' });
    await page.waitForSelector('#validateModal', { state: 'hidden' });
    await axe('Settings with the validation\'s answer');
  });

  test('the rows by keyboard: one tab stop per table, arrows, Home, End, Enter and Space as a click', async () => {
    await showTab('public');
    // From the tab, Tab reaches the table once: its picked row; then the
    // info row, where its slots are read.
    await page.focus('#settings-tab');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'game:Alpha');
    const stops = await page.$$eval('#public-tbody > tr', (trs) => trs.map((tr) => tr.getAttribute('tabindex')));
    assert.deepEqual(stops, ['0', '0', '-1', '-1'], 'Alpha, its info row, Bravo, Echo');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'gameinfo');
    assert.match(await page.evaluate(() => document.activeElement.textContent), /Alpha round 1/);
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'game:Alpha');

    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'game:Bravo');
    const before = posts.length;
    await page.keyboard.press('Enter');
    await until(async () => posts.slice(before).some((p) => p.path === '/gameinfo'), 5000, '"/gameinfo" for Bravo');
    const sent = posts.slice(before).map((p) => `${p.path} ${p.body}`).filter((p) => !/^\/(games|status) /.test(p));
    const bravoUid = await page.evaluate(() => $('#public-tbody tr.game.selected').data('uid'));
    assert.deepEqual(sent.slice(0, 2), [`/show uid=${bravoUid}`, '/gameinfo gameid=502']);
    assert.deepEqual(await page.$$eval('#public-tbody > tr', (trs) => trs.map((tr) => `${tr.className}:${tr.getAttribute('aria-selected')}`)),
      ['game:false', 'game selected:true', 'gameinfo:null', 'game:false']);
    assert.equal(await focused(), 'game:Bravo', 'the picked row keeps the keys');

    await page.keyboard.press('End');
    assert.equal(await focused(), 'game:Echo');
    await page.keyboard.press('Space');
    await until(async () => (await page.$$eval('tr.game.selected', (trs) => trs.map((tr) => tr.cells[1].textContent))).join() === 'Echo', 5000, 'Space to pick Echo');
    assert.equal(await page.locator('tr.gameinfo').count(), 0, 'Echo has no slots');
    await page.keyboard.press('Home');
    assert.equal(await focused(), 'game:Alpha');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'game:Alpha', 'Up on the first row stays');
    // The last row focused is the table's one stop; Tab leaves the table.
    assert.deepEqual(await page.$$eval('#public-tbody > tr', (trs) => trs.filter((tr) => tr.tabIndex === 0).map((tr) => tr.cells[1].textContent)), ['Alpha']);
    await page.keyboard.press('Tab');
    assert.notEqual(await focused(), 'game:Bravo');

    // Every row has a name in words and says whether it is picked.
    const named = await page.$$eval('tr.game', (trs) => trs.map((tr) => ({
      name: document.getElementById(tr.getAttribute('aria-labelledby'))?.textContent, selected: tr.getAttribute('aria-selected'),
    })));
    assert.deepEqual(named, [
      { name: 'Alpha, Lab Alpha, map AlphaMap, host HostAlpha, 4 of 10 slots taken', selected: 'false' },
      { name: 'Bravo, Lab Bravo, map BravoMap, host HostBravo, 4 of 10 slots taken', selected: 'false' },
      { name: 'Echo, MMH-Test, map EchoMap', selected: 'true' },
      { name: 'Delta, Lab Delta, map DeltaMap, host HostDelta, 4 of 10 slots taken', selected: 'false' },
      { name: 'Foxtrot, OtherBots, map FoxMap', selected: 'false' },
    ]);
    // A name follows its cells; the names of rows that go, go with them.
    await setWorld(world, { games: GAMES.filter((g) => g.name !== 'Bravo').map((g) => (g.name === 'Alpha' ? { ...g, slots_open: 1 } : g)) });
    await until(async () => (await rowNames('public-tbody')).join() === 'Alpha,Echo', LIST_TIMEOUT_MS, 'Bravo to go');
    await until(async () => (await page.evaluate(() => document.getElementById(document.querySelector('#public-tbody tr.game').getAttribute('aria-labelledby')).textContent))
      .endsWith('9 of 10 slots taken'), LIST_TIMEOUT_MS, 'Alpha\'s name to follow its slots');
    assert.equal(await page.$$eval('#game-labels > span', (s) => s.length), 4);
    await setWorld(world, { games: GAMES });
  });

  test('the screen reader hears changes of state, never the clock or the RTT', async () => {
    const announced = async () => page.evaluate(() => window.__announced);
    await page.evaluate(() => {
      window.__announced = [];
      new MutationObserver(() => {
        const t = document.getElementById('status-announce').textContent;
        if (t) window.__announced.push(t);
      }).observe(document.getElementById('status-announce'), { childList: true, characterData: true, subtree: true });
    });
    assert.equal(await page.getAttribute('#statusbox', 'aria-live'), null, 'the box itself is no live region');
    assert.equal(await page.getAttribute('#status-announce', 'role'), 'status');

    const t0 = Date.UTC(2024, 0, 2, 15, 0, 0);
    await holdStatus(statusReply({ listening: false, states: [] }));
    await sleepPolls();
    await page.evaluate(() => { window.__announced = []; });
    // The clock and the RTT change at every poll: nothing to say.
    for (let i = 0; i < 3; i++) {
      await holdStatus(statusReply({ listening: false, lastSent: t0 + i * 1000, states: [] }));
      await sleepPolls();
    }
    assert.deepEqual(await announced(), []);
    const steps = [
      [{ listening: true, states: [] }, 'Warcraft III is on the Local Area Network screen.'],
      [{ listening: true, states: ['lobby'] }, 'G1: in the lobby.'],
      [{ listening: true, states: ['lobby'], rtt: 40.5, lastSent: t0 + 9000 }, null],
      [{ listening: true, states: ['game'] }, 'G1: in the game.'],
      [{ listening: true, states: ['reconnecting'], rtt: 99 }, 'G1: reconnecting.'],
      [{ listening: true, states: ['game'], rtt: 20 }, 'G1: in the game.'],
      [{ listening: false, states: ['ended'] }, 'Warcraft III left the Local Area Network screen. G1: ended, error reading remote: EOF.'],
    ];
    const want = [];
    for (const [reply, said] of steps) {
      await holdStatus(statusReply(reply));
      if (said) want.push(said);
      await until(async () => JSON.stringify(await announced()) === JSON.stringify(want), 5000,
        `the announcements ${JSON.stringify(want)}`).catch(async (e) => { throw new Error(`${e.message}; got ${JSON.stringify(await announced())}`); });
      if (!said) await sleepPolls();
    }
    assert.deepEqual(await announced(), want);
    // The service's reachability, when the status tells it.
    await holdStatus({ ...statusReply({ listening: false, states: ['ended'] }), service: { reachable: true } });
    await sleepPolls();
    await holdStatus({ ...statusReply({ listening: false, states: ['ended'] }), service: { reachable: false } });
    await until(async () => (await announced()).at(-1) === 'The game service cannot be reached.', 5000, 'the service news');
    await page.unroute('**/status');
  });

  test('one time format in the status box, the system\'s own 24 or 12 hours', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const [locale, hours] of [['en-US', /^\d{1,2}:\d\d:\d\d\s?[AP]M$/], ['de-DE', /^\d\d:\d\d:\d\d$/]]) {
        await cdp.send('Emulation.setLocaleOverride', { locale });
        await holdStatus(statusReply({ states: ['reconnecting', 'ended'] }));
        let times = [];
        await until(async () => {
          const texts = await page.$$eval('#status-advert, #status-connections > li', (els) => els.map((el) => el.textContent));
          times = texts.flatMap((t) => [...t.matchAll(/(?:last sent|since|ended at) ([^;:]+(?::\d\d){1,2}(?:\s?[AP]M)?)/g)].map((m) => m[1].trim()));
          return times.length === 3 && times.every((t) => hours.test(t));
        }, 5000, `${locale}: three times formatted like ${hours}`).catch((e) => { throw new Error(`${e.message}; got ${JSON.stringify(times)}`); });
      }
    } finally {
      await cdp.send('Emulation.setLocaleOverride', {});
      await cdp.detach();
      await page.unroute('**/status');
    }
  });

  test('a narrow window: the lists right under a folded message of the day', async () => {
    const long = 'A long message of the day that goes on and on about tournaments, rules and news. '.repeat(8).trim();
    await page.setViewportSize({ width: 480, height: 600 });
    try {
      await page.evaluate((text) => { $('#motddiv').text(text).show(); }, long);
      await showTab('public');
      await until(() => page.isVisible('#motd-toggle'), 5000, 'the button that unfolds the message');
      // With a box of one join, the first row; with a box of four
      // connections, the tabs.
      await holdStatus({ ...statusReply({ states: [] }), advertised: { ...statusReply().advertised, version: 26, version_note: '' } });
      await until(async () => (await page.$$('#status-connections > li')).length === 1, 5000, 'a box of one join');
      const top = await page.evaluate(() => {
        window.scrollTo(0, 0);
        const row = document.querySelector('#public-tbody tr.game');
        return { row: row.getBoundingClientRect().bottom, width: document.documentElement.scrollWidth };
      });
      assert.ok(top.row < 600, `the first row ends at ${top.row} px, below the window`);
      assert.ok(top.width <= 480, `the page is ${top.width} px wide`);
      await holdStatus(statusReply());
      await until(async () => (await page.$$('#status-connections > li')).length === 4, 5000, 'the held status');
      const tabs = await page.evaluate(() => document.getElementById('mtab').getBoundingClientRect().bottom);
      assert.ok(tabs < 600, `the tabs end at ${tabs} px, below the window`);
      await page.unroute('**/status');
      await axe('a 480 px window, the message folded');
      await page.click('#motd-toggle');
      assert.equal(await page.getAttribute('#motd-toggle', 'aria-expanded'), 'true');
      assert.ok(await page.evaluate(() => { const b = document.getElementById('motddiv'); return b.scrollHeight <= b.clientHeight + 1; }),
        'the unfolded message shows whole');
      await axe('a 480 px window, the message unfolded');
    } finally {
      await page.setViewportSize({ width: 1280, height: 720 });
    }
  });

  test('no script error and no breach of the content policy', async () => {
    assert.deepEqual(errors, []);
    assert.deepEqual(await violations(page), []);
  });

  function sleepPolls() {
    return new Promise((r) => setTimeout(r, 1300));
  }
});
