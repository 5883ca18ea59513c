// The Pinned and Later shelves, the Kept groups and Recently closed, in preview mode.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup, T0 } from './support/popup.js';

useBrowser();

const mainKeys = (v) => v.page.locator('.zk-rows [data-key]').evaluateAll((els) => els.map((e) => e.dataset.key));
const sectionKeys = (v, cls) =>
  v.page.locator(`.${cls} [data-key]`).evaluateAll((els) => els.map((e) => e.dataset.key));

describe('shelves', () => {
  it('lists a running pinned session in the list and in Pinned, only in Pinned without pinnedInList, never a dead one', async () => {
    const v = await openPopup('pinned');
    assert.deepEqual(await mainKeys(v), ['s:pn1', 's:pn2']);
    assert.deepEqual(await sectionKeys(v, 'zk-shelf-pinned'), ['s:pn1', 'c:pn3']);
    await v.tweak(`m.settings.pinnedInList = false;`);
    assert.deepEqual(await mainKeys(v), ['s:pn2']);
    assert.deepEqual(await sectionKeys(v, 'zk-shelf-pinned'), ['s:pn1', 'c:pn3']);
    await v.tweak(`m.settings.pinnedInList = true; m.sessions.find((s) => s.id === 'pn1').status = 'dead';`);
    assert.deepEqual(await mainKeys(v), ['s:pn2']);
    assert.equal(await v.page.locator('.zk-shelf-pinned [data-key="s:pn1"] .zk-closed-icon').count(), 1);
    await v.close();
  });

  it('starts with Later closed, showing the status dots of its sessions in the header', async () => {
    const v = await openPopup('pinned');
    await v.tweak(`m.pinned.push({ id: 'pn2', project: 'quillmate', title: 'Tighten the tokenizer tests', pinnedAtMs: 1, later: true });`);
    const later = v.page.locator('.zk-shelf-later');
    assert.equal(await later.locator('.zk-shelf-toggle').getAttribute('aria-expanded'), 'false');
    assert.equal(await later.locator('.zk-shelf-toggle').innerText(), '▸\nLater (1)');
    assert.deepEqual(await later.locator('.zk-shelf-dots .zk-row-dot').evaluateAll((d) => d.map((e) => e.dataset.status)), ['idle']);
    assert.equal(await later.locator('.zk-shelf-body').count(), 0);
    assert.deepEqual(await mainKeys(v), ['s:pn1'], 'a session on Later leaves the list');
    await later.locator('.zk-shelf-toggle').click();
    assert.deepEqual(await sectionKeys(v, 'zk-shelf-later'), ['s:pn2']);
    assert.equal(await v.page.evaluate(() => localStorage.getItem('zk.laterOpen')), '1');
    await v.close();
  });

  it('opens the shelves and Recently closed while the filter has words, then returns to the stored states', async () => {
    const v = await openPopup('closed', { storage: { 'zk.pinnedOpen': '0' } });
    await v.tweak(`
      m.pinned = [{ id: 'x2', project: 'lantern-docs', title: 'Proofread the changelog', pinnedAtMs: 1 },
                  { id: 'cl2', project: 'quillmate', title: 'Tighten the tokenizer tests', pinnedAtMs: 1, later: true }];`);
    const expanded = () =>
      v.page.locator('.zk-shelf-toggle, .zk-closed-toggle').evaluateAll((els) => els.map((e) => e.getAttribute('aria-expanded')));
    assert.deepEqual(await expanded(), ['false', 'false', 'false']);
    await v.page.keyboard.type('e');
    assert.deepEqual(await expanded(), ['true', 'true', 'true']);
    await v.page.keyboard.press('Escape');
    assert.deepEqual(await expanded(), ['false', 'false', 'false']);
    await v.close();
  });

  it('offers "Open all" when nothing on the shelf runs and "Open 1 not running" when one of two does', async () => {
    const v = await openPopup('pinned');
    assert.equal(await v.page.locator('.zk-shelf-pinned .zk-shelf-open').innerText(), 'Open 1 not running');
    await v.tweak(`m.pinned = m.pinned.filter((p) => p.id === 'pn3');`);
    const open = v.page.locator('.zk-shelf-pinned .zk-shelf-open');
    assert.equal(await open.innerText(), 'Open all');
    assert.equal(await open.getAttribute('title'), 'Open every session in Pinned that isn’t running, each in a new terminal tab');
    await v.close();
  });

  it('shows a closed entry that is on a shelf in neither Kept nor Recently closed', async () => {
    const v = await openPopup('restart');
    await v.tweak(`m.pinned = [{ id: 'rs3', project: 'lantern-docs', title: 'Rewrite the install guide', pinnedAtMs: 1 },
                              { id: 'rs6', project: 'pebble-cli', title: 'Bump the argument parser', pinnedAtMs: 1, later: true }];`);
    assert.ok(!(await sectionKeys(v, 'zk-kept')).includes('c:rs3'));
    assert.equal(await v.page.locator('.zk-recent').count(), 0);
    assert.deepEqual(await sectionKeys(v, 'zk-shelf-pinned'), ['c:rs3']);
    await v.close();
  });
});

describe('kept groups and reopening', () => {
  it('groups kept entries by window: a named group reopens as a window, a lone entry as a tab', async () => {
    const v = await openPopup('restart', { clock: true });
    await v.tweak(`m.closed = m.closed.filter((c) => !['rs4', 'rs5'].includes(c.id));`);
    const groups = await v.page.locator('.zk-kept-group').evaluateAll((els) =>
      els.map((g) => [g.querySelector('.zk-kept-label').textContent, g.querySelector('button').textContent]),
    );
    const time = new Date(T0 - 10 * 60_000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
    assert.deepEqual(groups, [
      [`Restart · ${time} · 2 tabs`, 'Reopen window'],
      [`Restart · ${time}`, 'Reopen'],
    ]);
    assert.equal(await v.page.locator('.zk-kept-title').innerText(), 'Kept (3)');
    await v.close();
  });

  it('reopens all groups 1.5 s apart, names each session that did not reopen and why, and counts the rest', async () => {
    const v = await openPopup('restart', { clock: true });
    const gone = 'its folder no longer exists: /home/ana/ledger';
    await v.tweak(`m.closed = m.closed.filter((c) => c.id !== 'rs5');
      m.reopenFailed = { morning: [{ title: 'Write the reconciliation report', reason: ${JSON.stringify(gone)} }] };`);
    await v.page.locator('.zk-kept-all').click();
    assert.equal(await v.page.locator('.zk-kept-all').innerText(), 'Reopening…');
    assert.equal(await v.page.locator('.zk-kept-all').isDisabled(), true);
    await v.page.clock.runFor(10);
    const said = `Couldn't reopen “Write the reconciliation report”: ${gone}`;
    assert.deepEqual(await v.notice(), { text: said, error: true });
    await v.page.clock.runFor(1500);
    await v.page.clock.runFor(1500);
    await v.page.clock.runFor(10);
    const calls = await v.calls();
    const steps = [...calls.reopens.map((r) => [r.group, r.at]), ...calls.jumps.map((id, i) => [id, calls.jumpTimes[i]])].sort(
      (a, b) => a[1] - b[1],
    );
    assert.deepEqual(
      steps.map(([what, at]) => [what, Math.round((at - steps[0][1]) / 100) * 100]),
      [
        ['morning', 0],
        ['rs3', 1500],
        ['api window', 3000],
      ],
    );
    // A session left behind is no reopened one: the closing word counts those that did and names the other.
    assert.deepEqual(await v.notice(), { text: `Reopened 3 of 4 sessions. ${said}.`, error: true });
    await v.close();
  });

  it('counts the sessions when every group reopened', async () => {
    const v = await openPopup('restart', { clock: true });
    await v.tweak(`m.closed = m.closed.filter((c) => c.id !== 'rs5');`);
    await v.page.locator('.zk-kept-all').click();
    for (const ms of [10, 1500, 1500, 10]) await v.page.clock.runFor(ms);
    assert.deepEqual((await v.calls()).reopens.map((r) => r.group), ['morning', 'api window']);
    assert.deepEqual(await v.notice(), { text: 'Reopened 4 sessions.', error: false });
    await v.close();
  });

  it('says that a window could not reopen and claims no reopened session over it', async () => {
    const failure = 'claude was not found on the search path';
    const cases = [
      // The group's own button: the one window fails.
      { click: '.zk-kept-group .zk-kept-reopen', steps: [10], left: ['c:rs1', 'c:rs2', 'c:rs3', 'c:rs4'], opened: 0, total: 2 },
      // Reopen all: the first group fails, the two after it reopen.
      { click: '.zk-kept-all', steps: [10, 1500, 1500, 10], left: ['c:rs1', 'c:rs2'], opened: 2, total: 4 },
    ];
    const said = `Couldn't reopen the window: ${failure}`;
    for (const { click, steps, left, opened, total } of cases) {
      const v = await openPopup('restart', { clock: true });
      await v.tweak(`m.closed = m.closed.filter((c) => c.id !== 'rs5');`);
      await v.mock((message) => window.__zkMock.failNext('reopen_group', message), failure);
      await v.page.locator(click).first().click();
      await v.page.clock.runFor(steps[0]);
      assert.equal((await v.notice())?.text.includes(said), true, click);
      for (const ms of steps.slice(1)) await v.page.clock.runFor(ms);
      assert.deepEqual(await v.notice(), { text: `Reopened ${opened} of ${total} sessions. ${said}.`, error: true }, click);
      // The reopen is over: its buttons are back, the window that failed still waits.
      assert.equal(await v.page.locator('.zk-kept-all').innerText(), 'Reopen all', click);
      assert.deepEqual(await sectionKeys(v, 'zk-kept'), left, click);
      await v.close();
    }
  });

  it('moves kept entries to Recently closed with Dismiss, one or all', async () => {
    const v = await openPopup('restart', { clock: true });
    await v.page.locator('[data-key="c:rs3"]').hover();
    await v.page.locator('[data-key="c:rs3"] .zk-closed-forget').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-closed-toggle').innerText(), '▸\nRecently closed (2)');
    assert.equal(
      await v.page.locator('[data-key="c:rs1"] .zk-closed-forget').getAttribute('aria-label'),
      'Dismiss Reconcile the March imports',
    );
    await v.page.locator('.zk-kept-dismiss').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-kept').count(), 0);
    await v.close();
  });
});

describe('recently closed', () => {
  it('remembers its open state, forgets one entry or, after a confirmation, all of them', async () => {
    const v = await openPopup('closed', { clock: true });
    await v.page.locator('.zk-closed-toggle').click();
    assert.equal(await v.page.evaluate(() => localStorage.getItem('zk.closedOpen')), '1');
    await v.page.locator('[data-key="c:x2"]').hover();
    await v.page.locator('[data-key="c:x2"] .zk-closed-forget').click();
    await v.page.clock.runFor(10);
    assert.deepEqual(await sectionKeys(v, 'zk-recent'), ['c:x1', 'c:x3']);
    await v.page.locator('.zk-closed-clear').click();
    assert.equal(await v.page.locator('.zk-closed-confirm > span').innerText(), 'Forget all?');
    await v.page.clock.runFor(5900);
    assert.equal(await v.page.locator('.zk-closed-confirm').count(), 1);
    await v.page.clock.runFor(200);
    assert.equal(await v.page.locator('.zk-closed-confirm').count(), 0, 'the question goes away by itself after 6 s');
    await v.page.locator('.zk-closed-clear').click();
    await v.page.locator('.zk-closed-confirm .zk-btn-danger').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-recent').count(), 0);
    await v.close();

    const again = await openPopup('closed', { storage: { 'zk.closedOpen': '1' } });
    assert.equal(await again.page.locator('.zk-closed-toggle').getAttribute('aria-expanded'), 'true');
    await again.close();
  });

  it('takes a toggle’s click when a state push lands between the press and the release', async () => {
    const later = `m.pinned = [...(m.pinned ?? []), { id: 'cl2', project: 'quillmate', title: 'Tighten the tokenizer tests', pinnedAtMs: 1, later: true }];`;
    const cases = [
      // [what, toggle, push while the button is held]
      ['Recently closed, a push that changes nothing', '.zk-closed-toggle', ''],
      ['Recently closed, a live session changes', '.zk-closed-toggle', `m.sessions[0].status = 'idle';`],
      [
        'Recently closed, one more closed session',
        '.zk-closed-toggle',
        `m.closed.push({ id: 'x4', project: 'quillmate', title: 'Sort the imports', cwd: '/w/q', closedAtMs: m.closed[0].closedAtMs });`,
      ],
      ['Later, a session on it changes', '.zk-shelf-later .zk-shelf-toggle', `m.sessions.find((s) => s.id === 'cl2').status = 'working';`],
    ];
    for (const [what, selector, push] of cases) {
      const v = await openPopup('closed');
      await v.tweak(later);
      const toggle = v.page.locator(selector);
      for (const expanded of ['true', 'false']) {
        const box = await toggle.boundingBox();
        await v.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await v.page.mouse.down();
        await toggle.evaluate((el) => (el.dataset.held = '1'));
        await v.tweak(push);
        await v.page.mouse.up();
        assert.equal(await toggle.getAttribute('aria-expanded'), expanded, `${what}: the click took`);
        assert.equal(await toggle.getAttribute('data-held'), '1', `${what}: the same button stayed`);
        await toggle.evaluate((el) => delete el.dataset.held);
      }
      if (selector === '.zk-closed-toggle') {
        const count = await v.page.evaluate(() => window.__zkMock.model.closed.length);
        assert.equal(await toggle.innerText(), `▸\nRecently closed (${count})`, `${what}: the count follows the pushes`);
      }
      await v.close();
    }
  });

  it('shows a closed row’s tooltip, age and cache chip', async () => {
    const v = await openPopup('restart', { clock: true });
    const row = v.page.locator('[data-key="c:rs1"]');
    assert.equal(
      await row.getAttribute('title'),
      'pick up where we left off with the importer\n\nC:\\Users\\dana\\code\\harbor-ledger\nClick to resume in a new terminal tab',
    );
    assert.equal(await row.locator('.zk-closed-ago').textContent(), '10m');
    assert.equal(await row.locator('.zk-row-cache').textContent(), '◷ 40m');
    await v.page.clock.runFor(60_000);
    assert.equal(await row.locator('.zk-row-cache').textContent(), '◷ 39m', 'the chip ticks');
    assert.equal(await row.locator('.zk-closed-ago').textContent(), '10m', 'the age stays until the next render');
    await v.close();
  });
});
