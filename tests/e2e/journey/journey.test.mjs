// The user's journey end to end: the real program, the real Claude Code in a
// tmux server of the test's own, Debian's Chromium; only the model API is a
// stand-in. Screenshots of every step land in the build folder
// (test-artifacts/journey/); a step that does not happen in time fails with
// its name and the last screenshot's path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../../../ui/test/support/browser.js';
import { Journey, ensureClaudeInstalled, inputBox, repo, runJourney } from './journey.mjs';

const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));
const artifacts = process.env.TALLYHAND_ARTIFACTS ?? join(repo, 'build', 'debug', 'test-artifacts', 'journey');

// Screens Claude Code showed in the journey's tmux panes (trimmed).
test('Claude Code’s input box is told apart from its first screens', () => {
  const rule = '─'.repeat(40);
  const cases = [
    ['the input box', `${rule}\n❯ \n${rule}\n  ⏸ manual mode on · ? for shortcuts`, true],
    ['the input box, its footer busy with another hint', `${rule}\n❯\n${rule}\n  ⏸ manual mode on · ← for agents`, true],
    ['the input box without a mode', `${rule}\n❯ \n${rule}\n  ? for shortcuts`, true],
    [
      'the offer of auto mode',
      '  Make auto mode your default permission mode?\n  ❯ Yes, set auto mode as my default permission mode\n    No, keep manual mode\n  enter to confirm · esc to decline',
      false,
    ],
    ['the key question', '  Do you want to use this API key?\n  ❯ 1. Yes\n    2. No (recommended)', false],
    ['a prompt being typed', `${rule}\n❯ Tidy the zebra\n${rule}\n  ⏸ manual mode on`, false],
    ['starting', ' ▐▛███▛█   Claude Code', false],
  ];
  for (const [what, screen, want] of cases) assert.equal(inputBox(screen), want, what);
});

test('a person’s journey through Tallyhand with two real Claude Code sessions', { timeout: 900000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  ensureClaudeInstalled();
  rmSync(artifacts, { recursive: true, force: true });
  const keep = process.env.TALLYHAND_JOURNEY_KEEP === '1';
  const only = Number(process.env.TALLYHAND_JOURNEY_STEPS) || Infinity;
  let j = new Journey({ binary, artifacts, browserFactory: launchBrowser, keep });
  try {
    await runJourney(j, { only });
  } catch (e) {
    // On a busy machine Claude Code sometimes stays on its first screens past
    // the limit; that is its start, not ours: one more journey from the start.
    await j.close();
    if (!/input box/.test(e.message)) throw e;
    t.diagnostic(`first try: ${e.message.split('\n')[0]}; trying once more`);
    j = new Journey({ binary, artifacts, browserFactory: launchBrowser, keep });
    await runJourney(j, { only });
  } finally {
    t.after(() => j.close());
  }
  for (const s of j.steps) t.diagnostic(`${s.name}: ${(s.ms / 1000).toFixed(1)} s`);
  if (j.deadAfterMs !== undefined) t.diagnostic(`the killed session was marked dead after ${(j.deadAfterMs / 1000).toFixed(1)} s`);
  assert.deepEqual(j.errors, [], 'no page error');
});
