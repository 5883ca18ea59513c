// The remote window's page in Chromium at 440 × 860, with the shell's socket played by the test:
// start-up over the remote commands, messages on `remote://msg`, actions answered by `acted`,
// read-aloud on a stub synthesizer, and the sentence shown when remote mode is off.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, screenshot } from './support/browser.js';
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

const now = Date.now();
const LINK = {
  t: 'link', phase: 'online', paired: true, pc: 'DESK-7', error: null, stay: true, lock: true,
  replyLock: '2m', actions: true, platform: 'desktop',
};
const STATE = {
  t: 'state',
  sessions: [
    { id: 'r-1', title: 'Ship the <b>parser</b> fix', project: 'kernelkit', status: 'attention', unseen: false, statusSinceMs: now - 60_000, here: false, desktop: false, cwd: '/src/kk' },
    { id: 'r-2', title: 'Refactor the cache', project: 'webapp', status: 'idle', unseen: false, statusSinceMs: now - 600_000, here: false, desktop: false, cwd: '/src/web' },
  ],
  closed: [],
  pinned: [],
  asks: null,
  perms: [{ id: 'perm-9', sessionId: 'r-1', project: 'kernelkit', toolName: 'Bash', toolInput: 'make <script>alert(1)</script>', expiresAt: now + 60_000 }],
  counts: { attention: 1, working: 0, waiting: 0, idle: 1, dead: 0 },
  week: null,
  finishedStyle: 'ping',
};

/**
 * Opens remote.html as the shell would serve it to the window `remote`: the shell's marker and
 * a socket whose commands `answer` handles. Returns the page and what it invoked.
 */
async function openRemote(answer, { speech = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 440, height: 860 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const shell = { invoked: [], listened: [], socket: null, handlers: new Map() };
  await page.addInitScript(({ withSpeech }) => {
    globalThis.__TALLYHAND_SHELL__ = Object.freeze({ label: 'remote', socket: '/__tallyhand/ws' });
    if (!withSpeech) {
      Object.defineProperty(window, 'speechSynthesis', { value: undefined });
      return;
    }
    // A synthesizer that records utterances and ends each one when the test says so.
    const queue = [];
    window.__spoken = [];
    window.SpeechSynthesisUtterance = class {
      constructor(text) {
        this.text = text;
      }
    };
    Object.defineProperty(window, 'speechSynthesis', {
      value: {
        getVoices: () => [{ lang: 'en-US', name: 'Test voice' }],
        speak: (u) => {
          queue.push(u);
          window.__spoken.push({ text: u.text, lang: u.lang, rate: u.rate, voice: u.voice?.name });
          if (queue.length === 1) u.onstart?.();
        },
        cancel: () => {
          for (const u of queue.splice(0)) u.onerror?.({ error: 'canceled' });
        },
      },
    });
    window.__finishUtterance = () => {
      const u = queue.shift();
      u?.onend?.();
      queue[0]?.onstart?.();
    };
  }, { withSpeech: speech });
  await page.routeWebSocket(/\/__tallyhand\/ws/, (ws) => {
    shell.socket = ws;
    ws.onMessage((text) => {
      const msg = JSON.parse(text);
      if (msg.cmd === 'plugin:event|listen') {
        shell.listened.push(msg.args.event);
        shell.handlers.set(msg.args.event, msg.args.handler);
        ws.send(JSON.stringify({ t: 'result', id: msg.id, ok: true, value: msg.args.handler }));
        return;
      }
      shell.invoked.push([msg.cmd, msg.args]);
      const [ok, value] = answer(msg.cmd, msg.args);
      ws.send(JSON.stringify(ok ? { t: 'result', id: msg.id, ok: true, value } : { t: 'result', id: msg.id, ok: false, error: value }));
    });
  });
  shell.emit = (payload) => shell.socket.send(JSON.stringify({ t: 'event', event: 'remote://msg', payload }));
  await page.goto(`${server.url}/remote.html`);
  return { page, context, errors, shell };
}

const normal = (focus = '') => (cmd) => {
  if (cmd === 'remote_status') return [true, JSON.stringify(LINK)];
  if (cmd === 'remote_last_state') return [true, JSON.stringify(STATE)];
  if (cmd === 'remote_take_focus') return [true, focus];
  return [true, null];
};


async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.context.close();
}

describe('remote window', () => {
  it('says so when remote mode is off', async () => {
    const view = await openRemote(() => [false, "Remote mode isn't available."]);
    const { page, shell } = view;
    await page.getByRole('alert').waitFor();
    assert.equal(await page.getByRole('alert').innerText(), 'Remote mode isn’t available.');
    assert.deepEqual(shell.invoked.map(([c]) => c), ['remote_status']);
    assert.deepEqual(shell.listened, []);
    await screenshot(page, 'remote-unavailable');
    await done(view);
  });

  it('shows the other PC from the cached state, follows its messages and acts through the remote commands', async () => {
    const view = await openRemote(normal());
    const { page, shell } = view;
    await page.locator('main.list').waitFor();
    await until('the page', () => shell.invoked.length === 3);
    assert.deepEqual(shell.invoked.map(([c]) => c), ['remote_status', 'remote_last_state', 'remote_take_focus']);
    assert.deepEqual(shell.listened, ['remote://msg'], 'only its own event; never the phone settings');
    assert.equal(await page.locator('.brand').innerText(), 'DESK-7');
    assert.equal(await page.evaluate(() => document.body.classList.contains('desktop')), true);
    assert.equal(await page.evaluate(() => document.documentElement.className), 'fin-ping');
    // Peer text stays text.
    assert.equal(await page.locator('.row[data-id="r-1"] .title-text').innerText(), 'Ship the <b>parser</b> fix');
    assert.equal(await page.locator('.tool-input').innerText(), 'make <script>alert(1)</script>');
    assert.equal(await page.locator('b, script:not([src])').count(), 0);
    await screenshot(page, 'remote-list');

    await page.getByRole('button', { name: 'Allow' }).click();
    await page.waitForFunction(() => document.querySelector('.card.perm')?.innerText.includes('Sending…'));
    await until('the page', () => shell.invoked.some(([c]) => c === 'remote_act'));
    const act = shell.invoked.find(([c]) => c === 'remote_act');
    assert.deepEqual(act, ['remote_act', { body: JSON.stringify({ do: 'perm', permId: 'perm-9', decision: 'allow' }), reference: 'r1' }]);
    shell.emit(JSON.stringify({ t: 'acted', ref: 'r1', ok: false, error: 'That request was already answered (or timed out).' }));
    await page.locator('.card-note.bad').waitFor();
    assert.equal(await page.locator('.card-note.bad').innerText(), 'That request was already answered (or timed out).');

    shell.emit('not json');
    shell.emit(JSON.stringify({ ...STATE, perms: [], sessions: STATE.sessions.slice(1) }));
    await page.waitForFunction(() => !document.querySelector('.card.perm'));
    assert.equal(await page.evaluate(() => JSON.parse(window.ZKNative.lastState()).sessions.length), 1);
    await done(view);
  });

  it('opens the focus session, reads aloud through the browser’s voices, and keeps talk mode out', async () => {
    const view = await openRemote(normal('r-2'));
    const { page, shell } = view;
    await page.locator('main.chat').waitFor();
    await until('the page', () => shell.invoked.some(([c]) => c === 'remote_send'));
    assert.deepEqual(shell.invoked.find(([c]) => c === 'remote_send'), ['remote_send', { json: '{"t":"open","id":"r-2"}' }]);
    shell.emit(JSON.stringify({ t: 'chat', id: 'r-2', start: 0, items: [
      { kind: 'user', text: 'How big is the cache?' },
      { kind: 'assistant', text: 'About 40 MB.\n\nIt holds the parsed pages.' },
    ] }));
    await page.locator('.read-btn').click();
    await page.waitForFunction(() => window.__spoken.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__spoken), [
      { text: 'About 40 MB.', lang: 'en-US', rate: 1, voice: 'Test voice' },
      { text: 'It holds the parsed pages.', lang: 'en-US', rate: 1, voice: 'Test voice' },
    ]);
    assert.equal(await page.locator('.read-btn').getAttribute('aria-label'), 'Stop reading');
    await page.evaluate(() => window.__finishUtterance());
    await page.evaluate(() => window.__finishUtterance());
    await page.waitForFunction(() => document.querySelector('.read-btn').getAttribute('aria-label') === 'Read aloud');
    assert.equal(await page.locator('.talk-btn').isVisible(), false);
    await screenshot(page, 'remote-chat');
    await done(view);
  });

  it('a banner about a prompt opens the conversation of the prompt’s session with its card', async () => {
    const cases = [
      { key: 'perm-perm-9', session: 'r-1', card: '.card.perm[data-id="perm-9"]' },
      { key: 'r-2', session: 'r-2', card: null },
    ];
    for (const c of cases) {
      const view = await openRemote(normal());
      const { page, shell } = view;
      await page.locator('main.list').waitFor();
      await until('the page', () => shell.invoked.length === 3);
      shell.emit(JSON.stringify({ t: 'alert', kind: 'attention', sessionId: c.key, title: 'kernelkit needs you', body: 'requests permission to run Bash', atMs: now }));
      await page.locator('.banner').click();
      await page.locator('main.chat').waitFor();
      await until('the page', () => shell.invoked.some(([cmd]) => cmd === 'remote_send'));
      assert.deepEqual(shell.invoked.find(([cmd]) => cmd === 'remote_send'), ['remote_send', { json: JSON.stringify({ t: 'open', id: c.session }) }]);
      if (c.card) {
        await page.locator(`main.chat ${c.card}`).waitFor();
        assert.match(await page.locator(`main.chat ${c.card}`).innerText(), /make <script>/);
      }
      await done(view);
    }
  });

  it('on a computer with no presence check the settings say so and offer no reply lock to choose', async () => {
    const cases = [
      { link: { ...LINK, replyLock: 'off', presence: false }, sentence: true, choices: 0 },
      { link: LINK, sentence: false, choices: 3 },
    ];
    for (const c of cases) {
      const view = await openRemote((cmd) => (cmd === 'remote_status' ? [true, JSON.stringify(c.link)] : normal()(cmd)));
      const { page, shell } = view;
      await page.locator('main.list').waitFor();
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('.advanced-toggle').click();
      await page.locator('.risk').waitFor();
      const hint = page.locator('.set-hint.no-presence');
      assert.equal(await hint.count(), c.sentence ? 1 : 0, JSON.stringify(c.link));
      if (c.sentence) {
        assert.equal(await hint.innerText(),
          'This computer has no presence check (no Windows Hello), so replies, answers and Allow never ask for one.');
        // Nothing of Windows is promised on it: no Windows Hello to confirm with, no Windows to lock.
        assert.equal(await page.locator('.set-label', { hasText: 'Confirm replies' }).innerText(), 'Confirm replies');
        assert.match(await page.locator('.risk').innerText(), /Lock the screen when you step away\.$/);
        await screenshot(page, 'remote-settings-no-presence');
      }
      assert.equal(await page.locator('input[type="radio"][name^="choice-confirm"]').count(), c.choices);
      assert.equal(shell.invoked.some(([cmd]) => cmd === 'remote_set_reply_lock'), false);
      await done(view);
    }
  });

  it('says when the paired PC’s identity changed and pairs again from the window itself', async () => {
    const changed = {
      ...LINK, phase: 'offline', actions: false, identityChanged: true,
      error: 'Can’t reach DESK-7 (this isn’t the paired PC (certificate changed))',
    };
    const view = await openRemote((cmd) => (cmd === 'remote_status' ? [true, JSON.stringify(changed)] : normal()(cmd)));
    const { page, shell } = view;
    const notice = page.locator('.identity-changed');
    await notice.waitFor();
    assert.match(await notice.innerText(), /^DESK-7’s identity changed: .* If DESK-7 was set up again, pair again with a new code from it\./s);
    await screenshot(page, 'remote-identity-changed');
    await notice.getByRole('button', { name: 'Pair again' }).click();
    await page.getByLabel('Pairing code').fill('zk1:new-code');
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    await until('remote_pair', () => shell.invoked.some(([c]) => c === 'remote_pair'));
    assert.deepEqual(shell.invoked.find(([c]) => c === 'remote_pair'), ['remote_pair', { code: 'zk1:new-code' }]);
    shell.emit(JSON.stringify({ ...LINK, phase: 'pairing', error: null }));
    await page.getByText('Confirm on the PC (click Allow)…').waitFor();
    assert.equal(await notice.count(), 0, 'the notice leaves while the new pairing runs');
    // The PC answers (a new pairing, or the PC back on its address): the list again, no notice.
    shell.emit(JSON.stringify(LINK));
    await page.locator('main.list').waitFor();
    assert.equal(await notice.count(), 0);
    await done(view);
  });

  it('without a synthesizer a reading ends at once', async () => {
    const view = await openRemote(normal('r-2'), { speech: false });
    const { page, shell } = view;
    await page.locator('main.chat').waitFor();
    shell.emit(JSON.stringify({ t: 'chat', id: 'r-2', start: 0, items: [{ kind: 'assistant', text: 'Hello.' }] }));
    await page.locator('.read-btn').waitFor();
    assert.equal(await page.evaluate(() => window.speechSynthesis), undefined);
    await page.evaluate(() => {
      const screens = window.zkReceive;
      window.__got = [];
      window.zkReceive = (text) => {
        window.__got.push(JSON.parse(text));
        screens(text);
      };
    });
    await page.locator('.read-btn').click();
    await page.waitForFunction(() => window.__got.length > 0);
    const [msg] = await page.evaluate(() => window.__got);
    assert.equal(msg.t, 'tts');
    assert.equal(msg.state, 'error');
    assert.match(msg.key, /^r-2:0@/);
    assert.equal(await page.locator('.read-btn').getAttribute('aria-label'), 'Read aloud');
    await done(view);
  });
});
