// The real `tallyhand` binary serving its pages to Chromium: a page opened
// through the printed address calls a command that goes through the
// application's dispatcher and receives the event the application pushes back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

function startTallyhand(dataDir) {
  const child = spawn(binary, [], {
    env: { ...process.env, TALLYHAND_DATA_DIR: dataDir,
      // The link-scheme registration writes desktop entries; keep them inside the test's folder.
      XDG_DATA_HOME: join(dataDir, 'xdg-data'),
      XDG_CONFIG_HOME: join(dataDir, 'xdg-config'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = new Promise((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed; output so far: ${out}`)), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?secret=[0-9a-f]+/);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[0]);
      }
    });
    child.on('exit', (code) => reject(new Error(`tallyhand exited with ${code}: ${out}`)));
  });
  return { child, url };
}

test('a page in Chromium invokes through the dispatcher and receives a pushed event', { timeout: 120000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-shell-'));
  const { child, url } = startTallyhand(dataDir);
  let browser;
  t.after(async () => {
    await browser?.close();
    child.kill('SIGTERM');
    rmSync(dataDir, { recursive: true, force: true });
  });

  const address = await url;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  // The printed address opens the start page (the secret moves into a cookie).
  await page.goto(address);
  assert.equal(new URL(page.url()).search, '');
  const link = page.locator('a', { hasText: 'popup' });
  await page.goto(new URL(await link.getAttribute('href'), page.url()).href);
  await page.locator('#zk-content > *').first().waitFor();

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
