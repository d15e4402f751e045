// The status box in the product's own window (GTK + WebKitGTK), live against
// the real client: a fake game client takes UDP 6112 and joins through a
// fake game host, which cuts the connection twice and then goes away. The
// window is read from its pixels: the bar before each line of the box has
// the colour of its state, and the game's round-trip graph a mark of the
// reconnects' colour at each reconnect.
import { after, before, describe, test } from 'node:test';
import { setWorld, sleep, startTool, startWorld, until, worldFile } from './harness.mjs';
import { areasOf, openWindow } from './xwindow.mjs';

const LIVE_TIMEOUT_MS = 25000;  // a poll of the service, a join, a lobby of 2 s
const HOST_PORT = 6291;

const RED = [0xa9, 0x44, 0x42];  // the LAN screen closed
const GREEN = [0x3c, 0x76, 0x3d];  // the LAN screen open; a connection in the lobby or the game
const AMBER = [0x8a, 0x6d, 0x3b];  // reconnecting
const GREY = [0x77, 0x77, 0x77];  // ended
const BAR_WIDTH = 6;
const CUT_EVERY_S = 12;

describe('the status box in the product window', () => {
  let world;
  let view;
  const helpers = [];

  before(async () => {
    world = await startWorld({ browser: false });
    await setWorld(world, {
      games: [{ name: 'Window Status', map: 'Maps\\Download\\Status.w3x', host_address: '127.0.0.1', host_port: HOST_PORT }],
    });
    view = await openWindow(world);
  });
  after(async () => {
    for (const h of helpers) await h.stop();
    await world?.stop();
  });

  // The box's bars by colour, top to bottom: a bar is a column of its own
  // colour exactly as wide as the box draws it, a line of text high. The
  // service's line comes first, green while the service answers; the
  // others are counted from the LAN screen's line down (`below`, once it is
  // known). A reconnect's mark is a thin column of amber a graph high.
  let lanTop = -1;
  async function bars() {
    const areas = await view.settledAreas([RED, GREEN, AMBER, GREY], 30);
    if (!areas) return null;
    const only = (boxes) => boxes.filter((b) => b.x1 - b.x0 + 1 === BAR_WIDTH && b.y1 - b.y0 + 1 >= 10 && b.y0 >= lanTop);
    const [red, green, amber, grey] = areas.map(only);
    const marks = areas[2].filter((b) => b.x1 - b.x0 + 1 <= 3 && b.y1 - b.y0 + 1 >= 30);
    const service = areas[1].filter((b) => b.x1 - b.x0 + 1 === BAR_WIDTH && b.y1 - b.y0 + 1 >= 10 && b.y0 < lanTop);
    return { red, green, amber, grey, marks, service };
  }

  async function waitBars(pred, what, more = () => '', timeoutMs = LIVE_TIMEOUT_MS) {
    let last;
    try {
      await until(async () => (last = await bars()) !== null && pred(last), timeoutMs, what);
    } catch (e) {
      throw new Error(`${e.message}; the bars: ${JSON.stringify(last)}${more()}`);
    }
    return last;
  }

  test('the bars follow the LAN screen and the relayed game, and the box grows with it', async () => {
    await view.loginByKeys();
    // The service's green line above the LAN screen's red one.
    const closed = await waitBars((b) => b.red.length === 1 && b.green.length === 1 && b.green[0].y1 < b.red[0].y0 &&
      b.amber.length + b.grey.length === 0, 'the service answering, the LAN screen shown closed, and no connection');
    const lan = closed.red[0];
    lanTop = lan.y0;

    const host = startTool('orvalis-fakehost', ['--ports', String(HOST_PORT), '--world', worldFile, '--lobby', '2',
      '--action-ms', '200', '--cut-every', String(CUT_EVERY_S)]);
    helpers.push(host);
    const client = startTool('orvalis-fakeclient', ['join', 'Window Status', '--wait', '20']);
    helpers.push(client);
    // The LAN line turns green where it was; the connection's line comes
    // below it, green in the lobby and the game.
    await waitBars((b) => b.red.length === 0 && b.green.length === 2 && b.green[0].y0 === lan.y0 && b.green[1].y0 > lan.y1,
      'the LAN screen open and the connection in the lobby or the game', () => `; client: ${client.output()}`);

    // The host gone once the game runs with disconnect protection and its
    // actions (every 200 ms) have begun: the connection reconnects, and
    // keeps trying.
    await world.client.waitLine(/\[conn\] gproxy handshake complete, disconnect protection ready/, LIVE_TIMEOUT_MS);
    await world.client.waitLine(/\[conn\] game started!/, LIVE_TIMEOUT_MS);
    // Two cuts, each bridged: two marks on the game's graph, apart (ten
    // minutes are 240 pixels, a cut every 12 s is 5 of them).
    // From single screenshots: the graph moves on every second, so two
    // looks in a row seldom agree, and a mark half drawn is no mark.
    let marks = [];
    try {
      await until(async () => {
        const amber = areasOf(await view.screenshot(), AMBER, 30);
        marks = amber.filter((b) => b.x1 - b.x0 + 1 <= 3 && b.y1 - b.y0 + 1 >= 30);
        return marks.length === 2;
      }, 2 * CUT_EVERY_S * 1000 + LIVE_TIMEOUT_MS, 'two reconnect marks on the graph');
    } catch (e) {
      throw new Error(`${e.message}; marks: ${JSON.stringify(marks)}; host: ${host.output()}`);
    }
    await host.stop();
    await waitBars((b) => b.green.length === 1 && b.green[0].y0 === lan.y0 && b.amber.length === 1 && b.amber[0].y0 > lan.y1,
      'the connection reconnecting');

    // The game client gone: the LAN screen closed, the connection ended.
    await client.stop();
    await waitBars((b) => b.red.length === 1 && b.red[0].y0 === lan.y0 && b.grey.length === 1 && b.grey[0].y0 > lan.y1 &&
      b.green.length + b.amber.length === 0, 'the LAN screen closed and the connection ended');
  });
});
