// What the browser tests share: a static HTTP server on the loopback interface for the
// pages, Debian's Chromium driven through playwright-core, and a folder for screenshots.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { extname, resolve, sep, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
/** Screenshots land in the build tree, which is not committed. */
export const artifactsDir = resolve(uiRoot, '..', 'build', 'ui-artifacts');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

/** Serves `root` on 127.0.0.1 at a free port; never anything outside `root`. */
export async function startServer(root = uiRoot) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
      const file = resolve(base, `.${path}`);
      if (file !== base && !file.startsWith(base + sep)) {
        res.writeHead(403).end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    // A browser may hold a connection it opened ahead and never used; close() alone waits for
    // it, which kept a finished test file from ending while its browser was still open.
    close: () =>
      new Promise((ok) => {
        server.close(ok);
        server.closeAllConnections();
      }),
  };
}

/**
 * The browser of every headless test: Debian's Chromium as its headless shell, the same engine
 * without the full browser's own windows and services. It starts on a third of the CPU and loads a
 * page on about two thirds, which halved the page tests' CPU on a two-core machine. A person
 * watching (`make demo` on a display) and the private desktop get the full browser.
 */
const HEADLESS_CHROMIUM = '/usr/bin/chromium-headless-shell';

/**
 * Debian's Chromium as every browser test and `make demo` start it. Headless unless `visible` (a
 * person watching on a display, who also gets each action slowed down enough to follow).
 */
export function launchBrowser({ visible = false } = {}) {
  return chromium.launch({
    executablePath: visible ? '/usr/bin/chromium' : HEADLESS_CHROMIUM,
    headless: !visible,
    slowMo: visible ? 150 : 0,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Events a test may listen for on its page; a page handed to the next test must not keep them.
const PAGE_EVENTS = ['pageerror', 'console', 'dialog', 'request', 'response', 'requestfinished', 'requestfailed',
  'websocket', 'popup', 'framenavigated', 'load', 'domcontentloaded', 'download', 'filechooser', 'worker'];
const lent = new WeakSet();

/**
 * A context and a page for one test. Starting a fresh context costs Chromium a new renderer, which
 * was most of a short page test's CPU, so the tests of a file take turns with the one context that
 * playwright resets between uses (as its own test runner does): the reset clears storage, cookies
 * and the cache, removes the clock, closes every other page and sets viewport and media to
 * `options`. `release` hands it on. A test that opens a second view while the first is out, or
 * that needs init scripts (which a reset keeps), gets a fresh context that `release` closes.
 */
export async function borrowContext(browser, options, { fresh = false } = {}) {
  if (fresh || lent.has(browser)) {
    const context = await browser.newContext(options);
    return { context, page: await context.newPage(), release: () => context.close() };
  }
  lent.add(browser);
  const context = await browser._newContextForReuse(options);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    release: async () => {
      for (const event of PAGE_EVENTS) page.removeAllListeners(event);
      // A button a test left pressed would still be down on the next test's page.
      await page.mouse.up().catch(() => {});
      lent.delete(browser);
    },
  };
}

/**
 * Opens a page sized like the window it stands for. Page errors fail the test through `errors`,
 * which each test checks at its end.
 */
export async function openPage(browser, url, { width = 420, height = 640, colorScheme = 'dark' } = {}) {
  const { page, context, release } = await borrowContext(browser, { viewport: { width, height }, colorScheme });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  await previewLoaded(page);
  return { page, context, errors, release };
}

/** Waits for the preview model, which a page in a plain browser loads on its own. */
export const previewLoaded = (page) => page.waitForFunction(() => window.__zkMock !== undefined);

export async function screenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

/** Reads back what the page sent to the preview model. */
export const mock = (page, fn, arg) => page.evaluate(fn, arg);

/** The phone screens' viewport. */
export const PHONE = { width: 390, height: 844 };

/**
 * Opens the phone screens in preview with the page clock under the test's control (timers run
 * only when the test advances them), at a fixed start time.
 */
export async function openScreens(browser, url, { width = PHONE.width, height = PHONE.height, storage, init } = {}) {
  const { page, context, release } = await borrowContext(browser, { viewport: { width, height }, colorScheme: 'dark' }, { fresh: Boolean(storage || init) });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // The installed clock runs in real time until it is paused, and pausing in
  // its past is refused: a start ten minutes early leaves room for a machine
  // that takes seconds between the two calls (the blank page has no timers).
  await page.clock.install({ time: new Date('2026-03-02T09:50:01Z') });
  await page.clock.pauseAt(new Date('2026-03-02T10:00:01Z'));
  if (storage) {
    await page.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return { page, context, errors, release };
}

/** The start page of the program that printed `address`: the same secret on a path of its own. */
export const startPageOf = (address) => address.replace('/#', '/__tallyhand/start#');

/** Opens the printed address, which leads on to the popup's own page. */
export async function openPrinted(page, address) {
  await page.goto(address);
  await page.waitForURL(/\/popup\.html$/);
}

/**
 * A click as a person makes it on a page that came up by itself (the ask window, the quick menu):
 * the pointer moves onto the element, then clicks. Such a page takes a click that acts only once
 * the pointer has moved on it (or it has held the focus for a second), and a click of playwright's
 * own comes with one step of the pointer.
 */
export async function personClick(locator) {
  const box = await locator.boundingBox();
  if (box) await locator.page().mouse.move(box.x + 1, box.y + 1);
  await locator.click();
}
