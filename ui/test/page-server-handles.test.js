// The page server out of file handles: it must neither spin nor stop
// answering. Tallyhand runs with a small descriptor limit; the test holds
// open more connections than it may have, checks that the server burns no
// processor meanwhile, then lets go and expects an answer again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

// Processor time (user + system) of a process, in clock ticks.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('out of file handles the page server backs off and recovers', { timeout: 120000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-fds-'));
  const child = spawn('/bin/sh', ['-c', 'ulimit -n 256 && exec "$0"', binary], {
    env: { ...process.env, TALLYHAND_DATA_DIR: dataDir, XDG_DATA_HOME: join(dataDir, 'xdg-data'),
      XDG_CONFIG_HOME: join(dataDir, 'xdg-config'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const sockets = [];
  t.after(() => {
    for (const s of sockets) s.destroy();
    child.kill('SIGKILL');
    rmSync(dataDir, { recursive: true, force: true });
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (c) => (err += c));
  // Reading its processor time fails once it is gone; say why it went.
  const alive = () => assert.equal(child.exitCode ?? child.signalCode, null, `tallyhand ended: ${err.slice(-2000)}`);
  const port = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no address printed: ${out}`)), 60000);
    child.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
  });
  const get = () => new Promise((ok) => {
    const s = connect(port, '127.0.0.1', () => s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    let text = '';
    s.on('data', (d) => (text += d));
    s.on('close', () => ok(text));
    s.on('error', () => ok(text));
    s.setTimeout(5000, () => s.destroy());
  });
  assert.match(await get(), /^HTTP\/1\.1 200/);
  // Let set-up finish and the once-a-second watchers go round a few times
  // first. The sanitizer build checks each virtual call's type the first time
  // it meets it, through a pipe it opens; with no descriptor left that check
  // fails and ends the process, so those first calls must happen before.
  const logPath = join(dataDir, 'logs', 'tallyhand.log');
  for (let i = 0; i < 600 && !(existsSync(logPath) && readFileSync(logPath, 'utf8').includes('MCP server ready')); i++) {
    await sleep(100);
  }
  await sleep(3000);

  // More idle connections than the process has descriptors left.
  for (let i = 0; i < 400; i++) {
    const s = connect(port, '127.0.0.1');
    s.on('error', () => {});
    sockets.push(s);
  }
  // Processor time is judged against a busy loop running beside it: on a
  // loaded machine a spinning accept loop gets no more of a core than the
  // loop does, so an absolute figure would be meaningless. The best of a few
  // windows counts, so that start-up work and the burst of connections just
  // made cannot fail an idle server; a spinning one is busy in every window.
  const spinner = spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' });
  t.after(() => spinner.kill('SIGKILL'));
  await sleep(1500);
  const windows = [];
  for (let i = 0; i < 6; i++) {
    alive();
    const [server0, spin0] = [cpuTicks(child.pid), cpuTicks(spinner.pid)];
    await sleep(2000);
    alive();
    const spent = cpuTicks(child.pid) - server0;
    const busy = cpuTicks(spinner.pid) - spin0;
    windows.push({ spent, busy });
    if (busy >= 20 && spent * 5 <= busy) break;
  }
  spinner.kill('SIGKILL');
  assert.ok(windows.some(({ spent, busy }) => busy >= 20 && spent * 5 <= busy),
    `the server kept as busy as a spinning loop: ${JSON.stringify(windows)}`);

  for (const s of sockets.splice(0)) s.destroy();
  let answer = '';
  for (let i = 0; i < 50 && !/^HTTP\/1\.1 200/.test(answer); i++) {
    answer = await get();
    if (!/^HTTP\/1\.1 200/.test(answer)) await sleep(200);
  }
  assert.match(answer, /^HTTP\/1\.1 200/);
  const log = readFileSync(join(dataDir, 'logs', 'tallyhand.log'), 'utf8');
  const said = log.split('\n').filter((l) => l.includes('out of file handles')).length;
  assert.equal(said, 1, 'logged once');
});
