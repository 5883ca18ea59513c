// Session rows, their menus and the actions behind them, in preview mode.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup, T0 } from './support/popup.js';

useBrowser();

const MIN = 60_000;

/** Replaces the sample with the given sessions (times relative to T0) and sort mode. */
async function rowsPage(sessions, settings = {}, options = {}) {
  const v = await openPopup('empty', { clock: true, ...options });
  await v.tweak(
    `for (const s of arg.sessions) {
       s.project = s.project ?? 'proj-' + s.id; s.title = s.title ?? 'Title ' + s.id; s.cwd = s.cwd ?? 'C:\\\\code\\\\' + s.id;
       for (const k of ['statusChangedAt', 'workStartedMs', 'visitedAt', 'cacheExpiresMs']) if (s[k] !== undefined) s[k] += arg.t0;
     }
     m.sessions = arg.sessions;
     Object.assign(m.settings, arg.settings);`,
    { sessions, settings, t0: T0 },
  );
  return v;
}

const cell = (v, id) => v.page.locator(`[data-key="s:${id}"] .zk-row-time`);

describe('the time cell', () => {
  const cases = [
    // sort, session, shown at T0, shown a minute later
    ['seen', { id: 'a', status: 'working', statusChangedAt: -MIN, here: true }, 'here', 'here'],
    ['seen', { id: 'b', status: 'idle', statusChangedAt: -9 * MIN, visitedAt: -5 * MIN }, 'seen 5m', 'seen 6m'],
    ['seen', { id: 'c', status: 'idle', statusChangedAt: -9 * MIN, visitedAt: -30_000 }, 'seen <1m', 'seen 1m'],
    ['seen', { id: 'd', status: 'idle', statusChangedAt: -9 * MIN }, '–', '–'],
    ['done', { id: 'e', status: 'idle', statusChangedAt: -3 * MIN }, 'done 3m', 'done 4m'],
    ['done', { id: 'f', status: 'working', statusChangedAt: -2 * MIN, workStartedMs: -125_000 }, '2m 05s', '3m 05s'],
    ['status', { id: 'g', status: 'working', statusChangedAt: -2 * MIN, workStartedMs: -125_000 }, '2m 05s', '3m 05s'],
    ['status', { id: 'h', status: 'idle', statusChangedAt: -4 * MIN, lastWorkMs: 90_000 }, 'took 1m 30s', 'took 1m 30s'],
    ['status', { id: 'i', status: 'working', inferred: true, statusChangedAt: -70_000 }, '~1m 10s', '~2m 10s'],
    ['status', { id: 'j', status: 'waiting', statusChangedAt: -3_600_000 }, '1h 00m', '1h 01m'],
  ];
  for (const sort of ['seen', 'done', 'status']) {
    it(`follows its rules in sort mode ${sort}, ticking only where it should`, async () => {
      const mine = cases.filter((c) => c[0] === sort);
      const v = await rowsPage(mine.map((c) => ({ ...c[1] })), { rowSort: sort });
      for (const [, s, now] of mine) assert.equal(await cell(v, s.id).textContent(), now, `${sort} ${s.id}`);
      await v.page.clock.runFor(MIN);
      for (const [, s, , later] of mine) assert.equal(await cell(v, s.id).textContent(), later, `${sort} ${s.id} later`);
      if (sort === 'seen') assert.equal(await cell(v, 'd').getAttribute('title'), 'Not visited since Tallyhand started');
      if (sort === 'status') {
        assert.equal(await cell(v, 'i').evaluate((e) => getComputedStyle(e).fontStyle), 'italic');
        assert.ok(await cell(v, 'h').evaluate((e) => e.classList.contains('dim')));
      }
      await v.close();
    });
  }
});

describe('figures on a row', () => {
  it('rounds token figures half up and adds the cost in whole dollars', async () => {
    const table = [
      [{ totalTokens: 999_499 }, '999k'],
      [{ totalTokens: 999_500 }, '1M'],
      [{ totalTokens: 1_499_999 }, '1M'],
      [{ totalTokens: 950 }, '950'],
      [{ spend: '84k', spendApprox: true }, '≥84k'],
      [{ spend: '84k', costUsd: 2.5 }, '84k · $3'],
      [{ costUsd: 2.49 }, '$2'],
    ];
    const v = await rowsPage(table.map(([extra], i) => ({ id: `t${i}`, status: 'idle', statusChangedAt: -i * 1000, ...extra })));
    for (const [i, [, want]] of table.entries()) {
      assert.equal(await v.page.locator(`[data-key="s:t${i}"] .zk-row-usage`).textContent(), want, `row ${i}`);
    }
    await v.close();
  });

  it('colours the context line by fill and warns in the tooltip when it is nearly full', async () => {
    const pcts = [74, 75, 90, 130];
    const v = await rowsPage(
      pcts.map((p, i) => ({ id: `c${p}`, status: 'idle', statusChangedAt: -i * 1000, ctxPercent: p, ctxTokens: 150_000, ctxSize: 200_000 })),
    );
    const bars = await v.page.locator('.zk-row-line .zk-row-ctx').evaluateAll((els) =>
      els.map((e) => ({ cls: e.className, width: e.style.width, label: e.parentElement.getAttribute('aria-label') })),
    );
    assert.deepEqual(bars, [
      { cls: 'zk-row-ctx', width: '74%', label: 'context 74%' },
      { cls: 'zk-row-ctx warn', width: '75%', label: 'context 75%' },
      { cls: 'zk-row-ctx crit', width: '90%', label: 'context 90%' },
      { cls: 'zk-row-ctx crit', width: '100%', label: 'context 130%' },
    ]);
    const tip = await v.page.locator('[data-key="s:c90"]').getAttribute('title');
    assert.equal(tip, 'C:\\code\\c90\nContext 150k / 200k (90%)\ncontext nearly full — consider /compact or a fresh session');
    assert.ok(!(await v.page.locator('[data-key="s:c75"]').getAttribute('title')).includes('nearly full'));
    await v.close();
  });

  it('shows no figures, line or context tooltip with token stats off; the gauge style hides the branch', async () => {
    const row = { id: 'z', status: 'idle', statusChangedAt: -MIN, ctxPercent: 60, totalTokens: 5000, branch: 'main' };
    const off = await rowsPage([row], { showTokenStats: false });
    const r = off.page.locator('[data-key="s:z"]');
    assert.equal(await r.locator('.zk-row-usage, .zk-row-line, .zk-row-gauge').count(), 0);
    assert.equal(await r.evaluate((e) => e.classList.contains('zk-row-lined')), false);
    assert.equal(await r.getAttribute('title'), 'C:\\code\\z');
    await off.close();
    const gauge = await rowsPage([row], { ctxStyle: 'gauge' });
    const g = gauge.page.locator('[data-key="s:z"]');
    assert.equal(await g.locator('.zk-row-gauge').getAttribute('aria-label'), 'context 60%');
    assert.equal(await g.locator('.zk-row-branch, .zk-row-line').count(), 0);
    await gauge.close();
  });
});

describe('clicks, jumps and renaming', () => {
  it('jumps on a click after a moment, never on a double-click, and tells what the jump did', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s2"] .zk-row-title').dblclick();
    await v.page.clock.runFor(400);
    assert.deepEqual((await v.calls()).jumps, []);
    assert.equal(await v.page.locator('input[data-rename-id="s2"]').count(), 1);
    await v.page.keyboard.press('Escape');
    await v.page.locator('[data-key="s:s3"]').click();
    await v.page.clock.runFor(300);
    assert.deepEqual((await v.calls()).jumps, ['s3']);
    assert.equal(await v.notice(), null, 'focused: no notice');
    await v.mock(() => window.__zkMock.answerNext('jump_session', 'windowOnly'));
    await v.page.locator('[data-key="s:s3"]').click();
    await v.page.clock.runFor(300);
    assert.equal((await v.notice()).text, 'Terminal raised, but no tab is named “Add rate limiting to the upload route”.');
    await v.close();
  });

  it('keeps the typed name, the focus and the selection when a state arrives', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s4"] .zk-row-title').dblclick();
    const field = v.page.locator('input[data-rename-id="s4"]');
    assert.deepEqual(await field.evaluate((f) => [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f]), [
      'Rewrite the install guide',
      0,
      25,
      true,
    ]);
    await v.page.keyboard.type('Docs: install');
    await field.evaluate((f) => f.setSelectionRange(2, 5));
    await v.mock(() => window.__zkMock.push());
    const again = v.page.locator('input[data-rename-id="s4"]');
    assert.deepEqual(await again.evaluate((f) => [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f]), [
      'Docs: install',
      2,
      5,
      true,
    ]);
    await v.page.keyboard.press('End');
    await v.page.keyboard.type('  ');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('[data-key="s:s4"] .zk-row-title').textContent(), 'Docs: install');
    await v.close();
  });

  it('holds a name to what the application takes, and says why when it refuses one', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s4"] .zk-row-title').dblclick();
    const field = v.page.locator('input[data-rename-id="s4"]');
    await field.fill('x'.repeat(250));
    assert.equal((await field.inputValue()).length, 60);
    await v.mock(() => window.__zkMock.failNext('rename_session', 'A session name can be at most 200 characters long.'));
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual(await v.notice(), { text: "Couldn't rename: A session name can be at most 200 characters long.", error: true });
    assert.equal(await v.page.locator('[data-key="s:s4"] .zk-row-title').textContent(), 'Rewrite the install guide');
    await v.close();
  });

  it('counts the name as the application keeps it, and says when the end will be cut', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s4"] .zk-row-title').dblclick();
    const field = v.page.locator('input[data-rename-id="s4"]');
    const count = v.page.locator('[data-key="s:s4"] .zk-rename-count');
    const shown = () => count.evaluate((c) => [c.textContent, c.classList.contains('over'), c.title]);
    assert.deepEqual(await shown(), ['25/60', false, 'Names are kept to 60 characters.']);
    const table = [
      // typed, what the field keeps, count
      ['x'.repeat(60), 'x'.repeat(60), '60/60'],
      ['x'.repeat(61), 'x'.repeat(60), '60/60'],
      // Blanks around the name are trimmed from it: they cost nothing.
      ['  ' + 'y'.repeat(60) + '  ', '  ' + 'y'.repeat(60) + '  ', '60/60'],
      ['  ' + 'y'.repeat(60) + ' z', '  ' + 'y'.repeat(60), '60/60'],
      // Characters as a person counts them: a letter with its accent is one.
      ['e\u0301'.repeat(60), 'e\u0301'.repeat(60), '60/60'],
      ['e\u0301'.repeat(61), 'e\u0301'.repeat(60), '60/60'],
    ];
    for (const [typed, kept, text] of table) {
      await field.fill(typed);
      assert.equal(await field.inputValue(), kept, typed);
      const [t, o] = await shown();
      assert.deepEqual([t, o], [text, false], typed);
    }
    // Typed key by key, the 61st character goes too.
    await field.fill('w'.repeat(60));
    await field.press('End');
    await field.pressSequentially('vv');
    assert.equal(await field.inputValue(), 'w'.repeat(60));
    await v.close();
  });

  it('says when a title longer than a name keeps will be cut', async () => {
    const title = 'z'.repeat(63);
    const v = await rowsPage([{ id: 'long', status: 'idle', statusChangedAt: -MIN, title }]);
    await v.page.locator('[data-key="s:long"] .zk-row-title').dblclick();
    const count = v.page.locator('[data-key="s:long"] .zk-rename-count');
    const shown = () => count.evaluate((c) => [c.textContent, c.classList.contains('over'), c.title]);
    assert.deepEqual(await shown(), ['63/60', true, 'Names are kept to 60 characters: the last 3 will be cut.']);
    // The count survives a state that rebuilds the row.
    await v.mock(() => window.__zkMock.push());
    assert.equal(await count.textContent(), '63/60');
    await v.close();
  });

  it('cancels a rename with Escape and leaves an open search and its text alone', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.keyboard.type('r');
    await v.page.locator('[data-key="s:s1"] .zk-row-title').dblclick();
    await v.page.keyboard.type('xyz');
    await v.page.keyboard.press('Escape');
    assert.equal(await v.page.locator('input[data-rename-id]').count(), 0);
    assert.equal(await v.page.locator('.zk-filter').isVisible(), true);
    assert.equal(await v.page.locator('.zk-filter-input').inputValue(), 'r');
    assert.equal(await v.page.locator('[data-key="s:s1"] .zk-row-title').textContent(), 'Reconcile the March imports');
    await v.close();
  });
});

const menuLabels = (v) =>
  v.page.locator('.zk-ctx-menu:not(.zk-ctx-sub) > .zk-ctx-item').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
const subLabels = (v) => v.page.locator('.zk-ctx-sub .zk-ctx-item').evaluateAll((els) => els.map((e) => e.textContent));

describe('row menus', () => {
  it('offers the live-session items each status allows', async () => {
    const v = await rowsPage([
      { id: 'dead', status: 'dead', statusChangedAt: -MIN },
      { id: 'work', status: 'working', statusChangedAt: -MIN, pid: 10 },
      { id: 'idle', status: 'idle', statusChangedAt: -MIN, pid: 11 },
      { id: 'nopid', status: 'idle', statusChangedAt: -2 * MIN },
    ]);
    const open = async (id) => {
      await v.page.locator(`[data-key="s:${id}"] .zk-row-project`).click({ button: 'right' });
      const labels = await menuLabels(v);
      let sub = [];
      if (labels.includes('Context')) {
        await v.page.locator('.zk-ctx-parent').dispatchEvent('mouseenter');
        sub = await subLabels(v);
      }
      await v.page.mouse.click(2, 630);
      return { labels, sub };
    };
    const common = ['New session here…', 'Fork conversation…', 'Copy session id', 'Rename', 'Reset name', 'Open in File Explorer'];
    const shelves = ['Pin session', 'Move to Later'];
    assert.deepEqual(await open('dead'), {
      labels: ['Resume in new tab', ...common, 'Context', ...shelves],
      sub: ['Compact', 'Clear'],
    });
    assert.deepEqual(await open('work'), {
      labels: ['Jump to session', ...common, ...shelves, 'Close session and window'],
      sub: [],
    });
    assert.deepEqual(await open('idle'), {
      labels: ['Jump to session', ...common, 'Context', ...shelves, 'Close session and window'],
      sub: ['Compact', 'Wake cache', 'Clear'],
    });
    assert.deepEqual(await open('nopid'), {
      labels: ['Jump to session', ...common, 'Context', ...shelves],
      sub: ['Compact', 'Clear'],
    });
    await v.page.locator('[data-key="s:dead"] .zk-row-project').click({ button: 'right' });
    await v.page.locator('.zk-ctx-parent').dispatchEvent('mouseenter');
    assert.equal(
      await v.page.locator('.zk-ctx-sub .zk-ctx-item', { hasText: 'Compact' }).getAttribute('title'),
      'Compact the conversation in the background (claude -p --resume … /compact), without opening it.',
    );
    await v.close();
  });

  it('offers the closed-entry items: no folder items without a folder, no Forget on history rows', async () => {
    const v = await openPopup('closed', { clock: true });
    await v.tweak(`delete m.closed.find((c) => c.id === 'x2').cwd;`);
    await v.page.locator('.zk-closed-toggle').click();
    await v.page.locator('[data-key="c:x2"]').click({ button: 'right' });
    assert.deepEqual(await menuLabels(v), [
      'Resume in new tab',
      'Copy resume command',
      'Copy session id',
      'Pin session',
      'Move to Later',
      'Forget',
    ]);
    assert.equal(
      await v.page.locator('.zk-ctx-item', { hasText: 'Copy resume command' }).getAttribute('title'),
      'Copy: claude --resume x2',
    );
    await v.page.mouse.click(2, 630);
    await v.page.locator('[data-key="c:x1"]').click({ button: 'right' });
    assert.equal(
      await v.page.locator('.zk-ctx-item', { hasText: 'Copy resume command' }).getAttribute('title'),
      'Copy: cd "C:\\Users\\dana\\code\\orchard-api"; claude --resume x1',
    );
    assert.ok((await menuLabels(v)).includes('Forget'));
    await v.page.mouse.click(2, 630);
    await v.tweak(`m.settings.historySearch = true;`);
    await v.page.keyboard.type('invoice');
    await v.page.clock.runFor(250);
    await v.page.locator('.zk-hist-row').first().click({ button: 'right' });
    const labels = await menuLabels(v);
    assert.equal(labels[0], 'Resume in new tab');
    assert.ok(!labels.includes('Forget'));
    await v.close();
  });

  it('needs two clicks on Clear: the first only relabels it and keeps the menu open', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s4"]').click({ button: 'right' });
    await v.page.locator('.zk-ctx-parent').click();
    const clear = v.page.locator('.zk-ctx-sub .zk-ctx-item.danger');
    await clear.click();
    assert.equal(await clear.innerText(), 'Click again to clear');
    assert.equal(await v.page.locator('.zk-ctx-menu').count(), 2);
    assert.deepEqual((await v.calls()).sessionActions, []);
    await clear.click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-ctx-menu').count(), 0);
    assert.deepEqual((await v.calls()).sessionActions, [{ sessionId: 's4', action: 'clear' }]);
    assert.equal((await v.notice()).text, 'Cleared the context of “Rewrite the install guide”.');
    await v.close();
  });

  it('words each session action’s outcome', async () => {
    const table = [
      ['s4', 'Compact', null, 'Sent /compact to “Rewrite the install guide”.', false],
      ['s5', 'Compact', null, 'Compacting “Bump the argument parser” in the background.', false],
      ['s4', 'Wake cache', null, 'Woke the cache of “Rewrite the install guide”.', false],
      ['s4', 'Wake cache', "The session isn't running: open it to wake its cache", "The session isn't running: open it to wake its cache", true],
    ];
    const v = await openPopup('default', { clock: true });
    await v.tweak(`m.sessions.find((s) => s.id === 's4').pid = 7720;`);
    for (const [id, label, failure, text, error] of table) {
      if (failure) await v.mock((f) => window.__zkMock.failNext('session_action', f), failure);
      await v.page.locator(`[data-key="s:${id}"]`).click({ button: 'right' });
      await v.page.locator('.zk-ctx-parent').click();
      await v.page.locator('.zk-ctx-sub .zk-ctx-item', { hasText: label }).click();
      await v.page.clock.runFor(10);
      assert.deepEqual(await v.notice(), { text, error }, `${id} ${label}`);
    }
    await v.close();
  });

  it('stays four pixels inside the window when opened near the bottom right corner', async () => {
    const v = await openPopup('default', { width: 380, height: 640 });
    // A click by position does not wait as a locator does: on a loaded machine the rows of the
    // first state can come after the page has loaded, and a click on no row opens no menu.
    await v.page.waitForFunction(() => document.elementFromPoint(370, 560)?.closest('#zk-content [data-key^="s:"]'));
    await v.page.mouse.click(370, 560, { button: 'right' });
    const box = await v.page.locator('.zk-ctx-menu:not(.zk-ctx-sub)').boundingBox();
    assert.ok(Math.abs(box.x + box.width - (380 - 4)) <= 1, `right edge ${box.x + box.width}`);
    assert.ok(box.y + box.height <= 640 - 4 + 1, `bottom edge ${box.y + box.height}`);
    await v.close();
  });
});

describe('new session and fork dialog', () => {
  it('pre-fills a fork with the title clipped to 50 and " (fork)", within 60 characters', async () => {
    const title = 'A very long session title that goes on and on, past the clip';
    assert.equal(title.length, 60);
    const v = await rowsPage([{ id: 'long', status: 'idle', statusChangedAt: -MIN, title }]);
    await v.page.locator('[data-key="s:long"]').click({ button: 'right' });
    await v.page.locator('.zk-ctx-item', { hasText: 'Fork conversation…' }).click();
    const field = v.page.locator('.zk-newsess-name');
    const value = await field.inputValue();
    assert.equal(value, `${title.slice(0, 49)}… (fork)`);
    assert.equal(await field.getAttribute('maxlength'), '60');
    assert.equal(await field.evaluate((f) => [document.activeElement === f, f.selectionStart, f.selectionEnd].join()), `true,0,${value.length}`);
    assert.equal(await v.page.locator('.zk-newsess').getAttribute('aria-label'), 'Fork conversation');
    await v.close();
  });

  it('sends one new_session for two quick Enters, then names what it started', async () => {
    const v = await openPopup('default', { clock: true });
    await v.mock(() => window.__zkMock.delay('new_session', 300));
    await v.page.locator('[data-key="s:s2"]').click({ button: 'right' });
    await v.page.locator('.zk-ctx-item', { hasText: 'New session here…' }).click();
    assert.equal(await v.page.locator('.zk-newsess-title').innerText(), 'New session in quillmate');
    await v.page.keyboard.type(' Spike ');
    await v.page.keyboard.press('Enter');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(400);
    assert.deepEqual((await v.calls()).newSessions, [{ cwd: 'C:\\Users\\dana\\code\\quillmate', name: ' Spike ', forkOf: null }]);
    assert.equal(await v.page.locator('.zk-newsess').count(), 0);
    assert.equal((await v.notice()).text, 'Started “Spike” in quillmate.');
    await v.close();
  });

  it('keeps the dialog and the typed name when starting fails, and lets the user send again', async () => {
    const v = await openPopup('default', { clock: true });
    await v.mock(() => window.__zkMock.failNext('new_session', "can't open a terminal in this folder: gone"));
    await v.page.locator('[data-key="s:s2"]').click({ button: 'right' });
    await v.page.locator('.zk-ctx-item', { hasText: 'Fork conversation…' }).click();
    await v.page.locator('.zk-newsess .zk-btn-primary').click();
    await v.page.clock.runFor(10);
    assert.deepEqual(await v.notice(), { text: "Couldn't start a session: can't open a terminal in this folder: gone", error: true });
    assert.equal(await v.page.locator('.zk-newsess-name').inputValue(), 'Tighten the tokenizer tests (fork)');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.equal((await v.notice()).text, 'Forked “Tighten the tokenizer tests” as “Tighten the tokenizer tests (fork)”.');
    await v.close();
  });
});

describe('finished rows', () => {
  // The finished style's motion, on the animation timeline (not the test's clock): `at` is how far
  // into its cycles it is, a delay it started with included.
  const finishedMotion = (v) =>
    v.page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.animationName === 'zk-ping' || a.animationName === 'zk-ember')
        .map((a) => {
          const timing = a.effect.getComputedTiming();
          return { name: a.animationName, iterations: timing.iterations, at: timing.localTime - timing.delay, state: a.playState };
        }),
    );

  for (const style of ['ping', 'ember']) {
    it(`runs the ${style} style a few cycles, not forever`, async () => {
      const v = await rowsPage([{ id: 'f', status: 'idle', statusChangedAt: -MIN, unseen: true }], { finishedStyle: style }, { clock: false });
      const name = `zk-${style}`;
      await v.page.waitForFunction((n) => document.getAnimations().some((a) => a.animationName === n), name);
      const motion = await finishedMotion(v);
      assert.deepEqual(motion.map((m) => [m.name, m.iterations]), [[name, 3]]);
      await v.close();
    });
  }

  it('stops, and a row rebuilt meanwhile carries on instead of starting over', async () => {
    const v = await rowsPage([{ id: 'f', status: 'idle', statusChangedAt: -MIN, unseen: true }], { finishedStyle: 'ping' }, { clock: false });
    const row = () => v.page.locator('[data-key="s:f"]');
    await row().evaluate((el) => {
      window.__firstRow = el;
    });
    await v.page.waitForFunction(() =>
      document.getAnimations().some((a) => a.animationName === 'zk-ping' && a.effect.getComputedTiming().localTime > 1200),
    );
    // A new figure changes what the row shows: it is built again.
    await v.tweak(`m.sessions[0].costUsd = 3;`);
    await v.page.locator('[data-key="s:f"] .zk-row-usage').waitFor();
    assert.equal(await row().evaluate((el) => el === window.__firstRow), false, 'the row was rebuilt');
    const [after] = await finishedMotion(v);
    assert.ok(after.at > 1200 || after.state === 'finished', `carried on at ${after.at}`);
    await v.page.waitForFunction(
      () => document.getAnimations().filter((a) => a.animationName === 'zk-ping').every((a) => a.playState === 'finished'),
      null,
      { timeout: 8000 },
    );
    assert.equal(await row().evaluate((el) => el.classList.contains('unseen')), true, 'still marked finished');
    await v.close();
  });
});
