// The program's own silence limit, not shortened: the popup and the ask page with a question waiting,
// left alone in Chromium for longer than the limit, are still on their first connections; the
// popup takes the next state and the question is answered with a click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPrinted, startPageOf } from './support/browser.js';
import { callTool } from './support/mcp.js';
import { handOver, programWorld, startProgram } from './support/program.js';
import { until } from './support/until.js';

// The page server's limit (platform/shell/shell_server.hpp, kPageSilence).
const SILENCE_MS = 60_000;

test('pages left alone past the real silence limit stay on their connections', { timeout: 300_000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-silence-'));
  const dataDir = join(root, 'data');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const program = startProgram({ dataDir, root, env: { TALLYHAND_CLAUDE_DIR: join(root, 'claude'), TALLYHAND_PAGE_SILENCE_MS: undefined } });
  const world = programWorld(dataDir);
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop();
    rmSync(root, { recursive: true, force: true });
  });
  const address = await program.address;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 400, height: 600 } });
  const sockets = { popup: 0, ask: 0 };
  const errors = [];
  const popup = await context.newPage();
  popup.on('websocket', () => {
    // The popup's own connections, not the printed address's trade of its secret for the link.
    if (new URL(popup.url()).pathname.endsWith('.html')) sockets.popup += 1;
  });
  popup.on('pageerror', (e) => errors.push(String(e)));
  await openPrinted(popup, address);
  await popup.locator('.zk-empty').waitFor();
  const start = await context.newPage();
  await start.goto(startPageOf(address));
  const href = await start.locator('#windows a', { hasText: 'ask' }).getAttribute('href');
  await start.close();
  const ask = await context.newPage();
  ask.on('websocket', () => (sockets.ask += 1));
  ask.on('pageerror', (e) => errors.push(String(e)));
  await ask.goto(new URL(href, address).href);

  const answered = callTool(world, 'ask_user', { question: 'Still there?', options: ['Yes', 'No'], context: join(dataDir, 'nowhere') });
  await ask.locator('.zk-ask-option', { hasText: 'Yes' }).waitFor();
  const quietSince = Date.now();
  await until('the silence limit and a quarter to pass', () => Date.now() - quietSince > SILENCE_MS * 1.25, SILENCE_MS * 2);

  assert.deepEqual(sockets, { popup: 1, ask: 1 });
  handOver(
    join(dataDir, 'spool', 'c3c3c3c3-0000-4000-8000-000000000003.json'),
    JSON.stringify({ event: 'SessionStart', payload: { session_id: 'c3c3c3c3-0000-4000-8000-000000000003', cwd: '/work/harbor-ledger', source: 'startup' } }),
  );
  await popup.locator('[data-key="s:c3c3c3c3-0000-4000-8000-000000000003"]').first().waitFor();
  await ask.locator('.zk-ask-option', { hasText: 'Yes' }).click();
  assert.match(await answered, /Yes/);
  assert.deepEqual(sockets, { popup: 1, ask: 1 });
  assert.deepEqual(errors, []);
});
