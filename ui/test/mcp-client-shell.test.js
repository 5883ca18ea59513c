// The agent's client that the page tests call the real program's MCP server with: when the program
// dies under a call, or is gone before one, the call fails with a sentence that says what it was
// waiting for, not with the bare error of the connection underneath.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callTool } from './support/mcp.js';
import { programWorld, startProgram } from './support/program.js';

test('a call whose program is killed while it waits fails with what it waited for', { timeout: 180_000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-mcp-client-'));
  const dataDir = join(root, 'data');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const program = startProgram({ dataDir, root, env: { TALLYHAND_CLAUDE_DIR: join(root, 'claude') } });
  t.after(async () => {
    await program.stop('SIGKILL');
    rmSync(root, { recursive: true, force: true });
  });
  await program.address;
  const world = programWorld(dataDir);

  // A question waits for the person; the program dies before anyone answers.
  const answered = callTool(world, 'ask_user', { question: 'Ship the release?', options: ['Ship it', 'Wait'], context: join(root, 'nowhere') });
  answered.catch(() => {});
  await world.logged('the question to reach the program', 'ask submitted');
  await program.stop('SIGKILL');
  await assert.rejects(answered, (e) => {
    assert.match(e.message, /^the connection to the program's MCP server failed while waiting for the answer to `ask_user`: \S/);
    return true;
  });

  // The next call finds nobody at the address the program left behind, and says so.
  await assert.rejects(callTool(world, 'notify_user', { message: 'Done.', context: join(root, 'nowhere') }), (e) => {
    assert.match(e.message, /^the connection to the program's MCP server failed while waiting for the answer to `initialize`: .*ECONNREFUSED/);
    return true;
  });
});
