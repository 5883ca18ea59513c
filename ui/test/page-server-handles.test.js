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

  // More idle connections than the process has descriptors left.
  for (let i = 0; i < 400; i++) {
    const s = connect(port, '127.0.0.1');
    s.on('error', () => {});
    sockets.push(s);
  }
  await sleep(1500);
  const before = cpuTicks(child.pid);
  await sleep(2000);
  const spent = cpuTicks(child.pid) - before;
  // A spinning accept loop burns about 200 ticks in two seconds.
  assert.ok(spent < 60, `the server spent ${spent} ticks in two idle seconds`);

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
