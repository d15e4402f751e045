// The Settings tab's version and "Copy diagnostics" in chromium: the
// version is the release's, and the report reaches the clipboard whole.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { login, openPage, sourceDir, startWorld, until, violations } from './harness.mjs';

const RELEASE = /^project\(orvalis VERSION (\S+)/m.exec(fs.readFileSync(path.join(sourceDir, 'CMakeLists.txt'), 'utf8'))[1];

describe('diagnostics on the settings tab', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(async () => { await world?.stop(); });

  test('the version, and the report on the clipboard with its note', async () => {
    await world.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.origin });
    const { page, errors } = await openPage(world);
    await login(page);
    await page.click('#settings-tab');
    await page.waitForSelector('#copydiag_btn', { state: 'visible' });
    assert.equal(await page.textContent('#versiontext'), `Orvalis ${RELEASE}`);
    assert.equal(await page.textContent('#openlog_btn'), 'Open log folder');

    await page.click('#copydiag_btn');
    await page.waitForSelector('#diagnosticsinfo', { state: 'visible' });
    assert.equal(await page.textContent('#diagnosticsinfo'),
      'The diagnostics are on the clipboard: paste them where you ask for help.');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const res = await fetch(`${world.origin}/diagnostics`, { method: 'POST', headers: { 'X-Orvalis-Key': world.key } });
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
    const fresh = await res.text();
    // Asked for again a moment later: the same report but for the status's
    // times and the log lines since.
    const head = (t) => t.slice(0, t.indexOf('\nStatus:\n'));
    assert.equal(head(copied), head(fresh));
    assert.match(copied, new RegExp(`^Orvalis ${RELEASE.replace(/\./g, '\\.')}\nSystem: `));
    assert.match(copied, /\nGame version: 1\.26\n/);
    assert.ok(JSON.parse(/\nStatus:\n([\s\S]*?)\n\n/.exec(copied)[1]).service, 'the status has no service');
    assert.match(copied, /\[ui\] logged in as Tester \(game version 26\)\n/);
    assert.ok(!(await page.isVisible('#diagnosticstext')));

    // The note goes again after a while.
    await until(async () => !(await page.isVisible('#diagnosticsinfo')), 12000, 'the note to go');
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
