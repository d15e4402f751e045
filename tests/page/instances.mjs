// What the tests of one Orvalis per user and of the guard on close share:
// a window manager on the world's X display, the windows of each client,
// further clients beside the world's own, and the adverts on UDP 6112.
import { execFile, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { buildDir, Child, until } from './harness.mjs';

const run = promisify(execFile);
const START_TIMEOUT_MS = 30000;

export async function x(world, cmd, ...args) {
  return (await run(cmd, args, { env: { ...process.env, DISPLAY: world.display } })).stdout;
}

// Openbox on the world's display: what gives the windows an active one and
// turns a close request into WM_DELETE_WINDOW.
export async function startWindowManager(world) {
  const proc = spawn('openbox', ['--sm-disable'], {
    env: { ...process.env, DISPLAY: world.display }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((r) => proc.on('exit', r));
  await until(async () => {
    if (proc.exitCode !== null) throw new Error(`openbox exited: ${err}`);
    return /window id # 0x/.test(await x(world, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK').catch(() => ''));
  }, START_TIMEOUT_MS, 'openbox to manage the display');
  return {
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await exited;
      }
    },
  };
}

// The visible top-level window of one process, by its _NET_WM_PID.
export async function windowOf(world, pid, name = '^Orvalis$') {
  let id = '';
  await until(async () => {
    const out = await x(world, 'xdotool', 'search', '--all', '--onlyvisible', '--pid', String(pid), '--name', name).catch(() => '');
    id = out.trim().split('\n')[0];
    return id !== '';
  }, START_TIMEOUT_MS, `a window "${name}" of process ${pid}`);
  return Number(id);
}

export async function activeWindow(world) {
  const out = await x(world, 'xprop', '-root', '_NET_ACTIVE_WINDOW');
  const m = /window id # (0x[0-9a-f]+)/i.exec(out);
  return m ? Number(m[1]) : 0;
}

// WM_DELETE_WINDOW, through the window manager, as the title bar's close.
export async function closeWindow(world, id) {
  await x(world, 'wmctrl', '-i', '-c', `0x${id.toString(16)}`);
}

// One more client of the world's user, beside the world's own: the same
// display and folders, so the same per-user marker and runtime folder.
export async function startClient(world, name) {
  const child = new Child(name, path.join(buildDir, 'orvalis'), [], {
    cwd: world.tmp,
    env: {
      ...process.env,
      DISPLAY: world.display,
      XDG_CONFIG_HOME: world.configHome,
      XDG_CONFIG_DIRS: path.join(world.tmp, 'machine'),
      XDG_RUNTIME_DIR: path.join(world.tmp, 'run'),
      HOME: world.tmp,
      NO_AT_BRIDGE: '1',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    },
  });
  const m = await child.waitLine(/\[ui\] starting local webserver at (http:\/\/127\.0\.0\.1:\d+)/);
  const file = path.join(world.tmp, 'run', 'orvalis', `page-${child.proc.pid}.url`);
  let key = '';
  await until(() => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    key = (/#key=([0-9a-f]{32})\s*$/.exec(text) || [])[1] || '';
    return key !== '';
  }, START_TIMEOUT_MS, `the page address in ${file}`);
  return { child, key, origin: m[1], url: `${m[1]}/#key=${key}` };
}

// The join ports of the GAMEINFO adverts on UDP 6112 (the port is the
// packet's last two bytes), and whether a DECREATEGAME came.
export async function captureAdverts() {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const adverts = [];
  socket.on('message', (msg) => {
    if (msg.length >= 4 && msg[0] === 0xf7 && msg[1] === 0x30) {
      adverts.push({ port: msg.readUInt16LE(msg.length - 2), at: Date.now() });
    } else if (msg.length >= 4 && msg[0] === 0xf7 && msg[1] === 0x33) {
      adverts.push({ decreate: true, at: Date.now() });
    }
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(6112, resolve);
  });
  return {
    adverts,
    portsSince: (t) => [...new Set(adverts.filter((a) => a.at >= t && a.port !== undefined).map((a) => a.port))],
    decreatedSince: (t) => adverts.some((a) => a.at >= t && a.decreate),
    close: () => new Promise((r) => socket.close(r)),
  };
}
