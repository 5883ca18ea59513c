// The conversation screen in preview, phone-sized: paging that keeps the place, folding of
// tool steps, replies and their echoes, the reply box offline, "Open on PC", prompt jumps,
// and the reply-lock setting that shares the action references.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openScreens, screenshot } from './support/browser.js';
import { until } from './support/until.js';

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
const link = (page) => page.evaluate(() => JSON.parse(window.ZKNative.status()));
const state = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__zkMobile.state)));

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

const user = (n, extra = {}) => ({ kind: 'user', text: `Question number ${n}`, at: `2026-03-02T09:${String(n % 60).padStart(2, '0')}:00Z`, ...extra });
const answer = (n) => ({ kind: 'assistant', text: `Answer number ${n}.\nWith a second line.` });

async function openWith(page, id, items, start = 0) {
  await page.locator(`main.list > .row[data-id="${id}"]`).click();
  await page.clock.runFor(1); // the preview's own transcript arrives first
  await deliver(page, { t: 'chat', id, items, start });
}

// The text of the prompt a jump lit up. Its page of the log was off screen until the jump scrolled
// to it, and the browser lays out such a page (content-visibility: auto) at its next frame, which a
// loaded machine delays: until then its text reads as empty.
async function flashedText(page, wanted) {
  const target = page.locator('.msg.user.flash');
  let shown = '';
  // On no match the caller's comparison says what was shown instead.
  await until('the lit prompt to read its text', async () => (shown = await target.innerText()) === wanted).catch(() => {});
  return shown;
}

describe('the log', () => {
  it('loading earlier messages keeps the message being read in place', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const items = Array.from({ length: 60 }, (_, i) => (i % 2 ? answer(i) : user(i)));
    await openWith(page, 'p-idle', items, 120);
    await page.evaluate(() => window.scrollTo(0, 900));
    const probe = () => page.evaluate(() => {
      const bar = document.querySelector('header.bar').getBoundingClientRect().bottom;
      const first = [...document.querySelectorAll('.log-page > [data-key]')].find((n) => n.getBoundingClientRect().bottom > bar);
      return { key: first.dataset.key, top: Math.round(first.getBoundingClientRect().top) };
    });
    const before = await probe();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.getByRole('button', { name: 'Load earlier messages' }).click();
    assert.equal(await page.locator('.load-more').innerText(), 'Loading earlier messages…');
    assert.equal(await page.locator('.load-more').isDisabled(), true);
    await page.evaluate(() => window.scrollTo(0, 900));
    const reading = await probe();
    await deliver(page, { t: 'chatMore', id: 'p-idle', items: Array.from({ length: 30 }, (_, i) => user(100 + i)), start: 0 });
    assert.deepEqual(await probe(), reading, 'the same message at the same height');
    assert.equal(before.key, reading.key);
    assert.equal(await page.locator('.load-more').count(), 0, 'nothing earlier remains');
    assert.deepEqual((await zk(page)).sent.filter((m) => m.t === 'more'), [{ t: 'more', id: 'p-idle', before: 120 }]);
    await done(view);
  });

  it('folds tool steps, keeps the live tail open while working, and clamps long messages', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const tools = ['Read: a', 'Grep: b', 'Read: c', 'Edit: d', 'Bash: e', 'Write: f'].map((text) => ({ kind: 'tool', text }));
    const long = { kind: 'user', text: 'one\ntwo\nthree\nfour\nfive\nsix\nseven words here' };
    await openWith(page, 'p-work', [long, ...tools]);
    const groups = () => page.locator('.group-toggle').allInnerTexts();
    assert.deepEqual(await groups(), ['▸ 4 steps · Read, Grep, Edit']);
    assert.equal(await page.locator('.log-page > .msg.tool').count(), 2, 'the live tail stays out of the fold');
    assert.equal(await page.locator('.show-all').innerText(), 'Show all · 9 words');
    await page.locator('.show-all').click();
    assert.equal(await page.locator('.show-all').innerText(), 'Show less');
    await page.evaluate(() => window.__zkMobile.setStatus('p-work', 'idle'));
    assert.deepEqual(await groups(), ['▸ 6 steps · Read, Grep, Edit, Bash…']);
    await page.locator('.group-toggle').click();
    assert.equal(await page.locator('.work-group .msg.tool').count(), 6);
    await done(view);
  });

  it('shows a missing transcript, and a dead session with "Open on PC"', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.locator('main.list > .row[data-id="p-old"]').click();
    await page.clock.runFor(1);
    assert.equal(await page.locator('.log').innerText(), 'This conversation isn’t on the PC (or isn’t readable).');
    assert.equal(await page.getByRole('button', { name: 'My prompts in this conversation' }).count(), 0);
    const s = await state(page);
    s.sessions = s.sessions.map((x) => (x.id === 'p-old' ? { ...x, status: 'dead' } : x));
    await deliver(page, s);
    // The whole note, word for word: nothing stray after the button.
    assert.equal(await page.locator('.reply-note').evaluate((n) => n.textContent), 'This session isn’t running.Open on PC');
    await page.getByRole('button', { name: 'Open on PC' }).click();
    assert.equal(await page.locator('.open-on-pc').innerText(), 'Opening…');
    await page.clock.runFor(50);
    assert.match(await page.locator('.reply-note').innerText(), /Opening on the PC… you can reply once it’s running\./);
    assert.equal(await page.getByRole('textbox', { name: 'Reply' }).isDisabled(), true);
    await done(view);
  });
});

describe('replying', () => {
  it('a reply goes out once, becomes an echo, and the echo leaves when the transcript shows it', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await openWith(page, 'p-idle', [user(1), answer(2)]);
    const box = page.getByRole('textbox', { name: 'Reply' });
    await box.fill('Please   tidy\nthe changelog');
    await box.press('Enter');
    await box.press('Enter');
    assert.equal(await page.locator('.reply-note').innerText(), 'Sending…');
    assert.equal(await page.getByRole('button', { name: 'Send reply' }).isDisabled(), true);
    await page.clock.runFor(50);
    assert.equal(await box.inputValue(), '');
    assert.equal(await page.locator('.msg.sending').count(), 1);
    assert.match(await page.locator('.msg.sending').innerText(), /Sent · Claude takes it in when it can/);
    await screenshot(page, 'screens-chat-echo');
    await deliver(page, { t: 'chatAppend', id: 'p-idle', items: [{ kind: 'user', text: ' Please tidy the changelog ' }] });
    assert.equal(await page.locator('.msg.sending').count(), 0);
    assert.deepEqual((await zk(page)).acts.map((a) => a.body), [{ do: 'reply', id: 'p-idle', text: 'Please   tidy\nthe changelog' }]);
    await done(view);
  });

  it('answers for listening add their request; a failed reply keeps the text and shows why', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`, { storage: { 'zk.listen': 'on' } });
    const { page } = view;
    await openWith(page, 'p-idle', [user(1)]);
    const box = page.getByRole('textbox', { name: 'Reply' });
    assert.equal(await box.getAttribute('placeholder'), 'Reply… (answer for listening)');
    await page.evaluate(() => {
      window.__zkMobile.failNext = 'That session isn’t running.';
    });
    await box.fill('Summarise it');
    await page.getByRole('button', { name: 'Send reply' }).click();
    await page.clock.runFor(50);
    assert.equal(await box.inputValue(), 'Summarise it');
    assert.equal(await page.locator('.reply-note.bad').innerText(), 'That session isn’t running.');
    assert.equal((await zk(page)).acts[0].body.text,
      'Summarise it (Answer for listening: no tables or code; if something needs them, say so.)');
    await done(view);
  });

  it('offline the box of a running session keeps taking text, but nothing is sent', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await openWith(page, 'p-idle', [user(1)]);
    await deliver(page, { ...(await link(page)), phase: 'offline', actions: false });
    const box = page.getByRole('textbox', { name: 'Reply' });
    assert.equal(await box.isDisabled(), false);
    assert.equal(await box.getAttribute('placeholder'), 'Not connected: type now, send later');
    await box.fill('later');
    await box.press('Enter');
    assert.equal(await page.getByRole('button', { name: 'Send reply' }).isDisabled(), true);
    assert.equal(await page.locator('.reply-note').innerText(), 'Offline: nothing is sent. Your text stays here.');
    assert.equal((await zk(page)).acts.length, 0);
    assert.equal(await box.inputValue(), 'later');
    await screenshot(page, 'screens-chat-offline');
    await done(view);
  });
});

describe('prompts', () => {
  it('the prompts screen lists every running session’s prompts and jumps into a conversation', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.getByRole('button', { name: 'My prompts' }).click();
    assert.equal(await page.locator('main.prompts .empty').innerText(), 'Loading your prompts…');
    await page.clock.runFor(1);
    assert.equal(await page.locator('.prompt-entry').count(), 5);
    await screenshot(page, 'screens-prompts');
    await page.locator('.prompt-entry').nth(2).getByRole('button', { name: 'Go to this prompt in the conversation' }).click();
    await page.clock.runFor(20);
    assert.equal(
      await flashedText(page, 'Yes, do that, and add a test for the restart case.'),
      'Yes, do that, and add a test for the restart case.',
    );
    assert.deepEqual((await zk(page)).sent.map((m) => m.t), ['prompts', 'open']);
    await done(view);
  });

  it('with no running session the prompts screen is empty at once and asks nothing', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await deliver(page, { ...(await state(page)), sessions: [] });
    await page.getByRole('button', { name: 'My prompts' }).click();
    assert.equal(await page.locator('main.prompts .empty').innerText(), 'No prompts yet.');
    assert.deepEqual((await zk(page)).sent, []);
    await done(view);
  });

  it('a jump finds the prompt by its time first, else the latest with the same text', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`, { height: 420 });
    const { page } = view;
    const same = 'Run the tests again';
    await openWith(page, 'p-idle', [
      user(1, { text: same, at: 'T1' }), answer(2), user(3, { text: same, at: 'T3' }), answer(4), user(5), answer(6),
    ]);
    await page.getByRole('button', { name: 'My prompts in this conversation' }).click();
    const overlay = await page.locator('.prompts-overlay').boundingBox();
    assert.ok(overlay.height >= 120, `overlay ${overlay.height} px high on a short window`);
    await deliver(page, { t: 'prompts', ids: ['p-idle'], items: [{ id: 'p-idle', text: same, at: 'T1' }, { id: 'p-idle', text: ` ${same} ` }] });
    const go = page.locator('.prompts-overlay').getByRole('button', { name: 'Go to this prompt in the conversation' });
    await go.first().click();
    assert.equal(await page.locator('.msg.flash').getAttribute('data-index'), '0');
    await page.getByRole('button', { name: 'My prompts in this conversation' }).click();
    await deliver(page, { t: 'prompts', ids: ['p-idle'], items: [{ id: 'p-idle', text: same, at: 'T1' }, { id: 'p-idle', text: ` ${same} ` }] });
    await go.nth(1).click();
    assert.equal(await page.locator('.msg.flash').getAttribute('data-index'), '2');
    await done(view);
  });

  it('a prompt older than the loaded page loads earlier pages until it is found', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.locator('main.list > .row[data-id="p-attn"]').click();
    await page.clock.runFor(1);
    await page.getByRole('button', { name: 'My prompts in this conversation' }).click();
    await deliver(page, { t: 'prompts', ids: ['p-attn'], items: [{ id: 'p-attn', text: 'An earlier question (before 2500).' }] });
    assert.match(await page.locator('.overlay-head').innerText(), /1 prompt in this conversation · newest first/);
    await screenshot(page, 'screens-prompts-overlay');
    await page.locator('.prompts-overlay').getByRole('button', { name: 'Go to this prompt in the conversation' }).click();
    assert.equal(await page.locator('.banner').innerText(), 'Loading earlier messages to find that prompt…');
    await page.clock.runFor(60);
    await page.clock.runFor(60);
    assert.equal(await flashedText(page, 'An earlier question (before 2500).'), 'An earlier question (before 2500).');
    assert.deepEqual((await zk(page)).sent.filter((m) => m.t === 'more').map((m) => m.before), [5000, 2500]);
    await done(view);
  });
});

describe('reply lock', () => {
  it('a change is pending under its own key until its answer, and every option waits', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html?platform=desktop`, { width: 440, height: 860 });
    const { page } = view;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /Advanced/ }).click();
    await page.getByRole('radio', { name: '30 minutes' }).click({ force: true });
    for (const label of ['2 minutes', '30 minutes', 'Off']) {
      assert.equal(await page.getByRole('radio', { name: label }).isDisabled(), true, label);
    }
    assert.match(await page.locator('main.settings').innerText(), /Changing… confirm with Windows Hello if asked\./);
    await page.clock.runFor(50);
    assert.equal(await page.locator('.banner').innerText(), 'Replies now ask for Windows Hello every 30 minutes.');
    assert.equal(await page.getByRole('radio', { name: '30 minutes' }).isChecked(), true);
    assert.match(await page.locator('.risk.warn').innerText(), /^One Windows Hello check covers 30 minutes\./);
    assert.deepEqual((await zk(page)).replyLocks, [{ policy: '30m', ref: 'r1' }]);
    await screenshot(page, 'remote-settings');
    // References come from the one counter that actions use.
    await page.evaluate(() => window.zkBack());
    await page.locator('.card.perm').getByRole('button', { name: 'Allow' }).click();
    assert.equal((await zk(page)).acts[0].ref, 'r2');
    await done(view);
  });

  it('without the app lock “Off” cannot be chosen; a link without a policy reads as 2 minutes', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const { replyLock, ...rest } = await link(page);
    assert.equal(replyLock, '2m');
    await deliver(page, { ...rest, lock: false });
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /Advanced/ }).click();
    assert.equal(await page.getByRole('radio', { name: 'Off' }).isDisabled(), true);
    assert.equal(await page.getByRole('radio', { name: '2 minutes' }).isChecked(), true);
    assert.match(await page.locator('main.settings').innerText(), /Off needs Lock with fingerprint on\./);
    assert.match(await page.locator('main.settings').innerText(), /On\. Each reply or answer needs your fingerprint or screen lock \(once every 2 minutes\)\./);
    await done(view);
  });

  it('the remote window’s settings have no phone rows and unpair "this computer"', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html?platform=desktop`, { width: 440, height: 860 });
    const { page } = view;
    await page.getByRole('button', { name: 'Settings' }).click();
    const labels = await page.locator('.set-label').allInnerTexts();
    assert.deepEqual(labels, ['Paired with', 'Pinned sessions in the list too', 'Session status in conversations', 'Replies and answers']);
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Unpair from STUDIO-PC? This computer forgets its keys; you can pair again later.');
      d.accept();
    });
    await page.getByRole('button', { name: 'Unpair this computer' }).click();
    await page.clock.runFor(1);
    assert.equal(await page.locator('main.pair h1').innerText(), 'Connect to another PC');
    await done(view);
  });
});
