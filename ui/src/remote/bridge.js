// The phone screens' bridge as the remote window supplies it: every request and action goes to
// the application's remote commands, every message from the other PC arrives on one event, and
// read-aloud runs on the browser's speech synthesis. Built from what it is given (the command
// call, the synthesizer, the clipboard), so it can be exercised without the shell.

const RATE_MIN = 0.5;
const RATE_MAX = 2.5;
const clampRate = (rate) => {
  const n = Number(rate);
  if (!Number.isFinite(n)) return 1;
  return Math.min(RATE_MAX, Math.max(RATE_MIN, n));
};

/** The `t` of a message text, or null when the text is not JSON. */
function kindOf(payload) {
  try {
    const value = JSON.parse(payload);
    return value !== null && typeof value === 'object' && value.t !== undefined && value.t !== null ? String(value.t) : '';
  } catch {
    return null;
  }
}

/**
 * `invoke(cmd, args)` calls an application command; `linkText` and `stateText` are the answers
 * of `remote_status` and `remote_last_state`; `win` holds `zkReceive`; `speech` and `Utterance`
 * are the synthesizer and its utterance constructor (absent without speech); `clipboard` has
 * `writeText`.
 */
export function createRemoteBridge({ invoke, linkText, stateText, win, speech, Utterance, clipboard }) {
  let link = typeof linkText === 'string' ? linkText : '';
  let last = typeof stateText === 'string' ? stateText : '';
  let rate = 1;
  let current = null; // { key, parts, lang, n }

  const fire = (cmd, args) => {
    try {
      Promise.resolve(invoke(cmd, args)).catch(() => {});
    } catch {
      // Outcomes reach the screens as messages; a command that fails has nothing to add.
    }
  };

  /** Hands one of the bridge's own messages to the screens after the current task. */
  function deliver(msg) {
    const messageText = typeof msg === 'string' ? msg : JSON.stringify(msg);
    setTimeout(() => {
      if (typeof win.zkReceive === 'function') win.zkReceive(messageText);
    }, 0);
  }

  /** One `remote://msg` payload: cached when it is a link or state message, then handed on at once. */
  function onEvent(payload) {
    const messageText = typeof payload === 'string' ? payload : JSON.stringify(payload);
    const kind = kindOf(messageText);
    if (kind === null) return;
    if (kind === 'link') link = messageText;
    else if (kind === 'state') last = messageText;
    if (typeof win.zkReceive === 'function') win.zkReceive(messageText);
  }

  // ---- speech -----------------------------------------------------------------------------

  function voiceFor(lang) {
    const voices = typeof speech?.getVoices === 'function' ? speech.getVoices() ?? [] : [];
    const candidates = lang === 'fr' ? ['fr-ca', 'fr'] : ['en-us', 'en'];
    for (const candidate of candidates) {
      const voice = voices.find((v) => String(v?.lang ?? '').toLowerCase().startsWith(candidate));
      if (voice) return voice;
    }
    return null;
  }

  function startFrom(set, from) {
    speech.cancel();
    const voice = voiceFor(set.lang);
    for (let i = from; i < set.parts.length; i += 1) {
      const u = new Utterance(set.parts[i]);
      u.lang = set.lang === 'fr' ? 'fr-CA' : 'en-US';
      if (voice) u.voice = voice;
      u.rate = rate;
      u.onstart = () => {
        if (current !== set) return;
        set.n = i;
        deliver({ t: 'tts', key: set.key, state: 'chunk', n: i });
      };
      u.onend = () => {
        if (current !== set || i !== set.parts.length - 1) return;
        current = null;
        deliver({ t: 'tts', key: set.key, state: 'done' });
      };
      u.onerror = (event) => {
        const error = event?.error;
        if (current !== set || error === 'interrupted' || error === 'canceled') return;
        current = null;
        deliver({ t: 'tts', key: set.key, state: 'error' });
      };
      speech.speak(u);
    }
  }

  function speak(key, partsText, newRate, lang) {
    let parts = [];
    try {
      const parsed = JSON.parse(partsText);
      if (Array.isArray(parsed)) parts = parsed.map((p) => String(p ?? '')).filter((p) => p.trim() !== '');
    } catch {
      parts = [];
    }
    if (parts.length === 0) return;
    if (!speech || typeof Utterance !== 'function') {
      deliver({ t: 'tts', key, state: 'error' });
      return;
    }
    rate = clampRate(newRate);
    current = { key, parts, lang, n: 0 };
    startFrom(current, 0);
  }

  function stopSpeaking() {
    const was = current;
    current = null;
    if (speech) speech.cancel();
    if (was) deliver({ t: 'tts', key: was.key, state: 'stopped' });
  }

  function setSpeechRate(newRate) {
    rate = clampRate(newRate);
    if (!current || !speech) return;
    // A copy becomes current, so the cancelled utterances of the old set stay silent.
    current = { ...current };
    startFrom(current, current.n);
  }

  const api = {
    status: () => link,
    lastState: () => last,
    takeFocus: () => '',
    send: (json) => fire('remote_send', { json }),
    act: (body, reference) => fire('remote_act', { body, reference }),
    scan: () => {},
    pairWith: (code) => fire('remote_pair', { code }),
    unpair: () => fire('remote_unpair'),
    setStay: () => {},
    setLock: () => {},
    updateNow: () => {},
    speak,
    stopSpeaking,
    setSpeechRate,
    talkKey: () => '',
    actTalk: (_body, reference) => deliver({ t: 'acted', ref: reference, ok: false, error: 'Talk mode is on the phone only.' }),
    talkEnd: () => {},
    listen: () => deliver({ t: 'heard', state: 'unavailable', text: '' }),
    engines: () => JSON.stringify({ sayfern: false }),
    stopListening: () => {},
    cue: () => {},
    keepAwake: () => {},
    setReplyLock: (policy, reference) => fire('remote_set_reply_lock', { policy, reference }),
    copy: (_label, value) => {
      try {
        Promise.resolve(clipboard?.writeText(String(value ?? ''))).catch(() => {});
      } catch {
        // A refused clipboard changes nothing the screens show.
      }
    },
  };

  return { api, onEvent, deliver };
}
