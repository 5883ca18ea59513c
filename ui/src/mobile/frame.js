// What holds the screens together: the message dispatcher, the tracking of actions sent to the
// PC, the header bar, the banner, the full render, navigation, the timers and start-up.

import { element, clearChildren } from '../shared/dom.js';
import { updateCacheChip } from '../shared/shelves.js';
import {
  S,
  DEFAULT_LINK,
  parseObject,
  call,
  isPaired,
  isDesktop,
  isPending,
  sessionTitle,
  text,
} from './state.js';
import { reconcile } from '../shared/reconcile.js';
import {
  buildList,
  listScreen,
  searchBar,
  searchOn,
  setSearchOff,
  handleSearchResult,
  sortChip,
  searchButton,
  placeRowMenu,
  isRowMenuOpen,
  closeRowMenu,
  attachRowGestures,
  menuNoticeFor,
} from './list.js';
import {
  buildChat,
  refreshChat,
  handleChat,
  handleChatMore,
  handleChatAppend,
  onReplySucceeded,
  resetConversationView,
} from './chat.js';
import {
  handleTts,
  handleHeard,
  handleHidden,
  talkStatusWatch,
  talkActed,
  talkReplyActed,
  talkSending,
  endTalk,
  clearTalkNote,
  stopReading,
  listeningButton,
  speedMenu,
  isSpeedMenuOpen,
  closeSpeedMenu,
} from './talk.js';
import { buildPairing, buildSettings, replyLockActed, updateLine } from './pair.js';
import {
  buildPrompts,
  handlePrompts,
  refreshOverlay,
  closeOverlay,
  isOverlayOpen,
  leavePromptsScreen,
  promptsButton,
} from './prompts.js';

const DROPPED = 'The connection dropped. Check on the PC whether it went through.';
const NOT_THROUGH = 'It didn’t go through.';

let container = null;
const bannerSlot = element('div', { className: 'banner-slot' });

// ---- actions ----------------------------------------------------------------

/** Sends an action unless one for the same key is pending; returns its reference or null. */
export function sendAct(key, body, talk = false) {
  if (isPending(key)) return null;
  S.counter += 1;
  const ref = `r${S.counter}`;
  S.pending.set(ref, key);
  S.errors.delete(key);
  call(talk ? 'actTalk' : 'act', JSON.stringify(body), ref);
  refreshConversation();
  return ref;
}

/** Takes a reference for a change that is tracked like an action but sent another way. */
export function takeReference(key) {
  S.counter += 1;
  const ref = `r${S.counter}`;
  S.pending.set(ref, key);
  return ref;
}

function onActed(msg) {
  const ref = text(msg.ref);
  const replyText = S.replyTexts.get(ref);
  S.replyTexts.delete(ref);
  const key = S.pending.get(ref);
  if (key === undefined) return;
  S.pending.delete(ref);
  const ok = msg.ok === true;
  const error = typeof msg.error === 'string' && msg.error !== '' ? msg.error : '';
  if (key === 'replylock') {
    replyLockActed(ref, ok, error);
    return;
  }
  if (key.startsWith('menu:')) {
    showNotice(ok ? menuNoticeFor(ref) ?? 'Done.' : error || NOT_THROUGH);
    return;
  }
  if (key.startsWith('talk:')) {
    if (!ok) S.errors.set(key, error || NOT_THROUGH);
    talkActed(key.slice(5), ok, error);
    return;
  }
  if (key.startsWith('reply:') && talkSending(key.slice(6))) talkReplyActed(ok, error || NOT_THROUGH);
  if (ok) {
    S.errors.delete(key);
    if (key.startsWith('reply:')) onReplySucceeded(key.slice(6), replyText);
  } else {
    S.errors.set(key, error || NOT_THROUGH);
  }
  refreshConversation();
}

// ---- messages -----------------------------------------------------------------

function onLink(msg) {
  const previous = S.link;
  S.link = msg;
  if (msg.phase !== 'online' && S.pending.size > 0) {
    const dropped = [...S.pending.values()];
    S.pending.clear();
    S.replyTexts.clear();
    for (const key of dropped) S.errors.set(key, DROPPED);
    // Talk mode waits for its own answers; without them it would wait for ever.
    for (const key of dropped) {
      if (key.startsWith('talk:')) talkActed(key.slice(5), false, DROPPED);
      else if (key.startsWith('reply:') && talkSending(key.slice(6))) talkReplyActed(false, DROPPED);
    }
  }
  if (msg.paired !== true) {
    S.state = null;
    if (S.conv) {
      endTalk(null, false);
      S.conv = null;
    }
  }
  const same =
    previous && msg.paired === true && previous.phase === msg.phase && (previous.error ?? null) === (msg.error ?? null) &&
    (previous.identityChanged === true) === (msg.identityChanged === true);
  if (S.screen === 'chat' && S.conv && same) refreshConversation();
  else render();
}

function onState(msg) {
  S.state = msg;
  applyFinishedClass();
  if (S.screen === 'list') render();
  else refreshConversation();
  talkStatusWatch();
}

// An alert names what it is about by its toast key: a session id, or for a
// prompt the prompt's own key ("perm-" and the prompt's id, or an ask's id).
// The banner opens the session the prompt belongs to, where its card shows.
function alertSession(key) {
  if (typeof key !== 'string') return null;
  const perms = Array.isArray(S.state?.perms) ? S.state.perms : [];
  const asks = Array.isArray(S.state?.asks) ? S.state.asks : [];
  const prompt =
    (key.startsWith('perm-') ? perms.find((p) => p?.id === key.slice(5)) : null) ?? asks.find((a) => a?.id === key);
  return typeof prompt?.sessionId === 'string' ? prompt.sessionId : key;
}

function onAlert(msg) {
  if (S.screen === 'chat' && S.conv && S.conv.id === alertSession(msg.sessionId)) return;
  // The key is kept and looked up on the tap: the prompt may reach the list
  // after its alert.
  const id = typeof msg.sessionId === 'string' ? msg.sessionId : null;
  setBanner({ text: `${text(msg.title)}: ${text(msg.body)}`, id }, 8000);
}

function onToast(msg) {
  S.link = { ...(S.link ?? DEFAULT_LINK), error: text(msg.text) };
  render();
}

function onFocus(msg) {
  if (typeof msg.id === 'string') openConversation(msg.id);
}

// One row per kind of message; anything else is ignored.
const HANDLERS = new Map([
  ['link', onLink],
  ['state', onState],
  ['acted', onActed],
  ['alert', onAlert],
  ['toast', onToast],
  ['focus', onFocus],
  ['chat', handleChat],
  ['chatMore', handleChatMore],
  ['chatAppend', handleChatAppend],
  ['prompts', handlePrompts],
  ['searchResult', handleSearchResult],
  ['tts', handleTts],
  ['heard', handleHeard],
  ['hidden', handleHidden],
]);

export function zkReceive(messageText) {
  const msg = parseObject(messageText);
  if (!msg) return;
  const handler = HANDLERS.get(msg.t);
  if (handler) handler(msg);
}

export function zkBack() {
  if (isRowMenuOpen()) {
    closeRowMenu();
    return true;
  }
  if (S.screen === 'chat' && isOverlayOpen()) {
    closeOverlay();
    return true;
  }
  if (isSpeedMenuOpen()) {
    closeSpeedMenu();
    return true;
  }
  if (S.screen === 'list') return false;
  if (S.screen === 'prompts') {
    leavePromptsScreen();
    return true;
  }
  closeConversation();
  return true;
}

// ---- finished style, banner, notices -------------------------------------------

function applyFinishedClass() {
  const ping = S.state?.finishedStyle === 'ping';
  const root = document.documentElement;
  root.classList.toggle('fin-ping', ping);
  root.classList.toggle('fin-ember', !ping);
}

function setBanner(banner, ms) {
  S.banner = banner;
  clearTimeout(S.bannerTimer);
  S.bannerTimer = setTimeout(() => {
    S.banner = null;
    drawBanner();
  }, ms);
  drawBanner();
}

export function showNotice(noticeText) {
  setBanner({ text: noticeText, id: null }, 3500);
}

function drawBanner() {
  clearChildren(bannerSlot);
  if (!S.banner) return;
  const { text: bannerText, id } = S.banner;
  bannerSlot.appendChild(
    element('button', {
      type: 'button',
      className: 'banner',
      role: 'alert',
      onclick: () => {
        S.banner = null;
        clearTimeout(S.bannerTimer);
        drawBanner();
        if (id) openConversation(alertSession(id));
        else render();
      },
    }, [bannerText]),
  );
}

// ---- header -----------------------------------------------------------------------

const PHASE_LABELS = { connecting: 'Connecting…', pairing: 'Pairing…', offline: 'Offline' };

function linkPill() {
  const phase = text(S.link?.phase);
  if (phase === 'online') {
    return element('span', { className: 'pill online', role: 'img', 'aria-label': 'Connected', title: 'Connected' }, [
      element('span', { className: 'pill-dot' }),
    ]);
  }
  const label = PHASE_LABELS[phase] ?? 'Not paired';
  return element('span', { className: `pill ${phase}`, title: S.link?.error ? text(S.link.error) : label }, [
    element('span', { className: 'pill-dot' }),
    element('span', { className: 'pill-label' }, [label]),
  ]);
}

export const icon = (name, label, extra = {}) =>
  element('button', { type: 'button', className: `icon-btn ${name}`, 'aria-label': label, title: label, ...extra }, [
    element('span', { className: 'glyph', 'aria-hidden': 'true' }),
  ]);

function header() {
  const paired = isPaired();
  const left =
    S.screen === 'list' || !paired
      ? element('span', { className: 'brand' }, [paired ? text(S.link?.pc) || 'PC' : 'Tallyhand'])
      : element('button', { type: 'button', className: 'back', 'aria-label': 'Back', onclick: () => zkBack() }, ['‹']);
  let middle = element('span', { className: 'bar-title' });
  if (paired && S.screen === 'chat' && S.conv) {
    middle = element('span', { className: 'bar-title long-press', 'data-id': S.conv.id }, [sessionTitle(S.conv.id)]);
    attachRowGestures(middle, S.conv.id, 'title', null);
  } else if (paired && S.screen === 'settings') {
    middle = element('span', { className: 'bar-title' }, ['Settings']);
  } else if (paired && S.screen === 'prompts') {
    middle = element('span', { className: 'bar-title' }, ['My prompts']);
  }
  const onList = paired && S.screen === 'list';
  const right = element('div', { className: 'bar-right' }, [
    onList ? sortChip() : null,
    onList ? searchButton() : null,
    paired && (S.screen === 'list' || S.screen === 'chat') ? listeningButton() : null,
    paired && (S.screen === 'list' || S.screen === 'chat') ? speedMenu() : null,
    linkPill(),
    paired && (S.screen === 'list' || (S.screen === 'chat' && S.conv && !S.conv.missing)) ? promptsButton() : null,
    onList ? icon('settings', 'Settings', { onclick: () => goTo('settings') }) : null,
  ]);
  return element('header', { className: 'bar' }, [left, middle, right]);
}

// ---- render -------------------------------------------------------------------------

function statusRow(line) {
  return element('div', { className: 'status-line' }, [element('span', { className: 'spinner' }), line]);
}

/** The paired PC answered with another certificate: what that means, and the way forward. */
function identityNotice() {
  const pc = text(S.link?.pc) || 'The PC';
  return element('div', { className: 'error-box identity-changed', role: 'alert' }, [
    element('p', {}, [`${pc}’s identity changed: whatever answers at its address shows another certificate. `
      + `Tallyhand keeps trying to reach ${pc} as it knows it. If ${pc} was set up again, pair again with a new code from it.`]),
    element('button', { type: 'button', className: 'btn small', onclick: () => goTo('pair') }, ['Pair again']),
  ]);
}

/** Rebuilds the whole page from the link and state records. */
export function render() {
  if (!container) return;
  const keepScroll = window.scrollY;
  const focused = document.activeElement;
  S.chips = [];
  // The list screen's element is brought up to date in place (its unchanged rows stay); the
  // other screens are built afresh.
  const listMain = S.screen === 'list' && isPaired() ? listScreen() : null;
  for (const child of [...container.children]) if (child !== searchBar && child !== listMain) child.remove();
  document.body.classList.toggle('desktop', isDesktop());
  if (!isPaired()) {
    S.screen = 'list';
    setSearchOff();
    searchBar.remove();
    container.append(header(), buildPairing());
    return;
  }
  // A new pairing went through (or the PC is back): the pairing screen has done its part.
  if (S.screen === 'pair' && S.link?.phase === 'online') S.screen = 'list';
  drawBanner();
  const top = [header(), bannerSlot];
  if (S.link?.identityChanged === true && S.screen !== 'pair') top.push(identityNotice());
  if (S.link?.phase === 'pairing' && S.screen !== 'pair') top.push(statusRow('Confirm on the PC (click Allow)…'));
  const update = updateLine();
  if (update) top.push(statusRow(update));
  let main;
  if (S.screen === 'chat' && S.conv) main = buildChat();
  else if (S.screen === 'settings') main = buildSettings();
  else if (S.screen === 'pair') main = buildPairing();
  else if (S.screen === 'prompts') main = buildPrompts();
  else main = buildList();
  if (S.screen === 'list' && searchOn()) {
    reconcile(container, [...top, searchBar, main]);
  } else {
    searchBar.remove();
    reconcile(container, [...top, main]);
  }
  // Persistent fields (the reply box, the search input) move with a rebuild and lose the focus.
  if (focused && focused !== document.body && focused.isConnected && document.activeElement !== focused) {
    focused.focus({ preventScroll: true });
  }
  if (window.scrollY !== keepScroll) window.scrollTo(0, keepScroll);
  if (isRowMenuOpen()) placeRowMenu();
  refreshOverlay();
}

/** Brings the open screen up to date without rebuilding it where that can be avoided. */
export function refreshConversation() {
  if (S.screen === 'list') render();
  else if (S.screen === 'chat' && S.conv) refreshChat();
}

export function goTo(screen) {
  S.screen = screen;
  render();
  window.scrollTo(0, 0);
}

// ---- navigation ----------------------------------------------------------------------

export function openConversation(id) {
  leavePromptsScreen(false);
  if (isOverlayOpen() && !isOverlayOpen(id)) closeOverlay();
  const same = S.conv?.id === id;
  if (S.conv && !same) {
    endTalk(null, false);
    clearTalkNote();
    resetConversationView();
  }
  S.conv = {
    id,
    items: [],
    missing: false,
    loading: true,
    sent: same ? S.conv.sent : [],
    start: 0,
    loadingMore: false,
  };
  S.screen = 'chat';
  call('send', JSON.stringify({ t: 'open', id }));
  render();
}

export function closeConversation() {
  closeOverlay();
  if (S.conv) call('send', JSON.stringify({ t: 'close' }));
  endTalk(null, false);
  clearTalkNote();
  stopReading();
  S.conv = null;
  goTo('list');
}

// ---- timers and start-up ----------------------------------------------------------------

function tickChips() {
  const now = Date.now();
  for (const { chip, expires } of S.chips) updateCacheChip(chip, expires, now);
}

export function startFrame(root) {
  container = root;
  S.link = parseObject(call('status')) ?? { ...DEFAULT_LINK };
  S.state = parseObject(call('lastState'));
  applyFinishedClass();
  render();
  setInterval(tickChips, 1000);
  setInterval(() => {
    if (S.screen === 'list') render();
  }, 30_000);
  const focus = call('takeFocus');
  if (typeof focus === 'string' && focus !== '' && isPaired()) openConversation(focus);
}

