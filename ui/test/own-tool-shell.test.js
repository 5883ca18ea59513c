// Claude Code's permission prompt for Tallyhand's own question tool, in the real program: the
// popup's row, the ask window and the toast say what the agent wants to ask, with its options,
// instead of the tool's name and its input as JSON.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchBrowser, screenshot } from './support/browser.js';
import { handOver, startProgram } from './support/program.js';
import { until, PATIENCE_MS } from './support/until.js';

const SESSION = '6f6f6f6f-1111-4222-8333-444455556666';
const QUESTION = 'Ship the walrus migration today?';

test('a prompt to run Tallyhand’s question tool reads as the question in the row, the ask window and the toast', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-own-tool-'));
  const dataDir = join(root, 'data');
  const bin = join(root, 'bin');
  const project = join(root, 'walrus-api');
  for (const d of [dataDir, bin, project, join(root, 'claude')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const opened = join(root, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o700);
  const openings = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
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
      TALLYHAND_FAKE_NOTIFIER: '1',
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
  await until('the popup to open', () => openings().length === 1);
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 400, height: 560 } });
  const errors = [];
  const popup = await context.newPage();
  popup.on('pageerror', (e) => errors.push(String(e)));
  await popup.goto(`file://${openings()[0]}`);
  await popup.waitForURL(/\/popup\.html/);

  handOver(
    join(dataDir, 'spool', '1-start.json'),
    JSON.stringify({ event: 'SessionStart', payload: { session_id: SESSION, cwd: project, source: 'startup' }, extra: { claudePid: claude.pid } }),
  );
  await popup.locator(`[data-key="s:${SESSION}"]`).first().waitFor({ timeout: PATIENCE_MS });
  // The person looks elsewhere (a headless tab would stay in view): the prompt's toast is not held back.
  await popup.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.hasFocus = () => false;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await until('the popup out of view', () =>
    popup.evaluate(async () => {
      const shell = await import(document.querySelector('link[rel="modulepreload"][href*="event-"]').href);
      return (await shell.invoke('plugin:window|is_visible', { label: 'popup' })) === false;
    }),
  );
  // The request as the hook writes it: the tool's arguments, as Claude Code hands them over.
  const input = { context: project, options: ['Ship it', 'Wait a day'], question: QUESTION };
  handOver(
    join(dataDir, 'perms', 'perm-own-1.json'),
    JSON.stringify({ session_id: SESSION, tool_name: 'mcp__tallyhand__ask_user', tool_input: JSON.stringify(input), cwd: project }),
  );

  const row = popup.locator('[data-key="p:perm-own-1"]');
  await row.waitFor({ timeout: PATIENCE_MS });
  assert.equal(await row.locator('.zk-ask-row-q').innerText(), `walrus-api wants to ask you: ${QUESTION}`);
  assert.deepEqual(await row.locator('.zk-perm-row-options li').allInnerTexts(), ['1\nShip it', '2\nWait a day']);
  assert.doesNotMatch(await row.innerText(), /mcp__|\{/);
  await screenshot(popup, 'popup-own-tool-prompt-real');

  // The ask window opened for it: the question, the options, and no JSON.
  await until('the ask window to open', () => openings().length === 2);
  const ask = await context.newPage();
  ask.on('pageerror', (e) => errors.push(String(e)));
  await ask.goto(`file://${openings()[1]}`);
  await ask.waitForURL(/\/ask\.html/);
  await ask.locator('.zk-ask-title', { hasText: QUESTION }).waitFor({ timeout: PATIENCE_MS });
  assert.equal(await ask.locator('.zk-ask-title').innerText(), `walrus-api wants to ask you: ${QUESTION}`);
  assert.deepEqual(await ask.locator('.zk-perm-options li').allInnerTexts(), ['1\nShip it', '2\nWait a day']);
  assert.doesNotMatch(await ask.locator('.zk-ask-content').innerText(), /mcp__|CONTEXT|OPTIONS|\{/i);
  await screenshot(ask, 'ask-own-tool-prompt-real');

  // The toast, as the notifier records it.
  const toasts = () =>
    existsSync(join(dataDir, 'notifier-calls.jsonl'))
      ? readFileSync(join(dataDir, 'notifier-calls.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      : [];
  const toast = await until('the toast', () => toasts().find((r) => r.sessionId === 'perm-perm-own-1'));
  assert.equal(toast.title, 'walrus-api needs you');
  assert.equal(toast.body, `wants to ask you: ${QUESTION}\n• Ship it\n• Wait a day`);
  assert.deepEqual(errors, []);
});
