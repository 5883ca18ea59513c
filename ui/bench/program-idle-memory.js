// The running program left idle with its three pages open (popup, ask and quick, in headless
// Chromium), and its memory over time: the program (TALLYHAND_BIN, else the release build, else the
// debug build) starts on a fresh data folder, the pages open as a person opens them, and then nothing
// happens. Every interval it prints the program's resident memory (all of it, its anonymous part,
// its proportional anonymous part), its threads and its open descriptors. At the end it prints the
// figure at the start, at each whole hour and at the end, and the slopes of resident and anonymous
// memory (least squares, KiB per hour) over the first and the last hour (or the first and last third
// of a shorter run). It asserts nothing.
//
//   node bench/program-idle-memory.js [seconds [interval-seconds]]     (default: 600 30)
//
// TALLYHAND_BENCH_SAMPLES names a file that gets every sample as a line of tab-separated figures.
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPrinted, startPageOf } from '../test/support/browser.js';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
if (!process.env.TALLYHAND_BIN) {
  const built = ['build/release/app/tallyhand', 'build/debug/app/tallyhand'].find((p) => existsSync(join(repo, p)));
  if (built) process.env.TALLYHAND_BIN = join(repo, built);
}
// Loaded only now: the helper picks its program when it loads, the debug build first.
const { startProgram } = await import('../test/support/program.js');

const [secondsArg, intervalArg] = process.argv.slice(2).map(Number);
const SECONDS = secondsArg > 0 ? secondsArg : 600;
const INTERVAL_S = intervalArg > 0 ? intervalArg : 30;
const SAMPLES_FILE = process.env.TALLYHAND_BENCH_SAMPLES;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** One look at the process: kB figures from its status and smaps roll-up, threads, descriptors. */
function sample(pid) {
  const field = (text, name) => {
    const m = text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : NaN;
  };
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return {
    rss: field(status, 'VmRSS'),
    anon: field(status, 'RssAnon'),
    file: field(status, 'RssFile'),
    pssAnon: field(rollup, 'Pss_Anon'),
    threads: field(status, 'Threads'),
    fds: readdirSync(`/proc/${pid}/fd`).length,
  };
}

/**
 * The program's own process: the child itself, or, when TALLYHAND_BIN is a wrapper that starts it
 * (a heap profiler, say), the first process below it that runs tallyhand (or the desktop program it hands over to).
 */
function programPid(child) {
  const named = (pid) => {
    try {
      return /\/tallyhand(-desktop)?$/.test(readlinkSync(`/proc/${pid}/exe`));
    } catch {
      return false;
    }
  };
  const below = (pid) => {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        if (stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] !== String(pid)) continue;
      } catch {
        continue;
      }
      if (named(entry)) return Number(entry);
      const deeper = below(entry);
      if (deeper) return deeper;
    }
    return undefined;
  };
  return named(child.pid) ? child.pid : below(child.pid);
}

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

/** Least-squares slope of `key` (a KiB figure) in KiB per hour over the samples given. */
function slope(points, key) {
  if (points.length < 2) return NaN;
  const n = points.length;
  const mx = points.reduce((s, p) => s + p.at, 0) / n;
  const my = points.reduce((s, p) => s + p[key], 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.at - mx) * (p[key] - my);
    den += (p.at - mx) ** 2;
  }
  return den === 0 ? NaN : (num / den) * 3600;
}

const root = mkdtempSync(join(tmpdir(), 'tallyhand-bench-memory-'));
const dataDir = join(root, 'data');
mkdirSync(dataDir, { recursive: true, mode: 0o700 });
mkdirSync(join(root, 'claude'), { recursive: true, mode: 0o700 });
writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
const program = startProgram({
  dataDir,
  root,
  env: { HOME: root, TALLYHAND_CLAUDE_DIR: join(root, 'claude'), TMUX: undefined, TMUX_PANE: undefined },
});
let browser;
let pid;
try {
  const address = await program.address;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 400, height: 600 } });
  const popup = await context.newPage();
  await openPrinted(popup, address);
  await popup.locator('.zk-empty').waitFor();
  const start = await context.newPage();
  await start.goto(startPageOf(address));
  for (const label of ['ask', 'quick']) {
    const href = await start.locator('#windows a', { hasText: label }).getAttribute('href');
    const page = await context.newPage();
    await page.goto(new URL(href, address).href);
    await page.locator('main').waitFor();
  }
  await start.close();

  pid = programPid(program.child);
  if (!pid) throw new Error('no tallyhand process below the one started');
  console.log(`${process.env.TALLYHAND_BIN} (pid ${pid}), three pages open; a sample every ${INTERVAL_S} s for ${SECONDS} s`);
  if (SAMPLES_FILE) appendFileSync(SAMPLES_FILE, 'seconds\trss_kib\tanon_kib\tfile_kib\tpss_anon_kib\tthreads\tfds\n');
  const began = Date.now();
  const points = [];
  for (let k = 0; ; k++) {
    const due = began + k * INTERVAL_S * 1000;
    if (due - began > SECONDS * 1000) break;
    await sleep(Math.max(0, due - Date.now()));
    if (program.child.exitCode !== null || program.child.signalCode !== null) throw new Error('tallyhand ended during the run');
    const s = { at: (Date.now() - began) / 1000, ...sample(pid) };
    points.push(s);
    const line = [Math.round(s.at), s.rss, s.anon, s.file, s.pssAnon, s.threads, s.fds];
    if (SAMPLES_FILE) appendFileSync(SAMPLES_FILE, `${line.join('\t')}\n`);
    console.log(
      `${String(Math.round(s.at)).padStart(6)} s  resident ${mib(s.rss)} (anonymous ${mib(s.anon)}, ` +
        `files ${mib(s.file)}, proportional anonymous ${mib(s.pssAnon)})  ${s.threads} threads  ${s.fds} descriptors`,
    );
  }

  const last = points[points.length - 1];
  const span = Math.min(3600, last.at / 3);
  const marks = [points[0]];
  for (let h = 1; h * 3600 <= last.at; h++) marks.push(points.find((p) => p.at >= h * 3600 - INTERVAL_S / 2));
  if (marks[marks.length - 1] !== last) marks.push(last);
  console.log(`resident memory (anonymous): ${marks.map((p) => `${mib(p.rss)} (${mib(p.anon)}) at ${(p.at / 60).toFixed(0)} min`).join(', ')}`);
  // Files' pages come and go with the machine's memory pressure; what the program keeps is anonymous.
  const head = points.filter((p) => p.at <= span + INTERVAL_S / 2);
  const tail = points.filter((p) => p.at >= last.at - span - INTERVAL_S / 2);
  const minutes = (span / 60).toFixed(span < 600 ? 1 : 0);
  console.log(
    `slope over the first ${minutes} min: resident ${slope(head, 'rss').toFixed(0)} KiB/h, anonymous ${slope(head, 'anon').toFixed(0)} KiB/h; ` +
      `over the last ${minutes} min: resident ${slope(tail, 'rss').toFixed(0)} KiB/h, anonymous ${slope(tail, 'anon').toFixed(0)} KiB/h; ` +
      `threads ${points[0].threads} → ${last.threads}, descriptors ${points[0].fds} → ${last.fds}`,
  );
} finally {
  await browser?.close();
  // A wrapper may not pass the end on: the program itself is told first, so it ends as it would.
  if (pid && pid !== program.child.pid) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
    await Promise.race([program.exited, sleep(30_000)]);
  }
  await program.stop();
  rmSync(root, { recursive: true, force: true });
}
