// The popup opening in the real program: the script the program runs before the page's modules
// opens the page's connection, registers its state listener and asks for the state, so all of it
// travels while the modules load. The modules take over what came meanwhile: the first rows come
// from it, a push that arrived before them is not lost, and nothing asks for the state again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.js';
import { handOver, startProgram } from './support/program.js';
import { until } from './support/until.js';

const FIRST = '0a0a0a0a-1111-4222-8333-444455556666';
const SECOND = '0b0b0b0b-1111-4222-8333-444455556666';

test('the popup’s state is asked for while its modules load, and what came meanwhile is shown', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-popup-open-'));
  const dataDir = join(root, 'data');
  const spool = join(dataDir, 'spool');
  for (const d of [spool, join(root, 'claude'), join(root, 'cc')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  // The sessions' process: a copy of `sleep` named `claude`.
  const claudeExe = join(root, 'cc', 'claude');
  copyFileSync('/bin/sleep', claudeExe);
  chmodSync(claudeExe, 0o700);
  const claude = spawn(claudeExe, ['600'], { stdio: 'ignore' });
  const prompt = (id, text, name) =>
    handOver(
      join(spool, `${name}.json`),
      JSON.stringify({
        event: 'UserPromptSubmit',
        payload: { session_id: id, cwd: join(root, 'tidewater'), prompt: text },
        extra: { claudePid: claude.pid },
      }),
    );
  const spoolTaken = () => readdirSync(spool).every((f) => !f.endsWith('.json'));

  const program = startProgram({
    dataDir,
    root,
    env: { TALLYHAND_CLAUDE_DIR: join(root, 'claude'), TMUX: undefined, TMUX_PANE: undefined },
  });
  let browser;
  t.after(async () => {
    claude.kill('SIGKILL');
    await browser?.close();
    await program.stop();
    rmSync(root, { recursive: true, force: true });
  });
  const address = await program.address;
  prompt(FIRST, 'Chart the harbour soundings', '1-first');
  await until('the first session to be taken in', spoolTaken);

  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 400, height: 600 } });
  // The session keys present when the first session row joined the document.
  await context.addInitScript(() => {
    window.__firstRows = null;
    new MutationObserver(() => {
      if (window.__firstRows !== null) return;
      const rows = [...document.querySelectorAll('[data-key^="s:"]')].map((el) => el.getAttribute('data-key'));
      if (rows.length > 0) window.__firstRows = rows.sort();
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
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
    if (!ws.url().endsWith('/__tallyhand/ws')) return;
    ws.on('framesent', (f) => sent.push(parse(f)));
    ws.on('framereceived', (f) => received.push(parse(f)));
  });
  // The popup's modules are held back until the test lets them through.
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/[^/]+\.js$/, async (route) => {
    await released;
    await route.continue();
  });

  // The page cannot finish loading while its modules are held, nor move its token out of the address.
  await page.goto(address, { waitUntil: 'commit' });
  await page.waitForURL(/\/popup\.html(#|$)/, { waitUntil: 'commit' });
  const fetchId = () => sent.find((m) => m?.t === 'invoke' && m.cmd === 'get_state')?.id;
  const answer = await until('the state’s answer while the modules are held', () =>
    received.find((m) => m?.t === 'result' && fetchId() !== undefined && m.id === fetchId()),
  );
  assert.equal(answer.ok, true, `get_state: ${answer.error}`);
  assert.deepEqual(
    answer.value.sessions.map((s) => s.id),
    [FIRST],
  );
  // A second session while the modules are still held: its push reaches the page before they run.
  prompt(SECOND, 'Plot the channel markers', '2-second');
  await until('a push that holds the second session', () =>
    received.some((m) => m?.t === 'event' && m.event === 'keelson://state' && m.payload?.sessions?.some((s) => s.id === SECOND)),
  );
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-key^="s:"]').length), 0, 'no row before the modules run');

  release();
  await page.waitForFunction(() => window.__firstRows !== null);
  // The first rows drawn are the push's, which is newer than the answer it overtook.
  assert.deepEqual(await page.evaluate(() => window.__firstRows), [`s:${FIRST}`, `s:${SECOND}`]);
  const fetches = sent.filter((m) => m?.t === 'invoke' && m.cmd === 'get_state');
  assert.equal(fetches.length, 1, `get_state sent ${fetches.length} times`);
  const listened = sent.findIndex((m) => m?.t === 'invoke' && m.cmd === 'plugin:event|listen' && m.args?.event === 'keelson://state');
  assert.ok(listened >= 0 && listened < sent.indexOf(fetches[0]), 'the listener went out before the fetch');
  // The page's listeners for its other events are its own modules', on the same connection.
  await until('the page to listen to its notices', () =>
    sent.some((m) => m?.t === 'invoke' && m.cmd === 'plugin:event|listen' && m.args?.event === 'keelson://notice'),
  );
  const listenIds = sent.filter((m) => m?.cmd === 'plugin:event|listen').map((m) => m.args.handler);
  assert.equal(new Set(listenIds).size, listenIds.length, 'every listener has a handler id of its own');
  assert.deepEqual(errors, []);
});
