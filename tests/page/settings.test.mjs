// The settings tab: the no-broadcast box and the validation dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { login, openPage, startWorld, until, violations } from './harness.mjs';

const INFO_SHOWN_MS = 5000;

describe('settings tab', () => {
  let world;
  let page;
  let posts;
  let errors;

  before(async () => {
    world = await startWorld({ config: '{"no_broadcast":true}' });
    ({ page, posts, errors } = await openPage(world));
    await login(page);
    await page.click('#settings-tab');
    await page.waitForSelector('#settings', { state: 'visible' });
  });
  after(async () => { await world?.stop(); });

  test('the stored setting checks the box; changes post "yes" and empty text', async () => {
    await until(() => page.isChecked('#cfgNoBroadcast'), 5000, 'the stored setting to check the box');
    const cfg = path.join(world.configHome, 'zorvikhall', 'orvalis', 'cfg.json');
    const cases = [
      { check: false, body: 'no_broadcast=', stored: '{"no_broadcast":false}' },
      { check: true, body: 'no_broadcast=yes', stored: '{"no_broadcast":true}' },
    ];
    for (const c of cases) {
      const n = posts.length;
      await page.setChecked('#cfgNoBroadcast', c.check);
      await until(() => posts.slice(n).some((p) => p.path === '/set-config'), 5000, '"/set-config"');
      assert.deepEqual(posts.slice(n).filter((p) => p.path === '/set-config').map((p) => p.body), [c.body]);
      await until(() => fs.existsSync(cfg) && fs.readFileSync(cfg, 'utf8') === c.stored, 5000, `cfg.json ${c.stored}`);
    }
  });

  test('validation closes the dialog at once and the answer shows for 5 s', async () => {
    const cases = [
      { key: 'WRONG', text: 'Error validating account: invalid validation key.' },
      { key: 'K1', text: /^Your validation request has been sent\./ },
    ];
    for (const c of cases) {
      await page.click('#settings button:text-is("Validate")');
      await page.waitForSelector('#validateModal', { state: 'visible' });
      await page.waitForTimeout(400);  // the dialog's fade-in
      await page.fill('#validate_key', c.key);

      // Hold the answer back: the dialog must close without it.
      let release;
      let answered;
      const held = new Promise((r) => { release = r; });
      const done = new Promise((r) => { answered = r; });
      await page.route('**/validate', async (route) => { await held; await route.continue(); answered(); });
      await page.click('#validate_btn');
      await page.waitForSelector('#validateModal', { state: 'hidden', timeout: 3000 });
      assert.equal(await page.inputValue('#validate_key'), '');
      assert.ok(!(await page.isVisible('#settingsinfo')));
      release();
      await done;
      await page.unroute('**/validate');

      await page.waitForSelector('#settingsinfo', { state: 'visible' });
      const shown = Date.now();
      const text = await page.textContent('#settingsinfo');
      if (typeof c.text === 'string') assert.equal(text, c.text);
      else assert.match(text, c.text);
      await page.waitForSelector('#settingsinfo', { state: 'hidden', timeout: INFO_SHOWN_MS + 3000 });
      const gone = Date.now() - shown;
      assert.ok(gone >= INFO_SHOWN_MS - 500, `settings info hidden after ${gone} ms`);
    }
    assert.deepEqual(posts.filter((p) => p.path === '/validate').map((p) => p.body), ['key=WRONG', 'key=K1']);
    assert.deepEqual(errors, []);
    // Tabs, dialog and boxes did all this under the page's content policy.
    assert.deepEqual(await violations(page), []);
  });
});
