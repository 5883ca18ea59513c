// Read-aloud, answers for listening, and talk mode: a hands-free loop over one conversation
// that waits while the session works, reads the new answer, listens for the reply and sends
// it on a spoken command. Speech and recognition belong to the bridge.

import { element, clearChildren } from '../shared/dom.js';
import { S, call, store, canAct, sessionById } from './state.js';
import { speakableText, speechChunks, detectLanguage, voiceCommand } from './speech.js';
import { render, sendAct, showNotice } from './frame.js';
import { replyText, setReplyText, refreshChat } from './chat.js';

export const RATES = Object.freeze([0.75, 1, 1.25, 1.5, 1.75, 2]);
export const TALK_MINUTES = 30;
const READ_DELAY_MS = 900;
const RETRY_MS = 1000;
const MAX_RETRIES = 3;
const LISTEN_REQUEST = '(Answer for listening: no tables or code; if something needs them, say so.)';

// ---- preferences ------------------------------------------------------------------------

export function speechRate() {
  const stored = Number(store.get('zk.ttsRate'));
  return RATES.includes(stored) ? stored : 1;
}

export const listeningOn = () => store.get('zk.listen') === 'on';
export const talkLang = () => (store.get('zk.talkLang') === 'fr' ? 'fr' : 'en');
export const talkEngine = () => (store.get('zk.talkEngine') === 'sayfern' ? 'sayfern' : 'android');

/** What a reply gets appended while answers for listening are on (always in talk mode). */
export function listeningSuffix(force = false) {
  return force || listeningOn() ? ` ${LISTEN_REQUEST}` : '';
}

/** Which optional recognizers the device offers. */
export function engines() {
  const raw = call('engines');
  try {
    const parsed = JSON.parse(typeof raw === 'string' ? raw : '');
    return { sayfern: parsed?.sayfern === true };
  } catch {
    return { sayfern: false };
  }
}

// ---- read-aloud ---------------------------------------------------------------------------

let reading = null; // { key, token, parts, lang, n, after }
let readCounter = 0;


export function readAloud(key, answer, after) {
  const spoken = speakableText(answer);
  const parts = speechChunks(spoken);
  if (parts.length === 0) {
    after?.();
    return;
  }
  if (reading) call('stopSpeaking');
  readCounter += 1;
  reading = { key, token: `${key}@${readCounter}`, parts, lang: detectLanguage(spoken), n: 0, after };
  call('speak', reading.token, JSON.stringify(parts), speechRate(), reading.lang);
  updateReadButtons();
}

export function stopReading() {
  if (!reading) return;
  reading = null;
  call('stopSpeaking');
  updateReadButtons();
}

export function handleTts(msg) {
  if (!reading || msg.key !== reading.token) return;
  if (msg.state === 'chunk') {
    if (typeof msg.n === 'number') reading.n = msg.n;
    return;
  }
  if (msg.state !== 'done' && msg.state !== 'stopped' && msg.state !== 'error') return;
  const { after } = reading;
  reading = null;
  updateReadButtons();
  if (msg.state !== 'stopped') after?.();
}

export function readButton(key, answer) {
  const active = reading?.key === key;
  return element('button', {
    type: 'button',
    className: active ? 'read-btn reading' : 'read-btn',
    'data-read-key': key,
    'aria-label': active ? 'Stop reading' : 'Read aloud',
    onclick: (e) => {
      e.stopPropagation();
      if (reading?.key === key) {
        const talkWasReading = talk?.phase === 'reading';
        stopReading();
        if (talkWasReading) listen(true);
      } else {
        readAloud(key, answer);
      }
    },
  }, [active ? '■' : '▶']);
}

function updateReadButtons() {
  for (const button of document.querySelectorAll('.read-btn')) {
    const active = reading?.key === button.dataset.readKey;
    button.classList.toggle('reading', active);
    button.setAttribute('aria-label', active ? 'Stop reading' : 'Read aloud');
    button.textContent = active ? '■' : '▶';
  }
}

// ---- header controls -------------------------------------------------------------------------

export function listeningButton() {
  const on = listeningOn();
  return element('button', {
    type: 'button',
    className: 'icon-btn listening',
    'aria-label': 'Answers for listening',
    'aria-pressed': on ? 'true' : 'false',
    title: on ? 'Answers for listening: on' : 'Answers for listening: off',
    onclick: () => {
      const next = !listeningOn();
      store.set('zk.listen', next ? 'on' : 'off');
      showNotice(next
        ? 'Answers for listening: your replies ask Claude for answers without tables or code.'
        : 'Answers for listening: off.');
      render();
    },
  }, [element('span', { className: 'glyph', 'aria-hidden': 'true' })]);
}

let speedList = null;
let speedChip = null;

export const isSpeedMenuOpen = () => speedList !== null;

export function closeSpeedMenu() {
  speedList?.remove();
  speedList = null;
  speedChip?.setAttribute('aria-expanded', 'false');
}

const rateLabel = (rate) => `${rate}×`;

export function speedMenu() {
  const rate = speechRate();
  const chip = element('button', {
    type: 'button',
    className: 'chip speed-chip',
    'aria-label': `Read-aloud speed: ${rateLabel(rate)}`,
    'aria-haspopup': 'listbox',
    'aria-expanded': 'false',
    onclick: () => (isSpeedMenuOpen() ? closeSpeedMenu() : openSpeedMenu(chip)),
  }, [rateLabel(rate), element('span', { className: 'caret', 'aria-hidden': 'true' }, ['▾'])]);
  if (isSpeedMenuOpen()) {
    // A render rebuilt the header: the open list now hangs under the new chip.
    speedChip = chip;
    chip.setAttribute('aria-expanded', 'true');
    queueMicrotask(() => placeSpeedList());
  }
  return chip;
}

function placeSpeedList() {
  if (!speedList || !speedChip?.isConnected) return;
  const r = speedChip.getBoundingClientRect();
  const width = speedList.offsetWidth;
  speedList.style.top = `${r.bottom + 4}px`;
  speedList.style.left = `${Math.max(8, Math.min(window.innerWidth - width - 8, r.left + r.width / 2 - width / 2))}px`;
}

function openSpeedMenu(chip) {
  closeSpeedMenu();
  speedChip = chip;
  const current = speechRate();
  speedList = element('div', { className: 'speed-list', role: 'listbox', 'aria-label': 'Read-aloud speed' },
    RATES.map((rate) => element('button', {
      type: 'button',
      role: 'option',
      className: rate === current ? 'speed-option selected' : 'speed-option',
      'aria-selected': rate === current ? 'true' : 'false',
      onclick: () => chooseRate(rate),
    }, [rateLabel(rate)])));
  document.body.appendChild(speedList);
  placeSpeedList();
  chip.setAttribute('aria-expanded', 'true');
}

function chooseRate(rate) {
  closeSpeedMenu();
  store.set('zk.ttsRate', String(rate));
  if (reading) call('setSpeechRate', rate);
  updateReadButtons();
  for (const chip of document.querySelectorAll('.speed-chip')) {
    chip.firstChild.textContent = rateLabel(rate);
    chip.setAttribute('aria-label', `Read-aloud speed: ${rateLabel(rate)}`);
  }
}

document.addEventListener('pointerdown', (e) => {
  if (speedList && !speedList.contains(e.target) && !speedChip?.contains(e.target)) closeSpeedMenu();
}, true);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && speedList) closeSpeedMenu();
});

// ---- talk mode ----------------------------------------------------------------------------------

let talk = null; // { id, phase, until, sawWork, base, heard, retries }
let readTimer = null;
let endTimer = null;
let talkNote = '';

export const talkSending = (id) => talk?.phase === 'sending' && talk.id === id;
export function clearTalkNote() {
  talkNote = '';
}

const running = (id) => {
  const s = sessionById(id);
  return s !== undefined && s.status !== 'dead';
};

function refresh() {
  if (S.screen === 'chat') refreshChat();
}

export function startTalk() {
  const conv = S.conv;
  if (!conv || !canAct()) return;
  const key = call('talkKey');
  if (typeof key !== 'string' || key === '') {
    talkNote = 'This phone couldn’t make a talk key.';
    refresh();
    return;
  }
  talkNote = '';
  talk = { id: conv.id, phase: 'arming', until: 0, sawWork: false, base: '', heard: false, retries: 0 };
  const ref = sendAct(`talk:${conv.id}`, { do: 'talk', id: conv.id, key, minutes: TALK_MINUTES });
  if (ref === null) {
    talk = null;
    call('talkEnd');
  }
  refresh();
}

/** The answer to the talk start. */
export function talkActed(id, ok, error) {
  if (!talk || talk.phase !== 'arming' || talk.id !== id) return;
  if (!ok) {
    talk = null;
    call('talkEnd');
    talkNote = error || 'Talk mode didn’t start.';
    refresh();
    return;
  }
  talk.until = Date.now() + TALK_MINUTES * 60_000;
  clearTimeout(endTimer);
  endTimer = setTimeout(() => endTalk(timeUpNote(), true), TALK_MINUTES * 60_000);
  call('keepAwake', true);
  const status = sessionById(id)?.status;
  if (status === 'working' || status === 'waiting') {
    talk.phase = 'waiting';
    talk.sawWork = true;
    refresh();
  } else if (status === 'attention') {
    attentionStep();
  } else {
    listen(true);
  }
}

const timeUpNote = () => `Talk mode ended after ${TALK_MINUTES} minutes. Tap the mic to start again.`;

function listen(cue) {
  if (!talk) return;
  if (Date.now() > talk.until) {
    endTalk(timeUpNote(), true);
    return;
  }
  talk.phase = 'listening';
  talk.base = replyText().trim();
  talk.heard = false;
  if (cue) call('cue', 'listen');
  call('listen', talkLang(), talkEngine());
  refresh();
}

const joined = (base, heard) => [base, heard].filter((p) => p !== '').join(' ');

function say(sentence, after, phase = 'reading') {
  if (!talk) return;
  talk.phase = phase;
  const id = talk.id;
  readAloud('talk:say', sentence, () => {
    if (talk && talk.id === id) after?.();
  });
  refresh();
}

function latestAnswer() {
  const items = S.conv?.items ?? [];
  for (let i = items.length - 1; i >= 0; i -= 1) {
    if (items[i].kind === 'user') return null;
    if (items[i].kind === 'assistant') return { key: `${S.conv.id}:${i}`, text: String(items[i].text ?? '') };
  }
  return null;
}

function readLatest(after) {
  const latest = latestAnswer();
  if (!latest) return false;
  talk.phase = 'reading';
  const id = talk.id;
  readAloud(latest.key, latest.text, () => {
    if (talk && talk.id === id) after();
  });
  refresh();
  return true;
}

export function handleHeard(msg) {
  if (!talk || talk.phase !== 'listening') return;
  const heard = typeof msg.text === 'string' ? msg.text : '';
  switch (msg.state) {
    case 'speech':
      talk.heard = true;
      return;
    case 'partial':
      talk.heard = true;
      setReplyText(joined(talk.base, heard.trim()));
      return;
    case 'final':
      talk.retries = 0;
      onFinal(heard);
      return;
    case 'none':
      listen(false);
      return;
    case 'busy':
    case 'network':
    case 'error':
      talk.retries += 1;
      if (talk.retries > MAX_RETRIES) {
        endTalk(msg.state === 'network'
          ? 'Speech recognition needs a connection (or the offline language pack).'
          : 'Speech recognition stopped working.', true);
      } else {
        setTimeout(() => {
          if (talk?.phase === 'listening') listen(false);
        }, RETRY_MS);
      }
      return;
    case 'denied':
      endTalk(talkEngine() === 'sayfern'
        ? 'Sayfern said no: in Sayfern, allow the microphone and “Let other apps use Sayfern to recognize speech”.'
        : 'Talk mode needs the microphone (allow it in the app’s settings).', false);
      return;
    case 'unavailable':
      endTalk('This phone has no speech recognition (install the Google app or a voice typing app).', false);
      return;
    case 'missing':
      endTalk('Sayfern can’t listen for other apps yet: update it, or pick Android in Settings → Talk mode.', false);
      return;
    default:
  }
}

function onFinal(heard) {
  const command = voiceCommand(heard);
  if (command === null) {
    setReplyText(joined(talk.base, heard.trim()));
    listen(false);
    return;
  }
  setReplyText(talk.base);
  switch (command) {
    case 'send':
      voiceSend();
      break;
    case 'cancel':
      setReplyText('');
      call('cue', 'end');
      listen(false);
      break;
    case 'repeat':
      if (!readLatest(() => listen(true))) say('Nothing to repeat yet.', () => listen(true));
      break;
    case 'readBack':
      say(replyText().trim() || 'Nothing yet.', () => listen(true));
      break;
    default:
      endTalk(null, false);
  }
}

function voiceSend() {
  call('stopListening');
  const typed = replyText().trim();
  if (typed === '') {
    listen(false);
    return;
  }
  const id = talk.id;
  talk.phase = 'sending';
  talk.sawWork = false;
  const body = typed + listeningSuffix(true);
  const ref = sendAct(`reply:${id}`, { do: 'reply', id, text: body }, true);
  if (ref === null) {
    listen(false);
    return;
  }
  S.replyTexts.set(ref, body);
  refresh();
}

/** The answer to a reply sent in talk mode. */
export function talkReplyActed(ok, error) {
  if (!talk || talk.phase !== 'sending') return;
  if (ok) {
    call('cue', 'sent');
    talk.phase = 'waiting';
    refresh();
  } else {
    call('cue', 'error');
    say(`Not sent. ${error}`, () => listen(true));
  }
}

function attentionStep() {
  call('stopListening');
  talk.phase = 'attention';
  call('cue', 'attention');
  // Said without leaving the attention phase, so further state pushes do not say it again.
  say('Claude needs you on the screen.', null, 'attention');
}

function readLatestAfterDelay() {
  talk.phase = 'reading';
  clearTimeout(readTimer);
  readTimer = setTimeout(() => {
    readTimer = null;
    if (talk?.phase !== 'reading') return;
    if (!readLatest(() => listen(true))) listen(true);
  }, READ_DELAY_MS);
  refresh();
}

/** A transcript that grew while the read delay runs: the delay starts again. */
export function restartReadDelay() {
  if (readTimer !== null && talk?.phase === 'reading') readLatestAfterDelay();
}

/** Every `state` message: talk mode follows its session's status. */
export function talkStatusWatch() {
  if (!talk) return;
  const session = sessionById(talk.id);
  if (!session || session.status === 'dead') {
    endTalk('The session stopped.', false);
    return;
  }
  if (talk.phase === 'arming') return;
  const { status } = session;
  if (status === 'working' || status === 'waiting') {
    talk.sawWork = true;
    if (talk.phase === 'listening' && !talk.heard) {
      call('stopListening');
      talk.phase = 'waiting';
      refresh();
    } else if (talk.phase === 'attention') {
      talk.phase = 'waiting';
      refresh();
    }
  } else if (status === 'attention') {
    if (talk.phase !== 'attention') attentionStep();
  } else if ((talk.phase === 'waiting' && talk.sawWork) || talk.phase === 'attention') {
    readLatestAfterDelay();
  }
}

export function handleHidden() {
  if (talk) endTalk('Talk mode stopped when the app left the screen.', false);
}

/** Leaves talk mode; the note, when given, is shown (and said when asked). */
export function endTalk(note, spoken) {
  if (!talk) {
    if (note) talkNote = note;
    return;
  }
  const wasReading = talk.phase === 'reading' || talk.phase === 'attention';
  talk = null;
  clearTimeout(readTimer);
  readTimer = null;
  clearTimeout(endTimer);
  endTimer = null;
  call('stopListening');
  if (wasReading) stopReading();
  call('talkEnd');
  call('keepAwake', false);
  call('cue', 'end');
  talkNote = note ?? '';
  if (spoken && note) readAloud('talk:say', note);
  refresh();
}

// ---- talk bar and button ------------------------------------------------------------------------------

const PHASE_LINES = {
  arming: 'Starting talk mode…',
  waiting: 'Claude is working. I’ll read the reply.',
  attention: 'Claude needs you on the screen.',
  reading: 'Reading… tap ■ to skip to your turn.',
  listening: 'Listening… say “send” when you’re done.',
  sending: 'Sending…',
};

let barEl = null;
let buttonEl = null;

export function talkBar() {
  barEl = element('div', { className: 'talk-bar' });
  return barEl;
}

export function talkButton() {
  buttonEl = element('button', {
    type: 'button',
    className: 'talk-btn',
    onclick: () => {
      if (talk && talk.id === S.conv?.id) endTalk(null, false);
      else startTalk();
    },
  }, [element('span', { className: 'glyph', 'aria-hidden': 'true' })]);
  return buttonEl;
}

export function updateTalkBar() {
  const conv = S.conv;
  const on = talk !== null && conv !== null && talk.id === conv.id;
  if (buttonEl) {
    buttonEl.setAttribute('aria-label', on ? 'End talk mode' : 'Talk mode');
    buttonEl.setAttribute('aria-pressed', on ? 'true' : 'false');
    buttonEl.classList.toggle('on', on);
    buttonEl.disabled = !on && (!canAct() || !running(conv?.id));
  }
  if (!barEl) return;
  clearChildren(barEl);
  barEl.className = on ? `talk-bar on ${talk.phase}` : 'talk-bar';
  if (!on) {
    barEl.hidden = talkNote === '';
    if (talkNote) barEl.append(element('p', { className: 'talk-note' }, [talkNote]));
    return;
  }
  barEl.hidden = false;
  let hint = 'Confirm with your fingerprint.';
  if (talk.phase !== 'arming') {
    hint = 'Say “scratch that”, “repeat”, “read back” or “stop”.';
    if (talk.until) {
      const until = new Date(talk.until).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
      hint += ` Until ${until}.`;
    }
  }
  barEl.append(
    element('span', { className: 'talk-dot', 'aria-hidden': 'true' }),
    element('div', { className: 'talk-text' }, [
      element('p', { className: 'talk-line' }, [PHASE_LINES[talk.phase]]),
      element('p', { className: 'talk-hint' }, [hint]),
    ]),
  );
}
