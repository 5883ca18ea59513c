// The real program on a real, private desktop (support/desktop.js): Xvfb, xfwm4, dunst, the panel
// with its systray, and xdg-open set to a browser wrapper that starts Chromium. What a person sees:
// a window whose first opening brought no page opens again; the tray icon appears when the panel
// starts after the program; a question's toast is let through while its ask page sits in a tab out
// of view, its click opens the ask window again, and the toast goes once the question is answered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir } from './support/browser.js';
import { startDesktop, until } from './support/desktop.js';
import { startProgram, tallyhandBinary } from './support/program.js';

const LIMIT = 90_000;

/** The program on `desktop`, with its data and Claude folders under the desktop's own. */
function startOnDesktop(desktop, t) {
  const dataDir = join(desktop.root, 'data');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const env = {
    ...desktop.env,
    TALLYHAND_DATA_DIR: dataDir,
    TALLYHAND_CLAUDE_DIR: join(desktop.root, 'claude'),
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  const program = startProgram({ dataDir, root: desktop.root, env });
  // The program goes before the desktop it runs on.
  t.after(async () => {
    await program.stop();
    await desktop.stop();
  });
  const logged = (text) => {
    const file = join(dataDir, 'logs', 'tallyhand.log');
    return existsSync(file) && readFileSync(file, 'utf8').includes(text);
  };
  return { program, env, dataDir, logged };
}

async function shot(desktop, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await desktop.screenshot(join(artifactsDir, `${name}.png`));
}

/** The pages of the browser the opener started whose address holds `part`. */
async function pagesAt(desktop, part) {
  const browser = await desktop.browser();
  if (!browser) return [];
  return browser.contexts().flatMap((c) => c.pages()).filter((p) => p.url().includes(part));
}

/** One JSON-RPC message to the program's MCP server: the response. */
async function mcp(config, session, body) {
  return fetch(`http://127.0.0.1:${config.port}/mcp`, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      authorization: `Bearer ${config.token}`,
      ...(session ? { 'mcp-session-id': session } : {}),
    },
    body: JSON.stringify(body),
  });
}

/** An agent's question through the MCP server, as Claude Code asks it; resolves once answered. */
async function askQuestion(dataDir, question, options) {
  const config = await until(() => {
    try {
      return JSON.parse(readFileSync(join(dataDir, 'mcp.json'), 'utf8'));
    } catch {
      return undefined;
    }
  }, 'mcp.json', LIMIT);
  const init = await mcp(config, undefined, {
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'desktop-test', version: '1' } },
  });
  const session = init.headers.get('mcp-session-id') ?? undefined;
  await init.text();
  await (await mcp(config, session, { jsonrpc: '2.0', method: 'notifications/initialized' })).text();
  const call = await mcp(config, session, {
    jsonrpc: '2.0',
    id: 2,
    method: 'tools/call',
    params: { name: 'ask_user', arguments: { question, options, context: join(dataDir, 'nowhere') } },
  });
  return call.text();
}

const displayed = async (desktop) => Number((await desktop.dunst(['count', 'displayed'])).trim());

test('a window whose opening brought no page opens it again', { timeout: 300_000 }, async (t) => {
  const desktop = await startDesktop({ dropOpens: 1 });
  const { program, env } = startOnDesktop(desktop, t);
  await program.address;
  // The popup's first opening is dropped by the browser: no page comes.
  await until(() => desktop.opens().length === 1, 'the first opening', LIMIT);
  // A later start hands over to the running program, which surfaces the popup; once the first
  // opening has had its time, the opener is called again.
  await until(
    async () => {
      if (desktop.opens().length >= 2) return true;
      const again = spawn(tallyhandBinary, [], { env, stdio: 'ignore' });
      await new Promise((r) => again.on('exit', r));
      return desktop.opens().length >= 2;
    },
    'a second opening',
    LIMIT,
  );
  const [popup] = await until(async () => {
    const found = await pagesAt(desktop, '/popup.html');
    return found.length ? found : undefined;
  }, 'the popup in the browser', LIMIT);
  await popup.locator('#zk-content > *').first().waitFor({ timeout: LIMIT });
  await shot(desktop, 'desktop-popup-opened-again');
  assert.equal(desktop.opens().length, 2);
});

test('a panel started after the program shows its tray icon', { timeout: 300_000 }, async (t) => {
  const desktop = await startDesktop({ dropOpens: 100 });
  const { program, logged } = startOnDesktop(desktop, t);
  await program.address;
  await until(() => logged('no tray is available on this desktop'), 'the program to find no tray', LIMIT);
  await desktop.startPanel();
  const items = await until(async () => {
    const now = await desktop.trayItems();
    return now.some((i) => i.includes(`StatusNotifierItem-${program.child.pid}-`)) ? now : undefined;
  }, 'the icon in the tray', LIMIT);
  assert.equal(items.length, 1);
  await until(() => logged('tray icon shown on the desktop'), 'the program to hear it', LIMIT);
  await shot(desktop, 'desktop-tray-after-panel');
});

test('a question reaches the person while its ask page sits in a tab out of view', { timeout: 400_000 }, async (t) => {
  const desktop = await startDesktop({ panel: true });
  const { program, dataDir } = startOnDesktop(desktop, t);
  await program.address;
  const [popup] = await until(async () => {
    const found = await pagesAt(desktop, '/popup.html');
    return found.length ? found : undefined;
  }, 'the popup in the browser', LIMIT);

  // The first question opens the ask window in a tab of its own, with a toast.
  const first = askQuestion(dataDir, 'Ship the release?', ['Ship it', 'Wait']);
  const [ask] = await until(async () => {
    const found = await pagesAt(desktop, '/ask.html');
    return found.length ? found : undefined;
  }, 'the ask page', LIMIT);
  await ask.getByText('Ship the release?').first().waitFor({ timeout: LIMIT });
  await until(async () => (await displayed(desktop)) === 1, 'the question’s toast', LIMIT);
  await shot(desktop, 'desktop-question-toast');

  // Answered, the question's toast goes.
  await ask.getByRole('button', { name: 'Ship it' }).click();
  assert.match(await first, /Ship it/);
  await until(async () => (await displayed(desktop)) === 0, 'the answered question’s toast to go', LIMIT);

  // The popup's tab in front: the ask page reports itself out of view.
  await popup.bringToFront();
  await until(() => ask.evaluate(() => document.visibilityState === 'hidden'), 'the ask tab out of view', LIMIT);
  const before = desktop.opens().length;

  // A second question: its toast is shown, and its click opens the ask window again in front.
  const second = askQuestion(dataDir, 'Deploy to production?', ['Deploy', 'Hold']);
  await until(async () => (await displayed(desktop)) === 1, 'the second question’s toast', LIMIT);
  const history = await desktop.dunst(['history']);
  assert.match(history, /Deploy to production\?/);
  await shot(desktop, 'desktop-second-question-toast');
  await desktop.dunst(['action', '0']);
  await until(() => desktop.opens().length === before + 1, 'the toast’s click to open the ask window', LIMIT);
  const fresh = await until(async () => {
    const found = await pagesAt(desktop, '/ask.html');
    return found.length > 1 ? found[found.length - 1] : undefined;
  }, 'a new ask page', LIMIT);
  await fresh.getByText('Deploy to production?').first().waitFor({ timeout: LIMIT });
  await until(() => fresh.evaluate(() => document.visibilityState === 'visible'), 'the new ask page in view', LIMIT);
  await shot(desktop, 'desktop-ask-opened-by-toast');
  await fresh.getByRole('button', { name: 'Hold' }).click();
  assert.match(await second, /Hold/);
});
