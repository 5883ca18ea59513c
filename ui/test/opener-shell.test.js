// A page of another program on another loopback port, reached from the popup's own tab, opens the
// popup's address without its fragment: the new tab must not connect as the popup, whatever the
// browser copied into it from the tab that opened it. The popup itself keeps working across a
// reload, and the page server cuts every page off from whoever opened it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { startProgram } from './support/program.js';
import { launchBrowser } from './support/browser.js';


// The other program's page: it opens the given address in a new window at once.
function startOpener(target) {
  const page = `<!doctype html><html><body><script>
window.opened = window.open(${JSON.stringify(target)}, '_blank') !== null;
</script></body></html>`;
  const server = createServer((req, res) => res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page));
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, port: server.address().port })));
}

// What the page's own shell library makes of its connection: its label and one call's outcome.
const probe = (page) =>
  page.evaluate(async () => {
    const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
    const shell = await import(href);
    try {
      return { label: shell.currentLabel(), echo: await shell.invoke('shell_echo', { n: 1 }) };
    } catch (e) {
      return { label: shell.currentLabel(), error: String(e) };
    }
  });

test('a tab opened by another program from the popup\'s tab does not connect as the popup', { timeout: 180000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-opener-'));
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
  browser = await launchBrowser();
  const context = await browser.newContext();
  const popup = await context.newPage();
  const errors = [];
  popup.on('pageerror', (e) => errors.push(String(e)));

  // The printed address leads to the popup, which connects; a reload keeps it connected.
  await popup.goto(address);
  await popup.waitForURL(/\/popup\.html$/);
  await popup.locator('#zk-content > *').first().waitFor();
  assert.deepEqual(await probe(popup), { label: 'popup', echo: { n: 1 } });
  const reloaded = await popup.reload();
  assert.equal(reloaded.headers()['cross-origin-opener-policy'], 'same-origin');
  await popup.locator('#zk-content > *').first().waitFor();
  assert.deepEqual(await probe(popup), { label: 'popup', echo: { n: 1 } });

  // The same tab goes on to another program's page, which opens the popup's address.
  const popupAddress = new URL('/popup.html', popup.url()).href;
  other = await startOpener(popupAddress);
  const opened = context.waitForEvent('page');
  await popup.goto(`http://127.0.0.1:${other.port}/`);
  const intruder = await opened;
  await intruder.waitForURL(popupAddress);
  await intruder.waitForLoadState('load');
  const outcome = await probe(intruder);
  assert.equal(outcome.echo, undefined, `the opened tab spoke for a window: ${JSON.stringify(outcome)}`);
  assert.equal(outcome.error, 'The connection to Tallyhand was lost.');
  assert.notEqual(outcome.label, 'popup');
  // Nothing of the popup's reached it.
  assert.equal(await intruder.evaluate(() => history.state), null);
  assert.deepEqual(errors, []);
});
