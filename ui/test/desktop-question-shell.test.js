// The real program on a real, private desktop (support/desktop.js): a question's toast reaches the
// notification daemon and goes once the question is answered; while the ask page sits in a tab out
// of view a question's toast is let through, and its click opens the ask window again in front.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, startPageOf } from './support/browser.js';
import { pagesAt, shot, startDesktop, startOnDesktop } from './support/desktop.js';
import { until } from './support/until.js';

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
async function askQuestion(world, dataDir, question, options) {
  const config = await until('mcp.json', () => world.json('mcp.json'));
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

test('a question reaches the person while its ask page sits in a tab out of view', { timeout: 400_000 }, async (t) => {
  const desktop = await startDesktop({ panel: true });
  const { program, dataDir, world } = startOnDesktop(desktop, t);
  const address = await program.address;
  const displayed = async () => Number((await desktop.dunst(['count', 'displayed'])).trim());
  await until('the popup in the browser', async () => (await pagesAt(desktop, '/popup.html')).length > 0);

  // The first question opens the ask window in a tab of its own, with a toast.
  const first = askQuestion(world, dataDir, 'Ship the release?', ['Ship it', 'Wait']);
  const [ask] = await until('the ask page', async () => {
    const found = await pagesAt(desktop, '/ask.html');
    return found.length ? found : undefined;
  });
  await ask.getByText('Ship the release?').first().waitFor({ timeout: 60_000 });
  await until('the question’s toast', async () => (await displayed()) === 1);

  // Answered, the question's toast goes.
  await ask.getByRole('button', { name: 'Ship it' }).click();
  assert.match(await first, /Ship it/);
  await until('the answered question’s toast to go', async () => (await displayed()) === 0);

  // The person opens another tab over the ask page, which the browser puts out of view.
  await ask.evaluate(() => void window.open('about:blank', '_blank'));
  await until('the ask tab out of view', () => ask.evaluate(() => document.visibilityState === 'hidden'));
  // The program has heard it once its start page, in a browser of the test's own, says so.
  const watcher = await launchBrowser();
  t.after(() => watcher.close());
  const start = await watcher.newPage();
  await start.goto(startPageOf(address));
  await until('the program to count the ask window out of view', () =>
    start.evaluate(() => {
      const row = [...document.querySelectorAll('#windows tr')].find((r) => r.cells[0]?.textContent === 'ask');
      return row?.cells[1].textContent === 'no';
    }),
  );
  const before = desktop.opens().length;

  // A second question: its toast reaches the daemon, and its click opens the ask window again.
  const second = askQuestion(world, dataDir, 'Deploy to production?', ['Deploy', 'Hold']);
  await until('the second question’s toast', async () => (await displayed()) === 1);
  await shot(desktop, 'desktop-second-question-toast');
  await desktop.dunst(['action', '0']);
  await until('the toast’s click to open the ask window', () => desktop.opens().length === before + 1);
  // Clicked, the toast has gone to the daemon's history: it was the question's.
  const history = JSON.parse(await desktop.dunst(['history']));
  const texts = history.data.flat().map((n) => `${n.summary?.data ?? ''} ${n.body?.data ?? ''}`);
  assert.ok(texts.some((x) => x.includes('Deploy to production?')), texts.join('\n'));
  const fresh = await until('a new ask page', async () => {
    const found = (await pagesAt(desktop, '/ask.html')).filter((p) => p !== ask);
    return found.length ? found[0] : undefined;
  });
  await fresh.getByText('Deploy to production?').first().waitFor({ timeout: 60_000 });
  await until('the new ask page in view', () => fresh.evaluate(() => document.visibilityState === 'visible'));
  await shot(desktop, 'desktop-ask-opened-by-toast');
  await fresh.getByRole('button', { name: 'Hold' }).click();
  assert.match(await second, /Hold/);
  assert.equal(await displayed(), 0);
});
