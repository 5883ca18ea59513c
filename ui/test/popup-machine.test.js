// What the popup offers and says depends on where it runs: as a browser tab inside the program on
// this computer (the preview shows it with ?machine=tab) it leaves out the choices a tab cannot carry
// out and uses this computer's words; the preview otherwise keeps the Windows ones.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup } from './support/popup.js';

useBrowser();

const TAB = '&machine=tab';
const KEYS = ['sw:popupOnTop', 'sw:popupFullHeight', 'seg:popupDock:left', 'seg:resumeShell:cmd', 'sw:popupPinned'];

it('offers in a browser tab only the settings a tab can carry out', async () => {
  for (const [query, counts] of [
    ['', [1, 1, 1, 1, 1]],
    [TAB, [0, 0, 0, 0, 1]],
  ]) {
    const v = await openPopup('default', { query });
    await v.page.locator('#zk-gear').click();
    await v.page.locator('[data-fk="sw:popupPinned"]').waitFor();
    const found = await v.page.evaluate((keys) => keys.map((k) => document.querySelectorAll(`[data-fk="${k}"]`).length), KEYS);
    assert.deepEqual(found, counts, query || 'preview');
    const text = await v.page.locator('#zk-settings').innerText();
    assert.equal(/PowerShell|Command Prompt|Dock to screen edge|Keep above|Full screen height/.test(text), query === '', query);
    await v.close();
  }
});

it('says this computer’s words in a browser tab: Open folder, and the product’s name', async () => {
  for (const [query, folder, takeover] of [
    ['', 'Open in File Explorer', 'Take over permission prompts (Allow/Deny from the keelson)'],
    [TAB, 'Open folder', 'Take over permission prompts (Allow/Deny from Tallyhand)'],
  ]) {
    const v = await openPopup('default', { query });
    await v.page.locator('[data-key="s:s5"] .zk-row-project').click({ button: 'right' });
    const items = await v.page
      .locator('.zk-ctx-menu:not(.zk-ctx-sub) > .zk-ctx-item')
      .evaluateAll((els) => els.map((e) => e.firstChild.textContent));
    assert.ok(items.includes(folder), `${query}: ${items.join(', ')}`);
    await v.close();
    const o = await openPopup('onboarding', { query });
    const titles = await o.page.locator('.zk-onboarding-step-title').allTextContents();
    assert.equal(titles.at(-1), takeover);
    await o.close();
  }
});

it('speaks of tmux windows in a browser tab and offers no Minimize to tray there', async () => {
  for (const [query, resume, hint, minimize] of [
    ['', 'Resume in new tab', 'Lets a Claude Code agent ask you a question through an always-on-top window.', true],
    [TAB, 'Resume in tmux', 'Lets a Claude Code agent ask you a question in Tallyhand’s ask window.', false],
  ]) {
    const v = await openPopup('default', { query });
    assert.equal(await v.page.locator('#zk-minimize').isVisible(), minimize, query || 'preview');
    // A dead session's menu: resumed where this computer runs sessions.
    await v.page.locator('[data-key="s:s5"] .zk-row-project').click({ button: 'right' });
    const first = v.page.locator('.zk-ctx-menu:not(.zk-ctx-sub) > .zk-ctx-item').first();
    assert.equal(await first.evaluate((e) => e.firstChild.textContent), resume, query || 'preview');
    const tips = await v.page.locator('.zk-ctx-item').evaluateAll((els) => els.map((e) => e.title).join('\n'));
    assert.equal(/terminal tab/.test(tips), query === '', tips);
    await v.page.keyboard.press('Escape');
    await v.page.locator('#zk-gear').click();
    await v.page.locator('.zk-settings-hint', { hasText: 'Lets a Claude Code agent' }).waitFor();
    assert.equal(await v.page.locator('.zk-settings-hint', { hasText: 'Lets a Claude Code agent' }).innerText(), hint);
    await v.close();
  }
});
