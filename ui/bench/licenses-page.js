// The licences page as the build generated it: what its first view loads (the page itself and
// anything it pulls in as it opens), how long Chromium takes to show it, and the licence texts
// kept beside it. Figures only; nothing is asserted.
//
//   node bench/licenses-page.js [folder holding licenses.html]   (default: build/debug/ui-licenses)
import { execFileSync } from 'node:child_process';
import { readdir, stat } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { startServer, launchBrowser, uiRoot } from '../test/support/browser.js';

const folder = resolve(process.argv[2] ?? join(uiRoot, '..', 'build', 'debug', 'ui-licenses'));
let load = '';
try {
  load = execFileSync('uptime', { encoding: 'utf8' }).trim();
} catch {
  load = 'uptime unavailable';
}
console.log(`machine: ${load}`);

const server = await startServer(folder);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 820, height: 860 } });
  const page = await context.newPage();
  let bytes = 0;
  const requests = [];
  page.on('response', async (response) => {
    const body = await response.body().catch(() => Buffer.alloc(0));
    bytes += body.length;
    requests.push(new URL(response.url()).pathname);
  });
  const times = [];
  for (let i = 0; i < 5; i += 1) {
    bytes = 0;
    requests.length = 0;
    const t0 = performance.now();
    await page.goto(`${server.url}/licenses.html`, { waitUntil: 'load' });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const entries = await page.locator('li').count();
  console.log(
    `first view: ${bytes} bytes in ${requests.length} request(s) (${requests.join(', ')}), ${entries} list entries; load to first frame median ${times[2].toFixed(1)} ms, min ${times[0].toFixed(1)} ms`,
  );
  let texts = 0;
  let textBytes = 0;
  const sub = join(folder, 'licenses');
  for (const name of await readdir(sub).catch(() => [])) {
    texts += 1;
    textBytes += (await stat(join(sub, name))).size;
  }
  console.log(`licence texts on demand: ${texts} file(s), ${textBytes} bytes`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
