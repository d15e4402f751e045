// Runs the real client against the stand-in service and drives its page with
// chromium. The client is built to reach the service on 127.0.0.1 (port from
// the build's website setting); it opens its window on a private X server.
//
// Must run inside a private network namespace (./test does): the client
// advertises games on every interface and on 255.255.255.255.
//
// ORVALIS_CLIENT_EXE names the Windows program instead: it runs under Wine
// (inside scripts/wine.sh, which provides the prefix, its APPDATA and the X
// display), with its configuration under the prefix's APPDATA.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const buildDir = process.env.ORVALIS_BUILD_DIR || path.join(sourceDir, 'build');
export const worldFile = path.join(here, 'world.json');
const windowsExe = process.env.ORVALIS_CLIENT_EXE || '';

const START_TIMEOUT_MS = 30000;
const STOP_TIMEOUT_MS = 5000;

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function requirePrivateNetwork() {
  const names = Object.keys(os.networkInterfaces()).filter((n) => n !== 'lo');
  if (names.length) {
    throw new Error(`run inside a private network namespace (scripts/netns.sh), found ${names.join(' ')}`);
  }
}

// The service address the client was built with.
function servicePort() {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  const text = fs.existsSync(cache) ? fs.readFileSync(cache, 'utf8') : '';
  const m = /^ORVALIS_WEBSITE_BASE_URL:[A-Z]+=http:\/\/127\.0\.0\.1:(\d+)\/?$/m.exec(text);
  return m ? Number(m[1]) : 8471;
}

// A child process whose output lines are kept for the failure report and
// can be waited for.
export class Child {
  constructor(name, cmd, args, options) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve({ code, sig })));
    for (const s of ['stdout', 'stderr']) {
      readline.createInterface({ input: this.proc[s] }).on('line', (line) => {
        this.lines.push(line);
        if (process.env.ORVALIS_PAGE_VERBOSE) console.error(`[${name}] ${line}`);
        this.waiters = this.waiters.filter((w) => !w(line));
      });
    }
  }

  // Resolves with the match of the first line (past or future) matching re.
  waitLine(re, timeoutMs = START_TIMEOUT_MS) {
    for (const line of this.lines) {
      const m = re.exec(line);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
        `${this.name}: no line matching ${re} within ${timeoutMs} ms; output:\n${this.lines.join('\n')}`)), timeoutMs);
      this.exited.then(({ code, sig }) => {
        clearTimeout(timer);
        reject(new Error(`${this.name} exited (${code ?? sig}) before ${re}; output:\n${this.lines.join('\n')}`));
      });
      this.waiters.push((line) => {
        const m = re.exec(line);
        if (!m) return false;
        clearTimeout(timer);
        resolve(m);
        return true;
      });
    });
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), STOP_TIMEOUT_MS);
    await this.exited;
    clearTimeout(timer);
  }
}

// A private X server for the client's window; its display number comes back
// on a pipe so that nothing has to guess a free one.
async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), START_TIMEOUT_MS);
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + out.trim());
      }
    });
    proc.on('exit', () => { clearTimeout(timer); reject(new Error(`Xvfb exited: ${err}`)); });
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return {
    display,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await exited;
      }
    },
  };
}

// Where the client writes its page's address: the runtime folder the
// harness gives it, or under the Wine prefix's LOCALAPPDATA.
function pageAddressFolder(tmp) {
  return windowsExe
    ? path.join(process.env.ORVALIS_WINE_LOCALAPPDATA || '', 'zorvikhall', 'orvalis')
    : path.join(tmp, 'run', 'orvalis');
}

// The key from the page-address file of this client: page-PID.url, or under
// Wine (whose process ids are its own) the one file that was not there
// before, or was written since.
async function pageKey(folder, pid, before) {
  const end = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    const names = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
    const name = pid !== null ? names.find((n) => n === `page-${pid}.url`)
      : names.find((n) => /^page-\d+\.url$/.test(n) &&
        (!before.has(n) || fs.statSync(path.join(folder, n)).mtimeMs !== before.get(n)));
    const text = name ? fs.readFileSync(path.join(folder, name), 'utf8') : '';
    const m = /#key=([0-9a-f]{32})\s*$/.exec(text);
    if (m) return m[1];
    if (Date.now() > end) throw new Error(`no page address in ${folder}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A request to one of the client's routes as the page makes it, key
// included unless options.key says otherwise (null: none).
export async function callClient(world, route, form = '', options = {}) {
  const key = options.key === undefined ? world.key : options.key;
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  if (key !== null) headers['X-Orvalis-Key'] = key;
  return fetch(world.origin + route, { method: 'POST', headers, body: form });
}

// The stand-in service of a world, started (again, after stopStandin) on
// the world's port.
export async function startStandin(world) {
  const standin = new Child('standin', path.join(buildDir, 'orvalis-standin'), world.standinArgs, {});
  world.standin = standin;
  await standin.waitLine(/^listening on 127\.0\.0\.1:\d+/);
}

export async function stopStandin(world) {
  await world.standin.stop();
}

// Starts stand-in, X server, client and browser. options.config: the
// content of the user's cfg.json written before the client starts.
// options.tmp: the folders of an earlier world (config, runtime, home),
// kept for a start of the client anew, and left for the caller to remove.
// options.beforeClient(world): runs once the stand-in is up, before the
// client starts. options.clientEnv: more of the (Linux) client's environment
// (a session bus: without one, which it never inherits, the client finds no
// secret store; an opener of its own); an undefined value takes a variable
// away.
export async function startWorld(options = {}) {
  requirePrivateNetwork();
  const tmp = options.tmp || fs.mkdtempSync(path.join(os.tmpdir(), 'orvalis-page-'));
  const stack = [];
  const world = {
    tmp,
    configHome: path.join(tmp, 'config'),
    async stop() {
      while (stack.length) {
        try { await stack.pop()(); } catch { /* keep stopping the rest */ }
      }
      if (!options.tmp) fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
  try {
    const port = servicePort();
    world.serviceURL = `http://127.0.0.1:${port}`;
    world.standinArgs = ['--port', String(port), '--world', options.worldFile || worldFile];
    stack.push(() => world.standin?.stop());
    await startStandin(world);
    if (options.beforeClient) await options.beforeClient(world);

    let display = process.env.DISPLAY;
    if (windowsExe) {
      world.configHome = process.env.ORVALIS_WINE_APPDATA;
      if (!options.tmp) fs.rmSync(path.join(world.configHome, 'zorvikhall'), { recursive: true, force: true });
    } else {
      // Displays starting side by side (the other suites') now and then fail
      // to compile their keymap: such a start is tried again.
      let xvfb;
      for (let attempt = 1; !xvfb; attempt++) {
        try {
          xvfb = await startXvfb();
        } catch (e) {
          if (attempt === 3) throw e;
        }
      }
      stack.push(() => xvfb.stop());
      display = xvfb.display;
      world.display = xvfb.display;
    }

    if (options.config !== undefined) {
      const dir = path.join(world.configHome, 'zorvikhall', 'orvalis');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'cfg.json'), options.config);
    }
    // options.configFiles: more files of the client's own beside cfg.json,
    // by name, as a start before this one left them.
    for (const [name, content] of Object.entries(options.configFiles ?? {})) {
      const dir = path.join(world.configHome, 'zorvikhall', 'orvalis');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, name), content);
    }
    fs.mkdirSync(path.join(tmp, 'run'), { mode: 0o700, recursive: true });
    const pageFiles = pageAddressFolder(tmp);
    // Each file there with its time: under Wine a process id comes round
    // again, and a client that had to be killed left its file behind.
    const before = new Map((fs.existsSync(pageFiles) ? fs.readdirSync(pageFiles) : [])
      .map((n) => [n, fs.statSync(path.join(pageFiles, n)).mtimeMs]));
    const client = windowsExe
      ? new Child('orvalis.exe', 'wine', [windowsExe], { cwd: tmp, env: process.env })
      : new Child('orvalis', path.join(buildDir, 'orvalis'), [], {
        cwd: tmp,
        env: {
          ...process.env,
          DBUS_SESSION_BUS_ADDRESS: '',
          DISPLAY: display,
          XDG_CONFIG_HOME: world.configHome,
          XDG_CONFIG_DIRS: path.join(tmp, 'machine'),
          XDG_RUNTIME_DIR: path.join(tmp, 'run'),
          HOME: tmp,
          NO_AT_BRIDGE: '1',
          WEBKIT_DISABLE_COMPOSITING_MODE: '1',
          ...options.clientEnv,
        },
      });
    stack.push(() => client.stop());
    const m = await client.waitLine(/\[ui\] starting local webserver at (http:\/\/127\.0\.0\.1:\d+)/);
    // The Linux window's own page has asked whether a session lives before
    // a test logs in elsewhere: asked later, it would open at the lists.
    if (!windowsExe) await client.waitLine(/\[ui\] asked for the session: /);
    world.client = client;
    world.key = await pageKey(pageFiles, windowsExe ? null : client.proc.pid, before);
    // As the window opens it: the key in the fragment, which the page keeps.
    world.url = `${m[1]}/#key=${world.key}`;
    world.origin = m[1];

    if (options.browser === false) return world;
    const context = await chromium.launchPersistentContext(path.join(tmp, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
    });
    stack.push(() => context.close());
    world.context = context;
  } catch (e) {
    await world.stop();
    throw e;
  }
  return world;
}

// A chromium of its own whose pages can really be hidden: playwright's own
// launch keeps every page it drives visible (its focus emulation), so this
// one is started here and attached over CDP without those defaults. hide()
// and show() minimize and restore the page's window, which chromium reports
// to the page as document.visibilityState "hidden" and "visible".
export async function startHideableBrowser(world) {
  const profile = path.join(world.tmp, 'chromium-hideable');
  const proc = spawn('/usr/bin/chromium', [...CHROMIUM_ARGS, '--remote-debugging-port=0',
    `--user-data-dir=${profile}`, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  };
  try {
    const endpoint = await new Promise((resolve, reject) => {
      let err = '';
      const timer = setTimeout(() => reject(new Error(`chromium did not start: ${err}`)), START_TIMEOUT_MS);
      proc.stderr.on('data', (d) => {
        err += d;
        const m = /DevTools listening on (ws:\S+)/.exec(err);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      proc.on('exit', () => { clearTimeout(timer); reject(new Error(`chromium exited: ${err}`)); });
    });
    const browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
    const context = browser.contexts()[0];
    const windowState = async (page, state) => {
      const cdp = await context.newCDPSession(page);
      const { windowId } = await cdp.send('Browser.getWindowForTarget');
      await cdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState: state } });
      await cdp.detach();
    };
    return {
      context,
      hide: (page) => windowState(page, 'minimized'),
      show: (page) => windowState(page, 'normal'),
      async stop() {
        await browser.close().catch(() => {});
        await stop();
      },
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Requests of the stand-in's log ("[standin] GET /allgames 200") whose
// method and path match re, counted from line `from` on.
export function serviceRequests(world, re, from = 0) {
  return world.standin.lines.slice(from).filter((l) => {
    const m = / \[standin\] (\S+ \S+) \d+$/.exec(l);
    return m && re.test(m[1]);
  }).length;
}

// Control API of the stand-in: replaces the parts of its world that obj names.
export async function setWorld(world, obj) {
  const res = await fetch(world.serviceURL + '/standin/world', { method: 'POST', body: JSON.stringify(obj) });
  const text = await res.text();
  if (!res.ok) throw new Error(`stand-in refused world: ${text}`);
}

// Names recorded by the stand-in's canary address, in arrival order.
export async function canaries(world) {
  const res = await fetch(world.serviceURL + '/standin/canaries');
  return res.json();
}

export async function setFault(world, obj) {
  const res = await fetch(world.serviceURL + '/standin/fault', { method: 'POST', body: JSON.stringify(obj) });
  if (!res.ok) throw new Error(`stand-in refused fault: ${await res.text()}`);
}

// A fresh page (of world.context, or the context given) whose POST requests
// are recorded as {path, body, at}. Every breach of the page's content
// policy is kept in window.__violations.
export async function openPage(world, context = world.context) {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sourceFile.split('/').pop()} ${e.sample}`.trim());
    });
  });
  const posts = [];
  const errors = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') {
      posts.push({ path: new URL(r.url()).pathname, body: r.postData() || '', at: Date.now() });
    }
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(world.url);
  return { page, posts, errors };
}

// jQuery 1.12 probes for focusin support by setting an onfocusin attribute
// at load; the policy refuses it, and jQuery's answer is the same either way.
const JQUERY_PROBE = /^script-src-attr inline jquery\.js$/;

export async function violations(page) {
  return (await page.evaluate(() => window.__violations)).filter((v) => !JQUERY_PROBE.test(v));
}

export async function login(page, username = 'Tester', password = 'secret') {
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.click('#login_form button[type=submit]');
  await page.waitForSelector('#step2', { state: 'visible' });
}

// Waits until pred() is true, polling from node.
// One of the build's tools (a fake game host or client) beside the world,
// its output kept for a failure report.
export function startTool(name, args) {
  const proc = spawn(path.join(buildDir, name), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => proc.on('exit', r));
  return {
    output: () => out,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await exited;
      }
    },
  };
}

export async function until(pred, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
