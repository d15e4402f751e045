// The game lists in the product's own window (GTK + WebKitGTK) for a player
// without a mouse, and what a screen reader is given there: keys only
// through xdotool, the accessibility tree through AT-SPI on a private
// session bus (atspi.py), during a relayed game through a fake game host
// that goes away.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { callClient, setWorld, sleep, startTool, startWorld, until, worldFile } from './harness.mjs';
import { openWindow } from './xwindow.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const LIVE_TIMEOUT_MS = 25000;  // a poll of the service, a join, a lobby of 2 s
const HOST_PORT = 6292;
const PICKED_GREEN = [0x00, 0x80, 0x00];  // the picked row

function appGame(name, id) {
  return {
    name, map: `Maps\\Download\\${name}Map.w3x`, host_address: '127.0.0.1', host_port: HOST_PORT,
    slots_total: 10, slots_open: 6, app_game: { id, bot_id: 150, location: `Lab ${name}`, host: `Host${name}` },
    slots_html: `<h2>${name} slots</h2>`,
  };
}

// atspi.py on a bus of its own; one JSON reply per command.
async function startReader() {
  const proc = spawn('dbus-run-session', ['--', '/usr/bin/python3', path.join(here, 'atspi.py')],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const next = () => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`atspi.py did not answer: ${err}`)), 20000);
    waiting.push((l) => { clearTimeout(timer); resolve(l); });
  });
  const bus = (await next()).replace(/^bus /, '');
  return {
    bus,
    async ask(cmd) {
      const reply = next();
      proc.stdin.write(cmd + '\n');
      return JSON.parse(await reply);
    },
    async stop() {
      proc.stdin.end();
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
    },
  };
}

describe('the game lists by keyboard and screen reader in the product window', () => {
  let world;
  let view;
  let reader;
  const helpers = [];

  before(async () => {
    reader = await startReader();
    // A window tall enough that picking the next row never scrolls the page,
    // which would move the rows the test finds by their colour.
    world = await startWorld({
      browser: false,
      clientEnv: { DBUS_SESSION_BUS_ADDRESS: reader.bus, NO_AT_BRIDGE: undefined },
      configFiles: { 'window.json': JSON.stringify({ width: 800, height: 720 }) },
    });
    await setWorld(world, { games: [appGame('Alpha', 701), appGame('Bravo', 702)] });
    view = await openWindow(world);
  });
  after(async () => {
    for (const h of helpers) await h.stop();
    await world?.stop();
    await reader?.stop();
  });

  const picked = async () => (await (await callClient(world, '/status')).json()).advertised?.picked ?? null;
  const slotsAsked = (from) => world.standin.lines.slice(from).filter((l) => /GET \/forum\/slots_fast\.php 200$/.test(l)).length;
  const key = (...keys) => view.x('xdotool', 'key', '--delay', '80', ...keys);
  async function greenRow() {
    let rows = null;
    await until(async () => (rows = (await view.settledAreas([PICKED_GREEN]))?.[0] ?? null) !== null && rows.length === 1,
      10000, 'one picked row to be drawn');
    return rows[0];
  }

  test('keys only: Tab to the first row, Enter picks it; Down, Enter picks the next', async () => {
    await view.loginByKeys();
    await world.client.waitLine(/\[host\] got 2 games/);
    await sleep(2500);
    // The page's next "/games" lists them.

    // The update notice's download button (the stand-in tells of a newer
    // version), the four tabs, then the list's one stop: its first row.
    let from = world.standin.lines.length;
    await key('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
    await until(async () => (await picked()) === 'Alpha', 5000, '"/show" with Alpha\'s uid');
    await until(async () => slotsAsked(from) >= 1, 5000, '"/gameinfo" with Alpha\'s game id');
    const alpha = await greenRow();

    from = world.standin.lines.length;
    await key('Down', 'Return');
    await until(async () => (await picked()) === 'Bravo', 5000, '"/show" with Bravo\'s uid');
    await until(async () => slotsAsked(from) >= 1, 5000, '"/gameinfo" with Bravo\'s game id');
    const bravo = await greenRow();
    assert.ok(bravo.y0 > alpha.y1, `the picked row moved down: ${JSON.stringify({ alpha, bravo })}`);
  });

  test('the accessibility tree: each row with its name and whether it is picked; the live region says the game\'s states, never the clock', async () => {
    const names = {
      Alpha: 'Alpha, Lab Alpha, map AlphaMap, host HostAlpha, 4 of 10 slots taken',
      Bravo: 'Bravo, Lab Bravo, map BravoMap, host HostBravo, 4 of 10 slots taken',
    };
    const states = async () => Object.fromEntries((await reader.ask('rows')).map((r) => [r.name, r]));
    let rows = await states();
    assert.deepEqual(Object.keys(rows).sort(), [names.Alpha, names.Bravo], JSON.stringify(rows));
    assert.equal(rows[names.Bravo].selected, true);
    assert.equal(rows[names.Alpha].selected, false);
    assert.ok(rows[names.Bravo].focused && rows[names.Alpha].focusable && rows[names.Alpha].selectable, JSON.stringify(rows));

    await key('Up', 'Return');
    await until(async () => (rows = await states())[names.Alpha]?.selected === true, 5000, 'Alpha selected in the tree');
    assert.equal(rows[names.Bravo].selected, false);

    // A relayed game: the lobby, the game, the host gone. The status box's
    // clock changes every second meanwhile. What the live region says is
    // read from the tree as a reader finds it, every 200 ms.
    const said = [];
    const clock = new Set();
    let regionsSeen = 0;
    const look = async () => {
      const { live, quiet } = await reader.ask('regions');
      regionsSeen = Math.max(regionsSeen, live.length);
      for (const { text } of live) {
        if (text !== '' && said.at(-1) !== text) said.push(text);
      }
      for (const t of quiet) {
        const m = /last sent ([^;]+);/.exec(t);
        if (m) clock.add(m[1]);
      }
    };
    await look();
    said.length = 0;
    const host = startTool('orvalis-fakehost', ['--ports', String(HOST_PORT), '--world', worldFile, '--lobby', '2',
      '--action-ms', '200']);
    helpers.push(host);
    const client = startTool('orvalis-fakeclient', ['join', 'Alpha', '--wait', '20']);
    helpers.push(client);
    const waitSaid = (re, what) => until(async () => {
      await look();
      return re.test(said.join(' '));
    }, LIVE_TIMEOUT_MS, `${what}; said: ${JSON.stringify(said)}; client: ${client.output()}`);
    await waitSaid(/Alpha: in the lobby\./, 'the lobby announced');
    await waitSaid(/Alpha: in the game\./, 'the game announced');
    await world.client.waitLine(/\[conn\] game started!/, LIVE_TIMEOUT_MS);
    await sleep(1000);
    await host.stop();
    await waitSaid(/Alpha: reconnecting\./, 'the reconnect announced');
    const end = Date.now() + 3000;  // the clock and the attempts go on
    while (Date.now() < end) await look();

    assert.equal(regionsSeen, 1, 'one live region');
    const news = said.flatMap((t) => t.split(/(?<=\.) /));
    assert.deepEqual(news.filter((n) => !/^(Warcraft III is on the Local Area Network screen|Alpha: in the lobby|Alpha: in the game|Alpha: reconnecting)\.$/.test(n)), [],
      `only changes of state were said: ${JSON.stringify(said)}`);
    assert.equal(new Set(news).size, news.length, `each change said once: ${JSON.stringify(said)}`);
    // The clock did change (at every advert, every few seconds) where a
    // reader reads it, outside the live region.
    assert.ok(clock.size >= 2, `the status box's clock showed ${[...clock].join(', ')}`);
  });
});
