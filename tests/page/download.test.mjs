// The update notice can be followed: with the stand-in publishing a newer
// version, the page offers "Open download page" beside the notice, and a
// click has the system open the website's download page, that address and
// nothing else, whatever the request carries.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callClient, login, openPage, startWorld, until, violations } from './harness.mjs';
import { recordingOpener } from './desktop.mjs';

describe('the download page button', () => {
  let world;
  let opener;

  before(async () => {
    const dir = fs.mkdtempSync('/tmp/orvalis-opener-');
    opener = recordingOpener(dir);
    world = await startWorld({ clientEnv: opener.env });
  });
  after(async () => {
    await world?.stop();
    if (opener) fs.rmSync(opener.dir, { recursive: true, force: true });
  });

  test('the button opens exactly the download address', async () => {
    const download = `${world.serviceURL}/orvalis`;
    const { page, posts, errors } = await openPage(world);
    await login(page);
    await page.waitForSelector('#versiondiv', { state: 'visible' });
    // The notice's own text stays as it was.
    assert.equal(await page.textContent('#versiondiv'), `A new version is available! Download it at ${download}`);
    await page.waitForSelector('#download_btn', { state: 'visible' });
    assert.equal((await page.textContent('#download_btn')).trim(), 'Open download page');
    assert.equal(opener.opened(), '');

    await page.click('#download_btn');
    await until(() => opener.opened() !== '', 10000, 'the system to be asked to open an address');
    assert.equal(opener.opened(), `${download}\n`);
    assert.deepEqual(posts.filter((p) => p.path === '/open-download').map((p) => p.body), ['']);

    // An address in the request changes nothing; without the key nothing
    // opens at all.
    const asked = [
      { route: '/open-download', form: `url=${encodeURIComponent('http://127.0.0.1:9/evil')}`, status: 200 },
      { route: '/open-download?uri=file:///etc/passwd', form: '', status: 200 },
      { route: '/open-download', form: '', key: null, status: 403 },
    ];
    for (const a of asked) {
      const res = await callClient(world, a.route, a.form, { key: a.key });
      assert.equal(res.status, a.status, a.route);
      if (a.status === 200) assert.deepEqual(await res.json(), { success: true });
    }
    await until(() => opener.opened().split('\n').length === 4, 10000, 'the two more opens');
    assert.equal(opener.opened(), `${download}\n`.repeat(3));
    assert.deepEqual(errors, []);
    assert.deepEqual(await violations(page), []);
  });
});
