// The popup once the program has gone (its connection closed for good; the preview plays it): the
// quit notice stays, the page is greyed and answers nothing, and the time cells stop counting.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup } from './support/popup.js';

useBrowser();

const QUIT = { text: 'Tallyhand has quit. You can close this tab.', error: false };
const times = (v) => v.page.locator('.zk-row-time').allInnerTexts();

it('says Tallyhand has quit for good, greys the list and stops its timers', async () => {
  const v = await openPopup('default', { clock: true });
  await v.page.clock.runFor(10);
  const running = await times(v);
  assert.ok(running.some((t) => t !== ''), 'the sample rows show their times');
  await v.page.clock.runFor(65_000);
  const later = await times(v);
  assert.notDeepEqual(later, running, 'while the program runs, the times count');

  await v.mock(() => window.__zkMock.end());
  await v.page.clock.runFor(10);
  assert.deepEqual(await v.notice(), QUIT);
  await v.page.clock.runFor(65_000);
  assert.deepEqual(await v.notice(), QUIT, 'the notice stays past the time a notice lasts');
  assert.deepEqual(await times(v), later, 'the times stand still');
  const app = await v.page.evaluate(() => {
    const el = document.getElementById('app');
    const style = getComputedStyle(el);
    return { inert: el.inert, filter: style.filter, opacity: style.opacity };
  });
  assert.deepEqual(app, { inert: true, filter: 'grayscale(1)', opacity: '0.45' });
  await v.close();
});

it('says that the window went to another tab when a tab in front took its place', async () => {
  const v = await openPopup('default', { clock: true });
  await v.mock(() => window.__zkMock.end({ replaced: true }));
  await v.page.clock.runFor(10);
  assert.deepEqual(await v.notice(), {
    text: 'Tallyhand opened this window again in another tab. You can close this one.',
    error: false,
  });
  await v.close();
});
