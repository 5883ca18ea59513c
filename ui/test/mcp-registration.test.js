// The real program starts with agent questions on while Claude Code's entry names no server of
// ours, and registering again fails (a stand-in `claude` first on the program's PATH that refuses
// `add-json`). The settings panel in Chromium says so in a sentence and offers to try again; the
// log says why. Once `claude` works, "Try again" registers the server and the sentence goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPrinted } from './support/browser.js';
import { startProgram } from './support/program.js';
import { until } from './support/until.js';

function logText(dataDir) {
  const dir = join(dataDir, 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).join('');
}

test('a failed registration at start is told in the settings panel, which tries again', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'th-mcp-registration-'));
  const dataDir = join(root, 'data');
  const claudeDir = join(root, 'claude');
  const bin = join(root, 'bin');
  for (const d of [dataDir, claudeDir, bin]) mkdirSync(d, { recursive: true, mode: 0o700 });
  t.after(() => rmSync(root, { recursive: true, force: true }));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true, mcpEnabled: true }));
  // The stand-in records each run and refuses `add-json` while `refuse` exists.
  const calls = join(root, 'calls.txt');
  const refuse = join(root, 'refuse');
  writeFileSync(refuse, '');
  writeFileSync(
    join(bin, 'claude'),
    [
      '#!/bin/sh',
      `printf '%s\\n' "$*" >> '${calls}'`,
      'case " $* " in *" add-json "*)',
      '  cat > /dev/null',
      `  if [ -e '${refuse}' ]; then echo 'MCP config is locked by another process' >&2; exit 3; fi;;`,
      'esac',
      'exit 0',
      '',
    ].join('\n'),
  );
  chmodSync(join(bin, 'claude'), 0o700);

  const program = startProgram({
    dataDir,
    root,
    env: { PATH: `${bin}:${process.env.PATH}`, CLAUDE_CONFIG_DIR: claudeDir, TALLYHAND_CLAUDE_DIR: claudeDir },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop();
  });
  const address = await program.address;
  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 420, height: 900 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await openPrinted(page, address);
  await page.locator('#zk-gear').click();

  const agent = page.locator('.zk-settings-section', { hasText: 'Agent questions' });
  const alert = agent.locator('[role="alert"]');
  await until('the failure in the panel', async () => (await alert.count()) === 1).catch((e) => {
    throw new Error(`${e.message}; log: ${logText(dataDir)}`);
  });
  assert.equal(
    await alert.innerText(),
    "Tallyhand couldn't register agent questions with Claude Code: claude ended with exit code 3. " +
      "Agents can't ask you anything until it is registered again.",
  );
  assert.match(await agent.innerText(), /Agent questions are enabled/);
  // The log says why, in Claude Code's own words. Its lines are written by a thread of their own,
  // moments after the panel may show what they tell.
  const refused = /`claude mcp add` unavailable.*exit_code=3.*MCP config is locked by another process/;
  await until('the log to say why', async () => refused.test(logText(dataDir)));
  assert.deepEqual(readFileSync(calls, 'utf8').trim().split('\n'), [
    'mcp remove --scope user tallyhand',
    'mcp add-json --scope user tallyhand -',
  ]);

  rmSync(refuse);
  await agent.locator('[data-fk="btn:mcp-retry"]').click();
  await until('the failure to leave the panel', async () => (await alert.count()) === 0);
  assert.deepEqual(readFileSync(calls, 'utf8').trim().split('\n').slice(2), [
    'mcp remove --scope user tallyhand',
    'mcp add-json --scope user tallyhand -',
  ]);
  await until('the log to say the server is registered', async () => /registered MCP with claude CLI/.test(logText(dataDir)));
  assert.deepEqual(errors, []);
});

// Agent questions turned off while `claude` cannot be run: Claude Code's entry stays, and the
// settings panel of the real program says so with the switch off, names the command that takes
// the entry out and offers to try again. The state the panel reads is the program's own.
test('turning agent questions off without claude is told in the settings panel', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'th-mcp-removal-'));
  const dataDir = join(root, 'data');
  const claudeDir = join(root, 'claude');
  for (const d of [dataDir, claudeDir]) mkdirSync(d, { recursive: true, mode: 0o700 });
  t.after(() => rmSync(root, { recursive: true, force: true }));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true, mcpEnabled: true }));
  // An entry of ours that an earlier run made, while `claude` could still be run.
  const entry = { type: 'stdio', command: '/an/earlier/tallyhand', args: ['--mcp-relay', dataDir], env: {} };
  writeFileSync(join(claudeDir, '.claude.json'), JSON.stringify({ mcpServers: { tallyhand: entry } }), { mode: 0o600 });

  const program = startProgram({
    dataDir,
    root,
    // No folder here holds a `claude`.
    env: { PATH: '/usr/bin:/bin', CLAUDE_CONFIG_DIR: claudeDir, TALLYHAND_CLAUDE_DIR: claudeDir },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop();
  });
  const address = await program.address;
  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 420, height: 900 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await openPrinted(page, address);
  await page.locator('#zk-gear').click();

  const agent = page.locator('.zk-settings-section', { hasText: 'Agent questions' });
  await until('the switch to read enabled', async () => /Agent questions are enabled/.test(await agent.innerText()));
  await agent.locator('[data-fk="btn:mcp"]').click();
  const alert = agent.locator('[role="alert"]');
  await until('the panel to say the entry stays', async () =>
    /Agent questions are disabled/.test(await agent.innerText()) &&
    (await alert.count()) === 1 &&
    /take agent questions out/.test(await alert.innerText()),
  ).catch((e) => {
    throw new Error(`${e.message}; log: ${logText(dataDir)}`);
  });
  assert.equal(
    await alert.innerText(),
    "Tallyhand couldn't take agent questions out of Claude Code: the claude program could not be started. " +
      "Claude Code still offers its agents Tallyhand's questions; remove them with: claude mcp remove --scope user tallyhand",
  );
  const retry = agent.locator('.zk-button-row', { has: page.locator('[data-fk="btn:mcp-retry"]') });
  assert.equal(await retry.locator('.zk-info-label').innerText(), 'Remove from Claude Code');
  assert.equal(await retry.locator('[data-fk="btn:mcp-retry"]').innerText(), 'Try again');
  await until('the log to say the entry stays', async () =>
    /could not take agent questions out of Claude Code's configuration/.test(logText(dataDir)),
  );
  assert.ok(JSON.parse(readFileSync(join(claudeDir, '.claude.json'), 'utf8')).mcpServers.tallyhand, 'the entry is still there');
  assert.deepEqual(errors, []);
});
