// Search, the key handler and the history search, in preview mode.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup, T0 } from './support/popup.js';

useBrowser();

const selected = (v) => v.page.locator('.zk-row-selected .zk-row-title').allTextContents();
/** The session rows of the main list (prompts stand above them, unfiltered). */
const visibleKeys = (v) =>
  v.page.locator('.zk-rows [data-key^="s:"]').evaluateAll((els) => els.map((e) => e.dataset.key));

describe('opening and closing the search', () => {
  it('opens on a typed letter with that letter, on "/" empty, and not on a space', async () => {
    const table = [
      ['a', true, 'a'],
      ['/', true, ''],
      [' ', false, ''],
    ];
    for (const [key, opens, text] of table) {
      const v = await openPopup('default');
      await v.page.keyboard.press(key === ' ' ? 'Space' : key);
      assert.equal(await v.page.locator('.zk-filter').isVisible(), opens, `key ${JSON.stringify(key)}`);
      assert.equal(await v.page.locator('.zk-filter-input').inputValue(), text);
      assert.equal(await v.page.locator('#zk-search').getAttribute('aria-pressed'), String(opens));
      if (opens) assert.equal(await v.page.evaluate(() => document.activeElement.className), 'zk-filter-input');
      await v.close();
    }
  });

  it('clears the text on the first Escape and closes on the second', async () => {
    const v = await openPopup('default');
    await v.page.keyboard.type('tok');
    assert.deepEqual(await visibleKeys(v), ['s:s2']);
    await v.page.keyboard.press('Escape');
    assert.equal(await v.page.locator('.zk-filter').isVisible(), true);
    assert.equal(await v.page.locator('.zk-filter-input').inputValue(), '');
    assert.equal((await visibleKeys(v)).length, 5);
    await v.page.keyboard.press('Escape');
    assert.equal(await v.page.locator('.zk-filter').isVisible(), false);
    await v.close();
  });

  it('ignores typing while the settings are open, where Escape closes the panel', async () => {
    const v = await openPopup('default', { reducedMotion: 'reduce' });
    await v.page.locator('#zk-gear').click();
    await v.page.keyboard.type('abc');
    assert.equal(await v.page.locator('.zk-filter').isVisible(), false);
    await v.page.keyboard.press('Escape');
    assert.equal(await v.page.locator('#zk-settings').evaluate((s) => s.classList.contains('open')), false);
    await v.close();
  });
});

describe('filtering and moving the selection', () => {
  it('matches every word against title, project, branch and folder', async () => {
    const v = await openPopup('empty');
    await v.tweak(`
      const at = Date.now();
      const s = (id, project, branch) => ({ id, project, branch, title: 'T ' + id, cwd: 'C:\\\\x\\\\' + id, status: 'idle', statusChangedAt: at });
      m.sessions = [s('both', 'web-shop', 'main'), s('web', 'web-shop', 'dev'), s('main', 'api', 'main')];`);
    await v.page.keyboard.type('web main');
    assert.deepEqual(await visibleKeys(v), ['s:both']);
    await v.page.keyboard.type('zzz');
    assert.equal(await v.page.locator('.zk-nomatch').innerText(), 'No session matches.');
    await v.close();
  });

  it('wraps the selection at both ends and jumps to the selected session on Enter', async () => {
    const v = await openPopup('empty', { clock: true });
    await v.tweak(`
      const at = Date.now();
      m.sessions = ['one', 'two', 'three'].map((t, i) => ({ id: 'n' + i, project: 'p', title: t, cwd: 'c', status: 'idle', statusChangedAt: at - i * 1000 }));`);
    await v.page.keyboard.press('/');
    assert.deepEqual(await selected(v), ['one']);
    await v.page.keyboard.press('ArrowUp');
    assert.deepEqual(await selected(v), ['three']);
    await v.page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(v), ['one']);
    await v.page.keyboard.press('ArrowDown');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).jumps, ['n1']);
    assert.equal(await v.page.locator('.zk-filter').isVisible(), false, 'the search closes after its jump');
    assert.equal(await v.count('hideWindow'), 1, 'and the popup hides, as it is not pinned');
    await v.close();
  });
});

describe('history search', () => {
  it('sends one query 200 ms after the last key, and warms the index once per page life', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`m.settings.historySearch = true;`);
    await v.page.keyboard.press('/');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).searches, ['']);
    await v.page.keyboard.type('abc', { delay: 0 });
    await v.page.clock.runFor(150);
    assert.deepEqual((await v.calls()).searches, ['']);
    assert.equal(await v.page.locator('.zk-hist-head').innerText(), 'History · searching…');
    await v.page.clock.runFor(60);
    assert.deepEqual((await v.calls()).searches, ['', 'abc']);
    await v.page.keyboard.press('Escape');
    await v.page.keyboard.press('Escape');
    await v.page.keyboard.press('/');
    await v.page.clock.runFor(300);
    assert.deepEqual((await v.calls()).searches, ['', 'abc'], 'no second warm-up query');
    await v.close();
  });

  it('lists the hits, counts 40 as 40+, says when nothing matches, and resumes the first hit on Enter', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`m.settings.historySearch = true;`);
    await v.mock((t0) => {
      const hits = Array.from({ length: 40 }, (_, i) => ({
        id: `old-${i}`,
        title: `Old pricing study ${i}`,
        project: 'ledger',
        cwd: `C:\\old\\${i}`,
        lastMs: t0 - (i + 1) * 86_400_000,
        prompts: 'pricing',
      }));
      window.__zkMock.setHistory(hits);
    }, T0);
    await v.page.keyboard.type('pricing');
    await v.page.clock.runFor(250);
    assert.equal(await v.page.locator('.zk-hist-head').innerText(), 'History · 40+');
    assert.equal(await v.page.locator('.zk-nomatch').innerText(), 'No open session matches.');
    const first = v.page.locator('.zk-hist-row').first();
    assert.equal(await first.getAttribute('title'), 'C:\\old\\0\nClick to resume in a new terminal tab');
    assert.equal(await first.locator('.zk-hist-meta').textContent(), 'ledger');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).jumps, ['old-0']);
    await v.page.keyboard.type('nothing at all');
    await v.page.clock.runFor(250);
    assert.equal(await v.page.locator('.zk-hist-head').innerText(), 'History · 0');
    assert.equal(await v.page.locator('.zk-hist-empty').innerText(), 'No past session matches.');
    await v.close();
  });

  it('shows a hit only while no row of its own shows that session, and counts the rest', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`
      m.settings.historySearch = true;
      const at = Date.now() - 60_000;
      const c = (id, title, more) => ({ id, project: 'ledger', title, cwd: 'C:\\\\ledger', closedAtMs: at, ...more });
      m.closed.push(c('gone', 'Pricing rules'), c('restarted', 'Pricing import', { restart: true }), c('quiet', 'Tax report'));
      m.pinned = [{ id: 'shelved', project: 'ledger', title: 'Pricing table', cwd: 'C:\\\\ledger', pinnedAtMs: 1 }];`);
    await v.mock((t0) => {
      const hit = (id, title, i) => ({ id, title, project: 'ledger', cwd: 'C:\\ledger', lastMs: t0 - (i + 1) * 3_600_000, prompts: 'pricing' });
      const named = [['gone', 'Pricing rules'], ['restarted', 'Pricing import'], ['shelved', 'Pricing table'], ['quiet', 'Tax report'], ['old', 'Pricing study']];
      const fillers = Array.from({ length: 35 }, (_, i) => [`f-${i}`, `Pricing note ${i}`]);
      window.__zkMock.setHistory([...named, ...fillers].map(([id, title], i) => hit(id, title, i)));
    }, T0);
    const hitIds = () => v.page.locator('.zk-hist-row').evaluateAll((els) => els.map((e) => e.dataset.id));
    const rowCount = (id) => v.page.locator(`#zk-content [data-key="${id}"]`).count();
    await v.page.keyboard.type('pricing');
    await v.page.clock.runFor(250);
    // Recently closed, Kept and a shelf's stopped entry each have their row; "quiet" has none, as
    // the text is only in what was asked, and neither has "old".
    const table = [
      ['gone', 'c:gone', false],
      ['restarted', 'c:restarted', false],
      ['shelved', 'c:shelved', false],
      ['quiet', 'c:quiet', true],
      ['old', 'c:old', true],
    ];
    let ids = await hitIds();
    for (const [id, key, hit] of table) {
      assert.equal(ids.includes(id), hit, `hit ${id}`);
      assert.equal(await rowCount(key), hit ? 0 : 1, `row ${key}`);
    }
    assert.equal(ids.length, 37);
    assert.equal(await v.page.locator('.zk-hist-head').innerText(), 'History · 37+', 'the application still stopped at 40');

    // Forgotten, its row goes and its hit is back; resumed, its row comes and its hit goes.
    await v.tweak(`
      m.closed = m.closed.filter((c) => c.id !== 'gone');
      m.sessions.push({ id: 'old', project: 'ledger', title: 'Pricing study', cwd: 'C:\\\\ledger', status: 'working', statusChangedAt: Date.now() });`);
    await v.page.locator('#zk-content [data-key="s:old"]').waitFor();
    ids = await hitIds();
    assert.deepEqual(ids.slice(0, 2), ['gone', 'quiet']);
    assert.equal(ids.includes('old'), false);
    assert.equal(await rowCount('c:gone'), 0);
    await v.close();
  });

  it('never says nothing matches while the match stands in Recently closed below', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`
      m.settings.historySearch = true;
      m.closed.push({ id: 'gone', project: 'ledger', title: 'Pricing rules', cwd: 'C:\\\\ledger', closedAtMs: Date.now() - 60_000 });`);
    await v.mock((t0) => {
      window.__zkMock.setHistory([{ id: 'gone', title: 'Pricing rules', project: 'ledger', cwd: 'C:\\ledger', lastMs: t0, prompts: 'pricing' }]);
    }, T0);
    await v.page.keyboard.type('pricing');
    await v.page.clock.runFor(250);
    assert.equal(await v.page.locator('.zk-hist-head').innerText(), 'History · 0');
    assert.equal(await v.page.locator('.zk-hist-empty').innerText(), 'No other past session matches.');
    assert.equal(await v.page.locator('#zk-content [data-key="c:gone"]').count(), 1, 'the match is listed in Recently closed');
    await v.close();
  });

  it('resumes on Enter the first hit that has no row of its own', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`
      m.settings.historySearch = true;
      m.closed.push({ id: 'gone', project: 'ledger', title: 'Pricing rules', cwd: 'C:\\\\ledger', closedAtMs: Date.now() - 60_000 });`);
    await v.mock((t0) => {
      const hit = (id, title, days) => ({ id, title, project: 'ledger', cwd: 'C:\\ledger', lastMs: t0 - days * 86_400_000, prompts: 'pricing' });
      window.__zkMock.setHistory([hit('gone', 'Pricing rules', 1), hit('old', 'Pricing study', 3)]);
    }, T0);
    await v.page.keyboard.type('pricing');
    await v.page.clock.runFor(250);
    assert.equal(await v.page.locator('.zk-hist-head').innerText(), 'History · 1');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).jumps, ['old']);
    await v.close();
  });

  it('flips "All history" at once, sends the setting and keeps the focus in the field', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.keyboard.type('port');
    const toggle = v.page.locator('.zk-hist-toggle');
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    assert.equal(await v.page.locator('.zk-hist').count(), 0);
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');
    assert.equal(await v.page.evaluate(() => document.activeElement.className), 'zk-filter-input');
    await v.page.clock.runFor(250);
    assert.equal(await v.page.locator('.zk-hist-row .zk-hist-title').textContent(), 'Port the invoice exporter to streams');
    assert.equal(await v.mock(() => window.__zkMock.model.settings.historySearch), true);
    await v.close();
  });
});
