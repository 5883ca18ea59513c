// The popup as users see it: screenshots of the main scenarios in both themes (saved under
// build/ui-artifacts, not committed), text that stays inside its cells, and reduced motion.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { startServer, launchBrowser, artifactsDir } from './support/browser.js';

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

/** Scenario, extra query, and what to do before the picture. */
const SHOTS = [
  ['default'],
  ['perm'],
  ['token-stats'],
  ['statusline'],
  ['marks'],
  ['pinned'],
  ['restart'],
  ['cyrillic'],
  ['onboarding'],
  ['nohooks'],
  ['empty'],
  ['closed', '', async (page) => page.locator('.zk-closed-toggle').click()],
  ['default', '&openSettings=1', null, 'settings'],
  [
    'default',
    '',
    async (page) => {
      await page.evaluate(() => {
        window.__zkMock.model.settings.historySearch = true;
        window.__zkMock.push();
      });
      await page.keyboard.type('e');
      await page.waitForSelector('.zk-hist-row');
    },
    'search',
  ],
  [
    'default',
    '',
    async (page) => {
      await page.locator('[data-key="s:s4"]').click({ button: 'right', position: { x: 280, y: 10 } });
      await page.locator('.zk-ctx-parent').dispatchEvent('click');
    },
    'menu',
  ],
  [
    'default',
    '',
    async (page) => {
      await page.locator('[data-key="s:s2"]').click({ button: 'right', position: { x: 40, y: 10 } });
      await page.locator('.zk-ctx-item', { hasText: 'Fork conversation…' }).click();
    },
    'fork',
  ],
  [
    'statusline',
    '',
    async (page) => {
      await page.evaluate(() => {
        window.__zkMock.setWeek({ usedPct: 93.4, paceDelta: 9, resetsAtMs: Date.now() + 26 * 3_600_000, costUsd: 88 });
        window.__zkMock.setUpdate({ version: '0.2.0', notes: 'Faster lists', size: 31_000_000, state: 'available', progress: 0 });
      });
    },
    'alert-update',
  ],
];

/** Elements whose text runs past the row (or the window) they stand in. */
function overflowing() {
  const limit = document.documentElement.clientWidth;
  const bad = [];
  for (const el of document.querySelectorAll('#app *')) {
    if (el.closest('[hidden], .zk-settings:not(.open)')) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0) continue;
    if (box.right > limit + 0.5) bad.push(`${el.className || el.tagName} right ${box.right}`);
  }
  const content = document.getElementById('zk-content');
  if (content.scrollWidth > content.clientWidth) bad.push('the content scrolls sideways');
  return bad;
}

for (const scheme of ['dark', 'light']) {
  describe(`${scheme} theme`, () => {
    it('draws the main scenarios with nothing running out of its cell', async () => {
      const context = await browser.newContext({ viewport: { width: 360, height: 620 }, colorScheme: scheme });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      for (const [scenario, query = '', prepare = null, name = scenario] of SHOTS) {
        await page.goto(`${server.url}/popup.html?scenario=${scenario}&story=off${query}`);
        await page.waitForSelector('#zk-content > *');
        if (prepare) await prepare(page);
        await page.waitForTimeout(250);
        assert.deepEqual(await page.evaluate(overflowing), [], `${name} (${scheme})`);
        await page.screenshot({ path: join(artifactsDir, `popup-${name}-${scheme}.png`) });
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}

describe('motion', () => {
  it('stops the working pulse with reduced motion, but keeps the finished signal for its few cycles', async () => {
    const context = await browser.newContext({ viewport: { width: 360, height: 620 }, reducedMotion: 'reduce' });
    const page = await context.newPage();
    await page.goto(`${server.url}/popup.html?scenario=marks&story=off`);
    await page.waitForSelector('#zk-content > *');
    const running = await page.evaluate(() =>
      document.getAnimations().map((a) => {
        const timing = a.effect.getComputedTiming();
        return [a.animationName, [timing.iterations, timing.duration]];
      }),
    );
    const names = new Map(running);
    assert.equal(names.has('zk-pulse'), false, 'the working dot does not pulse');
    assert.equal(names.has('zk-pulse-glow'), false, 'nor does its glow');
    assert.deepEqual(names.get('zk-ember'), [3, 1700], 'the finished row flickers its few cycles at full length');
    await context.close();
  });
});
