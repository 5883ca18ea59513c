// The ask window inside the real application: `tallyhand` runs with a temporary data folder, the
// page is opened through the shell's own start page, and `get_state` is answered by the app.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, screenshot, startPageOf } from './support/browser.js';
import { startProgram } from './support/program.js';
import { PATIENCE_MS } from './support/until.js';

it('the ask window shows the state the application answers', { timeout: 180000 }, async () => {
  const dataDir = await mkdtemp(join(tmpdir(), 'tallyhand-shell-'));
  const app = startProgram({ dataDir });
  let browser;
  try {
    const start = await app.address;
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 420, height: 640 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(startPageOf(start));
    const link = page.locator('a[href*="ask.html"]').first();
    await link.waitFor({ timeout: PATIENCE_MS });
    await page.goto(new URL(await link.getAttribute('href'), page.url()).href);
    await page.waitForSelector('.zk-ask-content > *', { timeout: PATIENCE_MS });
    const seen = await page.evaluate(() => ({
      mock: typeof window.__zkMock,
      text: document.querySelector('.zk-ask-content').textContent,
    }));
    assert.equal(seen.mock, 'undefined', 'inside the shell the preview model is never built');
    // A fresh data folder holds no prompts, so the application's state has none to show.
    assert.equal(seen.text, 'No pending questions.');
    await screenshot(page, 'ask-in-shell');
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await app.stop();
    await rm(dataDir, { recursive: true, force: true });
  }
});
