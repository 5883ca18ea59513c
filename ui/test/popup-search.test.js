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
