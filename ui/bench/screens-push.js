// A state push to the phone screens' session list (and the remote window, which runs the same
// screens) with about 220 rows, in headless Chromium at the phone's size: from the message to the
// next frame, and how many of the rows that stayed kept their elements. One session changes per
// push, as most pushes do. Figures only; nothing is asserted.
//
//   cd ui && npm run bench
import { execFileSync } from 'node:child_process';
import { startServer, launchBrowser, PHONE } from '../test/support/browser.js';

const ROUNDS = 40;
const SESSIONS = 200;
const CLOSED = 20;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, min ${s[0].toFixed(2)} ms`;
};

function benchState(now) {
  const statuses = ['attention', 'working', 'waiting', 'idle', 'idle', 'idle', 'dead'];
  return {
    t: 'state',
    sessions: Array.from({ length: SESSIONS }, (_, i) => ({
      id: `bench-${i}`,
      title: `Bench session ${i}: tighten the tokenizer and its tests`,
      project: `bench-project-${i % 17}`,
      branch: `feat/bench-${i}`,
      status: statuses[i % statuses.length],
      unseen: i % 11 === 0,
      statusSinceMs: now - i * 37_000,
      finishedAtMs: now - i * 41_000,
      here: false,
      desktop: i % 13 === 0,
      cwd: `/home/dev/src/bench-project-${i % 17}`,
      cacheExpiresMs: i % 4 ? now + i * 20_000 : undefined,
      ctxPercent: (i * 7) % 100,
      costUsd: i / 3,
    })),
    closed: Array.from({ length: CLOSED }, (_, i) => ({
      id: `bench-closed-${i}`,
      title: `Closed bench session ${i}`,
      project: `bench-old-${i}`,
      cwd: `/home/dev/src/bench-old-${i}`,
      closedAtMs: now - i * 600_000,
    })),
    pinned: [],
    asks: [],
    perms: [],
    counts: { attention: 29, working: 29, waiting: 28, idle: 86, dead: 28 },
    week: { usedPct: 46, paceDelta: 7.4, resetsAtMs: now + 86_400_000, costUsd: 61.3 },
    finishedStyle: 'ember',
  };
}

let load = '';
try {
  load = execFileSync('uptime', { encoding: 'utf8' }).trim();
} catch {
  load = 'uptime unavailable';
}
console.log(`machine: ${load}`);

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: PHONE });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.url}/mobile.html`);
  await page.waitForFunction(() => typeof window.zkReceive === 'function' && document.querySelector('main.list'));
  // Recently closed open, so its rows are part of every push too.
  await page.getByRole('button', { name: /Recently closed/ }).click();
  const result = await page.evaluate(
    async ([base, rounds]) => {
      const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const state = JSON.parse(JSON.stringify(base));
      window.zkReceive(JSON.stringify(state));
      await frame();
      const times = [];
      let kept = 0;
      let stayed = 0;
      let rows = 0;
      for (let i = 0; i < rounds; i += 1) {
        const before = new Map([...document.querySelectorAll('.row[data-id]')].map((el) => [`${el.dataset.place}:${el.dataset.id}`, el]));
        const s = state.sessions[(i * 7) % state.sessions.length];
        s.title = `${s.title.replace(/ #\d+$/, '')} #${i}`;
        const text = JSON.stringify(state);
        const t0 = performance.now();
        window.zkReceive(text);
        await frame();
        times.push(performance.now() - t0);
        const after = document.querySelectorAll('.row[data-id]');
        rows = after.length;
        for (const el of after) {
          const old = before.get(`${el.dataset.place}:${el.dataset.id}`);
          if (!old || el.dataset.id === s.id) continue;
          stayed += 1;
          if (old === el) kept += 1;
        }
      }
      return { times, kept, stayed, rows };
    },
    [benchState(Date.now()), ROUNDS],
  );
  console.log(
    `state push, ${result.rows} rows (${SESSIONS} sessions, ${CLOSED} closed), one session changed: message to next frame ${stats(result.times)} (wall clock); unchanged rows reused ${result.kept} of ${result.stayed}`,
  );
  if (errors.length) console.log('page errors:', errors);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
