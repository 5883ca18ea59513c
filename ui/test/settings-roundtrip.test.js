// Claude Code's settings file as a person keeps it by hand (four-space indent, CRLF, their own key
// order, text that is not ASCII, their own status line and Stop hook), driven from the popup's
// settings panel in Chromium against the real program: install the hooks, turn the status line,
// the permission takeover and the agent questions on and off, uninstall. The file must come back
// byte for byte, and the real Claude Code reads it while our hooks are in and after they are
// gone, running the person's own hook each time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPrinted } from './support/browser.js';
import { startProgram } from './support/program.js';
import { until } from './support/until.js';

const here = dirname(fileURLToPath(import.meta.url));
const e2eDir = resolve(here, '..', '..', 'tests', 'e2e');
const claudeBin = join(e2eDir, 'node_modules', '.bin', 'claude');


// The pinned Claude Code, installed on first use under the lock the end-to-end tests take, so
// that no two installs rewrite node_modules at once.
function ensureClaude() {
  const script =
    'cd "$1" && { [ -x node_modules/.bin/claude ] && [ ! package-lock.json -nt node_modules/.package-lock.json ] ' +
    '|| npm ci --no-audit --no-fund --loglevel=error >&2; }';
  const r = spawnSync('flock', [join(e2eDir, '.install.lock'), 'sh', '-c', script, 'sh', e2eDir], { stdio: 'inherit' });
  return r.status === 0 && existsSync(claudeBin);
}

// The stand-in model API of the end-to-end tests; resolves with its port.
function startModelApi(t) {
  const api = spawn('node', [join(e2eDir, 'model_api.mjs')], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => api.kill('SIGTERM'));
  let out = '';
  return new Promise((res, rej) => {
    api.stdout.on('data', (c) => {
      out += c;
      const port = parseInt(out, 10);
      if (port > 0 && out.includes('\n')) res(port);
    });
    api.on('exit', () => rej(new Error('the stand-in model API ended')));
  });
}

// `claude -p hello` on the test's Claude folder, in a clean environment where only the stand-in
// API is reachable. Resolves with its output once it has ended.
function runClaude({ home, claudeDir, project, port }) {
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: home,
    CLAUDE_CONFIG_DIR: claudeDir,
    TALLYHAND_CLAUDE_DIR: claudeDir,
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
    ANTHROPIC_API_KEY: 'sk-ant-e2e-stand-in',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    HTTPS_PROXY: 'http://127.0.0.1:9',
    HTTP_PROXY: 'http://127.0.0.1:9',
    NO_PROXY: '127.0.0.1,localhost',
  };
  const child = spawn(claudeBin, ['-p', 'hello'], { cwd: project, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  const timer = setTimeout(() => child.kill('SIGKILL'), 180000);
  return new Promise((r) =>
    child.on('exit', (code) => {
      clearTimeout(timer);
      r({ code, out });
    }),
  );
}

test('a hand-written Claude Code settings file survives the settings panel byte for byte', { timeout: 420000 }, async (t) => {
  if (!ensureClaude()) {
    assert.fail('could not install the pinned Claude Code from npm');
  }
  // No "tallyhand" in the folder's name: a hook command holding that word counts as ours, and the
  // person's hook names a file in this folder.
  const root = mkdtempSync(join(tmpdir(), 'th-roundtrip-'));
  const dataDir = join(root, 'data');
  const claudeDir = join(root, 'claude');
  const home = join(root, 'home');
  const project = join(root, 'project');
  const bin = join(root, 'bin');
  for (const d of [dataDir, claudeDir, home, project, bin]) mkdirSync(d, { recursive: true, mode: 0o700 });
  t.after(() => rmSync(root, { recursive: true, force: true }));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });

  // The person's own Stop hook writes what Claude Code handed it from the file's `env`.
  const marker = join(root, 'stop-hook.txt');
  const original = [
    '{',
    '    "model": "opus",',
    '    "env": {',
    '        "GREETING": "b\u00e4r \u2713"',
    '    },',
    '    "permissions": {',
    '        "allow": ["Bash(ls:*)"],',
    '        "defaultMode": "default"',
    '    },',
    '    "statusLine": {',
    '        "type": "command",',
    '        "command": "~/bin/my-line"',
    '    },',
    '    "hooks": {',
    '        "Stop": [',
    '            {',
    '                "hooks": [',
    `                    { "type": "command", "command": "printf '%s\\\\n' \\"$GREETING\\" >> '${marker}'" }`,
    '                ]',
    '            }',
    '        ]',
    '    }',
    '}',
    '',
  ].join('\r\n');
  const settingsFile = join(claudeDir, 'settings.json');
  writeFileSync(settingsFile, original);
  assert.equal(JSON.parse(original).hooks.Stop[0].hooks[0].command.includes('"$GREETING"'), true);

  // `claude mcp add-json` / `remove` for the agent questions: a stand-in first on the program's PATH.
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase " $* " in *" - "*) cat > /dev/null;; esac\nexit 0\n');
  chmodSync(join(bin, 'claude'), 0o700);

  const port = await startModelApi(t);
  const program = startProgram({
    dataDir,
    root,
    env: { PATH: `${bin}:${process.env.PATH}`, TALLYHAND_CLAUDE_DIR: claudeDir, TMUX: undefined, TMUX_PANE: undefined },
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
  const hooks = page.locator('.zk-settings-section', { hasText: 'Hooks' });
  const settingsText = () => readFileSync(settingsFile, 'utf8');
  // Sets a switch (some start on) and waits for the program's state to show it; the agent
  // questions have a button of their own.
  const flip = async (key, on) => {
    if (key === 'mcpEnabled') {
      const row = page.locator('.zk-button-row', { has: page.locator('[data-fk="btn:mcp"]') });
      const want = on ? 'Agent questions are enabled' : 'Agent questions are disabled';
      if (!(await row.innerText()).includes(want)) await page.locator('[data-fk="btn:mcp"]').click();
      await until(`agent questions ${on ? 'on' : 'off'}`, async () => (await row.innerText()).includes(want));
      return;
    }
    const sw = page.locator(`[data-fk="sw:${key}"]`);
    if ((await sw.getAttribute('aria-checked')) !== String(on)) await sw.click();
    await until(`${key} ${on ? 'on' : 'off'}`, async () => (await sw.getAttribute('aria-checked')) === String(on));
  };

  // Install: our entries go in, the person's bytes stay (their Stop hook, CRLF, the indent).
  await hooks.locator('[data-fk="btn:install"]').click();
  await until('the hooks in the file', () => settingsText().includes('tallyhand-hook')).catch(async (e) => {
    throw new Error(`${e.message}; the page says: ${await page.locator('[role="alert"]').allInnerTexts()}`);
  });
  const installed = settingsText();
  assert.equal(readFileSync(`${settingsFile}.tallyhand-original`, 'utf8'), original, 'the person\'s file kept aside');
  assert.ok(installed.includes(`\r\n    "model": "opus",\r\n    "env": {\r\n        "GREETING": "b\u00e4r \u2713"\r\n`), installed);
  assert.ok(!/[^\r]\n/.test(installed), 'every line still ends in CRLF');
  assert.ok(installed.includes(`"printf '%s\\\\n' \\"$GREETING\\" >> '${marker}'"`), 'the person\'s hook kept as written');

  // The real Claude Code reads the edited file: our hooks report the session, the person's hook runs.
  // `claude -p` ends its session as it exits, and its row leaves the live list for "Recently
  // closed", perhaps before the page drew it: either counts, and the page itself notes it.
  await page.evaluate(() => {
    const seen = () => document.querySelector('.zk-row[data-fk="row"], [data-fk="toggle:closed"]') !== null;
    window.sawSessionRow = seen();
    new MutationObserver(() => {
      if (seen()) window.sawSessionRow = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  const first = await runClaude({ home, claudeDir, project, port });
  assert.equal(first.code, 0, first.out);
  assert.match(first.out, /Hello from the stand-in model\./);
  assert.equal(readFileSync(marker, 'utf8'), 'b\u00e4r \u2713\n');
  await until('the session in the popup', () => page.evaluate(() => window.sawSessionRow));

  // Each of our settings on, then off again.
  for (const key of ['statuslineCapture', 'takeoverPermissions', 'mcpEnabled']) await flip(key, true);
  await until('the status line captured', () => settingsText().includes('--statusline'));
  await until('the permission hook in', () => settingsText().includes('PermissionRequest'));
  const status = JSON.parse(settingsText()).statusLine;
  assert.deepEqual(Object.keys(status), ['type', 'command'], 'no key the person never had');
  for (const key of ['statuslineCapture', 'takeoverPermissions', 'mcpEnabled']) await flip(key, false);
  await until('the status line given back', () => !settingsText().includes('--statusline'));
  await until('the permission hook out', () => !settingsText().includes('PermissionRequest'));

  // Uninstall gives back the person's file, byte for byte.
  await hooks.locator('[data-fk="btn:uninstall"]').click();
  await until('the hooks out of the file', () => !settingsText().includes('tallyhand-hook'));
  assert.equal(settingsText(), original);
  // The original kept aside before the first change goes once the file is the person's again.
  const kept = () => readdirSync(claudeDir).filter((n) => n.endsWith('.tallyhand-original'));
  await until('the kept original to go after a complete uninstall', () => kept().length === 0).catch(() =>
    assert.deepEqual(kept(), [], 'the kept original is removed after a complete uninstall'),
  );

  // And Claude Code still runs the person's own hook from it.
  const after = await runClaude({ home, claudeDir, project, port });
  assert.equal(after.code, 0, after.out);
  assert.equal(readFileSync(marker, 'utf8'), 'b\u00e4r \u2713\nb\u00e4r \u2713\n');
  assert.deepEqual(errors, []);
});
