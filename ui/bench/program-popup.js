// The running program with thousands of sessions, seen through its popup in headless Chromium: the
// program (TALLYHAND_BIN, else the release build, else the debug build) starts on a data folder
// whose spool holds a start per session, all naming one live stand-in Claude Code process, then a
// prompt per session; once it has taken the spool in, the popup is opened from the printed address, then again from
// its own link. Printed per size and way in: the time from opening to the popup's first session
// row and to every row, the state's size,
// and with the popup open the delay from a hook event written into the spool to its title showing
// in the popup (median and worst of several). The machine's load is printed beside each size. It
// asserts nothing.
//
//   node bench/program-popup.js [sizes…]     (default: 1000 5000)
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, readdirSync, rmSync, copyFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import os from 'node:os';
import { join, dirname } from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../test/support/browser.js';
import { until } from '../test/support/until.js';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
if (!process.env.TALLYHAND_BIN) {
  const built = ['build/release/app/tallyhand', 'build/debug/app/tallyhand'].find((p) => existsSync(join(repo, p)));
  if (built) process.env.TALLYHAND_BIN = join(repo, built);
}
// Loaded only now: the helper picks its program when it loads, the debug build first, and a static
// import would load it before the lines above chose the release build.
const { handOver, startProgram } = await import('../test/support/program.js');
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const SIZES = sizes.length ? sizes : [1000, 5000];
const EVENTS = 9;

const uptime = () => {
  try {
    return execFileSync('uptime', { encoding: 'utf8' }).trim();
  } catch {
    return `load average ${os.loadavg()[0].toFixed(2)}`;
  }
};
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ms = (v) => `${Math.round(v)} ms`;

const sessionId = (i) => `b0${i.toString(16).padStart(6, '0')}`;
const event = (i, prompt, pid, cwd) =>
  JSON.stringify({
    event: 'UserPromptSubmit',
    receivedAt: Date.now(),
    payload: { session_id: sessionId(i), cwd: `${cwd}/project-${i % 23}`, prompt },
    extra: { claudePid: pid },
  });
// A session's process is known from its start (or the registry), not from a later event: without
// it, the first liveness pass would end every session while the popup is being measured.
const sessionStart = (i, pid, cwd) =>
  JSON.stringify({
    event: 'SessionStart',
    receivedAt: Date.now() - 1000,
    payload: { session_id: sessionId(i), cwd: `${cwd}/project-${i % 23}`, source: 'startup' },
    extra: { claudePid: pid },
  });

// Opens `address` in a fresh context and prints how long the popup took to show its first session
// row and all `n` of them. Returns the context, the page and the popup's own link.
async function openPopup(browser, n, address, way) {
  const context = await browser.newContext({ viewport: { width: 400, height: 700 } });
  await context.addInitScript((count) => {
    // When the first session row and the n-th one join the document (wall-clock ms).
    window.__bench = { first: null, all: null, origin: performance.timeOrigin };
    new MutationObserver(() => {
      const rows = document.querySelectorAll('[data-key^="s:"]').length;
      if (rows > 0 && window.__bench.first === null) window.__bench.first = Date.now();
      if (rows >= count && window.__bench.all === null) window.__bench.all = Date.now();
    }).observe(document, { childList: true, subtree: true });
  }, n);
  const page = await context.newPage();
  const states = [];
  let stateAt = null;
  page.on('websocket', (ws) =>
    ws.on('framereceived', (f) => {
      const text = String(f.payload);
      if (text.startsWith('{"t":"result"') && text.includes('"sessions"')) {
        states.push(text.length);
        stateAt ??= Date.now();
      }
    }),
  );
  const opened = Date.now();
  await page.goto(address);
  await page.waitForURL(/\/popup\.html$/);
  await page.waitForFunction(() => window.__bench.all !== null, null, { timeout: 120_000 });
  const { first, all, origin } = await page.evaluate(() => window.__bench);
  // The page moves its secret out of the address bar; the navigation keeps the link it came by.
  const link = await page.evaluate(() => performance.getEntriesByType('navigation')[0].name);
  console.log(
    `${n} sessions, through ${way}: first row ${ms(first - opened)}, every row ${ms(all - opened)}; ` +
      `the popup's page began ${ms(origin - opened)} in, its state (${(median(states) / 1024).toFixed(0)} KiB) ` +
      `arrived ${ms(stateAt - opened)} in  [${uptime()}]`,
  );
  return { context, page, link };
}

async function measure(n, browser, bin) {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-bench-popup-'));
  const dataDir = join(root, 'data');
  const spool = join(dataDir, 'spool');
  mkdirSync(spool, { recursive: true, mode: 0o700 });
  mkdirSync(join(root, 'claude'), { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  // One process that counts as Claude Code by its name keeps every session alive.
  const claude = spawn(join(bin, 'claude'), ['3600'], { stdio: 'ignore' });
  for (let i = 0; i < n; i++) handOver(join(spool, `${i}-start.json`), sessionStart(i, claude.pid, root));

  const program = startProgram({
    dataDir,
    root,
    env: { TALLYHAND_CLAUDE_DIR: join(root, 'claude'), TMUX: undefined, TMUX_PANE: undefined },
  });
  try {
    const address = await program.address;
    const taken = () => readdirSync(spool).filter((f) => f.endsWith('.json')).length === 0;
    await until('the starts to be taken in', taken, 300_000);
    // The prompts follow once the starts are in: a spool found at start is taken up to 5,000 files.
    for (let i = 0; i < n; i++) handOver(join(spool, `${i}.json`), event(i, `Bench session ${i}: tighten the tokenizer`, claude.pid, root));
    await until('the prompts to be taken in', taken, 300_000);
    // Twice: through the printed address, the way in at a first start (a page that trades the
    // address's secret for the popup's link, then the popup), and through the popup's own link, the
    // way the tray and a second start open it. The events go to the second.
    const first = await openPopup(browser, n, address, 'the printed address');
    await first.context.close();
    const { context, page } = await openPopup(browser, n, first.link, "the popup's own link");

    // Events into the open popup: each renames one session; the delay runs from the write to the
    // new title in the page.
    const delays = [];
    for (let k = 0; k < EVENTS; k++) {
      const i = (k * 997) % n;
      const title = `Renamed ${k} at ${Date.now()}`;
      await page.evaluate(
        ({ id, title }) => {
          window.__bench.seen = null;
          const check = () => {
            const el = document.querySelector(`[data-key="s:${id}"]`);
            if (el && el.getAttribute('aria-label') === title && window.__bench.seen === null) window.__bench.seen = Date.now();
          };
          window.__bench.observer?.disconnect();
          window.__bench.observer = new MutationObserver(check);
          window.__bench.observer.observe(document, { childList: true, subtree: true, attributes: true });
        },
        { id: sessionId(i), title },
      );
      const written = Date.now();
      handOver(join(spool, `e${k}.json`), event(i, title, claude.pid, root));
      await page.waitForFunction(() => window.__bench.seen !== null, null, { timeout: 60_000 });
      delays.push((await page.evaluate(() => window.__bench.seen)) - written);
    }
    // Every session's process runs throughout: a row shown as ended would mean the figures above
    // timed something else.
    const ended = await page.evaluate(() => document.querySelectorAll('[data-key^="s:"].zk-row-stopped').length);
    console.log(
      `${n} sessions: event to open popup median ${ms(median(delays))}, worst ${ms(Math.max(...delays))} (${EVENTS} events); ` +
        `${ended} rows shown as ended  [${uptime()}]`,
    );
    await context.close();
  } finally {
    await program.stop();
    claude.kill('SIGKILL');
    rmSync(root, { recursive: true, force: true });
  }
}

const bin = mkdtempSync(join(tmpdir(), 'tallyhand-bench-bin-'));
copyFileSync('/bin/sleep', join(bin, 'claude'));
chmodSync(join(bin, 'claude'), 0o755);
console.log(`program: ${process.env.TALLYHAND_BIN}`);
const browser = await launchBrowser();
try {
  for (const n of SIZES) await measure(n, browser, bin);
} finally {
  await browser.close();
  rmSync(bin, { recursive: true, force: true });
}
