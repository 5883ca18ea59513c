// The page server out of file handles: it must neither spin nor stop
// answering. Tallyhand runs with a small descriptor limit; the test holds
// open more connections than it may have, checks that the server burns no
// processor meanwhile, then lets go and expects an answer again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { programWorld, startProgram } from './support/program.js';
import { until } from './support/until.js';

// Processor time (user + system) of a process, in clock ticks.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('out of file handles the page server backs off and recovers', { timeout: 180000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-fds-'));
  // Below the page server's own cap on connections, so the descriptors run out before it sheds any.
  const program = startProgram({ dataDir, shell: 'ulimit -n 160' });
  const { child } = program;
  const sockets = [];
  t.after(async () => {
    for (const s of sockets) s.destroy();
    await program.stop('SIGKILL');
    rmSync(dataDir, { recursive: true, force: true });
  });
  // Reading its processor time fails once it is gone; say why it went.
  const alive = () =>
    assert.equal(child.exitCode ?? child.signalCode, null, `tallyhand ended: ${program.errors().slice(-2000)}`);
  const port = Number(new URL(await program.address).port);
  const get = () => new Promise((ok) => {
    const s = connect(port, '127.0.0.1', () => s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    let text = '';
    s.on('data', (d) => (text += d));
    s.on('close', () => ok(text));
    s.on('error', () => ok(text));
    s.setTimeout(5000, () => s.destroy());
  });
  assert.match(await get(), /^HTTP\/1\.1 200/);
  // Set-up opens files of its own; let it finish before the descriptors run out.
  const world = programWorld(dataDir);
  await world.logged('set-up', 'MCP server ready');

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
  // A window lasts until the loop has had a fifth of a second of a core, so
  // that on a machine loaded far past its cores it still says something.
  const spinner = spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' });
  t.after(() => spinner.kill('SIGKILL'));
  await sleep(1500);
  const windows = [];
  for (let i = 0; i < 6; i++) {
    alive();
    const [server0, spin0] = [cpuTicks(child.pid), cpuTicks(spinner.pid)];
    await sleep(2000);
    for (let waited = 0; cpuTicks(spinner.pid) - spin0 < 20 && waited < 20_000; waited += 500) await sleep(500);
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
  const answer = await until('the page server to answer again', async () => {
    const text = await get();
    return /^HTTP\/1\.1 200/.test(text) && text;
  });
  assert.match(answer, /^HTTP\/1\.1 200/);
  // The log has a writer thread of its own: the line comes a moment after the event.
  const log = await until('the log to tell of the shortage', () => {
    const text = world.log();
    return text.includes('out of file handles') && text;
  });
  const said = log.split('\n').filter((l) => l.includes('out of file handles')).length;
  assert.equal(said, 1, 'logged once');
});
