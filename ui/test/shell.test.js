// The real `tallyhand` binary serving its pages to Chromium: a page opened
// through the printed address calls a command that goes through the
// application's dispatcher and receives the event the application pushes back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { startProgram } from './support/program.js';
import { launchBrowser } from './support/browser.js';


test('a page in Chromium invokes through the dispatcher and receives a pushed event', { timeout: 180000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-shell-'));
  const program = startProgram({ dataDir });
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });

  const address = await program.address;
  browser = await launchBrowser();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  // The printed address opens the popup itself: the secret trades for the popup's own token, and
  // neither stays in the address bar or the history.
  await page.goto(address);
  await page.waitForURL(/\/popup\.html$/);
  await page.locator('#zk-content > *').first().waitFor();
  assert.equal(new URL(page.url()).hash, '', 'the window token leaves the address bar');
  assert.equal(await page.evaluate(() => history.length), 2, 'the address with the secret was replaced, not kept');

  // The start page has a path of its own; the secret opens it, and it links the popup with the
  // same token the printed address led to. A reload keeps the secret; a new visit without the
  // fragment has none, even in this tab.
  const start = await browser.newPage();
  await start.goto(address.replace('/#', '/__tallyhand/start#'));
  const link = start.locator('a', { hasText: 'popup' });
  await link.waitFor();
  assert.equal(new URL(start.url()).hash, '');
  assert.match(await link.getAttribute('href'), /^\/popup\.html#popup\.[0-9a-f]{64}$/);
  await start.reload();
  await start.locator('a', { hasText: 'popup' }).waitFor();
  const bare = new URL('/__tallyhand/start', start.url()).href;
  await start.goto('about:blank');
  await start.goto(bare);
  await start.locator('#status', { hasText: 'Open the address that Tallyhand printed' }).waitFor();
  assert.equal(await start.locator('a', { hasText: 'popup' }).count(), 0);
  await start.close();

  const outcome = await page.evaluate(async () => {
    const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
    const shell = await import(href);
    let pushed;
    const got = new Promise((r) => (pushed = r));
    const unlisten = await shell.listen('shell://echo', (e) => pushed(e));
    const result = await shell.invoke('shell_echo', { text: 'hello', n: 2 });
    const event = await got;
    await unlisten();
    let refused;
    try {
      await shell.invoke('plugin:window|show', { label: 'popup' });
    } catch (e) {
      refused = e;
    }
    return { label: shell.currentLabel(), inShell: shell.inShell(), result, event, refused };
  });
  assert.deepEqual(outcome, {
    label: 'popup',
    inShell: true,
    result: { text: 'hello', n: 2 },
    event: { event: 'shell://echo', payload: { text: 'hello', n: 2 } },
    refused: 'Command plugin:window|show not allowed by ACL',
  });
  assert.deepEqual(errors, []);
});

// Another program's page on another loopback port: it records every request
// the browser sends it and tries what a hostile page would.
function startOtherServer(tallyPort) {
  const seen = [];
  const page = `<!doctype html><html><body>
<iframe id="f" src="http://127.0.0.1:${tallyPort}/popup.html"></iframe>
<script>
window.attempts = (async () => {
  const tryOpen = (protocols) => new Promise((done) => {
    let ws;
    try {
      ws = new WebSocket('ws://127.0.0.1:${tallyPort}/__tallyhand/ws?label=popup', protocols);
    } catch (e) {
      done('threw');
      return;
    }
    ws.onopen = () => done('opened');
    ws.onerror = () => done('refused');
  });
  return {
    bare: await tryOpen(undefined),
    claim: await tryOpen(['tallyhand', 'tallyhand-token.popup.0000']),
    claimOnly: await tryOpen(['tallyhand']),
    stored: sessionStorage.length,
  };
})();
</script></body></html>`;
  const server = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, seen, port: server.address().port })));
}

test('another loopback page gets no credential, cannot claim a window, cannot frame a page; the start page buttons work', { timeout: 180000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-shell-'));
  const program = startProgram({ dataDir });
  let browser;
  let other;
  t.after(async () => {
    await browser?.close();
    other?.server.close();
    await program.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  const address = await program.address;
  const secret = new URL(address).hash.slice(1);
  const tallyPort = new URL(address).port;
  browser = await launchBrowser();
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  // The user opens the start page and a window, as they would.
  await page.goto(address.replace('/#', '/__tallyhand/start#'));
  const link = page.locator('a', { hasText: 'popup' });
  await link.waitFor();
  const href = await link.getAttribute('href');
  const token = href.slice(href.indexOf('#') + 1);
  assert.match(token, /^popup\.[0-9a-f]{64}$/);
  const popup = await context.newPage();
  await popup.goto(new URL(href, page.url()).href);
  await popup.locator('#zk-content > *').first().waitFor();

  // The start page's buttons act as the user. The quick-menu button reaches
  // the quick menu's page (open in a tab, as its link opens it), which then
  // draws its menu; the tray click brings the popup's page forward.
  // A headless browser keeps every tab in view, so a tab behind says so itself.
  const behind = (p) =>
    p.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.hasFocus = () => false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
  const row = (label) => page.evaluate((l) => {
    const tr = [...document.querySelectorAll('#windows tr')].find((r) => r.cells[0].textContent === l);
    return tr && { shown: tr.cells[1].textContent, open: tr.cells[3].textContent };
  }, label);
  const quickHref = await page.locator('a', { hasText: 'quick' }).getAttribute('href');
  const quick = await context.newPage();
  quick.on('pageerror', (e) => errors.push(String(e)));
  await quick.goto(new URL(quickHref, page.url()).href);
  await page.waitForFunction(() => [...document.querySelectorAll('#windows tr')].some((tr) =>
    tr.cells[0].textContent === 'quick' && tr.cells[3].textContent === 'yes'));
  const menuItem = quick.locator('[role="menuitem"]', { hasText: 'Open Tallyhand' });
  // A tab in view is the quick menu a person looks at: it lists its entries without a press.
  await menuItem.waitFor();
  // A tab behind draws no frames to click in: the start page to the front.
  await page.bringToFront();
  await behind(quick);
  await page.waitForFunction(() => [...document.querySelectorAll('#windows tr')].some((tr) =>
    tr.cells[0].textContent === 'quick' && tr.cells[1].textContent === 'no'));
  await page.locator('button', { hasText: 'Open or close the quick menu' }).click();
  await menuItem.waitFor();
  // The popup's tab behind others: a tray click asks its page to come forward.
  await popup.evaluate(() => {
    window.focusAsked = 0;
    window.focus = () => {
      window.focusAsked += 1;
    };
  });
  await behind(popup);
  await page.waitForFunction(() => [...document.querySelectorAll('#windows tr')].some((tr) =>
    tr.cells[0].textContent === 'popup' && tr.cells[1].textContent === 'no'));
  await page.locator('button', { hasText: 'Click the tray icon' }).click();
  await popup.waitForFunction(() => window.focusAsked > 0);
  assert.deepEqual(await row('popup'), { shown: 'no', open: 'yes' });
  assert.equal(await page.locator('#status').innerText(), '');

  // Now another program's page on another loopback port.
  other = await startOtherServer(tallyPort);
  const hostile = await context.newPage();
  await hostile.goto(`http://127.0.0.1:${other.port}/`);
  const attempts = await hostile.evaluate(() => window.attempts);
  assert.deepEqual(attempts, { bare: 'refused', claim: 'refused', claimOnly: 'refused', stored: 0 });
  // Whatever the browser sent that server holds neither the secret nor the token.
  assert.ok(other.seen.length >= 1);
  const sent = JSON.stringify(other.seen);
  assert.ok(!sent.includes(secret), 'the start secret reached another server');
  assert.ok(!sent.includes(token.slice(token.indexOf('.') + 1)), 'a window token reached another server');
  assert.ok(other.seen.every((r) => r.headers.cookie === undefined), 'cookies reached another server');
  // The frame stays empty: the page refuses to be framed.
  const frame = hostile.frames().find((f) => f !== hostile.mainFrame());
  assert.ok(frame);
  await hostile.waitForTimeout(500);
  assert.notEqual(frame.url(), `http://127.0.0.1:${tallyPort}/popup.html`, 'the page loaded inside another page');
  const framed = await frame.evaluate(() => document.querySelector('#zk-content') !== null).catch(() => false);
  assert.equal(framed, false);
  assert.deepEqual(errors, []);
});
