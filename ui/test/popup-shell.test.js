// The popup served by the real program: it renders the state the application answers (fetched once,
// after its listener is registered), its header's quick-menu button reaches the application's
// toggle, and its Quit ends the program the way the tray menu's Quit does; the ask window's and the
// quick menu's pages then say so too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPrinted, screenshot, startPageOf } from './support/browser.js';
import { startProgram } from './support/program.js';
import { until } from './support/until.js';

test('the popup shows the application’s state, toggles the quick menu and quits from the header', { timeout: 180000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-popup-'));
  // A user past the first-run steps, so the popup shows its list.
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const program = startProgram({ dataDir, env: { TALLYHAND_CLAUDE_DIR: join(dataDir, 'claude') } });
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  const address = await program.address;

  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 380, height: 640 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const posts = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET') posts.push(`${r.method()} ${r.url()}`);
  });
  // The calls and answers on the page's connection to the application.
  const sent = [];
  const received = [];
  const parse = (frame) => {
    try {
      return JSON.parse(String(frame.payload));
    } catch {
      return null;
    }
  };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => sent.push(parse(f)));
    ws.on('framereceived', (f) => received.push(parse(f)));
  });
  const answerTo = (cmd) =>
    until(`an answer to ${cmd}`, () => {
      const call = sent.find((m) => m?.t === 'invoke' && m.cmd === cmd);
      return call && received.find((m) => m?.t === 'result' && m.id === call.id);
    });
  // The printed address opens the popup itself.
  await openPrinted(page, address);
  // The application's first state: no sessions, and the hooks are not in the fixture's settings.
  await page.locator('.zk-empty').waitFor();
  assert.equal(await page.locator('.zk-banner-text').innerText(), 'Hooks not installed — Tallyhand can’t see your Claude sessions.');
  assert.equal(await page.locator('.zk-preview-pick').count(), 0, 'no sample switcher inside the program');
  assert.equal(await page.evaluate(() => '__zkMock' in window), false);

  await page.locator('#zk-quick').click();
  const toggled = await answerTo('toggle_quick_menu');
  assert.equal(toggled.ok, true, `toggle_quick_menu: ${toggled.error}`);
  assert.equal(toggled.value, null);
  // The whole state came once as the popup opened: the page asked for it after its listener was in
  // place, and asked no second time (the sends are in the socket's order, the toggle's last).
  const fetches = sent.filter((m) => m?.t === 'invoke' && m.cmd === 'get_state');
  assert.equal(fetches.length, 1, `get_state sent ${fetches.length} times`);
  const listened = sent.findIndex((m) => m?.t === 'invoke' && m.cmd === 'plugin:event|listen' && m.args?.event === 'keelson://state');
  assert.ok(listened >= 0 && listened < sent.indexOf(fetches[0]), 'the listener went out before the fetch');

  // The popup's page opened without the printed address, or with an address of an earlier run,
  // reaches nothing while Tallyhand runs: it says to open the printed address, not that it quit.
  const origin = new URL(address).origin;
  for (const [href, said] of [
    [`${origin}/popup.html`, 'Open the address that Tallyhand printed when it started.'],
    [`${origin}/popup.html#popup.${'0'.repeat(64)}`, 'Tallyhand is not running, or this address is out of date: open the address it printed.'],
  ]) {
    const stray = await page.context().newPage();
    stray.on('pageerror', (e) => errors.push(String(e)));
    await stray.goto(href);
    assert.equal(await stray.locator('.zk-notice').innerText({ timeout: 30000 }), said, href);
    if (href.endsWith('popup.html')) await screenshot(stray, 'popup-without-address');
    await stray.close();
  }

  // The ask window's and the quick menu's pages, opened from the start page's links.
  const start = await page.context().newPage();
  await start.goto(startPageOf(address));
  const others = [];
  for (const label of ['ask', 'quick']) {
    const href = await start.locator('#windows a', { hasText: label }).getAttribute('href');
    const other = await page.context().newPage();
    other.on('pageerror', (e) => errors.push(String(e)));
    await other.goto(new URL(href, address).href);
    await other.locator('main').waitFor();
    others.push(other);
  }

  await page.locator('#zk-quit').click();
  const ended = await program.exited;
  assert.equal(ended.code, 0, `ended with ${ended.signal ?? ended.code}: ${program.errors().slice(-6000)}`);
  assert.equal(await page.locator('.zk-notice').innerText(), 'Tallyhand has quit. You can close this tab.');
  for (const other of others)
    assert.equal(await other.locator('.zk-notice').innerText(), 'Tallyhand has quit. You can close this tab.', other.url());
  // The header's Quit is the tray menu's, over the page's own connection: no other request asked for it.
  const quit = sent.find((m) => m?.t === 'invoke' && m.cmd === 'quit_app');
  assert.ok(quit, 'the page asked over its socket');
  // The answer may not outrun the end of the program; one that arrived is a success.
  const answer = received.find((m) => m?.t === 'result' && m.id === quit.id);
  assert.ok(answer === undefined || answer.ok, `quit_app: ${answer?.error}`);
  assert.deepEqual(posts, []);
  // The log says where the person's Quit came from.
  assert.match(readFileSync(join(dataDir, 'logs', 'tallyhand.log'), 'utf8'), /quit requested from the popup's quit button/);
  assert.deepEqual(errors, []);
});
