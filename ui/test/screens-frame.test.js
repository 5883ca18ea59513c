// The phone screens' frame in preview (`__zkMobile`), in a phone-sized Chromium: start-up, the
// link and state records, actions and their answers, the banner, navigation.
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
const link = (page) => page.evaluate(() => JSON.parse(window.ZKNative.status()));

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

describe('start-up', () => {
  it('opens the session the host names, and only when paired', async () => {
    let view = await openScreens(browser, `${server.url}/mobile.html?focus=p-work`);
    assert.equal(await view.page.locator('header.bar .bar-title').innerText(), 'Speed up the thumbnail worker');
    assert.deepEqual((await zk(view.page)).sent, [{ t: 'open', id: 'p-work' }]);
    await done(view);

    view = await openScreens(browser, `${server.url}/mobile.html?focus=p-work&state=unpaired`);
    assert.equal(await view.page.locator('main.pair h1').innerText(), 'Pair with your PC');
    assert.deepEqual((await zk(view.page)).sent, []);
    await done(view);
  });

  it('reads link and state, draws, and only then asks for a session to open', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`, {
      init: () => {
        const calls = [];
        window.__calls = calls;
        window.ZKNative = {
          status: () => {
            calls.push('status');
            return JSON.stringify({ t: 'link', phase: 'online', paired: true, pc: 'PC-9', actions: true });
          },
          lastState: () => {
            calls.push('lastState');
            return JSON.stringify({ t: 'state', sessions: [{ id: 's1', title: 'One', project: 'p', status: 'idle' }], finishedStyle: 'ping' });
          },
          takeFocus: () => {
            calls.push(`takeFocus with ${document.querySelectorAll('main.list .row').length} row(s) drawn`);
            return 's1';
          },
          send: (json) => calls.push(`send ${json}`),
        };
      },
    });
    const calls = await view.page.evaluate(() => window.__calls);
    assert.deepEqual(calls, ['status', 'lastState', 'takeFocus with 1 row(s) drawn', 'send {"t":"open","id":"s1"}']);
    assert.equal(await view.page.evaluate(() => document.documentElement.className), 'fin-ping');
    await done(view);
  });

  it('falls back to an unpaired link when the host has none, and shows the finished style', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`, {
      init: () => {
        window.ZKNative = { status: () => 'not json', lastState: () => '{"t":"state"' };
      },
    });
    assert.equal(await view.page.locator('.pill').innerText(), 'Not paired');
    assert.equal(await view.page.locator('.brand').innerText(), 'Tallyhand');
    assert.equal(await view.page.evaluate(() => document.documentElement.className), 'fin-ember');
    await done(view);
  });
});

describe('actions', () => {
  it('sends one action per pending key, and sends again after its answer', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const allow = page.locator('.card.perm').getByRole('button', { name: 'Allow' });
    await page.evaluate(() => {
      window.__zkMobile.failNext = 'That request was already answered (or timed out).';
    });
    await allow.click();
    assert.equal(await allow.isDisabled(), true, 'pending: the card is disabled');
    assert.match(await page.locator('.card.perm').innerText(), /Sending…/);
    await page.evaluate(() => window.ZKNative.act('{"do":"perm"}', 'x')); // the host is not asked twice by the screens
    await page.clock.runFor(50);
    assert.match(await page.locator('.card.perm').innerText(), /That request was already answered \(or timed out\)\./);
    await allow.click();
    await page.clock.runFor(50);
    const acts = (await zk(page)).acts.filter((a) => a.ref !== 'x');
    assert.deepEqual(acts.map((a) => [a.ref, a.body]), [
      ['r1', { do: 'perm', permId: 'perm-1', decision: 'allow' }],
      ['r2', { do: 'perm', permId: 'perm-1', decision: 'allow' }],
    ]);
    assert.equal(await page.locator('.card.perm').count(), 0, 'the answered request is gone');
    await done(view);
  });

  it('ignores an answer for a reference that is not pending', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const before = await page.locator('main').innerText();
    await deliver(page, { t: 'acted', ref: 'r9', ok: false, error: 'Should not show.' });
    assert.equal(await page.locator('main').innerText(), before);
    await done(view);
  });

  it('a link that leaves online turns every pending action into an error at once', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.evaluate(() => {
      window.__zkMobile.failNext = 'Late answer.';
    });
    await page.locator('.card.perm').getByRole('button', { name: 'Deny' }).click();
    await page.locator('.card.ask').getByRole('button', { name: 'Fixed 30 s' }).click();
    const offline = { ...(await link(page)), phase: 'offline', actions: false, error: 'Can’t reach STUDIO-PC.' };
    await deliver(page, offline);
    const dropped = 'The connection dropped. Check on the PC whether it went through.';
    assert.match(await page.locator('.card.perm').innerText(), new RegExp(dropped.replace(/\./g, '\\.')));
    assert.match(await page.locator('.card.ask').innerText(), new RegExp(dropped.replace(/\./g, '\\.')));
    assert.equal(await page.locator('.pill').innerText(), 'Offline');
    assert.equal(await page.locator('main.list .error-box').first().innerText(), 'Can’t reach STUDIO-PC.');
    await page.clock.runFor(60); // the late answers arrive and are ignored
    assert.doesNotMatch(await page.locator('main').innerText(), /Late answer/);
    assert.match(await page.locator('.card.perm').innerText(), /Not connected to the PC\./);
    await screenshot(page, 'screens-list-offline');
    await done(view);
  });

  it('an orphaned or expired ask cannot be answered', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const state = await page.evaluate(() => JSON.parse(JSON.stringify(window.__zkMobile.state)));
    for (const flags of [{ expired: true }, { orphaned: true, expired: undefined }]) {
      await deliver(page, { ...state, asks: [{ ...state.asks[0], ...flags }] });
      const card = page.locator('.card.ask');
      for (const b of await card.getByRole('button').all()) assert.equal(await b.isDisabled(), true);
      assert.equal(await card.getByRole('textbox', { name: 'Answer' }).isDisabled(), true);
    }
    await done(view);
  });

  it('names an asker as its toast and the PC do: the project, else the agent’s folder, else Agent', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const state = await page.evaluate(() => JSON.parse(JSON.stringify(window.__zkMobile.state)));
    const cases = [
      [{ project: 'picturebox' }, '❓ picturebox asks', '🔐 picturebox wants to run'],
      [{ project: undefined, context: '/home/me/reg' }, '❓ reg asks', '🔐 reg wants to run'],
      [{ project: '', context: undefined }, '❓ Agent asks', '🔐 Agent wants to run'],
    ];
    for (const [who, asks, runs] of cases) {
      await deliver(page, { ...state, asks: [{ ...state.asks[0], ...who }], perms: [{ ...state.perms[0], ...who }] });
      assert.equal(await page.locator('.card.ask .kicker').innerText(), asks);
      assert.equal(await page.locator('.card.perm .kicker').innerText(), runs);
    }
    await done(view);
  });

  it('a form ask sends to the PC; a request whose time passed is disabled and says so', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const state = await page.evaluate(() => JSON.parse(JSON.stringify(window.__zkMobile.state)));
    const form = { ...state.asks[0], questions: [{ question: 'A?', options: [] }, { question: 'B?', options: [] }] };
    const late = { ...state.perms[0], expiresAt: Date.parse('2026-03-02T10:00:01Z') };
    await deliver(page, { ...state, asks: [form], perms: [late] });
    const ask = page.locator('.card.ask');
    assert.match(await ask.innerText(), /2 questions: answer them on the PC\./);
    assert.equal(await ask.getByRole('button').count(), 0);
    assert.match(await page.locator('.card.perm').innerText(), /Timed out: answer it in the terminal\./);
    assert.equal(await page.locator('.card.perm').getByRole('button', { name: 'Allow' }).isDisabled(), true);
    await done(view);
  });
});

describe('banner and navigation', () => {
  it('an alert shows for 8 s and opens its session; not over its own conversation', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    const alert = { t: 'alert', sessionId: 'p-work', title: 'picturebox', body: 'Finished.' };
    await deliver(page, alert);
    assert.equal(await page.getByRole('alert').filter({ hasText: 'picturebox' }).innerText(), 'picturebox: Finished.');
    await page.clock.runFor(7900);
    assert.equal(await page.locator('.banner').count(), 1);
    await page.clock.runFor(200);
    assert.equal(await page.locator('.banner').count(), 0);
    await deliver(page, alert);
    await page.locator('.banner').click();
    assert.equal(await page.locator('header.bar .bar-title').innerText(), 'Speed up the thumbnail worker');
    await deliver(page, alert);
    assert.equal(await page.locator('.banner').count(), 0, 'no banner over the conversation it is about');
    await done(view);
  });

  it('a state message does not redraw settings; an unpairing link shows the pairing screen', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.evaluate(() => {
      document.querySelector('main.settings').dataset.mark = 'kept';
    });
    await page.evaluate(() => window.__zkMobile.setStatus('p-work', 'idle'));
    assert.equal(await page.locator('main.settings').getAttribute('data-mark'), 'kept');
    assert.equal(await page.evaluate(() => window.zkBack()), true);
    await page.locator('.row[data-id="p-work"]').click();
    await deliver(page, { ...(await link(page)), phase: 'unpaired', paired: false, actions: false });
    assert.equal(await page.locator('main.pair h1').innerText(), 'Pair with your PC');
    assert.equal(await page.locator('.bar-right .icon-btn').count(), 0);
    await done(view);
  });

  it('back closes what is open, one thing at a time, and is not handled on the list', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    assert.equal(await page.evaluate(() => window.zkBack()), false);
    await page.locator('.row[data-id="p-attn"]').click();
    await page.getByRole('button', { name: 'My prompts in this conversation' }).click();
    assert.equal(await page.locator('.prompts-overlay').count(), 1);
    assert.equal(await page.evaluate(() => window.zkBack()), true);
    assert.equal(await page.locator('.prompts-overlay').count(), 0);
    assert.equal(await page.evaluate(() => window.zkBack()), true);
    assert.equal(await page.locator('main.list').count(), 1);
    assert.deepEqual((await zk(page)).sent.map((m) => m.t), ['open', 'prompts', 'close']);
    await done(view);
  });
});

describe('pairing', () => {
  it('the desktop variant pairs a pasted code, only focuses when empty, and shows a refusal', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html?state=unpaired&platform=desktop`, { width: 440, height: 860 });
    const { page } = view;
    const code = page.getByRole('textbox', { name: 'Pairing code' });
    await page.getByRole('button', { name: 'Pair' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Pairing code');
    await code.fill('  not-a-code  ');
    await code.press('Enter');
    await page.clock.runFor(1);
    assert.equal(await page.getByRole('alert').innerText(), 'That isn’t a Tallyhand pairing code.');
    await code.fill('zk1:eyJoIjpbXX0');
    await page.getByRole('button', { name: 'Pair' }).click();
    await page.clock.runFor(1);
    assert.match(await page.locator('main.pair').innerText(), /Confirm on the PC \(click Allow\)…/);
    assert.deepEqual((await zk(page)).pairCodes, ['not-a-code', 'zk1:eyJoIjpbXX0']);
    await screenshot(page, 'remote-pairing');
    await page.evaluate(() => window.__zkMobile.paired());
    assert.equal(await page.locator('main.list').count(), 1);
    await done(view);
  });

  it('the phone variant scans', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html?state=unpaired`);
    const { page } = view;
    await screenshot(page, 'screens-pairing');
    await page.getByRole('button', { name: 'Scan pairing code' }).click();
    await page.clock.runFor(1);
    assert.equal((await zk(page)).scans, 1);
    assert.equal(await page.locator('.pill').innerText(), 'Pairing…');
    await done(view);
  });
});
