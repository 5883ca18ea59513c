// The remote window's bridge and start-up, over a scripted shell and a stub synthesizer: run in
// Node.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRemoteBridge } from '../src/remote/bridge.js';
import { startRemote } from '../src/remote/startup.js';

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

/** A window whose `zkReceive` records what the screens were handed. */
function fakeWindow() {
  const win = { got: [] };
  win.zkReceive = (text) => win.got.push(JSON.parse(text));
  return win;
}

/** A synthesizer that queues utterances and lets the test start, end or fail them. */
function stubSpeech(voices = []) {
  const s = { queue: [], spoken: [], cancels: 0 };
  s.getVoices = () => voices;
  s.speak = (u) => {
    s.queue.push(u);
    s.spoken.push(u);
  };
  s.cancel = () => {
    s.cancels += 1;
    const dropped = s.queue;
    s.queue = [];
    for (const u of dropped) u.onerror?.({ error: 'interrupted' });
  };
  // Plays the head of the queue: start, then end.
  s.playNext = () => {
    const u = s.queue.shift();
    u.onstart?.();
    u.onend?.();
    return u;
  };
  class Utterance {
    constructor(text) {
      this.text = text;
    }
  }
  return { speech: s, Utterance };
}

function bridgeWith(extra = {}) {
  const calls = [];
  const win = fakeWindow();
  const { speech, Utterance } = stubSpeech(extra.voices);
  const b = createRemoteBridge({
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      return extra.reject ? Promise.reject('Remote mode isn’t available.') : Promise.resolve(null);
    },
    linkText: '{"t":"link","phase":"online"}',
    stateText: '',
    win,
    speech: extra.noSpeech ? undefined : speech,
    Utterance: extra.noSpeech ? undefined : Utterance,
    clipboard: extra.clipboard,
  });
  return { b, calls, win, speech };
}

describe('start-up order', () => {
  it('reads link and state, builds the bridge, subscribes, loads the screens, then asks for a focus', async () => {
    const order = [];
    const handlers = {};
    const win = fakeWindow();
    const shell = {
      inShell: () => true,
      invoke: async (cmd) => {
        order.push(cmd);
        if (cmd === 'remote_status') return '{"t":"link","phase":"online","paired":true}';
        if (cmd === 'remote_last_state') return '';
        if (cmd === 'remote_take_focus') return 's-42';
        return null;
      },
      listen: async (event, handler) => {
        order.push(`listen ${event}`);
        assert.ok(win.ZKNative, 'the bridge exists before the subscription');
        handlers[event] = handler;
      },
    };
    const loadScreens = async () => {
      order.push('screens');
      assert.equal(win.ZKNative.status(), '{"t":"link","phase":"online","paired":true}');
      assert.equal(win.ZKNative.lastState(), '');
    };
    await startRemote({ shell, win, loadScreens, showError: () => order.push('error') });
    assert.deepEqual(order, ['remote_status', 'remote_last_state', 'listen remote://msg', 'screens', 'remote_take_focus']);
    await settle();
    assert.deepEqual(win.got, [{ t: 'focus', id: 's-42' }]);
  });

  it('shows the error and loads nothing when remote mode is off', async () => {
    const order = [];
    const shell = {
      inShell: () => true,
      invoke: async (cmd) => {
        order.push(cmd);
        throw "Remote mode isn't available.";
      },
      listen: async () => order.push('listen'),
    };
    let shown = null;
    const win = fakeWindow();
    await startRemote({ shell, win, loadScreens: async () => order.push('screens'), showError: (e) => (shown = e) });
    assert.deepEqual(order, ['remote_status']);
    assert.equal(shown, "Remote mode isn't available.");
    assert.equal(win.ZKNative, undefined);
  });

  it('outside the shell only loads the screens; an empty focus delivers nothing', async () => {
    const order = [];
    await startRemote({
      shell: { inShell: () => false, invoke: async () => order.push('invoke'), listen: async () => order.push('listen') },
      win: fakeWindow(),
      loadScreens: async () => order.push('screens'),
      showError: () => order.push('error'),
    });
    assert.deepEqual(order, ['screens']);

    const win = fakeWindow();
    await startRemote({
      shell: { inShell: () => true, invoke: async () => '', listen: async () => {} },
      win,
      loadScreens: async () => {},
      showError: () => {},
    });
    await settle();
    assert.deepEqual(win.got, []);
  });
});

describe('messages from the other PC', () => {
  it('caches link and state texts before handing them on, drops what does not parse', () => {
    const { b, win } = bridgeWith();
    const seenAtDelivery = [];
    win.zkReceive = (text) => seenAtDelivery.push([JSON.parse(text).t, b.api.status(), b.api.lastState()]);
    const link = '{"t":"link","phase":"offline"}';
    const state = '{"t":"state","sessions":[]}';
    b.onEvent(link);
    b.onEvent(state);
    b.onEvent('{"t":"chat","id":"a"}');
    b.onEvent('not json');
    assert.deepEqual(seenAtDelivery, [
      ['link', link, ''],
      ['state', link, state],
      ['chat', link, state],
    ]);
  });

  it('forwards the shell’s events synchronously but defers its own replies', async () => {
    const { b, win } = bridgeWith();
    b.onEvent('{"t":"toast","text":"x"}');
    assert.equal(win.got.length, 1, 'an event goes through at once');
    b.api.actTalk('{"do":"reply"}', 'r7');
    b.api.listen('en', 'android');
    assert.equal(win.got.length, 1, 'bridge replies wait for the next task');
    await settle();
    assert.deepEqual(win.got.slice(1), [
      { t: 'acted', ref: 'r7', ok: false, error: 'Talk mode is on the phone only.' },
      { t: 'heard', state: 'unavailable', text: '' },
    ]);
  });

  it('maps each request and action to its command and never reports a rejection', async () => {
    const { b, calls } = bridgeWith({ reject: true });
    b.api.send('{"t":"open","id":"s1"}');
    b.api.act('{"do":"perm"}', 'r1');
    b.api.pairWith('zk1:abc');
    b.api.unpair();
    b.api.setReplyLock('30m', 'r2');
    for (const silent of ['scan', 'setStay', 'setLock', 'updateNow', 'talkEnd', 'stopListening', 'cue', 'keepAwake']) b.api[silent](true);
    await settle();
    assert.deepEqual(calls, [
      ['remote_send', { json: '{"t":"open","id":"s1"}' }],
      ['remote_act', { body: '{"do":"perm"}', reference: 'r1' }],
      ['remote_pair', { code: 'zk1:abc' }],
      ['remote_unpair', undefined],
      ['remote_set_reply_lock', { policy: '30m', reference: 'r2' }],
    ]);
    assert.equal(b.api.takeFocus(), '');
    assert.equal(b.api.talkKey(), '');
    assert.deepEqual(JSON.parse(b.api.engines()), { sayfern: false });
  });

  it('copies the text (not the label) and ignores a refused clipboard', async () => {
    const written = [];
    const { b } = bridgeWith({ clipboard: { writeText: async (t) => written.push(t) } });
    b.api.copy('Session ID', 's-1');
    const { b: refused } = bridgeWith({ clipboard: { writeText: () => Promise.reject(new Error('denied')) } });
    refused.api.copy('Session ID', 's-2');
    await settle();
    assert.deepEqual(written, ['s-1']);
  });
});

describe('speech queue', () => {
  const tts = (win) => win.got.filter((m) => m.t === 'tts').map((m) => (m.state === 'chunk' ? `chunk ${m.n}` : m.state));

  it('speaks every non-blank part and reports chunks and the end', async () => {
    const { b, win, speech } = bridgeWith();
    b.api.speak('k1', JSON.stringify(['', '  ']), 1, 'en');
    assert.equal(speech.spoken.length, 0, 'nothing to say, nothing queued');
    b.api.speak('k1', JSON.stringify(['one', ' ', 'two']), 1, 'en');
    assert.deepEqual(speech.queue.map((u) => u.text), ['one', 'two']);
    speech.playNext();
    speech.playNext();
    await settle();
    assert.deepEqual(tts(win), ['chunk 0', 'chunk 1', 'done']);
    assert.deepEqual(win.got.map((m) => m.key), ['k1', 'k1', 'k1']);
  });

  it('restarts the current part at a clamped rate without reporting the cancelled utterances', async () => {
    const { b, win, speech } = bridgeWith();
    b.api.speak('k2', JSON.stringify(['p0', 'p1', 'p2', 'p3']), 1, 'en');
    speech.playNext();
    speech.playNext();
    speech.queue[0].onstart(); // part 2 is being spoken
    b.api.setSpeechRate(3);
    assert.deepEqual(speech.queue.map((u) => [u.text, u.rate]), [['p2', 2.5], ['p3', 2.5]]);
    speech.playNext();
    speech.playNext();
    await settle();
    assert.deepEqual(tts(win), ['chunk 0', 'chunk 1', 'chunk 2', 'chunk 2', 'chunk 3', 'done']);
  });

  it('stops with one stopped message, and stopping nothing says nothing', async () => {
    const { b, win, speech } = bridgeWith();
    b.api.stopSpeaking();
    b.api.speak('k3', JSON.stringify(['a', 'b']), 0.1, 'en');
    assert.equal(speech.queue[0].rate, 0.5);
    b.api.stopSpeaking();
    speech.queue = [];
    await settle();
    assert.deepEqual(tts(win), ['stopped']);
  });

  it('reports a real error once and ignores errors of an older set', async () => {
    const { b, win, speech } = bridgeWith();
    b.api.speak('old', JSON.stringify(['a']), 1, 'en');
    const stale = speech.queue[0];
    b.api.speak('new', JSON.stringify(['b']), 1, 'en');
    stale.onerror({ error: 'synthesis-failed' });
    speech.queue[0].onerror({ error: 'synthesis-failed' });
    await settle();
    assert.deepEqual(win.got, [{ t: 'tts', key: 'new', state: 'error' }]);
  });

  it('answers an error at once without a synthesizer', async () => {
    const { b, win } = bridgeWith({ noSpeech: true });
    b.api.speak('k4', '["hello"]', 1, 'en');
    b.api.speak('k5', 'not json', 1, 'en');
    await settle();
    assert.deepEqual(win.got, [{ t: 'tts', key: 'k4', state: 'error' }]);
  });

  it('picks a Canadian French voice before any French one, and tags the utterances', () => {
    const voices = [{ lang: 'en-GB' }, { lang: 'fr-FR' }, { lang: 'FR-ca' }, { lang: 'en-US' }];
    const { b, speech } = bridgeWith({ voices });
    b.api.speak('f', '["bonjour"]', 1, 'fr');
    assert.deepEqual([speech.queue[0].voice, speech.queue[0].lang], [voices[2], 'fr-CA']);
    b.api.speak('e', '["hello"]', 1, 'en');
    assert.deepEqual([speech.queue[0].voice, speech.queue[0].lang], [voices[3], 'en-US']);
    const { b: none, speech: s2 } = bridgeWith({ voices: [{ lang: 'de-DE' }] });
    none.api.speak('e', '["hello"]', 1, 'en');
    assert.equal(s2.queue[0].voice, undefined, 'no match: the default voice');
  });
});
