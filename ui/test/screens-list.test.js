// The session list screen in preview, phone-sized: sections and sorts, shelves, the long press
// and its row menu, and search with its staleness rule.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openScreens, screenshot } from './support/browser.js';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const zk = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__zkMobile)));
const deliver = (page, msg) => page.evaluate((m) => window.__zkMobile.deliver(m), msg);
const headings = (page) => page.locator('main.list .section').allInnerTexts();
const rowIds = (page, scope = 'main.list > .row') => page.locator(scope).evaluateAll((rows) => rows.map((r) => r.dataset.id));

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

describe('sections and sorts', () => {
  it('status mode puts attention under "Needs you"; the chip cycles done and seen, which list it under Sessions', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    assert.deepEqual(await headings(page), [
      'WAITING FOR AN ANSWER (2)',
      'NEEDS YOU (1)',
      'SESSIONS (3)',
      '▸ RECENTLY CLOSED (1)',
    ]);
    assert.deepEqual(await rowIds(page), ['p-attn', 'p-work', 'p-idle', 'p-old']);
    await page.getByRole('button', { name: 'Sort: Status' }).click();
    assert.deepEqual(await headings(page), ['WAITING FOR AN ANSWER (2)', 'SESSIONS (4)', '▸ RECENTLY CLOSED (1)']);
    assert.deepEqual(await rowIds(page), ['p-attn', 'p-work', 'p-idle', 'p-old']);
    assert.match(await page.locator('.row[data-id="p-idle"] .meta').innerText(), /^Done 6m 0\ds ago · fieldnotes/);
    await page.getByRole('button', { name: 'Sort: Done' }).click();
    assert.deepEqual(await rowIds(page), ['p-idle', 'p-work', 'p-attn', 'p-old']);
    assert.match(await page.locator('.row[data-id="p-idle"] .meta').innerText(), /^Finished · here · fieldnotes/);
    assert.equal(await page.evaluate(() => localStorage.getItem('zk.sort')), 'seen');
    await page.getByRole('button', { name: 'Sort: Seen' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('zk.sort')), 'status');
    await done(view);
  });

  it('the recently closed section opens and closes; the usage panel sums up the week', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.getByRole('button', { name: /Recently closed/ }).click();
    assert.match(await page.locator('.row.closed').innerText(), /Sketch the onboarding emails\nClosed 52m 0\ds ago · mailroom/);
    const usage = page.getByRole('region', { name: 'Usage' });
    assert.match(await usage.innerText(), /1 needs you · 1 working · 2 idle\n7-day 46% · \$61\n7% over · resets 2d 5h\n\$10 in the last 24 h/);
    assert.equal(await usage.getByRole('img').getAttribute('aria-label'), '7-day window 46% used, even pace 39%');
    await done(view);
  });

  it('a running pinned session shows in Pinned and, mirrored, in the list; Later never in the list', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html?pins=on`, { storage: { 'zk.laterOpen': '1' } });
    const { page } = view;
    assert.deepEqual(await rowIds(page), ['p-attn', 'p-work', 'p-idle']);
    assert.equal(await page.locator('main.list > .row[data-id="p-work"] .pin-mark').count(), 1);
    assert.deepEqual(await rowIds(page, '.shelf-pinned .row'), ['p-work', 'p-gone']);
    assert.match(await page.locator('.shelf-pinned .row[data-id="p-gone"]').innerText(), /Not running · fieldnotes/);
    assert.deepEqual(await rowIds(page, '.shelf-later .row'), ['p-old']);
    await screenshot(page, 'screens-list-shelves');
    await page.evaluate(() => localStorage.setItem('zk.pinMirror', 'off'));
    await deliver(page, await page.evaluate(() => ({ ...window.__zkMobile.state })));
    assert.deepEqual(await rowIds(page), ['p-attn', 'p-idle']);
    await page.locator('button.shelf-pinned').click();
    assert.equal(await page.locator('.shelf-pinned .row').count(), 0);
    assert.equal(await page.locator('button.shelf-pinned .mini-dot').count(), 1, 'a closed shelf shows a dot per running entry');
    assert.equal(await page.evaluate(() => localStorage.getItem('zk.pinnedOpen')), '0');
    // A query opens the shelves without storing it, and hides a shelf with nothing matching.
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByRole('searchbox').fill('thumbnail');
    assert.deepEqual(await rowIds(page, '.shelf-pinned .row'), ['p-work']);
    assert.equal(await page.locator('button.shelf-later').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('zk.pinnedOpen')), '0');
    await done(view);
  });
});

describe('row gestures', () => {
  async function press(page, id, { moveBy = 0, holdMs }) {
    const box = await page.locator(`main.list > .row[data-id="${id}"]`).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    if (moveBy) await page.mouse.move(x, y + moveBy);
    await page.clock.runFor(holdMs);
    const menuOpen = await page.locator('.row-menu:not([hidden])').count();
    await page.mouse.up();
    return menuOpen === 1;
  }

  it('opens the menu after 450 ms, not before, and not after a move of more than 10 px', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    assert.equal(await press(page, 'p-work', { holdMs: 449 }), false);
    assert.equal(await page.locator('main.chat').count(), 1, 'a short press is a click: it opened the conversation');
    await page.evaluate(() => window.zkBack());
    assert.equal(await press(page, 'p-work', { moveBy: 11, holdMs: 600 }), false);
    await page.evaluate(() => window.zkBack()); // a mouse that moved still clicks
    assert.equal(await press(page, 'p-work', { moveBy: 10, holdMs: 450 }), true);
    assert.equal(await page.locator('main.list').count(), 1, 'the click after a long press is swallowed');
    assert.equal(await page.locator('.row.menu-open').getAttribute('data-id'), 'p-work');
    await done(view);
  });

  it('a right click opens the menu without opening the conversation; items follow the session', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const items = () => page.locator('.row-menu .menu-item').allInnerTexts();
    await page.locator('main.list > .row[data-id="p-work"]').click({ button: 'right' });
    assert.equal(await page.locator('main.list').count(), 1);
    assert.deepEqual(await items(), ['Copy session ID', 'Copy resume command', 'Pin', 'Move to Later', 'Rename']);
    await page.keyboard.press('Escape');
    await page.locator('main.list > .row[data-id="p-idle"]').click({ button: 'right' });
    assert.deepEqual(await items(), ['Copy session ID', 'Copy resume command', 'Wake cache', 'Pin', 'Move to Later', 'Rename']);
    await screenshot(page, 'screens-row-menu');
    await page.getByRole('menuitem', { name: 'Copy resume command' }).click();
    assert.equal(await page.locator('.banner').innerText(), 'Resume command copied.');
    await page.getByRole('button', { name: /Recently closed/ }).click();
    await page.locator('.row.closed[data-id="p-closed"]').click({ button: 'right' });
    assert.deepEqual(await items(), ['Copy session ID', 'Copy resume command', 'Pin', 'Move to Later']);
    await page.getByRole('menuitem', { name: 'Copy session ID' }).click();
    const st = await page.evaluate(() => JSON.parse(JSON.stringify(window.__zkMobile.state)));
    st.sessions = st.sessions.map(({ cwd, ...rest }) => rest);
    st.closed = [];
    await deliver(page, st);
    await page.locator('main.list > .row[data-id="p-work"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy resume command' }).click();
    assert.deepEqual((await zk(page)).copied, [
      { label: 'Resume command', text: 'cd "/home/dev/src/fieldnotes"; claude --resume p-idle' },
      { label: 'Session ID', text: 'p-closed' },
      { label: 'Resume command', text: 'claude --resume p-work' },
    ]);
    await done(view);
  });

  it('menu actions go out under the session’s menu key and report on their answer', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.locator('main.list > .row[data-id="p-idle"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Wake cache' }).click();
    await page.locator('main.list > .row[data-id="p-idle"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Pin' }).click();
    assert.equal(await page.locator('.row-menu:not([hidden])').count(), 1, 'one action per session at a time: the menu stays');
    await page.clock.runFor(50);
    assert.equal(await page.locator('.banner').innerText(), 'Woke the cache of “Write the release notes for 2.4”.');
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.clock.runFor(20); // the field takes the focus on the next frame
    const name = page.getByRole('textbox', { name: 'New name' });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'New name');
    await name.fill('  Notes for 2.4  ');
    await name.press('Enter');
    await page.clock.runFor(50);
    assert.equal(await page.locator('.banner').innerText(), 'Renamed to “Notes for 2.4”.');
    const acts = (await zk(page)).acts.map((a) => a.body);
    assert.deepEqual(acts, [{ do: 'wake', id: 'p-idle' }, { do: 'rename', id: 'p-idle', name: '  Notes for 2.4  ' }]);
    await done(view);
  });

  it('with acting off the PC items are disabled and the menu says why', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html?actions=off`);
    const { page } = view;
    await page.locator('main.list > .row[data-id="p-idle"]').click({ button: 'right' });
    for (const label of ['Wake cache', 'Pin', 'Move to Later', 'Rename']) {
      assert.equal(await page.getByRole('menuitem', { name: label }).isDisabled(), true, label);
    }
    assert.match(await page.locator('.row-menu').innerText(), /Replying is off: pair this phone again/);
    await done(view);
  });
});

describe('search', () => {
  it('filters at once, asks the PC after 250 ms, and drops answers to older queries', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.getByRole('button', { name: 'Search' }).click();
    const box = page.getByRole('searchbox', { name: 'Search sessions' });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Search sessions');
    await box.pressSequentially('ledger');
    assert.deepEqual(await rowIds(page), ['p-attn', 'p-old'], 'running sessions filter at once');
    assert.deepEqual(await headings(page), ['NEEDS YOU (1)', 'SESSIONS (1)', 'HISTORY · SEARCHING…']);
    assert.equal((await zk(page)).sent.length, 0);
    await page.clock.runFor(250);
    assert.deepEqual((await zk(page)).sent, [{ t: 'search', q: 'ledger' }]);
    await box.pressSequentially(' retry');
    await page.clock.runFor(1); // the answer for "ledger" arrives while "ledger retry" is typed
    assert.deepEqual(await headings(page), ['HISTORY · SEARCHING…']);
    assert.match(await page.locator('main.list').innerText(), /No running session matches\./);
    await page.clock.runFor(250);
    assert.deepEqual(await headings(page), ['HISTORY (1)']);
    assert.match(await page.locator('.row.history').innerText(), /Retry failed webhook deliveries\n.+ · ledgerline$/);
    await screenshot(page, 'screens-search');

    await box.fill('ledger');
    const hits = Array.from({ length: 40 }, (_, i) => ({ id: i === 0 ? 'p-attn' : `h${i}`, title: `Hit ${i}`, project: 'p', lastMs: 0, matched: 'title' }));
    await deliver(page, { t: 'searchResult', q: 'ledger', hits });
    assert.deepEqual((await headings(page)).at(-1), 'HISTORY (39+)', 'the plus sign counts what the PC returned');
    await page.getByRole('button', { name: 'Close search' }).click();
    assert.equal(await page.locator('.search-bar').count(), 0);
    assert.equal((await headings(page))[0], 'WAITING FOR AN ANSWER (2)');
    await done(view);
  });
});
