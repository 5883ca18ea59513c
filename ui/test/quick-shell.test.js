// The quick menu in the real program on a desktop whose opener (a stand-in `xdg-open` first on
// PATH) writes down what it was given: the popup's quick-menu button, with no page of the menu
// open, opens the menu's page through the opener, and that page, in view in Chromium, lists the
// sessions without any hotkey.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchBrowser, screenshot } from './support/browser.js';
import { handOver, startProgram } from './support/program.js';
import { until, PATIENCE_MS } from './support/until.js';

const SESSION = '5e5e5e5e-1111-4222-8333-444455556666';

test('the popup’s quick-menu button opens the menu’s page, which lists the sessions in view', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-quick-'));
  const dataDir = join(root, 'data');
  const bin = join(root, 'bin');
  const project = join(root, 'harbor-ledger');
  for (const d of [dataDir, bin, project, join(root, 'claude')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const opened = join(root, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o700);
  const openings = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  // The session's process: a copy of `sleep` named `claude`.
  const claudeExe = join(root, 'cc', 'claude');
  mkdirSync(dirname(claudeExe), { recursive: true, mode: 0o700 });
  copyFileSync('/bin/sleep', claudeExe);
  chmodSync(claudeExe, 0o700);
  const claude = spawn(claudeExe, ['600'], { stdio: 'ignore' });

  const program = startProgram({
    dataDir,
    root,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      DISPLAY: ':99',
      TALLYHAND_CLAUDE_DIR: join(root, 'claude'),
      TMUX: undefined,
      TMUX_PANE: undefined,
    },
  });
  let browser;
  t.after(async () => {
    claude.kill('SIGKILL');
    await browser?.close();
    await program.stop();
    rmSync(root, { recursive: true, force: true });
  });
  await program.address;
  handOver(
    join(dataDir, 'spool', '1-start.json'),
    JSON.stringify({ event: 'SessionStart', payload: { session_id: SESSION, cwd: project, source: 'startup' }, extra: { claudePid: claude.pid } }),
  );
  handOver(
    join(dataDir, 'spool', '2-prompt.json'),
    JSON.stringify({
      event: 'UserPromptSubmit',
      payload: { session_id: SESSION, cwd: project, prompt: 'Reconcile the March imports' },
      extra: { claudePid: claude.pid },
    }),
  );

  const popupPage = join(dataDir, 'open.html');
  await until('the popup to open', () => openings().length === 1);
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 400, height: 520 } });
  const errors = [];
  const popup = await context.newPage();
  popup.on('pageerror', (e) => errors.push(String(e)));
  await popup.goto(`file://${popupPage}`);
  await popup.waitForURL(/\/popup\.html/);
  await popup.locator(`[data-key="s:${SESSION}"]`).first().waitFor({ timeout: PATIENCE_MS });

  // No page of the menu is open: the button opens one through the opener, once.
  await popup.locator('#zk-quick').click();
  const quickPage = join(dataDir, 'open-quick.html');
  await until('the quick menu to open', () => openings().length === 2);
  assert.deepEqual(openings(), [popupPage, quickPage]);
  assert.match(readFileSync(quickPage, 'utf8'), /http:\/\/127\.0\.0\.1:\d+\/quick\.html#quick\.[0-9a-f]{64}/);
  const log = join(dataDir, 'logs', 'tallyhand.log');
  await until('the log line', () => existsSync(log) && readFileSync(log, 'utf8').includes('quick menu: no page of it is open; opening one'));

  // Followed, the page is in view and lists the session at once.
  const quick = await context.newPage();
  quick.on('pageerror', (e) => errors.push(String(e)));
  await quick.goto(`file://${quickPage}`);
  await quick.waitForURL(/\/quick\.html/);
  const item = quick.locator('.zk-qm-item .zk-title', { hasText: 'Reconcile the March imports' });
  await item.waitFor({ timeout: PATIENCE_MS });
  await screenshot(quick, 'quick-menu-tab');
  assert.equal(await quick.locator('.zk-qm-empty').count(), 0);
  assert.equal(openings().length, 2);
  assert.deepEqual(errors, []);
});
