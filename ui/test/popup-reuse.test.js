// What a render touches in the popup: a state that changes one session changes that one row and
// nothing else in the content, and a search keystroke keeps every row that stays, untouched.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup } from './support/popup.js';

useBrowser();

/**
 * A list with every kind of row: 30 running sessions (one pinned, so it also stands on the shelf),
 * a pinned entry that is not running, kept groups and Recently closed (open).
 */
async function crowdedPopup() {
  const v = await openPopup('restart', { clock: true, storage: { 'zk.closedOpen': '1' } });
  await v.tweak(`
    const now = Date.now();
    for (let i = 1; i <= 30; i += 1) {
      m.sessions.push({ id: 'e' + i, status: 'idle', project: 'extra-' + i, title: 'Extra session ' + i,
        cwd: 'C:\\\\code\\\\extra-' + i, inferred: false, statusChangedAt: now - i * 60000 });
    }
    m.pinned = [
      { id: 'e5', project: 'extra-5', title: 'Extra session 5', cwd: 'C:\\\\code\\\\extra-5', later: false },
      { id: 'gone', project: 'old', title: 'Pinned but not running', cwd: 'C:\\\\code\\\\old', later: false },
    ];
  `);
  return v;
}

/** Starts recording what happens in the content. */
const watch = (page) =>
  page.evaluate(() => {
    window.__records = [];
    window.__observer = new MutationObserver((records) => window.__records.push(...records));
    window.__observer.observe(document.getElementById('zk-content'), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });

/** The keyed rows the recorded changes touched, and any change that belongs to no row. */
const touched = (page) =>
  page.evaluate(() => {
    const records = [...window.__records, ...window.__observer.takeRecords()];
    window.__observer.disconnect();
    const keyOf = (node) => (node.nodeType === 1 ? node : node.parentElement)?.closest('[data-key]')?.getAttribute('data-key');
    const rows = new Set();
    const other = [];
    for (const r of records) {
      const own = keyOf(r.target);
      const moved = [...r.addedNodes, ...r.removedNodes].map((n) => (n.nodeType === 1 ? n.getAttribute('data-key') : null));
      if (own) rows.add(own);
      for (const key of moved) if (key) rows.add(key);
      if (!own && !moved.some(Boolean)) {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        other.push(`${r.type} ${r.attributeName ?? ''} on ${el.className}`);
      }
    }
    return { rows: [...rows].sort(), other };
  });

describe('a state that changes one session', () => {
  const cases = [
    { what: 'a new title', key: 's:e12', change: `m.sessions.find((s) => s.id === 'e12').title = 'Renamed';` },
    { what: 'a move to the top', key: 's:e20', change: `m.sessions.find((s) => s.id === 'e20').status = 'attention';` },
    {
      what: 'a move towards the bottom',
      key: 's:e3',
      change: `m.sessions.find((s) => s.id === 'e3').statusChangedAt = Date.now() - 25.5 * 60000;`,
    },
    { what: 'a recently closed title', key: 'c:rs6', change: `m.closed.find((c) => c.id === 'rs6').title = 'Renamed';` },
    { what: 'a kept title', key: 'c:rs3', change: `m.closed.find((c) => c.id === 'rs3').title = 'Renamed';` },
  ];
  for (const { what, key, change } of cases) {
    it(`touches that row alone: ${what}`, async () => {
      const v = await crowdedPopup();
      const before = await v.page.locator('#zk-content [data-key]').count();
      await watch(v.page);
      await v.tweak(change);
      const result = await touched(v.page);
      assert.deepEqual(result, { rows: [key], other: [] });
      assert.equal(await v.page.locator('#zk-content [data-key]').count(), before);
      if (key === 's:e12' || key === 'c:rs6' || key === 'c:rs3') {
        assert.equal(await v.page.locator(`[data-key="${key}"]`).first().getAttribute('aria-label'), 'Renamed');
      }
      await v.close();
    });
  }

  it('changes nothing at all when nothing changed', async () => {
    const v = await crowdedPopup();
    await watch(v.page);
    await v.tweak('');
    assert.deepEqual(await touched(v.page), { rows: [], other: [] });
    await v.close();
  });
});

describe('a search keystroke', () => {
  it('keeps every row that still matches, untouched, and rebuilds none', async () => {
    const v = await crowdedPopup();
    await v.page.keyboard.type('extra');
    const mark = () =>
      v.page.evaluate(() => {
        for (const el of document.querySelectorAll('#zk-content [data-key]')) el.__kept = true;
      });
    await mark();
    await watch(v.page);
    await v.page.keyboard.type(' 1');
    const after = await v.page.evaluate(() =>
      [...document.querySelectorAll('#zk-content .zk-rows [data-key]')].map((el) => ({
        key: el.getAttribute('data-key'),
        kept: el.__kept === true,
        selected: el.classList.contains('zk-row-selected'),
      })),
    );
    // "extra" and "1" match Extra session 1, 10 to 19 and 21.
    assert.deepEqual(
      after.map((r) => r.key),
      ['s:e1', ...Array.from({ length: 10 }, (_, i) => `s:e${10 + i}`), 's:e21'],
    );
    assert.deepEqual(after.filter((r) => !r.kept), [], 'no staying row is built again');
    const { rows } = await touched(v.page);
    const stayed = new Set(after.map((r) => r.key));
    assert.deepEqual(
      rows.filter((key) => stayed.has(key)),
      [],
      'the rows that stay are not touched',
    );
    assert.ok(rows.includes('s:e2') && rows.includes('s:e29'), 'the rows that no longer match leave');
    await v.close();
  });
});

describe('opening on a long list', () => {
  it('shows the first rows with the state and the rest in a few growing passes right after, in order', async () => {
    const v = await openPopup('empty');
    const first = await v.page.evaluate(() => {
      // The row count after each pass: each pass is a task of its own, so a microtask sees it whole.
      const list = document.querySelector('#zk-content');
      window.__passCounts = [];
      new MutationObserver(() => {
        const n = document.querySelectorAll('#zk-content .zk-rows [data-key]').length;
        if (n !== window.__passCounts.at(-1)) window.__passCounts.push(n);
      }).observe(list, { childList: true, subtree: true });
      const m = window.__zkMock.model;
      const now = Date.now();
      m.sessions = Array.from({ length: 600 }, (_, i) => ({
        id: `n${i}`, status: 'idle', project: `p${i}`, title: `Session ${i}`, inferred: false,
        statusChangedAt: now - i * 1000,
      }));
      window.__zkMock.push();
      return document.querySelectorAll('#zk-content .zk-rows [data-key]').length;
    });
    assert.equal(first, 100);
    await v.page.waitForFunction(() => document.querySelectorAll('#zk-content .zk-rows [data-key]').length === 600);
    const keys = await v.page.locator('#zk-content .zk-rows [data-key]').evaluateAll((els) => els.map((e) => e.getAttribute('data-key')));
    assert.deepEqual(keys, Array.from({ length: 600 }, (_, i) => `s:n${i}`));
    // Each pass builds twice as many new rows as the one before: three passes, not six.
    assert.deepEqual(await v.page.evaluate(() => window.__passCounts), [100, 300, 600]);
    await v.close();
  });
});

describe('a long list over many states', () => {
  /** The list as the page shows it, and what the page could skip when out of view. */
  const listed = (page) =>
    page.evaluate(() => {
      const list = document.querySelector('#zk-content .zk-rows');
      const rows = [...list.querySelectorAll('[data-key^="s:"]')];
      const skippable = [...list.querySelectorAll('*')].filter((el) => getComputedStyle(el).contentVisibility === 'auto');
      for (const el of rows) el.__seen = (el.__seen ?? 0) + 1;
      return {
        keys: rows.map((el) => el.getAttribute('data-key')),
        inDocument: document.querySelectorAll('[data-key^="s:"]').length,
        skippable: skippable.length,
        rebuilt: rows.filter((el) => el.__seen === 1).map((el) => el.getAttribute('data-key')),
      };
    });

  it('is checked for being in view a group of rows at a time, and stays whole as rows move', async () => {
    const v = await openPopup('empty');
    // Idle rows stand newest first; each step moves rows across the groups of the list.
    await v.tweak(`
      const now = Date.now();
      m.sessions = Array.from({ length: 260 }, (_, i) => ({
        id: 'r' + i, status: 'idle', project: 'p' + i, title: 'Row ' + i, inferred: false,
        statusChangedAt: now - 3_600_000, lastEventAt: now - 1_000_000 - i * 1000,
      }));
    `);
    await v.page.waitForFunction(() => document.querySelectorAll('#zk-content [data-key^="s:"]').length === 260);
    const order = Array.from({ length: 260 }, (_, i) => `r${i}`);
    let shown = await listed(v.page);
    assert.deepEqual(shown.keys, order.map((id) => `s:${id}`));
    // Each of hundreds of rows checked on its own made every frame of a long list slow.
    assert.ok(shown.skippable <= Math.ceil(260 / 50), `${shown.skippable} elements are checked for being in view`);

    const few = ['new', 'r259', 'r0', 'r1'];
    const steps = [
      // The last row becomes the newest: every row after it moves down by one, across every group.
      {
        body: `m.sessions.find((s) => s.id === 'r259').lastEventAt = Date.now();`,
        next: (o) => ['r259', ...o.filter((id) => id !== 'r259')],
        built: [],
      },
      // Three rows leave from the middle of different groups.
      {
        body: `m.sessions = m.sessions.filter((s) => !['r10', 'r120', 'r200'].includes(s.id));`,
        next: (o) => o.filter((id) => !['r10', 'r120', 'r200'].includes(id)),
        built: [],
      },
      // A new row arrives at the top and one row changes its title.
      {
        body: `m.sessions.push({ id: 'new', status: 'idle', project: 'p', title: 'New row', inferred: false,
          statusChangedAt: Date.now() - 3_600_000, lastEventAt: Date.now() + 1000 });
          m.sessions.find((s) => s.id === 'r150').title = 'Renamed row';`,
        next: (o) => ['new', ...o],
        built: ['new', 'r150'],
      },
      // The list shrinks to less than one group.
      {
        body: `m.sessions = m.sessions.filter((s) => ${JSON.stringify(few)}.includes(s.id));`,
        next: (o) => o.filter((id) => few.includes(id)),
        built: [],
      },
    ];
    let expected = order;
    for (const step of steps) {
      await v.tweak(step.body);
      expected = step.next(expected);
      shown = await listed(v.page);
      assert.deepEqual(shown.keys, expected.map((id) => `s:${id}`), 'the list shows every row once, in the state order');
      assert.equal(shown.inDocument, expected.length, 'no row is left behind outside the list');
      assert.deepEqual(shown.rebuilt.sort(), step.built.map((id) => `s:${id}`).sort(), 'only new and changed rows are built');
    }
    await v.close();
  });
});
