// Render cost of the popup in headless Chromium: a full render of 200 sessions, 100 recently
// closed, 40 history hits and 5 permission prompts (16 KiB tool input each), the resize calls per
// state, the rows one changed session touches, a search keystroke with every row matching, the
// first row of a 1,000-session list after opening, what the one-second ticker touches, and the
// compressed size of what the page ships. Prints figures and the machine's load; it asserts
// nothing. Run: node bench/popup-render.js (after npm run build for sizes).
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import os from 'node:os';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { startServer, launchBrowser, uiRoot, previewLoaded } from '../test/support/browser.js';

const ROUNDS = 60;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
const pct = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

const server = await startServer();
const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 360, height: 700 } });
await context.addInitScript(() => localStorage.setItem('zk.closedOpen', '1'));
const page = await context.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
const uptime = () => {
  try {
    return execFileSync('uptime', { encoding: 'utf8' }).trim();
  } catch {
    return `load average ${(os.loadavg()[0]).toFixed(2)}`;
  }
};
console.log(`machine: ${uptime()}`);

// The preview model loads after the page's own modules; a state pushed before it is there would be
// lost, so every page waits for the model and for its first render first.
async function openEmpty(target) {
  await target.goto(`${server.url}/popup.html?scenario=empty&story=off`);
  await previewLoaded(target);
  await target.waitForFunction(() => document.querySelector('#zk-content').childElementCount > 0);
}

/** The bench's sessions: `n` rows, each showing every part a row can show. */
function benchSessions(n) {
  const now = Date.now();
  const statuses = ['attention', 'working', 'waiting', 'idle', 'idle', 'idle', 'dead'];
  return Array.from({ length: n }, (_, i) => ({
    id: `bench-${i}`,
    project: `bench-project-${i % 17}`,
    title: `Bench session ${i}: tighten the tokenizer and its tests`,
    branch: i % 3 ? `feat/bench-${i}` : undefined,
    cwd: `C:\\Users\\dana\\code\\bench-project-${i % 17}`,
    status: statuses[i % statuses.length],
    statusChangedAt: now - i * 37_000,
    pid: 1000 + i,
    ctxPercent: (i * 7) % 100,
    ctxTokens: 1000 * i,
    ctxSize: 200_000,
    totalTokens: 12_345 * i,
    costUsd: i / 3,
    cacheExpiresMs: i % 4 ? now + i * 20_000 : undefined,
    cacheTtl: '1h',
    subagents: i % 9 === 0 ? 2 : 0,
    lastPrompt: 'please make the bench pass '.repeat(8),
    unseen: i % 11 === 0,
    lastWorkMs: 65_000,
  }));
}

await openEmpty(page);

await page.evaluate((sessions) => {
  const m = window.__zkMock.model;
  const now = Date.now();
  const long = JSON.stringify({ command: 'x'.repeat(16_300), description: 'bench' }, null, 2).slice(0, 16_384);
  m.settings.historySearch = true;
  m.sessions = sessions;
  m.closed = Array.from({ length: 100 }, (_, i) => ({
    id: `bench-closed-${i}`,
    project: `bench-old-${i}`,
    title: `Closed bench session ${i}`,
    cwd: `C:\\Users\\dana\\code\\bench-old-${i}`,
    closedAtMs: now - i * 600_000,
    cacheExpiresMs: i % 5 ? now - i * 60_000 : undefined,
  }));
  m.perms = Array.from({ length: 5 }, (_, i) => ({
    id: `bench-perm-${i}`,
    sessionId: `bench-${i}`,
    project: `bench-project-${i}`,
    toolName: 'Bash',
    toolInput: long,
    createdAt: now - i * 1000,
    expiresAt: now + 3_600_000, // past the whole run, so no prompt expires midway
  }));
  window.__zkMock.setHistory(
    Array.from({ length: 40 }, (_, i) => ({
      id: `bench-hist-${i}`,
      title: `Old bench conversation ${i}`,
      project: `bench-history-${i}`,
      cwd: `C:\\old\\bench-${i}`,
      lastMs: now - (i + 1) * 86_400_000,
      prompts: 'bench',
    })),
  );
  window.__zkMock.push();
}, benchSessions(200));
await page.keyboard.type('bench');
await page.waitForSelector('.zk-hist-row');
await page.locator('#zk-content').evaluate((c) => c.focus?.());

// Each state is pushed in a task of its own, and the main thread's CPU time of that task is read
// from a trace: on a shared machine the wall clock measures the neighbours as much as the page.
const cdp = await context.newCDPSession(page);
const traced = [];
cdp.on('Tracing.dataCollected', (d) => traced.push(...d.value));
const traceDone = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['devtools.timeline', 'toplevel'] } });

const CHANGES = {
  // every row shows something new, so each one is built afresh
  cold: `for (const s of m.sessions) s.title = s.title.replace(/ #\\d+$/, '') + ' #' + i;
         for (const c of m.closed) c.title = c.title.replace(/ #\\d+$/, '') + ' #' + i;`,
  // one session changed its status, as most states do
  warm: `m.sessions[i % m.sessions.length].status = i % 2 ? 'working' : 'idle';`,
};
const wall = { cold: [], warm: [] };
const resizes = { cold: 0, warm: 0 };
for (const kind of ['cold', 'warm']) {
  for (let i = 0; i < ROUNDS; i += 1) {
    await page.evaluate(([k, n]) => {
      console.timeStamp(`zk-state-${k}-${n}`);
      window.__zkMock.state();
    }, [kind, i]);
    const r = await page.evaluate(
      async ([k, n, change]) => {
        console.timeStamp(`zk-push-${k}-${n}`);
        const mock = window.__zkMock;
        new Function('m', 'i', change)(mock.model, n);
        const before = mock.calls.popupHeights.length;
        const t0 = performance.now();
        mock.push();
        void document.body.offsetHeight;
        const ms = performance.now() - t0;
        // The page's commands reach the preview model a few microtasks later.
        await new Promise((done) => setTimeout(done, 0));
        return { ms, resizes: mock.calls.popupHeights.length - before };
      },
      [kind, i, CHANGES[kind]],
    );
    wall[kind].push(r.ms);
    resizes[kind] = Math.max(resizes[kind], r.resizes);
  }
}
await cdp.send('Tracing.end');
await traceDone;

const tasks = traced.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask');
function cpuOf(label) {
  const stamp = traced.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === label);
  if (!stamp) return null;
  const task = tasks
    .filter((t) => t.pid === stamp.pid && t.tid === stamp.tid && t.ts <= stamp.ts && stamp.ts <= t.ts + t.dur)
    .sort((a, b) => b.dur - a.dur)[0];
  return task?.tdur !== undefined ? task.tdur / 1000 : null;
}
const cpu = {};
for (const kind of ['cold', 'warm']) {
  const states = [];
  const pushes = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    states.push(cpuOf(`zk-state-${kind}-${i}`));
    pushes.push(cpuOf(`zk-push-${kind}-${i}`));
  }
  const build = median(states.filter((x) => x !== null));
  cpu[kind] = pushes.filter((x) => x !== null).map((x) => x - build);
}

const figures = await page.evaluate(() => {
  const content = document.getElementById('zk-content');
  return {
    counts: {
      sessions: content.querySelectorAll('.zk-rows [data-key^="s:"]').length,
      closed: content.querySelectorAll('.zk-recent [data-key^="c:"]').length,
      history: content.querySelectorAll('.zk-hist-row').length,
      perms: content.querySelectorAll('[data-key^="p:"]').length,
      elements: document.getElementById('app').querySelectorAll('*').length,
    },
  };
});

// The ticker: what one tick touches, and how long it takes.
const tick = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const touched = new Set();
      let other = 0;
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          const cell = el.closest('.zk-row-time, .zk-row-cache, .zk-week, .zk-week-bar, .zk-week-alert');
          if (cell) touched.add(cell);
          else other += 1;
        }
      });
      observer.observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true, attributes: true });
      const cells = document.querySelectorAll('#zk-content .zk-row-time, #zk-content .zk-row-cache').length;
      setTimeout(() => {
        observer.disconnect();
        resolve({ touched: touched.size, other, cells });
      }, 1100);
    }),
);


// One session among the 200 shows something new: which rows the render touches.
const touch = await page.evaluate(() => {
  const TIME_CELLS = '.zk-row-time, .zk-row-cache, .zk-closed-ago';
  const content = document.getElementById('zk-content');
  const mock = window.__zkMock;
  const keyOf = (node) => (node.nodeType === 1 ? node : node.parentElement)?.closest('[data-key]')?.getAttribute('data-key');
  const rounds = [];
  for (let i = 0; i < 10; i += 1) {
    mock.model.sessions[20 + i].title += ' (renamed)';
    const observer = new MutationObserver(() => {});
    observer.observe(content, { subtree: true, childList: true, attributes: true, characterData: true });
    mock.push();
    const rows = new Set();
    const ticking = new Set();
    let other = 0;
    for (const r of observer.takeRecords()) {
      // Running times and cache chips move with the clock, not with the state; the ticker owns them.
      const cell = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest(TIME_CELLS);
      if (cell) {
        ticking.add(cell);
        continue;
      }
      const own = keyOf(r.target);
      if (own) rows.add(own);
      const moved = [...r.addedNodes, ...r.removedNodes].map((n) => n.nodeType === 1 && n.getAttribute('data-key'));
      for (const key of moved) if (key) rows.add(key);
      if (!own && !moved.some(Boolean)) other += 1;
    }
    observer.disconnect();
    rounds.push({ rows: rows.size, other, ticking: ticking.size });
  }
  const most = (name) => Math.max(...rounds.map((r) => r[name]));
  return { rows: most('rows'), other: most('other'), ticking: most('ticking') };
});

// A search keystroke while every session matches: from the key's input to the next frame, which
// is at least what is left of the frame interval (16.7 ms at 60 Hz) after the last one, and the
// keystroke's own work: the input handler with the style and layout it leaves to do.
const keystroke = await page.evaluate(async (rounds) => {
  const input = document.querySelector('.zk-filter-input');
  const content = document.getElementById('zk-content');
  const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const times = [];
  const work = [];
  let rebuilt = 0;
  let stayed = 0;
  let matching = 0;
  for (let i = 0; i < rounds; i += 1) {
    await frame();
    const before = new Map([...content.querySelectorAll('[data-key]')].map((el) => [el.getAttribute('data-key'), el]));
    input.value = i % 2 ? 'bench' : 'benc';
    const t0 = performance.now();
    input.dispatchEvent(new Event('input', { bubbles: true }));
    void content.getBoundingClientRect();
    work.push(performance.now() - t0);
    await frame();
    times.push(performance.now() - t0);
    matching = content.querySelectorAll('.zk-rows [data-key^="s:"]').length;
    for (const el of content.querySelectorAll('[data-key]')) {
      const old = before.get(el.getAttribute('data-key'));
      if (!old) continue;
      stayed += 1;
      if (old !== el) rebuilt += 1;
    }
  }
  return { times, work, rebuilt, stayed, matching };
}, ROUNDS);

// Opening the popup on 1,000 sessions: from the state's arrival to the frame that shows the first
// row, and to the last row being in place. The preview's own build of the state is timed apart and
// left out.
const bigPage = await context.newPage();
bigPage.on('pageerror', (e) => errors.push(e.message));
await openEmpty(bigPage);
const opening = await bigPage.evaluate(async (sessions) => {
  const mock = window.__zkMock;
  const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const rowsIn = () => document.querySelectorAll('.zk-rows [data-key]').length;
  const first = [];
  const all = [];
  const build = [];
  for (let round = 0; round < 5; round += 1) {
    mock.model.sessions = [];
    mock.push();
    await frame();
    mock.model.sessions = sessions.map((s) => ({ ...s, title: `${s.title} (${round})` }));
    let t = performance.now();
    mock.state();
    build.push(performance.now() - t);
    const t0 = performance.now();
    mock.push();
    while (rowsIn() === 0) await new Promise((done) => setTimeout(done, 0));
    await frame();
    first.push(performance.now() - t0);
    while (rowsIn() < sessions.length) await frame();
    all.push(performance.now() - t0);
  }
  return { first, all, build, rows: rowsIn() };
}, benchSessions(1000));
await bigPage.close();

const load = (await import('node:os')).loadavg()[0].toFixed(1);
console.log(`full render (${figures.counts.sessions} sessions, ${figures.counts.closed} closed, ${figures.counts.history} history hits, ${figures.counts.perms} prompts; ${figures.counts.elements} elements), ${ROUNDS} states each, load average ${load}`);
for (const [kind, name] of [['cold', 'every row new'], ['warm', 'one session changed']]) {
  const c = cpu[kind];
  const w = wall[kind];
  console.log(`  ${name}: main-thread CPU median ${median(c).toFixed(2)} ms, p95 ${pct(c, 0.95).toFixed(2)} ms (state build excluded); wall clock median ${median(w).toFixed(2)} ms, min ${Math.min(...w).toFixed(2)} ms (state build included); resize_popup calls per state: at most ${resizes[kind]}`);
}
console.log(`one session changed: rows touched ${touch.rows}, other changes in the content ${touch.other}, running time cells brought up to date ${touch.ticking} (each at most, over 10 states)`);
const kb = keystroke.times;
console.log(`search keystroke, ${keystroke.matching} matching sessions: input to next frame median ${median(kb).toFixed(2)} ms, p95 ${pct(kb, 0.95).toFixed(2)} ms, min ${Math.min(...kb).toFixed(2)} ms (wall clock); its own work (handler, style, layout) median ${median(keystroke.work).toFixed(2)} ms, p95 ${pct(keystroke.work, 0.95).toFixed(2)} ms; rows rebuilt ${keystroke.rebuilt} of ${keystroke.stayed} that stayed`);
const buildMs = median(opening.build);
console.log(`opening on ${opening.rows} sessions: first row on screen median ${(median(opening.first) - buildMs).toFixed(1)} ms, min ${(Math.min(...opening.first) - buildMs).toFixed(1)} ms; every row in place median ${(median(opening.all) - buildMs).toFixed(1)} ms (preview state build of ${buildMs.toFixed(1)} ms left out; wall clock)`);
console.log(`ticker: touched ${tick.touched} time cells (of ${tick.cells} time and cache cells in the content), ${tick.other} other changes`);

// What the popup page ships, compressed.
try {
  const dist = join(uiRoot, 'dist');
  const html = await readFile(join(dist, 'popup.html'), 'utf8');
  const assets = new Set();
  const queue = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  while (queue.length) {
    const name = queue.shift();
    if (assets.has(name)) continue;
    assets.add(name);
    if (!name.endsWith('.js')) continue;
    const text = await readFile(join(dist, name), 'utf8');
    for (const m of text.matchAll(/(?:from|import)\s*\(?\s*["']\.\/([^"']+)["']/g)) queue.push(`assets/${m[1]}`);
  }
  let raw = 0;
  let br = 0;
  let gz = 0;
  let preview = false;
  for (const name of assets) {
    const data = await readFile(join(dist, name));
    raw += data.length;
    br += brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    gz += gzipSync(data, { level: 9 }).length;
    if (data.includes('tallyhand mock: unknown command')) preview = true;
    console.log(`  ${name}: ${data.length} bytes`);
  }
  console.log(`shipped script and style of popup.html: ${raw} bytes, ${br} bytes Brotli, ${gz} bytes gzip`);
  console.log(`preview model in the shipped bundle: ${preview ? 'yes (loaded by the shared bridge)' : 'no'}`);
  const all = await readdir(join(dist, 'assets'));
  console.log(`(${all.length} files in dist/assets)`);
} catch (error) {
  console.log(`sizes: run npm run build first (${error.message})`);
}

if (errors.length) console.log('page errors:', errors);
await browser.close();
await server.close();
