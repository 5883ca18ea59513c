// Opening the popup in preview mode for the page tests: a reset or fresh context per test, an optional
// installed clock, storage set before the page's modules read it, and helpers to read back what
// the page sent to the preview model.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, previewLoaded, borrowContext } from './browser.js';

export const T0 = Date.UTC(2025, 2, 14, 9, 30, 0);

let server;
let browser;

/** Starts the static server and Chromium once per test file. */
export function useBrowser() {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
}

/**
 * Opens popup.html with a scenario. `clock` installs Playwright's clock, paused at T0 (timers then run
 * only when a test advances them); `storage` is put in local storage before the page loads.
 */
export async function openPopup(
  scenario = 'default',
  { clock = false, width = 380, height = 640, colorScheme = 'dark', reducedMotion = 'no-preference', query = '', storage = null, story = false } = {},
) {
  const { context, page, release } = await borrowContext(browser, { viewport: { width, height }, colorScheme, reducedMotion }, { fresh: Boolean(storage) });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  if (clock) {
    // Paused: timers run only when a test moves the clock on.
    await page.clock.install({ time: T0 - 60_000 });
    await page.clock.pauseAt(T0);
  }
  if (storage) {
    await page.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${server.url}/popup.html?scenario=${scenario}${story ? '' : '&story=off'}${query}`);
  await page.waitForSelector('#zk-content');
  await previewLoaded(page);
  const view = {
    page,
    context,
    errors,
    /** Runs `body` with the preview model as `m` (and `arg`), then pushes the state. */
    tweak: (body, arg) =>
      page.evaluate(
        ([b, a]) => {
          new Function('m', 'arg', b)(window.__zkMock.model, a);
          window.__zkMock.push();
        },
        [body, arg],
      ),
    calls: () => page.evaluate(() => structuredClone(window.__zkMock.calls)),
    mock: (fn, arg) => page.evaluate(fn, arg),
    count: (name) => page.evaluate((n) => window.__zkMock.calls.counts[n] ?? 0, name),
    notice: async () => {
      const el = page.locator('.zk-notice');
      return (await el.count()) ? { text: await el.innerText(), error: await el.evaluate((n) => n.classList.contains('error')) } : null;
    },
    /** Texts of elements by their content, which rows out of view still have (innerText would not). */
    texts: (selector) => page.locator(selector).allTextContents(),
    close: async () => {
      assert.deepEqual(errors, []);
      await release();
    },
  };
  return view;
}

/** Lets pending promise callbacks run (the preview answers commands asynchronously). */
export const settle = (page) => page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
