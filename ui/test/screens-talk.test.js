// Read-aloud and talk mode in preview, phone-sized. The preview bridge stands in for the
// phone's synthesizer and recognizer: it records what the screens ask of them, and the test
// plays their answers (a reading done, a phrase heard).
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
const heard = (page, state, text) => page.evaluate(([s, t]) => window.__zkMobile.heard(s, t), [state, text]);
const setStatus = (page, id, status) => page.evaluate(([i, s]) => window.__zkMobile.setStatus(i, s), [id, status]);
const talkLine = (page) => page.locator('.talk-line').innerText();
const lastSpoken = async (page) => (await zk(page)).spoken.at(-1);
const speechDone = (page, key) => page.evaluate((k) => window.__zkMobile.speechDone(k), key);

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

const items = [
  { kind: 'user', text: 'Why do the tests fail?' },
  { kind: 'assistant', text: 'Because the **fixture** is stale.' },
];

async function openIdle(page) {
  await page.locator('main.list > .row[data-id="p-idle"]').click();
  await page.clock.runFor(1); // the preview's own transcript arrives first
  await deliver(page, { t: 'chat', id: 'p-idle', items, start: 0 });
}

async function startTalk(page) {
  await page.getByRole('button', { name: 'Talk mode' }).click();
  assert.equal(await talkLine(page), 'Starting talk mode…');
  assert.equal(await page.locator('.talk-hint').innerText(), 'Confirm with your fingerprint.');
  await page.clock.runFor(50);
}

describe('read-aloud', () => {
  it('reads an answer as speech, one reading at a time, and ignores a late end of an older one', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`, { storage: { 'zk.ttsRate': '3' } });
    const { page } = view;
    assert.equal(await page.getByRole('button', { name: /Read-aloud speed/ }).getAttribute('aria-label'), 'Read-aloud speed: 1×');
    await page.locator('main.list > .row[data-id="p-idle"]').click();
    await page.clock.runFor(1);
    await deliver(page, { t: 'chat', id: 'p-idle', items: [...items, { kind: 'assistant', text: 'Le test est prêt et il passe dans la branche.' }] });
    const buttons = page.locator('.read-btn');
    await buttons.nth(0).click();
    let spoken = await lastSpoken(page);
    assert.deepEqual([spoken.parts, spoken.rate, spoken.lang], [['Because the fixture is stale.'], 1, 'en']);
    assert.match(spoken.key, /^p-idle:1@\d+$/);
    assert.equal(await buttons.nth(0).getAttribute('aria-label'), 'Stop reading');
    await buttons.nth(1).click();
    const second = await lastSpoken(page);
    assert.equal(second.lang, 'fr');
    assert.equal((await zk(page)).stops, 1, 'the first reading was stopped');
    await speechDone(page, spoken.key);
    assert.equal(await buttons.nth(1).getAttribute('aria-label'), 'Stop reading', 'the old reading’s end is ignored');
    await page.getByRole('button', { name: /Read-aloud speed/ }).click();
    await page.getByRole('option', { name: '1.5×' }).click();
    assert.deepEqual((await zk(page)).rates, [1.5]);
    assert.equal(await page.evaluate(() => localStorage.getItem('zk.ttsRate')), '1.5');
    await speechDone(page, second.key);
    assert.equal(await buttons.nth(1).getAttribute('aria-label'), 'Read aloud');
    spoken = (await zk(page)).spoken;
    assert.equal(spoken.length, 2);
    await done(view);
  });
});

describe('speed menu', () => {
  it('stays open under a list that redraws, and closes on a choice, Escape or a press outside', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const chip = page.getByRole('button', { name: /Read-aloud speed/ });
    await chip.click();
    assert.equal(await page.getByRole('option', { name: '1×', exact: true }).getAttribute('aria-selected'), 'true');
    await setStatus(page, 'p-work', 'idle'); // a state message redraws the list and its header
    assert.equal(await page.getByRole('listbox', { name: 'Read-aloud speed' }).isVisible(), true);
    await page.getByRole('option', { name: '2×' }).click();
    assert.equal(await page.getByRole('listbox').count(), 0);
    assert.equal(await chip.getAttribute('aria-label'), 'Read-aloud speed: 2×');
    await chip.click();
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('listbox').count(), 0);
    await chip.click();
    await page.mouse.click(200, 600);
    assert.equal(await page.getByRole('listbox').count(), 0);
    await done(view);
  });
});

describe('talk mode', () => {
  it('listens, sends on “send”, waits for the work, reads the answer and listens again', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await openIdle(page);
    await startTalk(page);
    let rec = await zk(page);
    assert.deepEqual(rec.acts[0], { body: { do: 'talk', id: 'p-idle', key: 'preview-talk-key', minutes: 30 }, ref: 'r1', talk: false });
    assert.deepEqual([rec.cues, rec.listens, rec.listenLang, rec.listenEngine, rec.awake], [['listen'], 1, 'en', 'android', [true]]);
    assert.equal(await talkLine(page), 'Listening… say “send” when you’re done.');
    assert.match(await page.locator('.talk-hint').innerText(), /Until 10:30/);
    await screenshot(page, 'screens-talk-listening');

    await heard(page, 'final', 'Please'); // text that is no command: added, listening goes on
    await page.evaluate(() => window.__zkMobile.heard('partial', 'fix the'));
    assert.equal(await page.getByRole('textbox', { name: 'Reply' }).inputValue(), 'Please fix the');
    await heard(page, 'final', 'fix the tests');
    assert.equal(await page.getByRole('textbox', { name: 'Reply' }).inputValue(), 'Please fix the tests');
    await heard(page, 'final', 'scratch that');
    assert.equal(await page.getByRole('textbox', { name: 'Reply' }).inputValue(), '');
    await heard(page, 'final', 'fix the tests');
    await heard(page, 'final', 'Envoie-ça !');
    assert.equal(await talkLine(page), 'Sending…');
    rec = await zk(page);
    assert.deepEqual(rec.acts[1], {
      body: { do: 'reply', id: 'p-idle', text: 'fix the tests (Answer for listening: no tables or code; if something needs them, say so.)' },
      ref: 'r2',
      talk: true,
    });
    await page.clock.runFor(50);
    assert.equal(await talkLine(page), 'Claude is working. I’ll read the reply.');

    await setStatus(page, 'p-idle', 'working');
    await setStatus(page, 'p-idle', 'idle');
    assert.equal(await talkLine(page), 'Reading… tap ■ to skip to your turn.');
    await page.clock.runFor(800);
    await deliver(page, { t: 'chatAppend', id: 'p-idle', items: [{ kind: 'user', text: 'fix the tests' }, { kind: 'assistant', text: 'Fixed: the fixture is rebuilt.' }] });
    await page.clock.runFor(800);
    assert.equal((await zk(page)).spoken.length, 0, 'the growing transcript restarted the delay');
    await page.clock.runFor(100);
    const reading = await lastSpoken(page);
    assert.deepEqual(reading.parts, ['Fixed: the fixture is rebuilt.']);
    assert.match(reading.key, /^p-idle:3@/);
    await speechDone(page, reading.key);
    rec = await zk(page);
    assert.deepEqual(rec.cues, ['listen', 'end', 'sent', 'listen']);
    assert.equal(await talkLine(page), 'Listening… say “send” when you’re done.');
    await done(view);
  });

  it('retries the recognizer three times and ends on the fourth failure, saying why', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await openIdle(page);
    await startTalk(page);
    for (let i = 0; i < 3; i += 1) {
      await heard(page, 'network', '');
      await page.clock.runFor(1000);
    }
    assert.equal((await zk(page)).listens, 4, 'three retries, 1 s apart');
    await heard(page, 'network', '');
    const rec = await zk(page);
    assert.equal(await page.locator('.talk-note').innerText(), 'Speech recognition needs a connection (or the offline language pack).');
    assert.deepEqual([rec.talkEnds, rec.awake, rec.cues.at(-1)], [1, [true, false], 'end']);
    assert.deepEqual(rec.spoken.at(-1).parts, ['Speech recognition needs a connection (or the offline language pack).']);
    assert.equal(await page.getByRole('button', { name: 'Talk mode' }).getAttribute('aria-pressed'), 'false');
    await done(view);
  });

  it('asks for the screen on attention, and stops for a hidden app, a dead session or “stop”', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await openIdle(page);
    await startTalk(page);
    await setStatus(page, 'p-idle', 'attention');
    assert.equal(await talkLine(page), 'Claude needs you on the screen.');
    assert.deepEqual((await lastSpoken(page)).parts, ['Claude needs you on the screen.']);
    await setStatus(page, 'p-idle', 'attention');
    assert.equal((await zk(page)).spoken.length, 1, 'said once, not on every state');
    await deliver(page, { t: 'hidden' });
    assert.equal(await page.locator('.talk-note').innerText(), 'Talk mode stopped when the app left the screen.');

    await setStatus(page, 'p-idle', 'idle');
    await startTalk(page);
    await heard(page, 'final', 'Stop talking');
    assert.equal(await page.locator('.talk-bar').isHidden(), true, 'stopped without a note');

    await startTalk(page);
    await setStatus(page, 'p-idle', 'dead');
    assert.equal(await page.locator('.talk-note').innerText(), 'The session stopped.');
    assert.equal((await zk(page)).talkEnds, 3);
    await done(view);
  });

  it('a refused start says why and leaves talk mode', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await openIdle(page);
    await page.evaluate(() => {
      window.__zkMobile.failNext = 'Talk mode is on the phone only.';
    });
    await startTalk(page);
    assert.equal(await page.locator('.talk-note').innerText(), 'Talk mode is on the phone only.');
    assert.equal((await zk(page)).talkEnds, 1);
    await done(view);
  });
});
