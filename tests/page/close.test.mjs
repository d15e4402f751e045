// The guard on close, in the product's own window under a window manager:
// with no relayed game a close is immediate; while a fake game client
// plays a relayed game, a close asks first and the game goes on both ways,
// "Keep playing" leaves it so and "Close anyway" withdraws the games and
// ends; SIGTERM never asks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { callClient, setWorld, sleep, startTool, startWorld, until, worldFile } from './harness.mjs';
import { captureAdverts, closeWindow, startClient, startWindowManager, windowOf, x } from './instances.mjs';

const HOST_PORT = 6292;
const GAME = 'Close Room';
const LIVE_TIMEOUT_MS = 25000;  // a poll of the service, a join, a lobby of 1 s
const ENDS_WITHIN_MS = 5000;    // a close without a question: the stop's 2 s grace, with room
const QUESTION = '[ui] window: asking before the close: Orvalis is relaying \u201cClose Room\u201d. ' +
  'Closing Orvalis now drops you from this game.';
const QUESTION_TITLE = '^Close Orvalis\\?$';

// The counters of the fake peers' reports, from their output.
function hostCounts(out) {
  return [...out.matchAll(/sent (\d+) actions, (\d+) packets from the player/g)].map((m) => [Number(m[1]), Number(m[2])]);
}
function clientCounts(out) {
  return [...out.matchAll(/\] (\d+) actions from the game .*, (\d+) of ours sent/g)].map((m) => [Number(m[1]), Number(m[2])]);
}

async function endsWithin(child, ms) {
  const started = Date.now();
  const ended = await Promise.race([child.exited, sleep(ms).then(() => null)]);
  return { ended, ms: Date.now() - started };
}

describe('closing the window', () => {
  let world;
  let wm;
  let host;
  const helpers = [];

  // A client of its own, logged in through its routes, with the fake game
  // client in the relayed game.
  async function relayedGame(name) {
    const client = await startClient(world, name);
    helpers.push(client.child);
    const login = await (await callClient(client, '/login', 'username=Tester&password=secret')).json();
    assert.equal(login.error, '');
    const player = startTool('orvalis-fakeclient', ['join', GAME, '--wait', '20']);
    helpers.push(player);
    await client.child.waitLine(/\[conn\] game started!/, LIVE_TIMEOUT_MS).catch((e) => {
      throw new Error(`${e.message}\nplayer: ${player.output()}\nhost: ${host.output()}`);
    });
    return { client, player, window: await windowOf(world, client.child.proc.pid) };
  }

  before(async () => {
    world = await startWorld({ browser: false });
    await setWorld(world, { games: [{ name: GAME, map: 'Maps\\Download\\Close.w3x', host_address: '127.0.0.1', host_port: HOST_PORT }] });
    wm = await startWindowManager(world);
    host = startTool('orvalis-fakehost', ['--ports', String(HOST_PORT), '--world', worldFile, '--lobby', '1',
      '--action-ms', '200']);
    helpers.push(host);
  });
  after(async () => {
    for (const h of helpers.reverse()) await h.stop();
    await wm?.stop();
    await world?.stop();
  });

  test('with no relayed game, a close is immediate', async () => {
    const login = await (await callClient(world, '/login', 'username=Tester&password=secret')).json();
    assert.equal(login.error, '');
    await closeWindow(world, await windowOf(world, world.client.proc.pid));
    const { ended, ms } = await endsWithin(world.client, ENDS_WITHIN_MS);
    assert.deepEqual(ended, { code: 0, sig: null }, `ended after ${ms} ms`);
    assert.ok(!world.client.lines.some((l) => l.includes('asking before the close')));
  });

  test('while a game is relayed, a close asks first and the game goes on; "Close anyway" ends it', async () => {
    const { client, player, window } = await relayedGame('relaying');
    const adverts = await captureAdverts();
    try {
      await closeWindow(world, window);
      await client.child.waitLine(new RegExp(`^\\S+ \\S+ ${QUESTION.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), 10000);
      const question = await windowOf(world, client.child.proc.pid, QUESTION_TITLE);

      // Both ways for 10 s: the host's reports come every 10 s, the
      // player's every 5 s; each count grows from one report to the next.
      const hostFrom = hostCounts(host.output()).length;
      const playerFrom = clientCounts(player.output()).length;
      await until(() => hostCounts(host.output()).length >= hostFrom + 2 && clientCounts(player.output()).length >= playerFrom + 2,
        LIVE_TIMEOUT_MS, `two reports of each peer; host: ${host.output()}`);
      const [h0, h1] = hostCounts(host.output()).slice(hostFrom, hostFrom + 2);
      const [p0, p1] = clientCounts(player.output()).slice(playerFrom, playerFrom + 2);
      assert.ok(h1[0] > h0[0] && h1[1] > h0[1], `the host's counts ${h0} then ${h1}`);
      assert.ok(p1[0] > p0[0] && p1[1] > p0[1], `the player's counts ${p0} then ${p1}`);
      assert.ok(!/the game ended the connection/.test(player.output()), player.output());
      assert.equal(client.child.proc.exitCode, null);

      // "Keep playing", the default: the question goes, the game stays.
      await x(world, 'xdotool', 'windowactivate', '--sync', String(question));
      await x(world, 'xdotool', 'key', 'Return');
      await client.child.waitLine(/\[ui\] window: the close was not confirmed; the game goes on/, 10000);
      await sleep(1000);
      assert.equal(client.child.proc.exitCode, null);
      assert.ok(!/the game ended the connection/.test(player.output()), player.output());

      // Asked again, "Close anyway": the games are withdrawn, the player
      // dropped, and the program ends with status 0.
      await closeWindow(world, window);
      const again = await windowOf(world, client.child.proc.pid, QUESTION_TITLE);
      const closedAt = Date.now();
      await x(world, 'xdotool', 'windowactivate', '--sync', String(again));
      await x(world, 'xdotool', 'key', 'alt+c');
      const { ended, ms } = await endsWithin(client.child, ENDS_WITHIN_MS);
      assert.deepEqual(ended, { code: 0, sig: null }, `ended after ${ms} ms`);
      assert.ok(adverts.decreatedSince(closedAt), 'no DECREATEGAME after "Close anyway"');
      await until(() => /the game ended the connection/.test(player.output()), 10000, 'the player to be dropped');
    } finally {
      await adverts.close();
    }
  });

  test('SIGTERM during a relayed game ends at once, without asking', async () => {
    const { client } = await relayedGame('terminated');
    client.child.proc.kill('SIGTERM');
    const { ended, ms } = await endsWithin(client.child, ENDS_WITHIN_MS);
    assert.deepEqual(ended, { code: 0, sig: null }, `ended after ${ms} ms`);
    assert.ok(!client.child.lines.some((l) => l.includes('asking before the close')));
  });
});
