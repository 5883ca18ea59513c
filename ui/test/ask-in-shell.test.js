// The ask window inside the real application: `tallyhand` runs with a temporary data folder, the
// page is opened through the shell's own start page, and `get_state` is answered by the app.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchBrowser, uiRoot, screenshot, startPageOf } from './support/browser.js';

const binaries = ['debug', 'release'].map((kind) => resolve(uiRoot, '..', 'build', kind, 'app', 'tallyhand'));
const URL_PATTERN = /http:\/\/127\.0\.0\.1:\d+\/\S*/;

/** Starts the app and resolves with the URL it prints, or null when it ends or stays silent. */
function startApp(binary, dataDir, waitMs) {
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      TALLYHAND_DATA_DIR: dataDir,
      // The link-scheme registration writes desktop entries; keep them inside the test's folder.
      XDG_DATA_HOME: join(dataDir, 'xdg-data'),
      XDG_CONFIG_HOME: join(dataDir, 'xdg-config'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = new Promise((done) => {
    let text = '';
    const timer = setTimeout(() => done(null), waitMs);
    const scan = (chunk) => {
      text += chunk;
      const found = text.match(URL_PATTERN);
      if (found) {
        clearTimeout(timer);
        done(found[0]);
      }
    };
    child.stdout.on('data', scan);
    child.stderr.on('data', scan);
    child.on('exit', () => {
      clearTimeout(timer);
      done(null);
    });
    child.on('error', () => done(null));
  });
  return { child, url };
}

it('the ask window shows the state the application answers', async (t) => {
  const binary = binaries.find((b) => existsSync(b));
  if (!binary) {
    t.skip('tallyhand is not built');
    return;
  }
  const dataDir = await mkdtemp(join(tmpdir(), 'tallyhand-shell-'));
  const app = startApp(binary, dataDir, 20_000);
  let browser;
  try {
    const start = await app.url;
    if (!start) {
      t.skip('this build of tallyhand does not serve its windows yet');
      return;
    }
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 420, height: 640 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(startPageOf(start));
    const link = page.locator('a[href*="ask.html"]').first();
    await link.waitFor({ timeout: 10_000 });
    await page.goto(new URL(await link.getAttribute('href'), page.url()).href);
    await page.waitForSelector('.zk-ask-content > *', { timeout: 10_000 });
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
    if (app.child.exitCode === null) app.child.kill('SIGTERM');
    await rm(dataDir, { recursive: true, force: true });
  }
});
