// What a player sends to whoever helps, in the product's own window (GTK +
// WebKitGTK): the Settings tab's version, "Copy diagnostics" read back from
// the X clipboard, and "Open log folder" handed to the desktop's handler for
// folders, here a stand-in that records what it was asked to open. Before
// that a login, a validation and a relayed join, after which neither the
// report nor the log file holds a password or a key.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { callClient, setWorld, startTool, startWorld, until, worldFile } from './harness.mjs';
import { areasOf, LOGIN_BLUE, openWindow } from './xwindow.mjs';

const run = promisify(execFile);

const INFO_BLUE = [0x1f, 0x6f, 0x8b];  // the darkened btn-info of "Open log folder" and "Copy diagnostics"
const HOST_PORT = 6292;
const PASSWORD = 'pw-Zq81xKv';
const SESSION_KEY = '7340912853317623';
const VALIDATION_KEY = 'VK-Diag-2027';

describe('diagnostics in the product window', () => {
  let world;
  let view;
  let desktop;  // the private desktop data: the folder handler and its record
  const helpers = [];

  before(async () => {
    // GIO opens a folder with the default application for inode/directory:
    // a desktop entry of this test's own, whose program writes down its
    // argument.
    desktop = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalis-desktop-'));
    const apps = path.join(desktop, 'applications');
    fs.mkdirSync(apps);
    const record = path.join(desktop, 'opened');
    const opener = path.join(desktop, 'open-folder.sh');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(apps, 'orvalis-test-folders.desktop'),
      `[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=${opener} %u\nMimeType=inode/directory;\nNoDisplay=true\n`);
    fs.writeFileSync(path.join(apps, 'mimeapps.list'),
      '[Default Applications]\ninode/directory=orvalis-test-folders.desktop\n');
    desktop = { dir: desktop, record };

    world = await startWorld({
      browser: false,
      clientEnv: { XDG_DATA_HOME: desktop.dir, XDG_DATA_DIRS: `${desktop.dir}:/usr/local/share:/usr/share` },
      // Room for the tabs below the update notice and a relayed game's box.
      configFiles: { 'window.json': JSON.stringify({ width: 800, height: 740 }) },
    });
    await setWorld(world, {
      accounts: [{ username: 'Tester', password: PASSWORD, session_key: Number(SESSION_KEY), validation_keys: [VALIDATION_KEY] }],
      games: [{ name: 'Diag Game', map: 'Maps\\Download\\Diag.w3x', host_address: '127.0.0.1', host_port: HOST_PORT }],
    });
    view = await openWindow(world);
  });
  after(async () => {
    for (const h of helpers) await h.stop();
    await world?.stop();
    if (desktop?.dir) fs.rmSync(desktop.dir, { recursive: true, force: true });
  });

  test('after a login, a validation and a join: the version, the report on the clipboard, the folder opened', async () => {
    const logFile = path.join(world.tmp, '.local', 'state', 'zorvikhall', 'orvalis', 'orvalis.log');
    await view.loginByKeys('Tester', PASSWORD);
    const validated = await callClient(world, '/validate', `key=${VALIDATION_KEY}`);
    assert.equal(await validated.text(), '{"success":true}');
    const host = startTool('orvalis-fakehost', ['--ports', String(HOST_PORT), '--world', worldFile, '--lobby', '1']);
    helpers.push(host);
    const client = startTool('orvalis-fakeclient', ['join', 'Diag Game', '--wait', '20']);
    helpers.push(client);
    await world.client.waitLine(/\[conn\] game started!/, 30000);

    // The Settings pill is right of the active one ("Public"), the lowest
    // of the primary blue (the update notice's button is above the tabs):
    // clicks walk along the row until its pane, with the two buttons, shows.
    let pills = [];
    await until(async () => (pills = areasOf(await view.screenshot(), LOGIN_BLUE)).length > 0, 15000, 'the tabs');
    const row = pills[pills.length - 1];
    let buttons = [];
    for (let x = row.x1 + 20; buttons.length !== 2; x += 25) {
      assert.ok(x < 780, 'no Settings tab along the row of tabs');
      await view.click(x, (row.y0 + row.y1) / 2);
      buttons = (await view.settledAreas([INFO_BLUE]))?.[0] ?? [];
    }
    const [openButton, copyButton] = buttons.sort((a, b) => a.x0 - b.x0);
    const middle = (b) => [(b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2];

    const env = { ...process.env, DISPLAY: world.display };
    const clipboard = async () => {
      try {
        return (await run('xclip', ['-o', '-selection', 'clipboard'], { env, timeout: 5000 })).stdout;
      } catch {
        return '';  // nothing there yet
      }
    };
    await view.click(...middle(copyButton));
    let report = '';
    await until(async () => (report = await clipboard()).startsWith('Orvalis 1.0.0\n'), 15000,
      'the report on the clipboard');
    assert.match(report, /^System: Debian \d+/m);
    assert.match(report, /^Game version: 1\.26$/m);
    const status = JSON.parse(/\nStatus:\n([\s\S]*?)\n\n/.exec(report)[1]);
    assert.equal(status.connections.length, 1);
    assert.equal(status.connections[0].game, 'Diag Game');
    assert.equal(status.service.reachable, true);
    const logPart = report.slice(report.indexOf("\nThe log's last 200 lines:\n"));
    assert.match(logPart, /\d\d:\d\d:\d\d starting up\n/);
    assert.match(logPart, /\[main\] Orvalis 1\.0\.0 on Debian/);
    assert.match(logPart, /\[ui\] logged in as Tester/);
    assert.match(logPart, /\[ui\] got validate attempt \(Tester\)/);

    await view.click(...middle(openButton));
    const folder = path.dirname(logFile);
    await world.client.waitLine(new RegExp(`\\[ui\\] opening the log folder ${folder}$`), 10000);
    await until(() => fs.existsSync(desktop.record), 15000, 'the folder handler to be started');
    // GIO hands a local file:// address on as its path.
    const opened = fs.readFileSync(desktop.record, 'utf8').trim().split('\n');
    const asPath = (a) => (a.startsWith('file://') ? decodeURIComponent(a.slice(7)) : a);
    assert.deepEqual(opened.map(asPath), [folder]);
    // Only that folder, whatever a request says; and only for the page.
    const asked = await callClient(world, '/open-log-folder', 'folder=%2Fetc&path=%2Fetc&uri=file%3A%2F%2F%2Fetc');
    assert.equal(await asked.text(), '{"success":true}');
    await until(() => fs.readFileSync(desktop.record, 'utf8').trim().split('\n').length === 2, 15000,
      'the folder handler to be started again');
    assert.deepEqual(fs.readFileSync(desktop.record, 'utf8').trim().split('\n').map(asPath), [folder, folder]);
    const keyless = await callClient(world, '/open-log-folder', '', { key: null });
    assert.equal(keyless.status, 403);

    // The file: the user's alone, every line of the run as standard error
    // had it, and no secret in it or in the report.
    assert.equal(fs.statSync(logFile).mode & 0o777, 0o600);
    const logText = fs.readFileSync(logFile, 'utf8');
    for (const line of world.client.lines.filter((l) => /^\d{4}\/\d\d\/\d\d /.test(l))) {
      assert.ok(logText.includes(`${line}\n`), `not in the file: ${line}`);
    }
    for (const [name, secret] of [['password', PASSWORD], ['session key', SESSION_KEY],
      ['validation key', VALIDATION_KEY], ['page key', world.key]]) {
      assert.ok(!logText.includes(secret), `the ${name} is in the log file`);
      assert.ok(!report.includes(secret), `the ${name} is in the report`);
    }
  });
});
