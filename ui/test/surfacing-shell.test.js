// Windows that must show themselves open in the browser, in the real program on a desktop whose
// opener (a stand-in `xdg-open` first on PATH) writes down what it was given: the popup at start,
// and the ask window once for a permission prompt while no page of it is open; both through an
// owner-only page in the data folder that forwards to the window's address. The popup, opened by
// following that page in Chromium, shows the command the prompt asks to run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, screenshot } from './support/browser.js';
import { startProgram } from './support/program.js';
import { until, PATIENCE_MS } from './support/until.js';

const SESSION = '7a7b7c7d-1111-2222-3333-444455556666';
const COMMAND = 'git push --force-with-lease origin main && rm -rf ./build <b>not markup</b>';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a permission prompt opens the ask window once; the popup shows its command', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-surface-'));
  const dataDir = join(root, 'data');
  const bin = join(root, 'bin');
  const project = join(root, 'project');
  for (const d of [dataDir, bin, project, join(root, 'claude')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  // The desktop's opener: one line per call, the number of its arguments and the first.
  const opened = join(root, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s %s\\n' "$#" "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o700);
  const openings = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  // A copy of the system shell named `claude` runs the hooks, so the session has a live process.
  const wrapper = join(root, 'cc', 'claude');
  mkdirSync(join(root, 'cc'), { mode: 0o700 });
  copyFileSync('/bin/sh', wrapper);
  chmodSync(wrapper, 0o700);
  writeFileSync(join(root, 'cc', 'session.sh'), 'sh "$1"\nsleep 600\n:\n');
  const spawned = [];
  const runHook = (event) => {
    const child = spawn(wrapper, [join(root, 'cc', 'session.sh'), join(dataDir, 'hooks', 'tallyhand-hook.sh')], {
      env,
      stdio: ['pipe', 'ignore', 'ignore'],
      detached: true,
    });
    spawned.push(child);
    child.stdin.end(JSON.stringify(event));
  };

  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    // A desktop session; its opener is the stand-in above.
    DISPLAY: ':99',
    TALLYHAND_DATA_DIR: dataDir,
    TALLYHAND_CLAUDE_DIR: join(root, 'claude'),
    XDG_DATA_HOME: join(root, 'xdg-data'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    ASAN_OPTIONS: 'detect_leaks=0',
    TMUX: undefined,
    TMUX_PANE: undefined,
  };
  const program = startProgram({ dataDir, root, env });
  let browser;
  t.after(async () => {
    for (const c of spawned) {
      try {
        process.kill(-c.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await browser?.close();
    await program.stop();
    rmSync(root, { recursive: true, force: true });
  });
  const address = await program.address;

  // At start the popup opens through its forwarding page; the opener never sees the address.
  const popupPage = join(dataDir, 'open.html');
  await until('the popup to open', () => openings().length === 1);
  assert.deepEqual(openings(), [`1 ${popupPage}`]);
  assert.equal(statSync(popupPage).mode & 0o077, 0, 'the forwarding page is the owner’s alone');
  assert.ok(!openings().join('\n').includes(address.split('#')[1]), 'no secret on the opener’s command line');

  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 380, height: 640 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`file://${popupPage}`);
  await page.waitForURL(/\/popup\.html/);
  await page.locator('#zk-content > *').first().waitFor();

  // The hooks Claude Code would run, installed as the banner's button installs them.
  const installed = await page.evaluate(async () => {
    const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
    const shell = await import(href);
    return shell.invoke('install_hooks', {}).then(
      () => 'ok',
      (e) => String(e),
    );
  });
  assert.equal(installed, 'ok');
  await until('the hook script', () => existsSync(join(dataDir, 'hooks', 'tallyhand-hook.sh')));
  runHook({ hook_event_name: 'SessionStart', session_id: SESSION, cwd: project, source: 'startup' });
  await page.locator(`[data-key="s:${SESSION}"]`).first().waitFor({ timeout: PATIENCE_MS });
  runHook({
    session_id: SESSION,
    transcript_path: join(root, 'claude', 'projects', 'p', `${SESSION}.jsonl`),
    cwd: project,
    permission_mode: 'default',
    hook_event_name: 'PermissionRequest',
    tool_name: 'Bash',
    tool_input: { command: COMMAND, description: 'Push and clean the build folder' },
    permission_suggestions: [{ type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'git push:*' }], behavior: 'allow', destination: 'localSettings' }],
  });

  // The popup's row says what Allow would run, as plain text.
  const line = page.locator('.zk-perm-row-input').first();
  await line.waitFor({ timeout: PATIENCE_MS });
  assert.equal(await line.textContent(), COMMAND);
  assert.equal(await line.locator('b').count(), 0);
  assert.match(await page.locator('.zk-perm-row').first().textContent(), /Run Bash\?/);
  await screenshot(page, 'popup-permission-surfaced');

  // The ask window had no page: it opened once, through its own forwarding page, and the periodic
  // re-show of a pending prompt opens nothing more while that opening is under way.
  const askPage = join(dataDir, 'open-ask.html');
  await until('the ask window to open', () => openings().length === 2);
  // Nothing opening is no event: only a while past a re-show shows it.
  await sleep(5000);
  assert.deepEqual(openings(), [`1 ${popupPage}`, `1 ${askPage}`]);
  assert.equal(statSync(askPage).mode & 0o077, 0);
  assert.match(readFileSync(askPage, 'utf8'), /http:\/\/127\.0\.0\.1:\d+\/ask\.html#ask\.[0-9a-f]{64}/);

  // Following it shows the prompt in the ask window, and nothing opens again.
  const ask = await context.newPage();
  ask.on('pageerror', (e) => errors.push(String(e)));
  await ask.goto(`file://${askPage}`);
  await ask.waitForURL(/\/ask\.html/);
  await ask.getByText(COMMAND).first().waitFor({ timeout: PATIENCE_MS });
  // Again a while of nothing opening.
  await sleep(3000);
  assert.equal(openings().length, 2);
  assert.deepEqual(errors, []);
});
