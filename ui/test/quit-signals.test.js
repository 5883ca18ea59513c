// SIGTERM and SIGINT end the real program through its own quit path: exit
// code 0, the quit logged (so the log was drained), the live snapshots gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

function logText(dataDir) {
  const dir = join(dataDir, 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).join('');
}

async function waitFor(what, check, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} takes the tray's quit path`, { timeout: 120000 }, async (t) => {
    assert.ok(binary, 'build tallyhand first (make test does)');
    const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-quit-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const child = spawn(binary, [], {
      env: { ...process.env, TALLYHAND_DATA_DIR: dataDir, XDG_DATA_HOME: join(dataDir, 'xdg-data'),
        XDG_CONFIG_HOME: join(dataDir, 'xdg-config'), ASAN_OPTIONS: 'detect_leaks=0' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
    t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
    // Set-up's last steps have run, so the watch (its first) is in place.
    await waitFor('set-up', () => logText(dataDir).includes('MCP server'));
    // A snapshot the quit path must remove, as the tray's Quit does.
    writeFileSync(join(dataDir, 'live-sessions.json'), '{}');
    child.kill(signal);
    assert.deepEqual(await exited, { code: 0, sig: null });
    assert.match(logText(dataDir), /quit requested by the system/);
    assert.equal(existsSync(join(dataDir, 'live-sessions.json')), false);
  });
}
