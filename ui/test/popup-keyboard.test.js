// Using the popup without a mouse: the focus order, the rows, their menus, the dialog, the search,
// the prompts and the settings panel, all from the keyboard (preview mode).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup } from './support/popup.js';

useBrowser();

/** What has the focus: its label, its row key or its text. */
const focused = (v) =>
  v.page.evaluate(() => {
    const el = document.activeElement;
    return el.getAttribute('aria-label') ?? el.dataset.key ?? el.textContent.trim();
  });

async function tabs(v, n) {
  const seen = [];
  for (let i = 0; i < n; i += 1) {
    await v.page.keyboard.press('Tab');
    seen.push(await focused(v));
  }
  return seen;
}

describe('keyboard-only use', () => {
  it('tabs through the header, then the prompts and the rows, with a visible focus ring', async () => {
    const v = await openPopup('perm');
    assert.deepEqual(await tabs(v, 13), [
      'Sample data',
      'Sort order: status',
      'Search sessions',
      'Settings',
      'Minimize to tray',
      'Quick menu',
      'Quit Tallyhand',
      'orchard-api: Run Bash?',
      'Allow',
      'Deny',
      'In terminal',
      'orchard-api asks: Should the clean build also clear the dependency cache?',
      'Yes',
    ]);
    const ring = await v.page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
    assert.notEqual(ring, 'none');
    await v.close();
  });

  it('moves between rows with the arrows, jumps with Enter and shelves with the row’s buttons', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s1"]').focus();
    await v.page.keyboard.press('ArrowDown');
    assert.equal(await focused(v), 'Tighten the tokenizer tests');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).jumps, ['s2']);
    assert.deepEqual(await tabs(v, 2), ['Move to Later Tighten the tokenizer tests', 'Pin Tighten the tokenizer tests']);
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-shelf-pinned [data-key="s:s2"]').count(), 1);
    assert.equal(await focused(v), 'Unpin Tighten the tokenizer tests', 'the rebuilt row gives the focus back');
    await v.close();
  });

  it('opens a row’s menu with Shift+F10, walks it with the arrows and runs items with Enter', async () => {
    const v = await openPopup('default', { clock: true });
    await v.tweak(`m.sessions.find((s) => s.id === 's4').pid = 7720;`);
    await v.page.locator('[data-key="s:s4"]').focus();
    await v.page.keyboard.press('Shift+F10');
    assert.equal(await focused(v), 'Jump to session');
    await v.page.keyboard.press('Escape');
    assert.equal(await v.page.locator('.zk-ctx-menu').count(), 0);
    assert.equal(await focused(v), 'Rewrite the install guide', 'Escape gives the focus back to the row');

    await v.page.keyboard.press('Shift+F10');
    for (let i = 0; i < 7; i += 1) await v.page.keyboard.press('ArrowDown');
    assert.equal(await focused(v), 'Context▸');
    await v.page.keyboard.press('ArrowRight');
    assert.equal(await focused(v), 'Compact');
    await v.page.keyboard.press('ArrowDown');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).sessionActions, [{ sessionId: 's4', action: 'wake' }]);

    await v.page.locator('[data-key="s:s4"]').focus();
    await v.page.keyboard.press('Shift+F10');
    for (let i = 0; i < 4; i += 1) await v.page.keyboard.press('ArrowDown');
    assert.equal(await focused(v), 'Rename');
    await v.page.keyboard.press('Enter');
    assert.equal(await focused(v), 'New name for the session');
    await v.page.keyboard.press('Control+A');
    await v.page.keyboard.type('Install guide v2');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('[data-key="s:s4"] .zk-row-title').textContent(), 'Install guide v2');
    await v.close();
  });

  it('names a new session in the dialog without a mouse: Tab stays inside, Escape leaves', async () => {
    const v = await openPopup('default', { clock: true });
    await v.page.locator('[data-key="s:s2"]').focus();
    await v.page.keyboard.press('Shift+F10');
    await v.page.keyboard.press('ArrowDown');
    assert.equal(await focused(v), 'New session here…');
    await v.page.keyboard.press('Enter');
    assert.equal(await focused(v), 'Name for the new session');
    assert.deepEqual(await tabs(v, 3), ['Cancel', 'Start', 'Name for the new session']);
    await v.page.keyboard.press('Escape');
    assert.equal(await v.page.locator('.zk-newsess').count(), 0);
    assert.equal(await focused(v), 'Tighten the tokenizer tests');
    await v.close();
  });

  it('answers prompts, searches and jumps, and opens and leaves the settings from the keyboard', async () => {
    const v = await openPopup('perm', { clock: true, reducedMotion: 'reduce' });
    await v.page.locator('[data-key="p:p1"]').focus();
    await v.page.keyboard.press('Tab');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).decisions, [{ permId: 'p1', decision: 'allow' }]);

    await v.page.locator('#zk-gear').focus();
    await v.page.keyboard.press('Enter');
    assert.equal(await focused(v), 'Back');
    await v.page.keyboard.press('Tab');
    assert.equal(await focused(v), 'Notify when a session finishes');
    await v.page.keyboard.press('Space');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).settings, [{ key: 'notifyIdle', value: false }]);
    await v.page.keyboard.press('Escape');
    assert.equal(await focused(v), 'Settings');

    await v.page.keyboard.type('clean');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).jumps, ['pa1']);
    await v.close();
  });

  it('reaches the shelves, Kept and Recently closed with Tab, and resumes a closed row with Enter', async () => {
    const v = await openPopup('restart', { clock: true });
    await v.page.locator('.zk-kept-all').focus();
    await v.page.keyboard.press('Tab');
    assert.equal(await focused(v), 'Dismiss');
    await v.page.keyboard.press('Tab');
    assert.equal(await focused(v), 'Reopen window');
    await v.page.keyboard.press('Tab');
    assert.equal(await focused(v), 'Reconcile the March imports');
    await v.page.locator('.zk-closed-toggle').focus();
    await v.page.keyboard.press('Enter');
    await v.page.keyboard.press('Tab');
    assert.equal(await focused(v), 'Clear');
    await v.page.keyboard.press('Tab');
    assert.equal(await focused(v), 'Bump the argument parser');
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).jumps, ['rs6']);
    await v.close();
  });
});
