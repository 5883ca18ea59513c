// SIGTERM and SIGINT end the real program through its own exit path: exit
// code 0, the quit logged (so the log was drained). Unlike the person's Quit
// they keep the open-sessions snapshot: a shutdown is when the next start
// needs it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from './support/program.js';

function logText(dataDir) {
  const dir = join(dataDir, 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).join('');
}

async function waitFor(what, check, ms = 90000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} ends the program in order and keeps the snapshot`, { timeout: 180000 }, async (t) => {
    const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-quit-'));
    const program = startProgram({ dataDir });
    t.after(async () => {
      await program.stop('SIGKILL');
      rmSync(dataDir, { recursive: true, force: true });
    });
    // Set-up's last steps have run, so the watch (its first) is in place.
    await waitFor('set-up', () => logText(dataDir).includes('MCP server'));
    // The engine's first snapshot: the one the system's quit must leave,
    // unlike the tray's Quit.
    const snapshotFile = join(dataDir, 'live-sessions.json');
    await waitFor('the first snapshot', () => existsSync(snapshotFile));
    program.child.kill(signal);
    assert.deepEqual(await program.exited, { code: 0, signal: null }, program.errors().slice(-2000));
    assert.match(logText(dataDir), /quit requested by the system/);
    assert.ok(Array.isArray(JSON.parse(readFileSync(snapshotFile, 'utf8')).sessions));
  });
}
