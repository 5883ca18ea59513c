// The user's journey with the real program, the real Claude Code (in a tmux
// server of the journey's own), Debian's Chromium and nothing stubbed but the
// model API: shared by the test (journey.test.mjs) and `make demo` (demo.mjs).
//
// Each step has a name, a time limit and a body; `runJourney` runs them in
// order, saves a screenshot of the popup after each one, and fails with the
// step's name and the last screenshot's path when a step does not happen in
// time.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from '../../../ui/test/support/until.js';
import { personClick } from '../../../ui/test/support/browser.js';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..', '..');
const e2eDir = resolve(here, '..');
const claudeBin = join(e2eDir, 'node_modules', '.bin');
// Claude Code's key screen shows the key's last 20 characters; pre-approving them skips it.
const apiKey = 'sk-ant-journey-stand-in-key-0123456789abcdef';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The popup draws its panels again on every state push: a control may be
// replaced while it is being clicked; the new one is clicked instead.
async function clickFresh(locator, what) {
  await until(what, async () => {
    try {
      await locator.click({ timeout: 5000 });
      return true;
    } catch (e) {
      if (/not attached|detached/i.test(String(e))) return false;
      throw e;
    }
  });
}

/**
 * Whether a Claude Code screen is its input box: an empty prompt line and, under it, the footer
 * (which names the permission mode, "… mode on", and may or may not add "? for shortcuts").
 */
export const inputBox = (screen) => {
  const lines = screen.split('\n');
  const prompt = lines.findIndex((l) => /^\s*❯\s*$/.test(l));
  return prompt >= 0 && lines.slice(prompt + 1).some((l) => /\? for shortcuts| mode on\b/.test(l));
};

const readJson = (p) => JSON.parse(readFileSync(p, 'utf8'));
// JSON lines; a line still being written is left for the next look.
const readLines = (p) =>
  existsSync(p)
    ? readFileSync(p, 'utf8')
        .split('\n')
        .flatMap((l) => {
          try {
            return [JSON.parse(l)];
          } catch {
            return [];
          }
        })
    : [];

/**
 * The pinned Claude Code from tests/e2e/package-lock.json, installed once under the same lock
 * file and with the same freshness check as the C++ end-to-end tests use. `say` hears, before a
 * wait, what is being waited for (an install takes about a minute, and prints nothing meanwhile).
 */
export function ensureClaudeInstalled({ say } = {}) {
  const fresh =
    '[ -x node_modules/.bin/claude ] && [ ! package-lock.json -nt node_modules/.package-lock.json ]';
  const script = `${fresh} || npm ci --no-audit --no-fund --loglevel=error >&2`;
  let installing = false;
  try {
    execFileSync('sh', ['-c', fresh], { cwd: e2eDir, stdio: 'ignore' });
  } catch {
    installing = true;
    const version = JSON.parse(readFileSync(join(e2eDir, 'package.json'), 'utf8')).dependencies['@anthropic-ai/claude-code'];
    say?.(`Installing Claude Code ${version} from npm into tests/e2e/node_modules (once; about a minute)…`);
  }
  execFileSync('flock', [join(e2eDir, '.install.lock'), 'sh', '-c', script], { cwd: e2eDir, stdio: ['ignore', 'ignore', 'inherit'] });
  if (!existsSync(join(claudeBin, 'claude'))) throw new Error('could not install the pinned Claude Code from npm');
  if (installing) say?.('Claude Code is installed.');
}

/** Starts a program and collects its standard output; `line` resolves with the first match of `re`. */
function start(program, args, options) {
  const child = spawn(program, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const line = (re, ms, what) =>
    until(what, () => {
      if (child.exitCode !== null) throw new Error(`${what}: it ended with code ${child.exitCode}: ${err.slice(-2000)}`);
      return out.match(re)?.[0];
    }, ms);
  return { child, exited, line, output: () => out, errors: () => err };
}

/** The journey's world: folders, the stand-in model API, the program, tmux, the browser. */
export class Journey {
  constructor({ binary, artifacts, browserFactory, keep = false }) {
    this.binary = binary;
    this.artifacts = artifacts;
    this.browserFactory = browserFactory;
    this.keep = keep;
    this.root = mkdtempSync(join(tmpdir(), 'tallyhand-journey-'));
    this.data = join(this.root, 'data');
    this.claude = join(this.root, 'claude');
    this.home = join(this.root, 'home');
    this.projects = { A: join(this.root, 'zebra-app'), B: join(this.root, 'walrus-api') };
    for (const d of [this.data, this.claude, this.home, ...Object.values(this.projects)]) mkdirSync(d, { recursive: true, mode: 0o700 });
    this.socket = `tallyhand-journey-${process.pid}-${Date.now().toString(36)}`;
    // Where `tmux -L` puts it (the journey's tmux commands run without TMUX_TMPDIR).
    this.socketPath = join('/tmp', `tmux-${process.getuid()}`, this.socket);
    this.sessions = {}; // A and B: { id, pid, window }
    this.lastShot = null;
    this.shots = 0;
    this.steps = [];
  }

  /** What Claude Code in the tmux server sees: only the stand-in API is reachable. */
  claudeEnv() {
    return {
      PATH: `${claudeBin}:/usr/local/bin:/usr/bin:/bin`,
      HOME: this.home,
      TERM: 'xterm-256color',
      LANG: 'C.UTF-8',
      CLAUDE_CONFIG_DIR: this.claude,
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${this.apiPort}`,
      ANTHROPIC_API_KEY: apiKey,
      DISABLE_AUTOUPDATER: '1',
      DISABLE_TELEMETRY: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      HTTPS_PROXY: 'http://127.0.0.1:9',
      HTTP_PROXY: 'http://127.0.0.1:9',
      NO_PROXY: '127.0.0.1,localhost',
      // MCP tools offered to the model directly: the stand-in model does not search for tools.
      ENABLE_TOOL_SEARCH: 'false',
    };
  }

  /** `tmux -L <the journey's socket> …`, its output trimmed. */
  tmux(...args) {
    return execFileSync('tmux', ['-L', this.socket, '-f', '/dev/null', ...args], { env: this.claudeEnv(), encoding: 'utf8' }).trim();
  }

  screen(target) {
    try {
      return this.tmux('capture-pane', '-p', '-t', target);
    } catch {
      return '';
    }
  }

  async script(rule) {
    const res = await fetch(`http://127.0.0.1:${this.apiPort}/__script`, { method: 'POST', body: JSON.stringify(rule) });
    if (!res.ok) throw new Error(`the stand-in model refused a rule: ${await res.text()}`);
  }

  async toolResults() {
    return (await fetch(`http://127.0.0.1:${this.apiPort}/__results`)).json();
  }

  toasts(kind) {
    return readLines(join(this.data, 'notifier-calls.jsonl')).filter((t) => !kind || t.kind === kind);
  }

  /** Registry entries Claude Code wrote for its interactive sessions. */
  registry() {
    const dir = join(this.claude, 'sessions');
    if (!existsSync(dir)) return [];
    return readdirSync(dir)
      .filter((n) => /^\d+\.json$/.test(n))
      .flatMap((n) => {
        try {
          return [readJson(join(dir, n))];
        } catch {
          return [];
        }
      });
  }

  async shot(name) {
    mkdirSync(this.artifacts, { recursive: true });
    const file = join(this.artifacts, `${String(++this.shots).padStart(2, '0')}-${name}.png`);
    await this.popup.screenshot({ path: file });
    this.lastShot = file;
    return file;
  }

  /** The popup's row for a session, and what it shows. */
  row(id) {
    return this.popup.locator(`.zk-rows [data-key="s:${id}"], #zk-content [data-key="s:${id}"]`).first();
  }

  /** The status a live row shows ("dead" for a stopped one), or null without a row. */
  rowStatus(id) {
    return this.popup.evaluate((key) => {
      const row = document.querySelector(`#zk-content [data-key="${CSS.escape(key)}"].zk-row`);
      if (!row) return null;
      if (row.classList.contains('zk-row-stopped')) return 'dead';
      return row.querySelector('.zk-row-dot')?.getAttribute('data-status') ?? null;
    }, `s:${id}`);
  }

  /**
   * The person turns to their terminals, so toasts are shown. A browser tab offers no "Minimize to
   * tray" (no page can put its tab away), so the journey asks for the program's own hide the button
   * sends elsewhere; a headless browser keeps every tab in view, so the tab, now behind the
   * terminals, says so itself.
   */
  async hidePopup() {
    await this.popup.locator('#zk-minimize').dispatchEvent('click');
    await this.popupInFront(false);
    await until('the popup to be hidden', () => this.windowShown('popup').then((shown) => shown === false));
  }

  /** A click on the tray icon (the start page stands in for the tray) brings the popup's tab back. */
  async showPopup() {
    await this.start.getByRole('button', { name: 'Click the tray icon' }).click();
    await this.popupInFront(true);
    await until('the popup to be shown', () => this.windowShown('popup'));
  }

  /** The popup's tab reports itself in front (visible and focused) or behind. */
  popupInFront(front) {
    return this.popup.evaluate((front) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (front ? 'visible' : 'hidden') });
      document.hasFocus = () => front;
      document.dispatchEvent(new Event('visibilitychange'));
    }, front);
  }

  /** Whether the start page lists the window as shown. */
  async windowShown(label) {
    const row = this.start.locator('#windows tr', { has: this.start.locator('a', { hasText: new RegExp(`^${label}$`) }) });
    if ((await row.count()) === 0) return null;
    return (await row.locator('td').nth(1).innerText()) === 'yes';
  }

  /** Types a line into a session's pane, as a person at its terminal would. */
  async type(label, text) {
    this.tmux('send-keys', '-t', this.windows[label], '-l', text);
    await sleep(300);
    this.tmux('send-keys', '-t', this.windows[label], 'Enter');
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    await this.browser?.close().catch(() => {});
    if (this.program && this.program.child.exitCode === null) {
      this.program.child.kill('SIGTERM');
      await this.program.exited;
    }
    try {
      this.tmux('kill-server');
    } catch {
      // not running
    }
    rmSync(this.socketPath, { force: true });
    if (this.api && this.api.child.exitCode === null) this.api.child.kill('SIGTERM');
    if (this.api) writeFileSync(join(this.root, 'model-api.log'), this.api.errors());
    // Claude Code's processes may still be writing their last files as the tmux server goes.
    // A straggler that outlives its terminal must not fail the journey: it is
    // given a few more seconds, then the folder is reported and left.
    if (this.keep) return;
    for (let attempt = 1; ; attempt++) {
      try {
        rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
        return;
      } catch (e) {
        if (attempt === 3) {
          console.warn(`could not remove ${this.root}: ${e.message}`);
          return;
        }
        await sleep(2000);
      }
    }
  }
}

/** The journey's steps, in order; each body throws when its step does not happen. */
export function steps() {
  return [
    {
      name: '1 start Tallyhand and the stand-in model API',
      ms: 60000,
      async run(j) {
        j.api = start('node', [join(e2eDir, 'model_api.mjs')], {});
        j.apiPort = Number(await j.api.line(/^\d+$/m, 10000, 'the stand-in model API'));
        // Claude Code's folder as a person who has used it before has it: onboarding done, both
        // projects trusted, the key from the environment approved, the offer to make auto mode the
        // default seen, prompts asked ("default").
        writeFileSync(
          join(j.claude, '.claude.json'),
          JSON.stringify({
            hasCompletedOnboarding: true,
            hasSeenAutoDefaultNudge: true,
            projects: Object.fromEntries(Object.values(j.projects).map((p) => [p, { hasTrustDialogAccepted: true }])),
            customApiKeyResponses: { approved: [apiKey.slice(-20)], rejected: [] },
          }),
          // As Claude Code makes it: only the person may change it, so it may name the program
          // Claude Code starts for agent questions.
          { mode: 0o600 },
        );
        writeFileSync(join(j.claude, 'settings.json'), JSON.stringify({ permissions: { defaultMode: 'default' } }, null, 2));
        const env = {
          ...j.claudeEnv(),
          TALLYHAND_DATA_DIR: j.data,
          TALLYHAND_CLAUDE_DIR: j.claude,
          TALLYHAND_FAKE_NOTIFIER: '1',
          XDG_DATA_HOME: join(j.root, 'xdg-data'),
          XDG_CONFIG_HOME: join(j.root, 'xdg-config'),
          XDG_RUNTIME_DIR: join(j.root, 'xdg-runtime'),
          // The tmux server the journey starts below: Tallyhand talks to it as if run inside it.
          TMUX: `${j.socketPath},0,0`,
          ASAN_OPTIONS: 'detect_leaks=0',
        };
        mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
        j.program = start(j.binary, [], { env });
        j.address = await j.program.line(/http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]+/, 60000, 'the printed address');
      },
    },
    {
      name: '2 onboarding installs the hooks; MCP on from the settings panel',
      ms: 60000,
      async run(j) {
        j.browser = await j.browserFactory();
        j.errors = [];
        const open = async (width, height, name) => {
          const page = await (await j.browser.newContext({ viewport: { width, height } })).newPage();
          page.on('pageerror', (e) => j.errors.push(`${name}: ${String(e)}`));
          return page;
        };
        // The printed address opens the popup itself; the start page, on a path
        // of its own, stands in for the tray and links every window's page.
        const main = await open(380, 640, 'printed address');
        await main.goto(j.address);
        await main.waitForURL(/\/popup\.html$/, { timeout: 30000 });
        await main.close();
        j.start = await open(900, 600, 'start page');
        await j.start.goto(j.address.replace('/#', '/__tallyhand/start#'));
        const windows = await until('the start page to list the windows', async () => {
          const links = await j.start.locator('#windows a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
          return links.length ? Object.fromEntries(links) : null;
        });
        const url = (label) => new URL(windows[label], j.start.url()).href;
        j.popup = await open(380, 640, 'popup');
        await j.popup.goto(url('popup'));
        j.askPage = await open(420, 360, 'ask window');
        j.askUrl = url('ask');

        await j.popup.locator('.zk-onboarding').waitFor();
        await j.shot('onboarding');
        await j.popup.locator('[data-fk="ob:install"]').click();
        await until('the hooks to install', async () => (await j.popup.locator('[data-fk="ob:install"]').innerText()) === 'Installed');
        // Allow/Deny from the popup needs the permission hook: on unless it is off already.
        const takeover = j.popup.locator('[data-fk="ob:takeover"]');
        if ((await takeover.innerText()) !== 'On') await takeover.click();
        await j.popup.locator('[data-fk="ob:no"]').click();
        await j.popup.locator('[data-fk="ob:continue"]').click();
        await j.popup.locator('.zk-onboarding').waitFor({ state: 'detached' });

        // Claude Code's settings now hold the installer's entries, as its golden form has them,
        // and what the user had there stays.
        const golden = readJson(join(repo, 'ui', 'test', 'fixtures', 'commands', 'claude-settings.hooks.json'));
        const ours = JSON.parse(
          JSON.stringify(golden.hooks, (k, v) => (typeof v === 'string' ? v.replaceAll('@DATA@', j.data) : v)),
        );
        // The commands that run the data folder's hook script (the golden form holds a person's own too).
        const runsOurs = (h) => h.command.includes(`cd -P -- '${j.data}'`) && h.command.includes("'hooks/tallyhand-hook.sh'");
        for (const [event, groups] of Object.entries(ours)) ours[event] = groups.filter((g) => g.hooks.every(runsOurs));
        const settings = readJson(join(j.claude, 'settings.json'));
        // The events keep the order the person's file gave them; what each holds is compared.
        assertEqual(sortedKeys(settings.hooks), sortedKeys(ours), 'the hooks in Claude Code’s settings.json');
        assertEqual(settings.permissions, { defaultMode: 'default' }, 'the user’s own settings');

        // Agent questions: the settings panel's switch registers, with `claude`, the relay Claude Code
        // starts for each session; it reaches the running program over the data folder's channel.
        await clickFresh(j.popup.locator('#zk-gear'), 'the settings button');
        const mcp = j.popup.locator('[data-fk="btn:mcp"]');
        await clickFresh(mcp, 'the agent-questions button');
        const registered = await until('`claude` to register the relay', () => {
          try {
            return readJson(join(j.claude, '.claude.json')).mcpServers?.tallyhand;
          } catch {
            return null; // Claude Code is rewriting it
          }
        });
        assertEqual([registered.command, registered.args], [j.binary, ['--mcp-relay', j.data]], 'the registered relay');
        // The HTTP server's token stays in the data folder.
        const info = readJson(join(j.data, 'mcp.json'));
        assertEqual(readFileSync(join(j.claude, '.claude.json'), 'utf8').includes(info.token), false, 'the token in Claude Code’s file');
        await j.shot('settings-panel');
        await clickFresh(j.popup.locator('[data-fk="btn:back"]'), 'the back button');
      },
    },
    {
      name: '3 two Claude Code sessions in tmux show up, titled by their latest prompt',
      ms: 90000,
      async run(j) {
        const launch = (label) => `cd '${j.projects[label]}' && exec claude`;
        j.tmux('new-session', '-d', '-s', 'journey', '-n', 'A', '-x', '160', '-y', '48', launch('A'));
        j.tmux('new-window', '-d', '-t', 'journey', '-n', 'B', launch('B'));
        j.tmux('set-option', '-g', 'remain-on-exit', 'off');
        j.windows = { A: j.tmux('display', '-p', '-t', 'journey:A', '#{window_id}'), B: j.tmux('display', '-p', '-t', 'journey:B', '#{window_id}') };
        for (const label of ['A', 'B']) {
          await until(`session ${label}'s input box`, () => {
            const s = j.screen(j.windows[label]);
            // First screens a pre-seeded folder should not show, passed should one come all the same:
            // the key from the environment (taken), the offer of auto mode (declined).
            const flat = s.replace(/\s+/g, ' ');
            if (flat.includes('Do you want to use this API key?')) j.tmux('send-keys', '-t', j.windows[label], 'Up', 'Enter');
            else if (/auto mode (as )?your default/i.test(flat)) j.tmux('send-keys', '-t', j.windows[label], 'Escape');
            else return inputBox(s);
            return false;
          }, 60000).catch((e) => {
            throw new Error(`${e.message}; its screen:\n${j.screen(j.windows[label])}`);
          });
        }
        // Each first prompt is answered after a moment, so the row is seen working.
        j.prompts = { A: 'Tidy the zebra fixtures', B: 'Sketch the walrus migration' };
        for (const label of ['A', 'B']) await j.script({ match: j.prompts[label], text: `Done: ${j.prompts[label]}.`, delayMs: 3000 });
        await j.hidePopup();
        for (const label of ['A', 'B']) await j.type(label, j.prompts[label]);
        for (const label of ['A', 'B']) {
          const entry = await until(`session ${label} in Claude Code's registry`, () =>
            j.registry().find((e) => e.cwd === j.projects[label]),
          );
          j.sessions[label] = { id: entry.sessionId, pid: entry.pid };
        }
        const seen = { A: new Set(), B: new Set() };
        await until('both rows working, then idle, titled by their latest prompts', async () => {
          let done = true;
          for (const label of ['A', 'B']) {
            const { id } = j.sessions[label];
            const status = await j.rowStatus(id);
            if (status) seen[label].add(status);
            const title = status ? await j.row(id).locator('.zk-row-title').innerText() : '';
            done &&= seen[label].has('working') && status === 'idle' && title === j.prompts[label];
          }
          return done;
        }, 60000).catch(async (e) => {
          const shown = [];
          for (const label of ['A', 'B']) shown.push(`${label}: ${[...seen[label]]} title ${JSON.stringify(await j.row(j.sessions[label].id).locator('.zk-row-title').innerText().catch(() => ''))}`);
          throw new Error(`${e.message} (${shown.join('; ')}; registry ${JSON.stringify(j.registry())})`);
        });
        const idle = await until('an idle toast', () => j.toasts('idle')[0], 15000);
        assertEqual(
          Object.values(j.sessions).some((x) => x.id === idle.sessionId),
          true,
          'the idle toast names one of the sessions',
        );
        await j.showPopup();
        await j.shot('popup-two-sessions');
      },
    },
    {
      name: '4 a permission prompt answered with Allow in the popup',
      ms: 60000,
      async run(j) {
        const marker = join(j.projects.A, 'allowed-marker');
        const command = `touch '${marker}' && printf 'ran:%s' $((6*7))`;
        await j.script({ match: 'Check the zebra build', tool: { name: 'Bash', input: { command, description: 'Check the build' } } });
        await j.hidePopup();
        await j.type('A', 'Check the zebra build');
        const { id } = j.sessions.A;
        await until('a permission toast', () => j.toasts('attention').find((t) => t.body.includes('requests permission')), 30000);
        await until('session A waiting for the person', async () => (await j.rowStatus(id)) === 'attention');
        await j.showPopup();
        // The popup's row names the tool; the ask window beside it shows the whole command.
        const prompt = j.popup.locator('.zk-perm-row', { hasText: 'Run Bash?' }).filter({ hasText: 'zebra-app' });
        await prompt.waitFor();
        await j.askPage.goto(j.askUrl);
        await j.askPage.locator('.zk-perm', { hasText: marker }).waitFor();
        await j.askPage.screenshot({ path: join(j.artifacts, 'permission-ask-window.png') });
        await j.shot('permission-prompt');
        await prompt.locator('.zk-perm-row-allow').click();
        const told = await until('the command’s output at the model', async () =>
          (await j.toolResults()).find((r) => r.content.includes('ran:42')),
        );
        assertEqual(told, { content: 'ran:42', is_error: false }, 'what the model was told');
        assertEqual(existsSync(marker), true, 'the allowed command ran');
        await until('session A idle again', async () => (await j.rowStatus(id)) === 'idle');
      },
    },
    {
      name: '5 an agent question answered in the ask window',
      ms: 60000,
      async run(j) {
        const question = 'Ship the walrus release today?';
        await j.script({
          match: 'Ask me about the walrus release',
          tool: { name: 'mcp__tallyhand__ask_user', input: { question, options: ['Ship it', 'Wait a day'], context: j.projects.B } },
        });
        await j.type('B', 'Ask me about the walrus release');
        const asked = j.askPage.locator('.zk-ask-question', { hasText: question });
        // Claude Code asks before it calls a tool of a new server: that prompt is answered in the popup too.
        // A prompt already answered can still be on show until the next state takes it away, and a
        // click on it waits for a button that is leaving: each look tries briefly, the next looks again.
        await until('the question in the ask window', async () => {
          const allow = j.popup.locator('.zk-perm-row-allow');
          if ((await allow.count()) > 0 && (await allow.first().isVisible()))
            await allow.first().click({ timeout: 2000 }).catch(() => {});
          return (await asked.count()) > 0;
        });
        // The question is B's: the agent passed its folder along.
        assertEqual(await j.askPage.locator('.zk-ask-name').first().innerText(), 'walrus-api', 'who asks');
        await j.askPage.screenshot({ path: join(j.artifacts, 'ask-window.png') });
        await personClick(j.askPage.locator('.zk-ask-option', { hasText: 'Wait a day' }));
        const told = await until('the answer at the model', async () =>
          (await j.toolResults()).find((r) => r.content.includes('Wait a day')),
        );
        assertEqual(JSON.parse(told.content).answer, 'Wait a day', 'the answer the model was given');
      },
    },
    {
      name: '6 a click on session B’s row jumps to its tmux window',
      ms: 30000,
      async run(j) {
        assertEqual(j.tmux('display', '-p', '-t', 'journey', '#{window_id}'), j.windows.A, 'the active window before');
        await j.row(j.sessions.B.id).locator('.zk-row-title').click();
        await until('B’s window to become the active one', () => j.tmux('display', '-p', '-t', 'journey', '#{window_id}') === j.windows.B);
      },
    },
    {
      name: '7 session A exits, shows in Recently closed and history, and reopens',
      ms: 60000,
      async run(j) {
        const { id } = j.sessions.A;
        // The title follows the latest prompt; the closed entry keeps the one it had.
        const title = await j.row(id).locator('.zk-row-title').innerText();
        assertEqual(title, 'Check the zebra build', 'A’s title before it exits');
        await j.type('A', '/exit');
        await until('A’s row to leave the live list', async () => (await j.row(id).count()) === 0);
        const closed = j.popup.locator(`[data-key="c:${id}"]`);
        const toggle = j.popup.locator('.zk-closed-toggle');
        await until('A in Recently closed', async () => {
          if ((await closed.count()) > 0) return true;
          // The section may start folded: open it, and give the page a moment to show it.
          if ((await toggle.count()) > 0 && (await toggle.getAttribute('aria-expanded')) === 'false') {
            await toggle.click();
            await sleep(500);
          }
          return false;
        });
        // The title it had, until the next tick's closed-title check sets the
        // transcript's own title (its first prompt) in its place.
        const closedTitle = await closed.locator('.zk-closed-title').innerText();
        if (closedTitle !== title && closedTitle !== j.prompts.A)
          throw new Error(`the closed row’s title: expected "${title}" or "${j.prompts.A}", found "${closedTitle}"`);
        await j.shot('recently-closed');

        // All history finds it by a word of its first prompt ("Tidy the zebra fixtures").
        await j.popup.locator('#zk-search').click();
        await j.popup.locator('.zk-filter-input').fill('fixtures');
        const history = j.popup.locator('.zk-hist-toggle');
        if ((await history.getAttribute('aria-checked')) !== 'true') await history.click();
        await j.popup.locator(`.zk-hist-row[data-id="${id}"]`).waitFor();
        await j.shot('all-history');
        await j.popup.keyboard.press('Escape');
        await j.popup.keyboard.press('Escape');

        const before = j.tmux('list-windows', '-t', 'journey', '-F', '#{window_id}').split('\n');
        await closed.click();
        const resumed = await until('claude --resume in a new tmux window', () =>
          j
            .tmux('list-panes', '-s', '-t', 'journey', '-F', '#{window_id}\t#{pane_start_command}')
            .split('\n')
            .map((l) => l.split('\t'))
            .find(([w, cmd]) => !before.includes(w) && cmd.includes(`--resume ${id}`)),
        );
        j.windows.A2 = resumed[0];
        // The resumed session keeps its id: its row is live again and leaves Recently closed.
        await until('A’s row back in the live list', async () => (await j.rowStatus(id)) !== null && (await closed.count()) === 0);
      },
    },
    {
      name: '8 session B killed: its row is marked dead',
      ms: 30000,
      async run(j) {
        const { id, pid } = j.sessions.B;
        process.kill(pid, 'SIGKILL');
        const killed = Date.now();
        // The liveness check runs with the maintenance tick, every 10 s.
        await until('B’s row marked dead', async () => (await j.rowStatus(id)) === 'dead', 12000);
        j.deadAfterMs = Date.now() - killed;
      },
    },
    {
      name: '9 Quit from the popup',
      ms: 30000,
      async run(j) {
        await j.popup.locator('#zk-quit').click();
        const { code, signal } = await j.program.exited;
        assertEqual({ code, signal }, { code: 0, signal: null }, 'how the program ended');
        for (const f of ['live-sessions.json', 'live-sessions.prev.json']) assertEqual(existsSync(join(j.data, f)), false, `${f} after the quit`);
        const log = readFileSync(join(j.data, 'logs', 'tallyhand.log'), 'utf8');
        const errors = log.split('\n').filter((l) => / ERROR /.test(l));
        assertEqual(errors, [], 'errors in the log');
      },
    },
  ];
}

// A copy with every object's keys in sorted order, for comparing content alone.
export function sortedKeys(v) {
  if (Array.isArray(v)) return v.map(sortedKeys);
  if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortedKeys(v[k])]));
  return v;
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, found ${a}`);
}

/**
 * Runs the steps in order. `before(step)` runs ahead of each step (the demo waits for Enter there).
 * A step that fails or runs out of time ends the journey with its name and the last screenshot.
 */
export async function runJourney(j, { before = async () => {}, only = Infinity } = {}) {
  const list = steps().slice(0, only);
  for (const step of list) {
    await before(step);
    let timer;
    const began = Date.now();
    try {
      await Promise.race([
        step.run(j),
        new Promise((_, reject) => {
          // A two-core machine running the other tests beside it is slower
          // than a person's; the limits are for a step that does not happen.
          const limit = step.ms * 2;
          timer = setTimeout(() => reject(new Error(`did not happen within ${limit / 1000} s`)), limit);
        }),
      ]);
      clearTimeout(timer);
      if (j.popup) await j.shot(step.name.replace(/^(\d+).*/, 'step-$1'));
    } catch (error) {
      clearTimeout(timer);
      if (j.popup) await j.shot(`failed-${step.name.replace(/^(\d+).*/, '$1')}`).catch(() => {});
      const log = join(j.data, 'logs', 'tallyhand.log');
      throw new Error(
        `step "${step.name}" failed: ${error.message}\nlast screenshot: ${j.lastShot ?? '(none)'}\nlog: ${log}`,
        { cause: error },
      );
    }
    j.steps.push({ name: step.name, ms: Date.now() - began });
  }
}
