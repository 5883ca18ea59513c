// The command table of the real program, from the popup in Chromium: installing and removing the
// hooks on a fixture Claude Code folder (golden bytes), a setting saved to settings.json, a session
// shelved, moved and taken off (pinned.json), a permission prompt answered (the waiting hook gets the
// decision), Claude Code's configuration following the settings (a stand-in `claude` first on PATH),
// and every other command answered through the page's own connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  watch,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, artifactsDir, openPrinted } from './support/browser.js';
import { startProgram, tallyhandBinary as binary } from './support/program.js';
import { until, PATIENCE_MS } from './support/until.js';
import { SETTING_DEFAULTS } from '../src/shared/setting-defaults.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const golden = (name) => readFileSync(join(here, 'fixtures', 'commands', name), 'utf8');
const SESSION = '0f0e0d0c-1111-2222-3333-444455556666';

const readJson = (p) => JSON.parse(readFileSync(p, 'utf8'));

// Runs the installed hook script with one event under a stand-in Claude Code process (a script
// named `claude` that stays alive afterwards), so the session's process is one this test owns and
// may see ended. Resolves with the hook's output once `done` holds for it, or when it ends.
function runHook(dataDir, wrapper, event, env, spawned, done = () => false) {
  const child = spawn(wrapper, [join(dirname(wrapper), 'session.sh'), join(dataDir, 'hooks', 'tallyhand-hook.sh')], {
    env,
    stdio: ['pipe', 'pipe', 'ignore'],
    // A group of its own, so the test can end the stand-in with everything it started.
    detached: true,
  });
  spawned.push(child);
  let out = '';
  child.stdin.end(JSON.stringify(event));
  return new Promise((r) => {
    child.stdout.on('data', (c) => {
      out += c;
      if (done(out)) r(out);
    });
    child.on('exit', () => r(out));
  });
}

test('the popup drives the command table of the real program', { timeout: 240000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-cmds-'));
  const dataDir = join(root, 'data');
  const claudeDir = join(root, 'claude');
  const bin = join(root, 'bin');
  const project = join(root, 'project');
  for (const d of [dataDir, claudeDir, bin, project]) mkdirSync(d, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  writeFileSync(join(claudeDir, 'settings.json'), golden('claude-settings.before.json'));
  // The stand-in `claude`: one line per run with its arguments.
  const calls = join(root, 'claude-calls.txt');
  const wrapDir = join(root, 'cc');
  mkdirSync(wrapDir, { mode: 0o700 });
  // A copy of the system shell named `claude`: the process table names it Claude Code.
  const wrapper = join(wrapDir, 'claude');
  copyFileSync('/bin/sh', wrapper);
  chmodSync(wrapper, 0o700);
  const wrapperScript = join(wrapDir, 'session.sh');
  writeFileSync(wrapperScript, 'sh "$1"\nsleep 600\n:\n');
  const spawned = [];
  // The registration's entry (with the token) comes on standard input, never in the arguments.
  const entry = join(root, 'claude-stdin.txt');
  writeFileSync(
    join(bin, 'claude'),
    `#!/bin/sh\nprintf '%s|' "$@" >> '${calls}'\necho >> '${calls}'\ncase " $* " in *" - "*) cat > '${entry}';; esac\n`,
  );
  chmodSync(join(bin, 'claude'), 0o700);

  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    TALLYHAND_DATA_DIR: dataDir,
    TALLYHAND_CLAUDE_DIR: claudeDir,
    XDG_DATA_HOME: join(root, 'xdg-data'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    ASAN_OPTIONS: 'detect_leaks=0',
    // No tmux of the test runner's (a variable given as undefined is left out).
    TMUX: undefined,
    TMUX_PANE: undefined,
  };
  const program = startProgram({ dataDir, root, env });
  let browser;
  let watchAnswers;
  // Everything the test started goes, whether it passed or not: a watch or a hook left open would
  // keep this process alive past its own limit.
  t.after(async () => {
    watchAnswers?.close();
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

  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 380, height: 720 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // The page's own calls and their answers, read off its connection.
  const sent = [];
  const received = [];
  const parse = (frame) => {
    try {
      return JSON.parse(String(frame.payload));
    } catch {
      return null;
    }
  };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => sent.push(parse(f)));
    ws.on('framereceived', (f) => received.push(parse(f)));
  });
  const answerTo = (cmd, after = 0) =>
    until(`an answer to ${cmd}`, () => {
      const call = sent.slice(after).find((m) => m?.t === 'invoke' && m.cmd === cmd);
      return call && received.find((m) => m?.t === 'result' && m.id === call.id);
    });
  // A call on a connection the page opens the way its own modules do.
  const call = (cmd, args = {}) =>
    page.evaluate(
      ([cmd, args]) =>
        new Promise((resolve) => {
          const marker = globalThis.__TALLYHAND_SHELL__;
          const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
          const path = typeof marker.socket === 'string' ? marker.socket : '/__tallyhand/ws';
          // The window's token, which the page took from its address.
          const token = history.state?.tallyhandToken;
          const ws = new WebSocket(`${scheme}//${location.host}${path}`, ['tallyhand', `tallyhand-token.${token}`]);
          ws.onopen = () => ws.send(JSON.stringify({ t: 'invoke', id: 1, cmd, args }));
          ws.onmessage = (ev) => {
            const msg = JSON.parse(ev.data);
            if (msg.t !== 'result' || msg.id !== 1) return;
            ws.close();
            resolve(msg.ok ? { value: msg.value } : { error: msg.error });
          };
          ws.onerror = () => resolve({ error: 'socket error' });
        }),
      [cmd, args],
    );

  // The printed address opens the popup itself.
  await openPrinted(page, address);
  await page.locator('.zk-banner').waitFor();

  // The pages' own defaults of the stored settings are the program's for a fresh data folder
  // (which only says the onboarding is done; Claude Code's status line there is the person's own).
  const fresh = await until('a state with settings', async () => (await call('get_state')).value?.settings);
  for (const [key, value] of Object.entries(SETTING_DEFAULTS))
    assert.deepEqual(fresh[key], key === 'onboardingDone' ? true : value, key);
  // Whatever else the settings carry is worked out at each push, never stored.
  const facts = ['mcpCliAvailable', 'mcpCommand', 'mcpRegistrationError', 'mcpPortNotice', 'dataDir', 'version', 'claudeSettings',
    'buildFolder', 'launchAtLoginSkipped', 'quickHotkeyMissing'];
  assert.deepEqual(Object.keys(fresh).filter((key) => !(key in SETTING_DEFAULTS) && !facts.includes(key)), []);

  // install_hooks from the banner: our entries beside the user's, byte for byte.
  await page.locator('[data-fk="banner:install"]').click();
  const installed = await answerTo('install_hooks');
  assert.equal(installed.ok, true, `install_hooks: ${installed.error}`);
  const hooksDir = join(dataDir, 'hooks');
  assert.equal(
    readFileSync(join(claudeDir, 'settings.json'), 'utf8'),
    golden('claude-settings.hooks.json').replaceAll('@DATA@', dirname(hooksDir)),
  );
  await until('the banner to go', async () => (await page.locator('.zk-banner').count()) === 0);

  // set_setting from the header's sort button, read back from settings.json.
  const sortCalls = sent.length;
  await page.locator('#zk-sort').click();
  const sorted = await answerTo('set_setting', sortCalls);
  assert.equal(sorted.ok, true, `set_setting: ${sorted.error}`);
  assert.equal(readJson(join(dataDir, 'settings.json')).rowSort, 'done');

  // A session reported by the installed hook; shelved, moved and taken off through its menu.
  const hookEnv = { ...env };
  runHook(dataDir, wrapper, { hook_event_name: 'SessionStart', session_id: SESSION, cwd: project, source: 'startup' }, hookEnv, spawned);
  const row = page.locator(`[data-key="s:${SESSION}"]`).first();
  await row.waitFor({ timeout: PATIENCE_MS });
  const shelveVia = async (item, expected) => {
    const before = sent.length;
    await page.locator(`[data-key="s:${SESSION}"]`).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: item }).click();
    const answer = await answerTo('shelve_session', before);
    assert.equal(answer.ok, true, `shelve_session: ${answer.error}`);
    const pinned = readJson(join(dataDir, 'pinned.json'));
    assert.deepEqual(
      pinned.map((p) => [p.id, p.later === true]),
      expected,
    );
  };
  await shelveVia('Pin session', [[SESSION, false]]);
  mkdirSync(artifactsDir, { recursive: true });
  await page.locator('.zk-shelf-pinned').waitFor();
  await page.screenshot({ path: join(artifactsDir, 'commands-pinned.png') });
  await shelveVia('Move to Later', [[SESSION, true]]);
  const later = page.locator('.zk-shelf-later .zk-shelf-toggle');
  if ((await later.getAttribute('aria-expanded')) === 'false') await later.click();
  await shelveVia('Back to the list', []);

  // A permission prompt: the hook waits; Allow in the popup answers it.
  const waiting = runHook(
    dataDir,
    wrapper,
    {
      hook_event_name: 'PermissionRequest',
      session_id: SESSION,
      cwd: project,
      tool_name: 'Bash',
      tool_input: { command: 'ls -la' },
    },
    hookEnv,
    spawned,
    (o) => o.includes('behavior'),
  );
  // The waiting hook takes the decision file as soon as it lands, so its arrival is watched for.
  let decisionSeen = null;
  const answersDir = join(dataDir, 'perm-answers');
  await until('the answers folder', () => existsSync(answersDir));
  watchAnswers = watch(answersDir, { persistent: false }, (_, name) => {
    if (name && /^[^.].*\.json$/.test(name)) decisionSeen = name;
  });
  // The program takes the request when its folder tells of it (or at its rescan); the page then
  // shows this prompt's row, whose Allow is the one clicked.
  const perm = await until('the permission prompt in the state', async () =>
    (await call('get_state')).value?.perms?.find((p) => p.toolName === 'Bash' && p.toolInput?.includes('ls -la')),
  );
  const allow = page.locator(`[data-key="p:${perm.id}"] .zk-perm-row-allow`);
  await allow.waitFor({ timeout: PATIENCE_MS });
  await page.screenshot({ path: join(artifactsDir, 'commands-permission.png') });
  const beforeAllow = sent.length;
  await allow.click();
  const permAnswer = await answerTo('answer_perm', beforeAllow);
  assert.equal(permAnswer.ok, true, `answer_perm: ${permAnswer.error}`);
  assert.equal(sent.slice(beforeAllow).find((m) => m?.cmd === 'answer_perm')?.args?.permId, perm.id);
  const hookOut = await waiting;
  assert.match(hookOut, /"behavior":\s*"allow"/);
  assert.ok(decisionSeen, 'a decision file appeared under perm-answers/');

  // Claude Code's configuration follows the settings.
  assert.deepEqual(await call('set_setting', { key: 'statuslineCapture', value: true }), { value: null });
  const captured = readJson(join(claudeDir, 'settings.json')).statusLine.command;
  // A copy on a data folder of its own names it, so the captures land there.
  assert.equal(captured, `'${binary}' --statusline --data-dir '${dataDir}' | ~/bin/my-line`);
  assert.deepEqual(await call('set_setting', { key: 'statuslineCapture', value: false }), { value: null });
  assert.equal(readJson(join(claudeDir, 'settings.json')).statusLine.command, '~/bin/my-line');

  const mcp = await until('mcp.json', () => existsSync(join(dataDir, 'mcp.json')) && readJson(join(dataDir, 'mcp.json')));
  assert.deepEqual(await call('set_setting', { key: 'mcpEnabled', value: true }), { value: null });
  await until('claude mcp add', () => existsSync(calls) && readFileSync(calls, 'utf8').includes('add'));
  // An older registration of ours goes first: `claude mcp add` refuses a name it has.
  assert.equal(
    readFileSync(calls, 'utf8'),
    'mcp|remove|--scope|user|tallyhand|\nmcp|add-json|--scope|user|tallyhand|-|\n',
  );
  // The stand-in writes the entry after its call line: wait until it is whole.
  const written = await until('the registration entry', () => {
    try {
      return readJson(entry);
    } catch {
      return false;
    }
  });
  // The relay Claude Code starts for each session: no address, no token.
  assert.deepEqual(written, {
    type: 'stdio',
    command: resolve(binary),
    args: ['--mcp-relay', dataDir],
    env: {},
  });
  assert.equal(JSON.stringify(written).includes(mcp.token), false);
  assert.equal(
    readFileSync(join(claudeDir, 'skills', 'tallyhand', 'SKILL.md'), 'utf8'),
    readFileSync(join(repo, 'skills', 'tallyhand', 'SKILL.md'), 'utf8'),
  );
  assert.deepEqual(await call('set_setting', { key: 'mcpEnabled', value: false }), { value: null });
  await until('claude mcp remove', () => readFileSync(calls, 'utf8').split('mcp|remove|').length === 3);
  assert.equal(existsSync(join(claudeDir, 'skills', 'tallyhand')), false);

  // The rest of the table, each answered through the page's connection.
  const answers = [
    ['get_state', {}, (r) => r.value?.settings?.rowSort === 'done'],
    ['resize_popup', { contentHeight: 300 }, (r) => r.value === null],
    ['resize_popup', { contentHeight: '300' }, (r) => /expected a number, found a string/.test(r.error)],
    ['resize_ask', { contentHeight: 200 }, (r) => r.value === null],
    ['show_ask_window', {}, (r) => r.value === null],
    ['quick_menu_place', { width: 300, height: 200 }, (r) => r.value === null],
    ['quick_menu_open_keelson', {}, (r) => r.value === null],
    ['open_folder', { path: join(root, 'no-such-folder') }, (r) => r.error === `Folder not found: ${join(root, 'no-such-folder')}`],
    ['open_folder', { path: '--help' }, (r) => r.error === 'Folder not found: --help'],
    ['clear_kept', { sessionId: null }, (r) => r.value === null],
    ['reopen_group', { group: 'no such group' }, (r) => r.error === 'nothing left to reopen in that group'],
    ['session_action', { sessionId: SESSION, action: 'Wake' }, (r) => r.error === 'Unknown action: Wake'],
    ['session_action', { sessionId: SESSION, action: 'wake' }, (r) => /the session's terminal could not be reached\.$/.test(r.error ?? '')],
    ['jump_session', { sessionId: 'ffffffff' }, (r) => r.error === 'That session is no longer listed'],
    ['new_session', { cwd: '   ', name: 'x' }, (r) => r.error === 'no folder known for this session'],
    ['new_session', { cwd: project, name: 'x', forkOf: '' }, (r) => r.error === 'unexpected session id'],
    ['open_licenses', {}, (r) => r.value === null],
    ['close_session', { sessionId: SESSION }, (r) => r.value === 'sessionOnly'],
    ['close_session', { sessionId: SESSION }, (r) => r.value === 'alreadyGone'],
    ['forget_closed', { sessionId: SESSION }, (r) => r.value === null],
    ['uninstall_hooks', {}, (r) => r.value === null],
  ];
  for (const [cmd, args, ok] of answers) {
    const r = await call(cmd, args);
    assert.ok(ok(r), `${cmd} ${JSON.stringify(args)} answered ${JSON.stringify(r)}`);
  }
  // The session's process (the stand-in of its latest event) was ended by the close.
  await until('the stand-in to end', () => spawned.some((c) => c.exitCode !== null || c.signalCode !== null));
  // Removing the hooks gives the user's file back byte for byte.
  assert.equal(readFileSync(join(claudeDir, 'settings.json'), 'utf8'), golden('claude-settings.before.json'));
  assert.deepEqual(errors, []);
});
