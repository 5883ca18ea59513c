// Every screen of the phone screens, at the phone's 390 × 844 and the remote window's 440 × 860:
// a screenshot of each (build/ui-artifacts), no horizontal scrolling, and touch targets of at
// least 44 px.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { startServer, launchBrowser, openScreens, artifactsDir } from './support/browser.js';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await mkdir(artifactsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const deliver = (page, msg) => page.evaluate((m) => window.__zkMobile.deliver(m), msg);
const link = (page) => page.evaluate(() => JSON.parse(window.ZKNative.status()));
const openRow = async (page, id) => {
  await page.locator(`main.list > .row[data-id="${id}"]`).click();
  await page.clock.runFor(20);
};

/** What overflows the viewport sideways, and which controls are too small to touch. */
function layoutFaults() {
  const width = document.documentElement.clientWidth;
  const body = document.body;
  const kept = body.style.overflowX;
  body.style.overflowX = 'visible';
  const overflow = document.documentElement.scrollWidth > width ? [`page is ${document.documentElement.scrollWidth} px wide`] : [];
  body.style.overflowX = kept;
  for (const el of document.querySelectorAll('header.bar *, main *, .reply-area *, .row-menu *, .speed-list *, .prompts-overlay *')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.right > width + 0.5) overflow.push(`${el.tagName.toLowerCase()}.${el.className} ends at ${Math.round(r.right)}`);
  }
  // Controls whose touch area an invisible pseudo-element widens (see mobile.css).
  const widened = ['read-btn', 'switch', 'clear-reply'];
  const small = [];
  for (const el of document.querySelectorAll('button, input, textarea, [role="switch"], label.choice')) {
    const style = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    if (r.width === 0 || style.visibility === 'hidden' || style.opacity === '0') continue;
    if (widened.some((c) => el.classList.contains(c))) continue;
    const inHeaderGroup = el.closest('.bar-right') !== null;
    if (r.height < 44 - 0.5 || r.width < (inHeaderGroup ? 34 : 44) - 0.5) {
      small.push(`${el.tagName.toLowerCase()}.${el.className} "${(el.textContent || el.getAttribute('aria-label') || '').slice(0, 24)}" ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
  }
  return { overflow, small };
}

async function check(page, name) {
  await page.clock.runFor(20);
  // A screen seen from its top is shot whole; one scrolled (a conversation, a menu brought
  // into view) as the user sees it, since a whole-page shot would move the sticky header.
  const scrolled = await page.evaluate(() => window.scrollY > 0);
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: !scrolled });
  const faults = await page.evaluate(layoutFaults);
  assert.deepEqual(faults, { overflow: [], small: [] }, name);
}

const PHONE_SCREENS = [
  ['list', '', async () => {}],
  ['list-shelves', '?pins=on', async () => {}],
  ['list-search', '', async (page) => {
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByRole('searchbox').pressSequentially('ledger');
    await page.clock.runFor(300);
  }],
  ['list-row-menu', '', async (page) => page.locator('main.list > .row[data-id="p-idle"]').click({ button: 'right' })],
  ['list-rename', '', async (page) => {
    await page.locator('main.list > .row[data-id="p-idle"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
  }],
  ['list-connecting', '', async (page) => deliver(page, { ...(await link(page)), phase: 'connecting', actions: false })],
  ['list-waiting-for-pc', '', async (page) => {
    await deliver(page, { ...(await link(page)), paired: false, phase: 'unpaired' });
    await deliver(page, { ...(await link(page)), paired: true, phase: 'offline', error: 'Can’t reach STUDIO-PC at 192.168.1.20.' });
  }],
  ['banner', '', async (page) => deliver(page, { t: 'alert', sessionId: 'p-work', title: 'picturebox', body: 'Finished: the worker is 3× faster.' })],
  ['speed-menu', '', async (page) => page.getByRole('button', { name: /Read-aloud speed/ }).click()],
  ['chat', '', async (page) => openRow(page, 'p-attn')],
  ['chat-working', '', async (page) => openRow(page, 'p-work')],
  ['chat-missing', '', async (page) => openRow(page, 'p-old')],
  ['chat-talk', '', async (page) => {
    await openRow(page, 'p-idle');
    await page.getByRole('button', { name: 'Talk mode' }).click();
    await page.clock.runFor(60);
  }],
  ['chat-offline', '', async (page) => {
    await openRow(page, 'p-idle');
    await deliver(page, { ...(await link(page)), phase: 'offline', actions: false });
  }],
  ['chat-overlay', '', async (page) => {
    await openRow(page, 'p-attn');
    await page.getByRole('button', { name: 'My prompts in this conversation' }).click();
  }],
  ['prompts', '', async (page) => page.getByRole('button', { name: 'My prompts' }).click()],
  ['settings', '?update=ready', async (page) => {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /Advanced/ }).click();
  }],
  ['update-line', '?update=downloading', async () => {}],
  ['pairing', '?state=unpaired', async () => {}],
];

const REMOTE_SCREENS = [
  ['pairing', '?state=unpaired', async () => {}],
  ['list', '', async () => {}],
  ['chat', '', async (page) => openRow(page, 'p-attn')],
  ['settings', '', async (page) => {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /Advanced/ }).click();
  }],
];

describe('every screen looks finished', () => {
  for (const [name, query, setUp] of PHONE_SCREENS) {
    it(`phone: ${name}`, async () => {
      const view = await openScreens(browser, `${server.url}/mobile.html${query}`);
      await setUp(view.page);
      await check(view.page, `phone-${name}`);
      assert.deepEqual(view.errors, []);
      await view.release();
    });
  }
  for (const [name, query, setUp] of REMOTE_SCREENS) {
    it(`remote window: ${name}`, async () => {
      const sep = query ? '&' : '?';
      const view = await openScreens(browser, `${server.url}/remote.html${query}${sep}platform=desktop`, { width: 440, height: 860 });
      await setUp(view.page);
      await check(view.page, `remote-${name}`);
      assert.deepEqual(view.errors, []);
      await view.release();
    });
  }
});
