// Step 2 of the page: the three game lists, the picked game and its slots.
// Games change through the stand-in; the client's poller takes them in every
// few seconds, the page asks "/games" every second.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { canaries, login, openPage, setFault, setWorld, sleep, startWorld, until, violations } from './harness.mjs';
import { KEY_LINK, LOOK, canaryURL, forbiddenHits, gadgets, hostileSlotsPage, onlyRouteGadgetsRefused, ROUTE_GADGETS } from './hostile.mjs';

const LIST_TIMEOUT_MS = 20000;  // a poll of the service plus a page poll, with room

function appGame(name, id, botId, extra = {}) {
  return {
    name, map: `Maps\\Download\\${name}Map.w3x`, host_address: '127.0.0.1',
    slots_total: 10, slots_open: 6, app_game: { id, bot_id: botId, location: `Lab ${name}`, host: `Host${name}` },
    ...extra,
  };
}

// Public tab, own bots (sorted by "a-<bot>-<name>"), an autohost game, a third
// party game on each tab and one that has no tab at all.
function games({ alphaBot = 150, bravo = { bot: 150, open: 6 }, bravoListed = true, aaron = false,
  alphaSlots = '<h2>Alpha round 1</h2>' } = {}) {
  const list = [
    appGame('Alpha', 501, alphaBot, { slots_html: alphaSlots }),
    appGame('Charlie', 503, 150),
    appGame('Delta', 504, 42),
    { name: 'Echo', map: 'Maps\\Download\\EchoMap.w3x', host_address: '127.0.0.2' },
    { name: 'Foxtrot', map: 'Maps\\FoxMap.w3m', host_address: '127.0.0.3' },
    { name: 'Golf', host_address: '127.0.0.4' },
  ];
  if (bravoListed) list.push(appGame('Bravo', 502, bravo.bot, { slots_open: bravo.open }));
  if (aaron) list.push(appGame('Aaron', 500, 100));
  return list;
}

async function rows(page, tbody) {
  return page.$$eval(`#${tbody} > tr`, (trs) => trs.map((tr) => ({
    cls: tr.className, cells: [...tr.cells].map((td) => td.textContent),
  })));
}

async function names(page, tbody) {
  return page.$$eval(`#${tbody} > tr.game`, (trs) => trs.map((tr) => tr.cells[1].textContent));
}

async function waitNames(page, tbody, want) {
  await until(async () => JSON.stringify(await names(page, tbody)) === JSON.stringify(want),
    LIST_TIMEOUT_MS, `${tbody} to list ${want.join(', ')}`);
}

describe('game lists', () => {
  let world;
  let page;
  let posts;
  let errors;
  const uidsByName = new Map();  // every uid a game had in a "/games" reply

  before(async () => {
    world = await startWorld();
    await setWorld(world, { games: games() });
    ({ page, posts, errors } = await openPage(world));
    page.on('response', async (r) => {
      if (new URL(r.url()).pathname !== '/games') return;
      try {
        const reply = await r.json();
        for (const g of [...reply.publicGames, ...reply.autohostGames, ...reply.otherGames]) {
          if (!uidsByName.has(g.gamename)) uidsByName.set(g.gamename, new Set());
          uidsByName.get(g.gamename).add(String(g.uid));
        }
      } catch { /* page closing */ }
    });
    await login(page);
  });
  after(async () => { await world?.stop(); });

  test('every tab lists its games with their five cells', async () => {
    await waitNames(page, 'public-tbody', ['Alpha', 'Bravo', 'Charlie', 'Echo']);
    await waitNames(page, 'autohost-tbody', ['Delta']);
    await waitNames(page, 'others-tbody', ['Foxtrot']);
    const pub = await rows(page, 'public-tbody');
    assert.deepEqual(pub[0], { cls: 'game', cells: ['Lab Alpha', 'Alpha', 'AlphaMap', 'HostAlpha', '4/10'] });
    // Without a game-list record: the bot label as location, no host, no slots.
    const echo = pub[3];
    assert.equal(echo.cls, 'game');
    assert.equal(echo.cells[0], 'MMH-Test');
    assert.equal(echo.cells[1], 'Echo');
    assert.notEqual(echo.cells[2], '');
    assert.deepEqual(echo.cells.slice(3), ['', '']);
    assert.deepEqual((await rows(page, 'others-tbody'))[0].cells.slice(3), ['', '']);
    assert.equal((await rows(page, 'autohost-tbody'))[0].cells[0], 'Lab Delta');

    // One request a second, also while no answer comes back.
    let release;
    const held = new Promise((r) => { release = r; });
    const pending = [];
    await page.route('**/games', (route) => {
      pending.push(held.then(() => route.continue()));
    });
    const n = posts.filter((p) => p.path === '/games').length;
    await sleep(3200);
    const sent = posts.filter((p) => p.path === '/games').length - n;
    release();
    await Promise.all(pending);
    await page.unroute('**/games');
    assert.ok(sent >= 2 && sent <= 5, `${sent} "/games" requests in 3.2 s without answers`);
  });

  test('rows keep their place; a slot change touches only its cell; games go and come back in list order', async () => {
    // Watch every change the page makes to the public table.
    await page.evaluate(() => {
      const tbody = document.getElementById('public-tbody');
      for (const tr of tbody.rows) tr.dataset.mark = tr.cells[1].textContent;
      window.__mutations = [];
      window.__observer = new MutationObserver((records) => {
        for (const r of records) {
          const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          const tr = el.closest('tr');
          window.__mutations.push({
            type: r.type, row: tr ? tr.cells[1].textContent : '', col: el.closest('td') ? el.closest('td').cellIndex : -1,
            attr: r.attributeName,
          });
        }
      });
      window.__observer.observe(tbody, { childList: true, subtree: true, characterData: true, attributes: true });
    });

    // Alpha moves to the end of the list (bot 300 sorts after bot 150), Bravo fills up.
    await setWorld(world, { games: games({ alphaBot: 300, bravo: { bot: 150, open: 2 } }) });
    await until(async () => (await rows(page, 'public-tbody')).some((r) => r.cells[1] === 'Bravo' && r.cells[4] === '8/10'), LIST_TIMEOUT_MS,
      'Bravo to show 8/10');
    await sleep(2500);  // more polls with the new order
    assert.deepEqual(await names(page, 'public-tbody'), ['Alpha', 'Bravo', 'Charlie', 'Echo']);
    const kept = await page.$$eval('#public-tbody tr.game', (trs) => trs.every((tr) => tr.dataset.mark === tr.cells[1].textContent));
    assert.ok(kept, 'rows were rebuilt instead of kept');
    const mutations = await page.evaluate(() => window.__mutations.filter((m) => m.attr !== 'class'));
    assert.ok(mutations.length > 0);
    for (const m of mutations) {
      assert.equal(m.row, 'Bravo', `unexpected change ${JSON.stringify(m)}`);
      assert.equal(m.col, 4, `unexpected change ${JSON.stringify(m)}`);
    }
    await page.evaluate(() => window.__observer.disconnect());

    // Bravo leaves: its row goes, the others stay.
    await setWorld(world, { games: games({ alphaBot: 300, bravoListed: false }) });
    await waitNames(page, 'public-tbody', ['Alpha', 'Charlie', 'Echo']);

    // Bravo comes back after Alpha in the list (bot 300), Aaron comes first
    // (bot 100): each is placed after its predecessor, or at the top.
    await setWorld(world, { games: games({ alphaBot: 300, bravo: { bot: 300, open: 6 }, aaron: true }) });
    await waitNames(page, 'public-tbody', ['Aaron', 'Alpha', 'Bravo', 'Charlie', 'Echo']);
    const marks = await page.$$eval('#public-tbody tr.game', (trs) => trs.map((tr) => tr.dataset.mark || ''));
    assert.deepEqual(marks, ['', 'Alpha', '', 'Charlie', 'Echo']);
  });

  test('a click selects the row and posts "/show"; only a game with an app game opens an info row', async () => {
    await page.click('#public-tbody tr.game:has(td:text-is("Alpha"))');
    await page.waitForSelector('#public-tbody tr.gameinfo td.gameinfo h2');
    assert.deepEqual((await rows(page, 'public-tbody')).map((r) => `${r.cls}:${r.cells.length === 1 ? r.cells[0] : r.cells[1]}`).slice(0, 3),
      ['game:Aaron', 'game selected:Alpha', 'gameinfo:Alpha round 1']);
    assert.equal(await page.getAttribute('td.gameinfo', 'colspan'), '5');
    let show = posts.filter((p) => p.path === '/show').at(-1);
    assert.match(show.body, /^uid=\d+$/);
    assert.ok(uidsByName.get('Alpha').has(show.body.slice(4)), `uid ${show.body} is not Alpha's`);
    const info = posts.filter((p) => p.path === '/gameinfo').map((p) => p.body);
    assert.ok(info.length >= 1 && info.every((b) => b === 'gameid=501'), info.join(' '));

    // Echo has no game-list record: selected and shown, but no info row.
    await page.click('#public-tbody tr.game:has(td:text-is("Echo"))');
    await until(async () => posts.filter((p) => p.path === '/show').at(-1) !== show, 5000, 'a second "/show"');
    show = posts.filter((p) => p.path === '/show').at(-1);
    assert.ok(uidsByName.get('Echo').has(show.body.slice(4)), `uid ${show.body} is not Echo's`);
    assert.equal(await page.locator('tr.gameinfo').count(), 0);
    assert.deepEqual(await page.$$eval('tr.game.selected', (trs) => trs.map((tr) => tr.cells[1].textContent)), ['Echo']);
    const infoPosts = posts.filter((p) => p.path === '/gameinfo').length;
    await sleep(3500);
    assert.equal(posts.filter((p) => p.path === '/gameinfo').length, infoPosts, 'info refreshed without an info row');
  });

  test('the info row refreshes every 3 s and empties on an error reply', async () => {
    await page.click('#public-tbody tr.game:has(td:text-is("Alpha"))');
    await page.waitForSelector('td.gameinfo h2');
    const opened = Date.now();
    await setWorld(world, { games: games({ alphaBot: 300, bravo: { bot: 300, open: 6 }, aaron: true, alphaSlots: '<h2>Alpha round 2</h2>' }) });
    await until(async () => (await page.textContent('td.gameinfo')) === 'Alpha round 2', 8000, 'the info row to refresh');
    const times = posts.filter((p) => p.path === '/gameinfo' && p.at >= opened - 1000).map((p) => p.at);
    for (let i = 1; i < times.length; i++) {
      const gap = times[i] - times[i - 1];
      assert.ok(gap <= 3600, `refresh gap ${gap} ms`);
    }

    // The website fails: the client answers with a JSON error, the cell empties.
    await setFault(world, { path: '/forum/slots_fast.php', mode: 'close' });
    try {
      await until(async () => (await page.innerHTML('td.gameinfo')) === '', 8000, 'the info row to empty');
      assert.equal(await page.locator('tr.gameinfo').count(), 1);
    } finally {
      await setFault(world, { path: '/forum/slots_fast.php', mode: 'none' });
    }
    await page.waitForSelector('td.gameinfo h2');
  });

  test('the page works under its own content policy', async () => {
    // Everything so far (login, lists, picking games, the info row) ran
    // without a single breach of the policy.
    assert.deepEqual(await violations(page), []);
    // And the policy is in force: inline script and eval don't run.
    const outcome = await page.evaluate(async () => {
      const before = window.__violations.length;
      const probe = document.createElement('div');
      probe.innerHTML = '<img src="nothing.png" onerror="window.__inline = 1">';
      document.body.appendChild(probe);
      // In a task of its own: the test's evaluation itself may eval.
      const evaluated = await new Promise((resolve) => setTimeout(() => {
        try { resolve(eval('"ran"')); } catch (e) { resolve(e.name); }
      }, 0));
      await new Promise((r) => setTimeout(r, 500));
      probe.remove();
      const seen = window.__violations.splice(before);
      return { inline: window.__inline, evaluated, seen };
    });
    assert.equal(outcome.inline, undefined);
    assert.equal(outcome.evaluated, 'EvalError');
    assert.ok(outcome.seen.some((v) => v.startsWith('script-src-attr')), outcome.seen.join('; '));
  });

  test('the gadgets are live in this page when markup reaches it unsanitized', async () => {
    // The control for the next test: inserted past the sanitizer, a gadget
    // does build its markup on a click, and its image reaches the canary.
    const [name, attrs] = gadgets(world.serviceURL)[0];
    await page.evaluate((html) => {
      const box = document.createElement('div');
      box.id = 'raw-gadget';
      box.innerHTML = html;
      document.body.appendChild(box);
    }, `<a href="#" class="raw" ${attrs}>raw</a>`);
    await page.click('#raw-gadget .raw');
    await until(async () => (await canaries(world)).includes(name), 5000, `the unsanitized gadget "${name}" to reach the canary`);
    await page.evaluate(() => document.getElementById('raw-gadget').remove());
    await fetch(world.serviceURL + '/standin/canaries', { method: 'DELETE' });
  });

  test('a hostile slots page shows its markup but runs nothing, builds nothing, and covers nothing', async () => {
    const cfg = path.join(world.configHome, 'zorvikhall', 'orvalis', 'cfg.json');
    const cfgBefore = fs.existsSync(cfg) ? fs.readFileSync(cfg, 'utf8') : null;
    // A device of the player's network, here another port of this machine.
    const lanHits = [];
    const lan = http.createServer((req, res) => { lanHits.push(req.url); res.end(); });
    await new Promise((resolve) => lan.listen(0, '127.0.0.1', resolve));
    const lanURL = `http://127.0.0.1:${lan.address().port}/lan-device`;
    // What the service's images are told of the page.
    const referers = [];
    page.on('request', (r) => {
      if (r.url().startsWith(`${world.serviceURL}/standin/canary`)) referers.push(r.headers().referer ?? '');
    });
    await setWorld(world, { games: games({ alphaBot: 300, bravo: { bot: 300, open: 6 }, aaron: true, alphaSlots: hostileSlotsPage(world.serviceURL, lanURL) }) });
    await page.waitForSelector('td.gameinfo .hostile', { timeout: 8000 });
    await until(async () => (await canaries(world)).includes('control'), 5000, 'the control image to load');
    await until(async () => (await violations(page)).some((v) => v.startsWith(`img-src ${lanURL}`)), 5000,
      'the image of the player\'s network to be refused');
    lan.close();
    assert.deepEqual(lanHits, []);
    assert.ok(referers.length > 0);
    assert.deepEqual(referers.filter(Boolean), [], 'a Referer sent');
    assert.ok(await page.isVisible('td.gameinfo table.slots'));
    assert.equal(await page.textContent('td.gameinfo .awaylink'), 'away');
    await page.hover('td.gameinfo td:text-is("Player1")');

    // Click everything that is left to click (a click the browser can't
    // make on its own, as on an image map's area, is dispatched). Found
    // anew for each click: the info row refreshes every 3 s, and a stale,
    // detached link would still follow its address when clicked by script.
    const before = page.url();
    const clickable = page.locator('td.gameinfo .g');
    const count = await clickable.count();
    for (let i = 0; i < count; i++) {
      const el = clickable.nth(i);
      try { await el.click({ timeout: 2000 }); } catch { await el.dispatchEvent('click').catch(() => {}); }
    }
    await sleep(1000);
    assert.deepEqual(forbiddenHits(await canaries(world)), []);
    // Its images of the client's own routes were asked for and refused for
    // want of the key: the setting, the pick and the session are untouched.
    for (const r of ROUTE_GADGETS) {
      await world.client.waitLine(new RegExp(`\\[ui\\] refused GET ${r}: no key$`), 5000);
    }
    assert.deepEqual(onlyRouteGadgetsRefused(world.client.lines), []);
    assert.equal(fs.existsSync(cfg) ? fs.readFileSync(cfg, 'utf8') : null, cfgBefore);
    assert.equal(world.client.lines.filter((l) => /\[ui\] logged in as/.test(l)).length, 1);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(count, gadgets(world.serviceURL).length + 3, 'only the gadgets and links, as plain text, are left');

    // What a slots page doesn't need is gone, links' targets too.
    const banned = 'script, iframe, object, svg, form, input, button, map, area, [style], [onerror], [onmouseover], [href]';
    assert.equal(await page.locator(`td.gameinfo :is(${banned})`).count(), 0);
    const attrs = await page.$$eval('td.gameinfo *', (els) => [...new Set(els.flatMap((el) => el.getAttributeNames()))].sort());
    const lookAttrs = LOOK.flatMap(([, a]) => Object.keys(a));
    assert.deepEqual(attrs.filter((a) => !['alt', 'class', 'colspan', 'rowspan', 'src', 'title', ...lookAttrs].includes(a)), []);
    // The slots keep their look (and their background images load nothing:
    // the canary check above).
    for (const [tag, want] of LOOK) {
      const got = await page.$eval(`td.gameinfo ${tag}.look`, (el, names) => Object.fromEntries(names.map((n) => [n, el.getAttribute(n)])), Object.keys(want));
      assert.deepEqual(got, want, tag);
    }
    // Ids of the fragment would shadow the page's own elements.
    assert.equal(await page.evaluate(() => document.querySelectorAll('#settingsinfo').length), 1);

    // No overlay: the top of the window shows the page itself.
    const covered = await page.evaluate(() => {
      window.scrollTo(0, 0);
      const w = window.innerWidth;
      return [[5, 5], [w / 2, 5], [w - 5, 5], [w / 2, 45]]
        .map(([x, y]) => document.elementFromPoint(x, y))
        .filter((el) => el && el.closest('td.gameinfo'))
        .map((el) => el.className);
    });
    assert.deepEqual(covered, []);
    const overlays = await page.$$eval('td.gameinfo .overlay', (els) => els.map((el) => {
      const r = el.getBoundingClientRect();
      const cell = el.closest('td.gameinfo').getBoundingClientRect();
      return { cls: el.className, position: getComputedStyle(el).position, inside: r.top >= cell.top - 1 && r.bottom <= cell.bottom + 1 };
    }));
    assert.equal(overlays.length, 4);
    for (const o of overlays) {
      assert.equal(o.position, 'static', o.cls);
      assert.ok(o.inside, `${o.cls} reaches out of its cell`);
    }
    assert.deepEqual(errors, []);
  });
  // Should a link ever reach the info row (the sanitizer keeps none), no
  // button of the mouse follows it; outside the row, the same link opens a
  // tab, which shows that the test would see one.
  test('a link in the info row opens nothing by any button, and the page stays', async () => {
    const opened = [];
    const onPage = (p) => opened.push(p);
    world.context.on('page', onPage);
    try {
      const plant = (where) => page.evaluate(([href, where]) => {
        const a = document.createElement('a');
        a.href = href;
        a.className = 'planted';
        a.textContent = 'planted link';
        const row = document.querySelector('tr.gameinfo');
        // A cell of its own: the row's refresh replaces only its own cell.
        const holder = where === 'row' ? row.appendChild(document.createElement('td')) : document.body;
        holder.appendChild(a);
      }, [KEY_LINK, where]);
      const before = page.url();
      await plant('row');
      for (const [button, modifiers] of [['middle', []], ['left', []], ['left', ['Control']], ['left', ['Shift']]]) {
        await page.click('tr.gameinfo a.planted', { button, modifiers });
      }
      await sleep(1000);
      assert.deepEqual(opened.map((p) => p.url()), []);
      assert.equal(page.url(), before);

      await page.evaluate(() => document.querySelector('tr.gameinfo a.planted').parentElement.remove());
      await plant('body');
      await page.click('body > a.planted', { button: 'middle' });
      await until(() => opened.length === 1, 5000, 'the control link to open a tab');
    } finally {
      world.context.off('page', onPage);
      for (const p of opened) await p.close();
      await page.evaluate(() => document.querySelectorAll('a.planted').forEach((a) => a.remove()));
    }
  });
});
