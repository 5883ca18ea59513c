// The official MCP TypeScript SDK client (pinned in package-lock.json) against
// the MCP server of the real program: it connects over Streamable HTTP with
// the bearer token from mcp.json, lists the tools, and calls them. Questions
// are answered the way the program's pages answer them: the popup page, in
// Chromium, invokes `answer_ask` on its connection to the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport, StreamableHTTPError } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { programWorld } from '../../ui/test/support/program.js';
import { until } from '../../ui/test/support/until.js';
import { launchBrowser } from '../../ui/test/support/browser.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

const KEEPALIVE_MS = 250;


let dataDir;
let child;
let browser;
let page;
let config;
let endpoint;

function startTallyhand() {
  child = spawn(binary, [], {
    env: {
      ...process.env,
      TALLYHAND_DATA_DIR: dataDir,
      TALLYHAND_MCP_KEEPALIVE_MS: String(KEEPALIVE_MS),
      TALLYHAND_FAKE_NOTIFIER: '1',
      XDG_DATA_HOME: join(dataDir, 'xdg-data'),
      XDG_CONFIG_HOME: join(dataDir, 'xdg-config'),
      ASAN_OPTIONS: 'detect_leaks=0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 120000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]+/);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[0]);
      }
    });
    child.on('exit', (code) => reject(new Error(`tallyhand exited with ${code}: ${out}`)));
  });
}

// A command of the program, sent from the popup page as its own scripts send it.
async function invoke(cmd, args = {}) {
  return page.evaluate(
    async ([cmd, args]) => {
      const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
      const shell = await import(href);
      try {
        return { ok: (await shell.invoke(cmd, args)) ?? null };
      } catch (e) {
        return { error: String(e) };
      }
    },
    [cmd, args],
  );
}

// The questions the program has persisted, by id.
function pendingAsks() {
  const dir = join(dataDir, 'asks');
  if (!existsSync(dir)) return new Map();
  const asks = new Map();
  for (const name of readdirSync(dir)) {
    if (!name.endsWith('.json')) continue;
    try {
      const ask = JSON.parse(readFileSync(join(dir, name), 'utf8'));
      asks.set(ask.id, ask);
    } catch {
      // being replaced; read again on the next poll
    }
  }
  return asks;
}

const askNamed = (question) =>
  until(`the question “${question}”`, () => [...pendingAsks().values()].find((a) => a.question === question));

async function connect(headers = { Authorization: `Bearer ${config.token}` }) {
  const client = new Client({ name: 'tallyhand-sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), { requestInit: { headers } });
  await client.connect(transport);
  return { client, transport };
}

before(async () => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-mcp-sdk-'));
  mkdirSync(dataDir, { recursive: true });
  const url = await startTallyhand();
  // Set-up starts the MCP server after the shell prints its address.
  config = await until('mcp.json', () => programWorld(dataDir).json('mcp.json'), 120000);
  endpoint = `http://127.0.0.1:${config.port}/mcp`;
  browser = await launchBrowser();
  page = await browser.newPage();
  // The printed address leads on to the popup's page.
  await page.goto(url);
  await page.waitForURL(/\/popup\.html$/);
  await page.waitForFunction(() => document.querySelector('link[rel="modulepreload"][href*="event-"]'));
});

after(async () => {
  await browser?.close();
  // The program writes its last files as it quits: the folder goes once it has.
  if (child && child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('initialize and tools/list: the server, its protocol and the four tools with their schemas', async () => {
  const { client, transport } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tallyhand', version: '0.1.170' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.equal(transport.protocolVersion, '2025-06-18');
    assert.deepEqual(await client.ping(), {});

    const { tools } = await client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(tools.map((t) => t.name), ['ask_user', 'update_ask', 'cancel_ask', 'notify_user']);
    const expected = {
      ask_user: { props: ['context', 'detail', 'options', 'question', 'questions', 'timeout_seconds'], required: undefined },
      update_ask: { props: ['ask_id', 'detail', 'options', 'question'], required: ['ask_id'] },
      cancel_ask: { props: ['ask_id'], required: ['ask_id'] },
      notify_user: { props: ['context', 'message'], required: ['message'] },
    };
    for (const [name, want] of Object.entries(expected)) {
      const schema = byName[name].inputSchema;
      assert.equal(schema.type, 'object', name);
      assert.deepEqual(Object.keys(schema.properties).sort(), want.props, name);
      assert.deepEqual(schema.required, want.required, name);
      assert.ok(byName[name].description.length > 40, name);
    }
    const ask = byName.ask_user.inputSchema.properties;
    assert.deepEqual(ask.timeout_seconds, {
      type: 'number',
      maximum: 3600,
      description: 'Seconds to wait before giving up (max 3600). Omit or pass 0 to wait indefinitely (persistent).',
    });
    assert.deepEqual(ask.options.items, { type: 'string' });
    assert.deepEqual(ask.questions.items.required, ['question']);
    assert.deepEqual(Object.keys(ask.questions.items.properties).sort(), ['header', 'multiSelect', 'options', 'question']);
    assert.equal(ask.questions.items.properties.multiSelect.type, 'boolean');
  } finally {
    await client.close();
  }
});

test('ask_user waits with progress notifications and returns the answer given on the page', async () => {
  const { client } = await connect();
  try {
    const progress = [];
    // The client's own limit is shorter than the wait: only the keep-alive
    // notifications, which restart it, keep the call going.
    const limit = 5000;
    const started = Date.now();
    const call = client.callTool(
      {
        name: 'ask_user',
        arguments: { question: 'Deploy to staging?', options: ['Yes', 'No'], detail: 'Tests are green.', context: dataDir },
      },
      undefined,
      { onprogress: (p) => progress.push(p), timeout: limit, resetTimeoutOnProgress: true },
    );
    const ask = await askNamed('Deploy to staging?');
    assert.deepEqual(ask.options, ['Yes', 'No']);
    assert.equal(ask.detail, 'Tests are green.');
    assert.equal(ask.context, dataDir);
    await until('progress notifications past the client\'s limit', () => progress.length >= 20 && Date.now() - started > limit);

    const answered = await invoke('answer_ask', { askId: ask.id, answer: 'Yes', kind: 'option' });
    assert.deepEqual(answered, { ok: null });
    const result = await call;
    assert.deepEqual(result.structuredContent, { answer: 'Yes', ask_id: ask.id, kind: 'option' });
    assert.equal(result.isError, false);
    assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify({ answer: 'Yes', ask_id: ask.id, kind: 'option' }) }]);

    assert.ok(Date.now() - started > limit);
    progress.forEach((p, i) => {
      assert.equal(p.progress, i + 1);
      assert.equal(p.message, 'waiting for the human to answer');
      assert.equal(p.total, undefined);
    });
    await until('the answered question to leave', () => !pendingAsks().has(ask.id));
  } finally {
    await client.close();
  }
});

// JSON.stringify writes half a surrogate pair as its escape, in the SDK's
// request and in the page's call alike: that character reads as U+FFFD and
// neither the question nor its answer is lost.
test('half a surrogate pair costs one character, not the question or its answer', async () => {
  const { client } = await connect();
  try {
    const cases = [
      ['lone high', '\ud800', '\ufffd'],
      ['lone low', '\udc00', '\ufffd'],
      ['reversed pair', '\ude00\ud83d', '\ufffd\ufffd'],
      ['valid pair', '\ud83d\ude00', '\ud83d\ude00'],
    ];
    for (const [what, sent, read] of cases) {
      const call = client.callTool({ name: 'ask_user', arguments: { question: `Ship it ${sent}? (${what})` } }, undefined, {
        onprogress: () => {},
        resetTimeoutOnProgress: true,
      });
      const ask = await askNamed(`Ship it ${read}? (${what})`);
      assert.deepEqual(await invoke('answer_ask', { askId: ask.id, answer: `Yes ${sent}`, kind: 'text' }), { ok: null }, what);
      assert.deepEqual((await call).structuredContent, { answer: `Yes ${read}`, ask_id: ask.id, kind: 'text' }, what);
    }
  } finally {
    await client.close();
  }
});

test('update_ask and cancel_ask from a second client reach the waiting call', async () => {
  const waiting = await connect();
  const other = await connect();
  try {
    const call = waiting.client.callTool(
      { name: 'ask_user', arguments: { question: 'Merge the branch?', options: ['Merge'] } },
      undefined,
      { onprogress: () => {}, resetTimeoutOnProgress: true },
    );
    const ask = await askNamed('Merge the branch?');

    const updated = await other.client.callTool({
      name: 'update_ask',
      arguments: { ask_id: ` ${ask.id} `, question: 'Merge the branch now?', options: [] },
    });
    assert.deepEqual(updated.structuredContent, { ask_id: ask.id, updated: true });
    const revised = await askNamed('Merge the branch now?');
    assert.equal(revised.id, ask.id);
    assert.equal(revised.options, null);

    const cancelled = await other.client.callTool({ name: 'cancel_ask', arguments: { ask_id: ask.id } });
    assert.deepEqual(cancelled.structuredContent, { ask_id: ask.id, cancelled: true });
    assert.deepEqual(cancelled.content, [{ type: 'text', text: 'Ask cancelled.' }]);
    assert.deepEqual((await call).structuredContent, { answer: '', ask_id: ask.id, kind: 'cancelled' });
    assert.equal(pendingAsks().has(ask.id), false);

    // Once it is gone, both tools say so, in their own words.
    const again = await other.client.callTool({ name: 'cancel_ask', arguments: { ask_id: ask.id } });
    assert.equal(again.isError, true);
    assert.match(again.content[0].text, new RegExp(`^No pending ask with id ${ask.id} — it may have already been`));
    const late = await other.client.callTool({ name: 'update_ask', arguments: { ask_id: ask.id, question: 'x' } });
    assert.equal(late.isError, true);
    assert.match(late.content[0].text, new RegExp(`^No pending ask with id ${ask.id} — it may have been answered`));
  } finally {
    await waiting.client.close();
    await other.client.close();
  }
});

test('a timed ask ends as a timeout on both roads', async () => {
  const { client } = await connect();
  try {
    for (const [road, options] of [
      ['streamed', { onprogress: () => {} }],
      ['plain', {}],
    ]) {
      const question = `Still there (${road})?`;
      const started = Date.now();
      const result = await client.callTool({ name: 'ask_user', arguments: { question, timeout_seconds: 1 } }, undefined, options);
      assert.equal(result.isError, false, road);
      assert.equal(result.structuredContent.kind, 'timeout', road);
      assert.equal(result.structuredContent.answer, '', road);
      assert.ok(Date.now() - started >= 900, `${road}: returned after ${Date.now() - started} ms`);
    }
  } finally {
    await client.close();
  }
});

test('a client that gives up and goes away takes its question off the screen', async () => {
  const { client } = await connect();
  const abort = new AbortController();
  const call = client.callTool({ name: 'ask_user', arguments: { question: 'Abandoned?' } }, undefined, {
    onprogress: () => {},
    signal: abort.signal,
  });
  const ask = await askNamed('Abandoned?');
  abort.abort('the agent moved on');
  await assert.rejects(call);
  // Withdrawn once the connection is gone, at the next keep-alive.
  await client.close();
  await until('the abandoned question to leave', () => !pendingAsks().has(ask.id));
  // The log is written by a thread of its own, a moment later.
  const cancelled = new RegExp(`ask cancelled \\(R-19\\.5\\) ask_id=${ask.id}`);
  await programWorld(dataDir).logged('the cancellation in the log', cancelled);
});

// The toasts the program raised (TALLYHAND_FAKE_NOTIFIER=1 records them).
function toasts() {
  return programWorld(dataDir).lines('notifier-calls.jsonl');
}

test('notify_user returns at once and raises a toast, or shows the message in the popup in view', async () => {
  const { client } = await connect();
  try {
    // The popup's page is in view and focused (the ask window shows without
    // taking the focus): a notification would tell the user what they are
    // looking at. Then the user turns away: the tab, now behind, says so (a
    // program cannot hide a browser tab, and a headless one stays in view).
    for (const [message, inView] of [
      ['Build finished.', true],
      ['Deploy finished.', false],
    ]) {
      if (!inView) {
        await tabInFront(false);
        await until('the popup out of view', async () => (await invoke('plugin:window|is_visible', { label: 'popup' })).ok === false);
      }
      const result = await client.callTool({ name: 'notify_user', arguments: { message, context: join(dataDir, message) } });
      assert.equal(result.isError, false, message);
      assert.deepEqual(result.content, [{ type: 'text', text: 'Notification delivered.' }]);
      assert.equal(result.structuredContent.delivered, true, message);
      assert.match(result.structuredContent.id, /^ntf-\d+-\d+$/);
      if (inView) {
        // No toast over the popup the person is reading: the popup says it, until dismissed.
        const line = page.locator('.zk-agent-notice', { hasText: message });
        await line.waitFor({ timeout: 30000 });
        assert.equal(await line.locator('.zk-agent-notice-text').innerText(), message);
        mkdirSync(join(repo, 'build', 'ui-artifacts'), { recursive: true });
        await page.screenshot({ path: join(repo, 'build', 'ui-artifacts', 'sdk-notify-in-popup.png') });
        await line.getByRole('button', { name: 'Dismiss' }).click();
      }
    }
    // The call returns at once; the toast follows from the program's worker
    // threads, judged by whether the popup was in view when the agent spoke.
    const deploy = await until('the toast of the closed popup', () => toasts().find((t) => t.body === 'Deploy finished.'));
    assert.equal(deploy.kind, 'attention');
    assert.deepEqual(toasts().filter((t) => t.body === 'Build finished.'), [], JSON.stringify(toasts()));
    const refused = await client.callTool({ name: 'notify_user', arguments: { message: '   ' } }).catch((e) => e);
    assert.equal(refused.code, -32602);
    assert.match(refused.message, /notify_user requires a non-empty `message`/);
  } finally {
    await tabInFront(true);
    await client.close();
  }
});

// The popup's tab reports itself in front (visible and focused) or behind.
function tabInFront(front) {
  return page.evaluate((front) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (front ? 'visible' : 'hidden') });
    document.hasFocus = () => front;
    document.dispatchEvent(new Event('visibilitychange'));
  }, front);
}

test('the server refuses a client without the token and a page of another site', async () => {
  // Questions of the tests before may still be leaving; the refused clients
  // must add none.
  const before = pendingAsks();
  const refusals = [
    ['no token', {}, 401],
    ['a wrong token', { Authorization: `Bearer ${'0'.repeat(48)}` }, 401],
    ['a foreign Origin', { Authorization: `Bearer ${config.token}`, Origin: 'http://evil.example' }, 403],
  ];
  for (const [name, headers, status] of refusals) {
    const error = await connect(headers).then(
      ({ client }) => client.close().then(() => assert.fail(`${name}: connected`)),
      (e) => e,
    );
    assert.ok(error instanceof StreamableHTTPError, `${name}: ${error}`);
    assert.equal(error.code, status, name);
  }
  // The refused clients left no question behind.
  assert.deepEqual([...pendingAsks().keys()].filter((id) => !before.has(id)), []);
});
