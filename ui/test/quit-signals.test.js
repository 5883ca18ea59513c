// SIGTERM and SIGINT end the real program through its own exit path: exit
// code 0, the quit logged (so the log was drained). Unlike the person's Quit
// they keep the open-sessions snapshot: a shutdown is when the next start
// needs it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { programWorld, startProgram } from './support/program.js';
import { until } from './support/until.js';

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} ends the program in order and keeps the snapshot`, { timeout: 180000 }, async (t) => {
    const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-quit-'));
    const program = startProgram({ dataDir });
    const world = programWorld(dataDir);
    t.after(async () => {
      await program.stop('SIGKILL');
      rmSync(dataDir, { recursive: true, force: true });
    });
    // Set-up's last steps have run, so the watch (its first) is in place.
    await program.address;
    await world.logged('set-up', 'MCP server');
    // The engine's first snapshot: the one the system's quit must leave,
    // unlike the tray's Quit.
    const snapshotFile = join(dataDir, 'live-sessions.json');
    await until('the first snapshot', () => existsSync(snapshotFile));
    program.child.kill(signal);
    assert.deepEqual(await program.exited, { code: 0, signal: null }, program.errors().slice(-2000));
    assert.match(world.log(), /quit requested by the system/);
    assert.ok(Array.isArray(JSON.parse(readFileSync(snapshotFile, 'utf8')).sessions));
  });
}
