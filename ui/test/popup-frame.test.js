// The popup's frame in preview mode: document structure and render order, the watchline, the
// ticker, keeping the user's place across re-renders, notices and the window height.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup } from './support/popup.js';

useBrowser();

const keys = (page) =>
  page.locator('#zk-content [data-key]').evaluateAll((els) => els.map((e) => e.getAttribute('data-key')));

describe('frame and render order', () => {
  it('builds the fixed frame: header actions in order, search bar before the content, banner before the footer', async () => {
    const v = await openPopup('default');
    const layout = await v.page.evaluate(() => ({
      actions: Array.from(document.querySelector('.zk-header-actions').children, (b) => b.id),
      app: Array.from(document.getElementById('app').children, (e) => e.id || e.className),
      drag: document.querySelector('.zk-header-row').getAttribute('data-drag-region'),
      title: document.title,
    }));
    assert.deepEqual(layout.actions, ['zk-sort', 'zk-search', 'zk-gear', 'zk-minimize']);
    assert.deepEqual(layout.app, ['zk-header', 'zk-filter', 'zk-agent-notices', 'zk-content', 'zk-update', 'zk-footer', 'zk-settings']);
    assert.equal(layout.drag, 'deep');
    assert.equal(layout.title, 'Tallyhand — sessions');
    await v.close();
  });

  it('puts permission prompts, then asks, then sessions in the rows, in the state order', async () => {
    const v = await openPopup('perm');
    assert.deepEqual(await keys(v.page), ['p:p1', 'a:k1', 's:pa1']);
    await v.close();
    const d = await openPopup('default');
    assert.deepEqual(await keys(d.page), ['a:a1', 'a:a2', 's:s1', 's:s2', 's:s3', 's:s4', 's:s5']);
    await d.close();
  });

  it('shows the empty panel, then Pinned, Later and Recently closed, with the footer hidden', async () => {
    const v = await openPopup('empty');
    await v.tweak(`
      m.closed = [{ id: 'x1', project: 'p', title: 'Closed one', cwd: 'C:\\\\p', closedAtMs: Date.now() - 60000 }];
      m.pinned = [
        { id: 'y1', project: 'p', title: 'Pinned one', pinnedAtMs: 1 },
        { id: 'y2', project: 'p', title: 'Later one', pinnedAtMs: 1, later: true },
      ];`);
    const order = await v.page.locator('#zk-content > *').evaluateAll((els) => els.map((e) => e.className));
    assert.deepEqual(order, ['zk-empty', 'zk-shelf zk-shelf-pinned', 'zk-shelf zk-shelf-later', 'zk-recent']);
    assert.equal(await v.page.locator('#zk-footer').isHidden(), true);
    await v.close();
  });

  it('draws the watchline from the counts: one grey bar for none, halves for one working and one idle', async () => {
    const v = await openPopup('empty');
    const widths = () =>
      v.page.locator('.zk-watch-seg').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.seg, e.style.width])));
    assert.deepEqual(await widths(), { attention: '0%', working: '0%', waiting: '0%', idle: '0%', dead: '0%', none: '100%' });
    await v.tweak(`
      const at = Date.now();
      m.sessions = [
        { id: 'w', project: 'p', title: 'w', cwd: 'c', status: 'working', statusChangedAt: at },
        { id: 'i', project: 'p', title: 'i', cwd: 'c', status: 'idle', statusChangedAt: at },
      ];`);
    assert.deepEqual(await widths(), { attention: '0%', working: '50%', waiting: '0%', idle: '50%', dead: '0%', none: '0%' });
    await v.close();
  });

  it('offers the sample switcher in preview, which reloads with the chosen scenario', async () => {
    const v = await openPopup('default');
    const pick = v.page.locator('.zk-preview-pick');
    assert.deepEqual(await pick.locator('option').allTextContents(), [
      'default',
      'background-busy',
      'empty',
      'nohooks',
      'onboarding',
      'cyrillic',
      'ask-unknown',
      'error',
    ]);
    await Promise.all([v.page.waitForURL(/scenario=nohooks/), pick.selectOption('nohooks')]);
    await v.page.locator('.zk-banner').waitFor();
    assert.match(v.page.url(), /story=off/);
    await v.close();
  });

  it('asks the window for its content height once per state', async () => {
    const v = await openPopup('default');
    const before = await v.count('resize_popup');
    await v.mock(() => window.__zkMock.push());
    await v.mock(() => window.__zkMock.push());
    assert.equal((await v.count('resize_popup')) - before, 2);
    const sent = await v.mock(() => window.__zkMock.lastPopupHeight);
    const measured = await v.page.evaluate(() => {
      const app = document.getElementById('app');
      app.style.height = 'auto';
      const h =
        document.querySelector('.zk-header').offsetHeight +
        document.getElementById('zk-content').scrollHeight +
        document.getElementById('zk-footer').offsetHeight;
      app.style.height = '';
      return h;
    });
    assert.equal(sent, measured);
    await v.close();
  });
});

describe('ticker', () => {
  it('touches only the registered time cells, once a second, and never rebuilds the content', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`m.sessions.find((s) => s.id === 's2').statusChangedAt = Date.now() - 599000;
      m.sessions.find((s) => s.id === 's2').workStartedMs = Date.now() - 599000;`);
    const before = await v.texts('.zk-row-time');
    const titleWidth = () => v.page.locator('[data-key="s:s2"] .zk-row-title').evaluate((e) => e.getBoundingClientRect().width);
    const width0 = await titleWidth();
    await v.page.evaluate(() => {
      window.__mutated = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          window.__mutated.push(el.closest('.zk-row-time, .zk-row-cache, .zk-week, .zk-week-bar, .zk-week-alert')?.className ?? el.className);
        }
      }).observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await v.page.clock.runFor(1000);
    const after = await v.texts('.zk-row-time');
    assert.deepEqual(before, ['0m 40s', '9m 59s', '11m 00s', 'took 7m 12s', '~2h 00m']);
    assert.deepEqual(after, ['0m 41s', '10m 00s', '11m 01s', 'took 7m 12s', '~2h 00m']);
    const mutated = await v.page.evaluate(() => window.__mutated);
    assert.ok(mutated.length > 0);
    assert.ok(mutated.every((c) => c.startsWith('zk-row-time')), `only time cells changed: ${mutated}`);
    assert.equal(await titleWidth(), width0, 'a wider time text moves nothing beside it');
    await v.close();
  });

  it('ticks the rows in and near the view of a long list, and brings a far row up to date as it comes near', async () => {
    const v = await openPopup('empty', { clock: true });
    await v.tweak(`
      const now = Date.now();
      m.sessions = Array.from({ length: 400 }, (_, i) => ({
        id: 'w' + i, status: 'working', project: 'p' + i, title: 'Working ' + i, inferred: false,
        statusChangedAt: now - 60_000 - i * 1000, workStartedMs: now - 60_000 - i * 1000,
      }));
    `);
    // The rows past the first pass come in passes queued on the (paused) clock.
    await v.page.clock.runFor(5);
    assert.equal(await v.page.locator('#zk-content [data-key^="s:"]').count(), 400);
    const cellOf = (i) => `[data-key="s:w${i}"] .zk-row-time`;
    const timeOf = (i) => v.page.locator(cellOf(i)).textContent();
    await v.page.evaluate(() => {
      window.__ticked = new Set();
      new MutationObserver((records) => {
        for (const r of records) {
          const row = (r.target.nodeType === 1 ? r.target : r.target.parentElement).closest('[data-key]');
          if (row) window.__ticked.add(row.getAttribute('data-key'));
        }
      }).observe(document.getElementById('zk-content'), { subtree: true, childList: true, characterData: true });
    });
    assert.equal(await timeOf(399), '7m 39s');
    await v.page.clock.runFor(1000);
    const ticked = await v.page.evaluate(() => [...window.__ticked]);
    assert.ok(ticked.includes('s:w0'), 'the rows in view tick');
    // 640 pixels of window: the rows within a window's height of the view tick, the rest wait.
    assert.ok(ticked.length < 200, `${ticked.length} of 400 rows ticked`);
    assert.ok(!ticked.includes('s:w399'));
    assert.equal(await timeOf(0), '1m 01s');
    // Scrolled to the end, the last row shows its time as it is now, not as it was when it was last seen.
    await v.page.locator('#zk-content').evaluate((c) => (c.scrollTop = c.scrollHeight));
    await v.page.waitForFunction((sel) => document.querySelector(sel).textContent === '7m 40s', cellOf(399), { polling: 50 });
    await v.page.clock.runFor(1000);
    assert.equal(await timeOf(399), '7m 41s');
    await v.close();
  });

  it('stands still while a row menu is open', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s2"] .zk-row-title').click({ button: 'right' });
    const before = await v.texts('.zk-row-time');
    await v.page.clock.runFor(2000);
    assert.deepEqual(await v.texts('.zk-row-time'), before);
    await v.page.mouse.click(5, 600);
    await v.page.clock.runFor(1000);
    assert.notDeepEqual(await v.texts('.zk-row-time'), before);
    await v.close();
  });
});

describe('keeping the place across re-renders', () => {
  it('keeps the row under the pointer where it was when a session is added above', async () => {
    const v = await openPopup('many-sessions', { height: 420 });
    await v.page.locator('#zk-content').evaluate((c) => {
      c.scrollTop = 600;
    });
    const target = v.page.locator('[data-key="s:m20"]');
    const box = await target.boundingBox();
    await v.page.mouse.move(box.x + 60, box.y + 10);
    await v.tweak(`m.sessions.push({ id: 'new1', project: 'n', title: 'New at the top', cwd: 'c', status: 'working', statusChangedAt: Date.now() });`);
    assert.equal((await keys(v.page))[0], 's:new1');
    const after = await v.page.locator('[data-key="s:m20"]').boundingBox();
    assert.ok(Math.abs(after.y - box.y) <= 1, `moved from ${box.y} to ${after.y}`);
    await v.close();
  });

  it('keeps the top row in view where it was when a session is added above and no pointer is on the list', async () => {
    const v = await openPopup('many-sessions', { height: 420 });
    // Scrolled to mid-row, so the row at the top edge is cut and the one at the hit point is it.
    await v.page.locator('#zk-content').evaluate((c) => {
      c.scrollTop = 615;
    });
    const topRow = () =>
      v.page.locator('#zk-content').evaluate((c) => {
        const edge = c.getBoundingClientRect().top;
        const row = [...c.querySelectorAll('[data-key]')].find((r) => r.getBoundingClientRect().bottom > edge);
        return { key: row.getAttribute('data-key'), offset: row.getBoundingClientRect().top - edge };
      });
    const before = await topRow();
    await v.tweak(`m.sessions.push({ id: 'new1', project: 'n', title: 'New at the top', cwd: 'c', status: 'working', statusChangedAt: Date.now() });`);
    assert.equal((await keys(v.page))[0], 's:new1');
    const after = await topRow();
    assert.equal(after.key, before.key);
    assert.ok(Math.abs(after.offset - before.offset) <= 1, `moved from ${before.offset} to ${after.offset}`);
    await v.close();
  });

  it('flashes a row that slid under a still pointer and swallows a click within half a second', async () => {
    const v = await openPopup('many-sessions', { clock: true });
    const box = await v.page.locator('[data-key="s:m03"]').boundingBox();
    await v.page.mouse.move(box.x + 60, box.y + 10);
    await v.page.clock.runFor(1100);
    // m02 leaves the list: m04 slides up under the pointer.
    await v.tweak(`m.sessions = m.sessions.filter((s) => s.id !== 'm02');`);
    assert.equal(await v.page.locator('.zk-row-moved').getAttribute('data-key'), 's:m04');
    await v.page.mouse.click(box.x + 60, box.y + 10);
    await v.page.clock.runFor(400);
    assert.deepEqual((await v.calls()).jumps, [], 'the click aimed at m03 did not reach m04');
    await v.page.clock.runFor(200);
    await v.page.mouse.click(box.x + 60, box.y + 10);
    await v.page.clock.runFor(300);
    assert.deepEqual((await v.calls()).jumps, ['m04']);
    await v.close();
  });

  it('says so when it does not take an Allow that a prompt sliding under a still pointer would have got', async () => {
    const v = await openPopup('perm', { clock: true });
    // A second prompt below the first; the first then leaves the list, as one answered in the
    // terminal does, and the second's Allow slides up under the pointer.
    await v.tweak(`m.perms = [...m.perms, { ...m.perms[0], id: 'p2', toolInput: '{"command":"make"}' }];`);
    const allow = await v.page.locator('[data-key="p:p1"] .zk-perm-row-allow').boundingBox();
    await v.page.mouse.move(allow.x + allow.width / 2, allow.y + allow.height / 2);
    await v.page.clock.runFor(1100);
    await v.tweak(`m.perms = m.perms.filter((p) => p.id !== 'p1');`);
    const second = await v.page.locator('[data-key="p:p2"] .zk-perm-row-allow').boundingBox();
    assert.ok(Math.abs(second.y - allow.y) <= 1, 'the second prompt took the first one\'s place');
    await v.page.mouse.click(allow.x + allow.width / 2, allow.y + allow.height / 2);
    await v.page.clock.runFor(100);
    assert.deepEqual((await v.calls()).decisions, [], 'the click aimed at the first prompt did not answer the second');
    assert.equal(
      await v.page.locator('.zk-notice').textContent(),
      'The list moved as you clicked, so that click was not taken. Click again if you meant it.',
    );
    assert.equal(await v.page.locator('.zk-row-moved').getAttribute('data-key'), 'p:p2');
    // Pressed again once the list has held still, it answers.
    await v.page.clock.runFor(500);
    await v.page.mouse.click(allow.x + allow.width / 2, allow.y + allow.height / 2);
    await v.page.clock.runFor(100);
    assert.deepEqual((await v.calls()).decisions, [{ permId: 'p2', decision: 'allow' }]);
    await v.close();
  });

  it('neither flashes nor guards within a second of the user’s last press', async () => {
    const v = await openPopup('many-sessions', { clock: true });
    const box = await v.page.locator('[data-key="s:m03"]').boundingBox();
    await v.page.mouse.move(box.x + 60, box.y + 10);
    await v.page.keyboard.press('Shift');
    await v.page.clock.runFor(500);
    await v.tweak(`m.sessions = m.sessions.filter((s) => s.id !== 'm02');`);
    assert.equal(await v.page.locator('.zk-row-moved').count(), 0);
    await v.page.mouse.click(box.x + 60, box.y + 10);
    await v.page.clock.runFor(300);
    assert.deepEqual((await v.calls()).jumps, ['m04']);
    await v.close();
  });
});

describe('notices and the window height', () => {
  it('shows only the newest notice, for its full four seconds', async () => {
    const v = await openPopup('default', { clock: true });
    const dead = v.page.locator('[data-key="s:s5"]');
    await dead.click();
    await v.page.clock.runFor(300);
    assert.deepEqual(await v.notice(), { text: 'Resumed “Bump the argument parser” in a new tab.', error: false });
    await v.page.clock.runFor(2000);
    await v.mock(() => window.__zkMock.failNext('jump_session', 'The terminal did not answer in time'));
    await dead.click();
    await v.page.clock.runFor(300);
    assert.equal(await v.page.locator('.zk-notice').count(), 1);
    assert.deepEqual(await v.notice(), { text: "Couldn't jump: The terminal did not answer in time", error: true });
    await v.page.clock.runFor(3600);
    assert.notEqual(await v.notice(), null, 'the second notice outlives the first one’s timer');
    await v.page.clock.runFor(500);
    assert.equal(await v.notice(), null);
    await v.close();
  });

  it('opens the settings in one resize step with reduced motion', async () => {
    const v = await openPopup('default', { reducedMotion: 'reduce' });
    const before = (await v.calls()).popupHeights.length;
    await v.page.locator('#zk-gear').click();
    const heights = (await v.calls()).popupHeights.slice(before);
    const header = await v.page.locator('.zk-header').evaluate((h) => h.offsetHeight);
    assert.deepEqual(heights, [header + 5 * 36 + 30]);
    await v.close();
  });

  it('animates the height over 180 ms, and a second gear click reverses from where it stands', async () => {
    const v = await openPopup('default', { clock: true });
    const start = await v.mock(() => window.__zkMock.lastPopupHeight);
    const header = await v.page.locator('.zk-header').evaluate((h) => h.offsetHeight);
    const target = header + 5 * 36 + 30;
    await v.page.locator('#zk-gear').click();
    await v.page.clock.runFor(80);
    const mid = await v.mock(() => window.__zkMock.lastPopupHeight);
    assert.ok(mid < start && mid > target, `mid-way ${mid} lies between ${start} and ${target}`);
    // The panel's slide is a real-time transition that may already cover the gear here.
    await v.page.locator('#zk-gear').dispatchEvent('click');
    const reversed = (await v.calls()).popupHeights.length;
    await v.page.clock.runFor(300);
    const back = (await v.calls()).popupHeights.slice(reversed);
    assert.ok(back.length >= 2);
    assert.ok(back[0] >= mid, 'the way back starts where the first animation stood');
    assert.equal(back.at(-1), start);
    await v.close();
  });
});
