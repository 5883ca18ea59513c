// A state push to the session list of the phone screens (and the remote window) keeps the rows
// whose picture did not change: the same elements, untouched; only the changed row is built anew.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openScreens } from './support/browser.js';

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

/** Marks every row, pushes the sample state with `change` applied, and tells what became of each row. */
const pushChanged = (page, change) =>
  page.evaluate(async (body) => {
    const rows = () => [...document.querySelectorAll('.row[data-id]')];
    for (const el of rows()) el.__kept = true;
    const touched = new Set();
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        const row = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('.row[data-id]');
        if (row) touched.add(row);
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const state = JSON.parse(JSON.stringify(window.__zkMobile.state));
    new Function('s', body)(state);
    window.zkReceive(JSON.stringify(state));
    observer.disconnect();
    return rows().map((el) => ({
      id: `${el.dataset.place}:${el.dataset.id}`,
      kept: el.__kept === true,
      touched: touched.has(el),
      title: el.querySelector('.title-text').textContent,
    }));
  }, change);

describe('a state push to the session list', () => {
  const cases = [
    { what: 'a new title', changed: 'list:p-idle', change: `s.sessions.find((x) => x.id === 'p-idle').title = 'Renamed';` },
    {
      what: 'a session that now needs the user',
      changed: 'list:p-work',
      change: `Object.assign(s.sessions.find((x) => x.id === 'p-work'), { status: 'attention', title: 'Renamed' });`,
    },
    { what: 'a closed entry', changed: 'list:p-closed', change: `s.closed[0].title = 'Renamed';` },
  ];
  for (const { what, changed, change } of cases) {
    it(`reuses every unchanged row and rebuilds only the changed one: ${what}`, async () => {
      const view = await openScreens(browser, `${server.url}/mobile.html`);
      const { page } = view;
      await page.getByRole('button', { name: /Recently closed/ }).click();
      const rows = await pushChanged(page, change);
      const others = rows.filter((r) => r.id !== changed);
      assert.ok(others.length >= 3);
      assert.deepEqual(
        others.filter((r) => !r.kept || r.touched),
        [],
        'unchanged rows keep their elements and are not touched',
      );
      const row = rows.find((r) => r.id === changed);
      assert.deepEqual([row.kept, row.title], [false, 'Renamed']);
      assert.deepEqual(view.errors, []);
      await view.release();
    });
  }

  it('keeps a kept row’s running status text current', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const words = () => page.locator('.row[data-id="p-work"] .status-words').textContent();
    const before = await words();
    await page.clock.runFor(61_000);
    await pushChanged(page, `s.sessions.find((x) => x.id === 'p-idle').title = 'Renamed';`);
    const after = await words();
    assert.notEqual(after, before);
    assert.equal(await page.evaluate(() => document.querySelector('.row[data-id="p-work"]').__kept), true);
    assert.deepEqual(view.errors, []);
    await view.release();
  });
});
