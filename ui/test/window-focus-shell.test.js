// The window model follows the page in the real program: the popup's tab losing the focus or going
// out of view makes its window unfocused or hidden, so a notification raises a toast then, and only
// then; coming back suppresses them again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPrinted } from './support/browser.js';
import { programWorld, startProgram } from './support/program.js';
import { until } from './support/until.js';


test('toasts are held back only while the popup’s tab is in view and focused', { timeout: 180000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-focus-'));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const program = startProgram({
    dataDir,
    env: {
      TALLYHAND_CLAUDE_DIR: join(dataDir, 'claude'),
      TALLYHAND_FAKE_NOTIFIER: '1',
      // The notifier logs each toast it holds back; the test waits for that line.
      TALLYHAND_LOG: 'info,tallyhand_lib::notify=debug',
    },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  const address = await program.address;
  const world = programWorld(dataDir);
  const mcp = await until('mcp.json', () => world.json('mcp.json'));

  let call = 0;
  const notify = async (message) => {
    const res = await fetch(`http://127.0.0.1:${mcp.port}/mcp`, {
      method: 'POST',
      headers: {
        authorization: `Bearer ${mcp.token}`,
        'content-type': 'application/json',
        accept: 'application/json, text/event-stream',
      },
      body: JSON.stringify({
        jsonrpc: '2.0',
        id: ++call,
        method: 'tools/call',
        // Each toast names its own context, so none is held back as a repeat.
        params: { name: 'notify_user', arguments: { message, context: join(dataDir, message) } },
      }),
    });
    assert.equal(res.status, 200, message);
    const reply = JSON.parse(await res.text());
    assert.equal(reply.result?.structuredContent?.delivered, true, `${message}: ${JSON.stringify(reply)}`);
  };
  // Toasts are decided on a worker thread after the call returns: each step waits for the decision
  // (a recorded toast, or a logged hold-back) before the tab changes again.
  const heldBack = () => world.log().split('toast throttled/suppressed').length - 1;
  const toasts = () => world.lines('notifier-calls.jsonl').map((t) => t.body);

  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 380, height: 640 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await openPrinted(page, address);
  await page.locator('#zk-content > *').first().waitFor();

  // What the tab tells the page about itself, and the events a browser fires when it changes.
  const become = (state) =>
    page.evaluate(({ focused, visible }) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
      document.hasFocus = () => focused;
      if (!visible) document.dispatchEvent(new Event('visibilitychange'));
      window.dispatchEvent(new Event(focused ? 'focus' : 'blur'));
      if (visible) document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  // The popup window's state in the program's model, asked over the page's own connection (after
  // the report, so it answers what the report made of it).
  const model = () =>
    page.evaluate(async () => {
      const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
      const shell = await import(href);
      return {
        focused: await shell.invoke('plugin:window|is_focused', { label: 'popup' }),
        visible: await shell.invoke('plugin:window|is_visible', { label: 'popup' }),
      };
    });

  const steps = [
    { what: 'in view and focused', focused: true, visible: true, toast: false },
    { what: 'another window took the focus', focused: false, visible: true, toast: true },
    { what: 'clicked back into the tab', focused: true, visible: true, toast: false },
    { what: 'another tab in front', focused: false, visible: false, toast: true },
    { what: 'back to the tab', focused: true, visible: true, toast: false },
  ];
  for (const [i, step] of steps.entries()) {
    await become(step);
    await until(`the model to follow: ${step.what}`, async () => {
      const m = await model();
      return m.focused === step.focused && m.visible === step.visible;
    });
    const message = `Step ${i}: ${step.what}.`;
    const before = { shown: toasts().length, held: heldBack() };
    await notify(message);
    await until(`the decision on: ${message}`, () => toasts().length > before.shown || heldBack() > before.held);
    assert.equal(heldBack() - before.held, step.toast ? 0 : 1, message);
    assert.deepEqual(
      toasts().filter((b) => b === message),
      step.toast ? [message] : [],
      `${step.what}: ${JSON.stringify(toasts())}`,
    );
  }
  assert.deepEqual(errors, []);
});
