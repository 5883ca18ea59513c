// The quick menu in a plain browser, opened and driven through the preview model.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, borrowContext, previewLoaded, screenshot } from './support/browser.js';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** Loads the menu page, optionally reshapes the sample, then fires the hotkey event. */
async function menu(scenario, { tweak, arg, storage, colorScheme } = {}) {
  const view = await openPage(browser, `${server.url}/quick.html?scenario=${scenario}&story=off`, {
    width: 400,
    height: 480,
    colorScheme,
  });
  if (storage) {
    await view.page.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  if (tweak) {
    await view.page.evaluate(
      ([body, a]) => {
        new Function('m', 'arg', body)(window.__zkMock.model, a);
        window.__zkMock.push();
      },
      [tweak, arg],
    );
  }
  await view.page.evaluate(() => window.__zkMock.quickMenu());
  await look(view.page);
  return view;
}

/**
 * The person looks at the menu: the pointer moves on it. A menu that came up takes keys and clicks
 * that act only then (or once it has held the focus for a second).
 */
async function look(page) {
  await page.mouse.move(5, 5);
  await page.mouse.move(9, 9);
}

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

const calls = (page) => page.evaluate(() => structuredClone(window.__zkMock.calls));
const titles = (page) => page.locator('.zk-qm-item .zk-title').allInnerTexts();
const selectedTitle = (page) => page.locator('.zk-qm-item.selected .zk-title').innerText();
const keyHints = (page) => page.locator('.zk-qm-item').evaluateAll((els) =>
  els.map((e) => e.querySelector('.zk-qm-key')?.textContent ?? null));

describe('opening and placing', () => {
  it('in a browser tab lists the sessions whenever the tab is in view, with no hotkey event', async () => {
    const view = await openPage(browser, `${server.url}/quick.html?scenario=default&story=off&machine=tab`, { width: 400, height: 480 });
    await view.page.locator('.zk-qm-item').first().waitFor();
    assert.equal((await titles(view.page))[0], 'Reconcile the March imports');
    // Only the hotkey's menu pops up at the pointer: the tab asks for no place.
    assert.deepEqual((await calls(view.page)).places, []);
    // Put away (a jump or Escape) and back in view: the list is there again and takes keys.
    await look(view.page);
    await view.page.keyboard.press('Escape');
    await view.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await look(view.page);
    await view.page.keyboard.press('2');
    assert.equal((await calls(view.page)).jumps.at(-1), 's2');
    await done(view);
  });

  it('stands centred in a tab wider than the menu, as the popup does, filling its height', async () => {
    const cases = [
      // viewport, the menu's left, top, width and height
      [{ width: 1600, height: 1000 }, [600, 0, 400, 1000]],
      [{ width: 400, height: 480 }, [0, 0, 400, 480]],
    ];
    for (const [viewport, box] of cases) {
      const view = await openPage(browser, `${server.url}/quick.html?scenario=default&story=off&machine=tab`, viewport);
      await view.page.locator('.zk-qm-item').first().waitFor();
      const b = await view.page.locator('.zk-qm').boundingBox();
      assert.deepEqual([b.x, b.y, b.width, b.height].map(Math.round), box, JSON.stringify(viewport));
      if (viewport.width === 1600) await screenshot(view.page, 'quick-in-tab');
      await done(view);
    }
  });

  it('draws nothing until opened, then lists sessions and asks for width 400', async () => {
    const view = await openPage(browser, `${server.url}/quick.html?scenario=default&story=off`, { width: 400, height: 480 });
    assert.equal(await view.page.locator('.zk-qm').innerHTML(), '');
    await view.page.evaluate(() => window.__zkMock.quickMenu());
    assert.deepEqual(await titles(view.page), [
      'Reconcile the March imports',
      'Tighten the tokenizer tests',
      'Add rate limiting to the upload route',
      'Rewrite the install guide',
      'Bump the argument parser',
    ]);
    const layout = await view.page.locator('.zk-qm').evaluate((m) =>
      Array.from(m.childNodes, (n) => (n.nodeType === 1 ? n.className : `text:${n.textContent}`)));
    assert.deepEqual(layout, ['zk-qm-grip', 'zk-qm-list', 'zk-qm-sep', 'zk-qm-keelson']);
    const { places } = await calls(view.page);
    assert.equal(places.length, 1);
    assert.equal(places[0].width, 400);
    const natural = await view.page.evaluate(() => {
      const m = document.querySelector('.zk-qm');
      m.classList.add('zk-qm-measure');
      const h = Math.ceil(m.getBoundingClientRect().height);
      m.classList.remove('zk-qm-measure');
      return h;
    });
    assert.equal(places[0].height, natural);
    assert.ok(natural < 480, `natural height ${natural} is below the window height`);
    assert.equal(await view.page.evaluate(() => document.activeElement.classList.contains('selected')), true);
    await done(view);
  });

  it('a state while open redraws without placing; a close event hides the menu', async () => {
    const view = await menu('default');
    await view.page.evaluate(() => window.__zkMock.trimSessions(2));
    assert.equal((await titles(view.page)).length, 2);
    assert.equal((await calls(view.page)).places.length, 1);
    await view.page.evaluate(() => window.__zkMock.quickMenuClose());
    await view.page.evaluate(() => window.__zkMock.quickMenuClose());
    assert.equal((await calls(view.page)).counts.hideWindow, 1);
    await view.page.keyboard.press('1');
    assert.deepEqual((await calls(view.page)).jumps, [], 'keys do nothing once closed');
    await done(view);
  });
});

describe('once the connection has ended', () => {
  it('says that Tallyhand has quit, for good, and greys the list', async () => {
    const view = await menu('default');
    await view.page.locator('.zk-qm-item').first().waitFor();
    await view.page.evaluate(() => window.__zkMock.end());
    assert.equal(await view.page.locator('.zk-notice').innerText(), 'Tallyhand has quit. You can close this tab.');
    const list = await view.page.evaluate(() => {
      const el = document.getElementById('zk-qm');
      return { inert: el.inert, filter: getComputedStyle(el).filter };
    });
    assert.deepEqual(list, { inert: true, filter: 'grayscale(1)' });
    await done(view);
  });
});

describe('keys', () => {
  it('arrows wrap, Enter and digits jump, Escape closes, Ctrl+O opens the popup', async () => {
    const view = await menu('default');
    const { page } = view;
    await page.keyboard.press('ArrowUp');
    assert.equal(await selectedTitle(page), 'Bump the argument parser');
    await page.keyboard.press('ArrowDown');
    assert.equal(await selectedTitle(page), 'Reconcile the March imports');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    let c = await calls(page);
    assert.deepEqual([c.jumps, c.counts.hideWindow], [['s2'], 1]);

    await page.evaluate(() => window.__zkMock.quickMenu());
    await look(page);
    assert.equal(await selectedTitle(page), 'Reconcile the March imports', 'each opening starts at the top');
    await page.keyboard.press('4');
    await page.evaluate(() => window.__zkMock.quickMenu());
    await look(page);
    await page.keyboard.press('9');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__zkMock.quickMenu());
    await look(page);
    await page.keyboard.press('Control+o');
    c = await calls(page);
    assert.deepEqual(c.jumps, ['s2', 's4']);
    assert.equal(c.counts.hideWindow, 3);
    assert.equal(c.counts.quick_menu_open_keelson, 1);
    await done(view);
  });

  it('with nothing listed Enter opens the popup', async () => {
    const view = await menu('empty');
    assert.equal(await view.page.locator('.zk-qm-empty').innerText(), 'No Claude sessions running.');
    await view.page.keyboard.press('Enter');
    assert.equal((await calls(view.page)).counts.quick_menu_open_keelson, 1);
    await done(view);
  });

  it('typing starts a search that filters, and digits then type instead of jumping', async () => {
    const view = await menu('default');
    const { page } = view;
    await page.keyboard.press('t');
    const search = page.getByRole('textbox', { name: 'Search sessions' });
    assert.equal(await search.inputValue(), 't');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('zk-qm-search')), true);
    await page.keyboard.type('okenizer 1');
    assert.equal(await search.inputValue(), 'tokenizer 1');
    assert.equal(await page.locator('.zk-qm-empty').innerText(), 'No matching sessions.');
    await page.keyboard.press('Backspace');
    assert.deepEqual(await titles(page), ['Tighten the tokenizer tests']);
    await page.keyboard.press('Escape');
    const c = await calls(page);
    assert.deepEqual([c.jumps, c.counts.hideWindow], [[], 1]);

    await page.evaluate(() => window.__zkMock.quickMenu());
    await look(page);
    assert.equal(await page.locator('.zk-qm-search').count(), 0, 'a new opening starts without a search');
    await page.keyboard.press('/');
    assert.equal(await search.inputValue(), '');
    await page.keyboard.type('feat/tok');
    await page.keyboard.press('Enter');
    assert.deepEqual((await calls(page)).jumps, ['s2'], 'branches are searched too');
    await done(view);
  });

  it('brought up by the hotkey, takes no jump, close or popup until seen, and moves the selection at once', async () => {
    const { page, release } = await borrowContext(browser, { viewport: { width: 400, height: 480 } }, { fresh: true });
    await page.clock.install({ time: new Date('2026-03-02T09:50:00Z') });
    await page.clock.pauseAt(new Date('2026-03-02T10:00:00Z'));
    await page.goto(`${server.url}/quick.html?scenario=default&story=off`);
    await previewLoaded(page);
    // The hotkey's own keys are still down as the menu comes up.
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.evaluate(() => window.__zkMock.quickMenu());
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    for (const key of ['1', 'Enter', 'Control+o', 'Escape']) await page.keyboard.press(key);
    await page.locator('.zk-qm-item').first().click();
    let c = await calls(page);
    assert.deepEqual([c.jumps, c.counts.hideWindow ?? 0, c.counts.quick_menu_open_keelson ?? 0], [[], 0, 0]);
    assert.equal(await page.locator('.zk-keys-wait').count(), 1, 'the menu says keys wait');
    await page.keyboard.press('ArrowDown');
    assert.equal(await selectedTitle(page), 'Tighten the tokenizer tests', 'the selection moves at once');
    // A second later the menu is the person's.
    await page.clock.runFor(1100);
    await page.keyboard.press('Enter');
    c = await calls(page);
    assert.deepEqual([c.jumps, c.counts.hideWindow], [['s2'], 1]);
    await release();
  });

  it('only the first nine entries carry a key hint', async () => {
    const view = await menu('many-sessions');
    const hints = await keyHints(view.page);
    assert.equal(hints.length, 50);
    assert.deepEqual(hints.slice(0, 10), ['1', '2', '3', '4', '5', '6', '7', '8', '9', null]);
    for (let i = 0; i < 11; i += 1) await view.page.keyboard.press('ArrowDown');
    assert.equal(await selectedTitle(view.page), 'Sample session number 12');
    assert.equal(await view.page.locator('.zk-qm-item.selected').isVisible(), true);
    await done(view);
  });
});

describe('shelves', () => {
  it('a running pinned session stands in both places, a stopped one only in the group', async () => {
    const view = await menu('pinned');
    const { page } = view;
    assert.deepEqual(await titles(page), [
      'Reconcile the March imports',
      'Tighten the tokenizer tests',
      'Reconcile the March imports',
      'Refactor the auth middleware',
    ]);
    assert.equal(await page.locator('.zk-qm-item').nth(0).locator('.zk-qm-pin').count(), 1);
    assert.equal(await page.locator('.zk-qm-item').nth(2).locator('.zk-qm-pin').count(), 0);
    const header = page.locator('.zk-qm-group');
    assert.equal(await header.textContent(), '▾Pinned (2)');
    assert.equal(await header.getAttribute('title'), 'Collapse Pinned');
    const stopped = page.locator('.zk-qm-item').nth(3);
    assert.equal(await stopped.locator('.zk-qm-restart').innerText(), '↺');
    assert.equal(await stopped.locator('.zk-qm-meta').innerText(), 'orchard-api · Not running · click to open');
    await page.keyboard.press('4');
    assert.deepEqual((await calls(page)).jumps, ['pn3']);
    await done(view);
  });

  it('with pinnedInList off a pinned session stands only in the group', async () => {
    const view = await menu('pinned', { tweak: 'm.settings.pinnedInList = false;' });
    assert.deepEqual(await titles(view.page), [
      'Tighten the tokenizer tests',
      'Reconcile the March imports',
      'Refactor the auth middleware',
    ]);
    await done(view);
  });

  it('a collapsed group takes no numbers; clicking its header opens it and places again', async () => {
    const view = await menu('pinned', { storage: { 'zk.pinnedOpen': '0' } });
    const { page } = view;
    const header = page.locator('.zk-qm-group');
    assert.equal(await header.getAttribute('aria-expanded'), 'false');
    assert.equal(await header.getAttribute('title'), 'Show the sessions in Pinned');
    assert.equal(await header.locator('.zk-row-dot').count(), 1, 'dots only for entries with a row');
    assert.deepEqual(await keyHints(page), ['1', '2']);
    await page.keyboard.press('ArrowUp');
    assert.equal(await selectedTitle(page), 'Tighten the tokenizer tests', 'the wrap skips the collapsed group');
    await header.click();
    assert.deepEqual(await keyHints(page), ['1', '2', '3', '4']);
    assert.equal(await page.evaluate(() => localStorage.getItem('zk.pinnedOpen')), '1');
    assert.equal((await calls(page)).places.length, 2);
    await done(view);
  });

  it('a search opens a collapsed group, and hides its header when nothing in it matches', async () => {
    const view = await menu('pinned', { storage: { 'zk.pinnedOpen': '0' } });
    const { page } = view;
    await page.keyboard.type('auth');
    assert.deepEqual(await titles(page), ['Refactor the auth middleware']);
    assert.equal(await page.locator('.zk-qm-group').getAttribute('aria-expanded'), 'true');
    await page.keyboard.type('zzz');
    assert.equal(await page.locator('.zk-qm-group').count(), 0);
    await done(view);
  });

  it('sessions on the Later shelf are never offered, not even by a search', async () => {
    const tweak = 'm.pinned.push({ id: "pn2", project: "quillmate", title: "Tighten the tokenizer tests", pinnedAtMs: 1, later: true });';
    const view = await menu('pinned', { tweak });
    assert.equal((await titles(view.page)).includes('Tighten the tokenizer tests'), false);
    await view.page.keyboard.type('tokenizer');
    assert.equal(await view.page.locator('.zk-qm-empty').innerText(), 'No matching sessions.');
    await done(view);
  });

  it('a shelf opened in another window redraws and places an open menu', async () => {
    const view = await menu('pinned');
    const other = await view.context.newPage();
    await other.goto(`${server.url}/quick.html?scenario=pinned&story=off`);
    await other.evaluate(() => localStorage.setItem('zk.pinnedOpen', '0'));
    await view.page.waitForFunction(() => document.querySelector('.zk-qm-group')?.getAttribute('aria-expanded') === 'false');
    assert.equal((await calls(view.page)).places.length, 2);
    await done(view);
  });
});

describe('entry texts', () => {
  it('meta text follows the first rule that holds', async () => {
    const rows = [
      // status, extra flags, expected meta after the project
      ['attention', { unseen: true }, 'Needs you'],
      ['working', { unseen: true }, 'Finished'],
      ['working', { focused: true, desktop: true }, 'Current · Desktop · Working 2m 05s'],
      ['waiting', {}, 'Asking you'],
      ['idle', {}, 'Idle 2m 05s'],
      ['dead', {}, 'Not running'],
    ];
    const tweak = `m.sessions = arg.map(([status, extra], i) => Object.assign({
      id: 'r' + i, project: 'p' + i, title: 't' + i, status, cwd: 'C:\\\\w' + i, inferred: false,
      statusChangedAt: Date.now() - 125400 }, extra));`;
    const view = await menu('empty', { tweak, arg: rows });
    const metas = await view.page.locator('.zk-qm-meta').allInnerTexts();
    assert.deepEqual(metas, rows.map(([, , text], i) => `p${i} · ${text}`));
    const classes = await view.page.locator('.zk-qm-item').evaluateAll((els) => els.map((e) => e.className));
    assert.match(classes[1], /\bunseen\b/);
    assert.match(classes[2], /\bcurrent\b/);
    assert.match(classes[5], /\bstopped\b/);
    await done(view);
  });

  it('tooltips prefer the last prompt clipped to 300, then the folder; warm caches get a chip', async () => {
    const tweak = `m.sessions[0].lastPrompt = 'x'.repeat(400); m.sessions[0].cacheExpiresMs = Date.now() + 240000; m.sessions[0].cacheTtl = '1h';`;
    const view = await menu('background-busy', { tweak });
    const items = view.page.locator('.zk-qm-item');
    const tip = await items.nth(0).getAttribute('title');
    assert.equal(tip, 'x'.repeat(299) + '…');
    assert.equal(await items.nth(1).getAttribute('title'), 'C:\\Users\\dana\\code\\lantern-docs');
    const chip = items.nth(0).locator('.zk-row-cache');
    assert.match(await chip.innerText(), /^◷ [34]m$/);
    assert.equal(await chip.evaluate((el) => el.classList.contains('crit')), true);
    await done(view);
  });
});

describe('screenshots', () => {
  it('saves the quick menu in both themes', async () => {
    for (const colorScheme of ['dark', 'light']) {
      const tweak = `m.sessions[3].unseen = true; m.sessions[1].cacheExpiresMs = Date.now() + 1500000; m.sessions[1].cacheTtl = '1h';
        m.pinned.push({ id: 's4', project: 'lantern-docs', title: 'Rewrite the install guide', pinnedAtMs: 1 });
        m.pinned.push({ id: 'gone', project: 'pebble-cli', title: 'Old spike', pinnedAtMs: 2 });`;
      const view = await menu('default', { colorScheme, tweak });
      await view.page.setViewportSize({ width: 400, height: (await calls(view.page)).places[0].height });
      await screenshot(view.page, `quick-${colorScheme}`);
      await done(view);
    }
  });
});
