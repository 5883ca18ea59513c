// "My prompts": what the user asked in the PC's sessions, newest first, as a screen over every
// running session or as an overlay over one conversation, with a jump from a prompt to its
// place in the transcript.

import { element, clearChildren, formatAgo } from '../shared/dom.js';
import { S, call, sessions, sessionTitle, text } from './state.js';
import { squash } from './logic.js';
import { render, goTo, openConversation, showNotice, icon } from './frame.js';
import { requestEarlier } from './chat.js';

let screenView = null; // { ids, items, expanded }
let overlay = null; // { id, items, expanded }
let waitingJump = null; // a prompt item with its session id
let overlayEl = null;

const sendPrompts = (ids) => call('send', JSON.stringify({ t: 'prompts', ids }));

// ---- header button --------------------------------------------------------------------------

export function promptsButton() {
  if (S.screen === 'chat') {
    return icon('prompts', 'My prompts in this conversation', {
      'aria-expanded': overlay ? 'true' : 'false',
      onclick: () => (overlay ? closeOverlay() : openOverlay(S.conv?.id)),
    });
  }
  return icon('prompts', 'My prompts', { onclick: () => openPromptsScreen() });
}

// ---- the screen --------------------------------------------------------------------------------

function openPromptsScreen() {
  const ids = S.state ? sessions().map((s) => s.id) : [];
  screenView = { ids, items: ids.length === 0 ? [] : null, expanded: new Set() };
  S.screen = 'prompts';
  if (ids.length > 0) sendPrompts(ids);
  render();
  window.scrollTo(0, 0);
}

/** Drops the screen's view; with `andGo`, returns to the list. */
export function leavePromptsScreen(andGo = true) {
  screenView = null;
  if (andGo) goTo('list');
}

function age(at) {
  const ms = Date.parse(text(at));
  if (!Number.isFinite(ms)) return null;
  const ago = formatAgo(Date.now() - ms);
  return ago === 'just now' ? ago : `${ago} ago`;
}

function promptText(item, index, expanded, withAge, onFlip) {
  const open = expanded.has(index);
  const when = withAge ? age(item.at) : null;
  return element('button', {
    type: 'button',
    className: open ? 'prompt-text open' : 'prompt-text',
    'aria-expanded': open ? 'true' : 'false',
    onclick: () => {
      if (expanded.has(index)) expanded.delete(index);
      else expanded.add(index);
      onFlip();
    },
  }, [
    element('span', { className: 'prompt-body' }, [text(item.text)]),
    when ? element('span', { className: 'prompt-age' }, [when]) : null,
  ]);
}

function goButton(item, fallbackId) {
  return icon('go', 'Go to this prompt in the conversation', { onclick: () => goToPrompt(item, fallbackId) });
}

export function buildPrompts() {
  const main = element('main', { className: 'prompts' }, [
    element('p', { className: 'intro' }, ['What you asked in your open sessions, newest first.']),
  ]);
  const v = screenView;
  if (!v || v.items === null) {
    main.appendChild(element('p', { className: 'empty' }, ['Loading your prompts…']));
  } else if (v.items.length === 0) {
    main.appendChild(element('p', { className: 'empty' }, ['No prompts yet.']));
  } else {
    main.appendChild(element('ol', { className: 'prompt-list' }, v.items.map((item, i) => {
      const when = age(item.at);
      return element('li', { className: 'prompt-entry' }, [
        element('div', { className: 'prompt-meta' }, [
          element('button', { type: 'button', className: 'session-link', onclick: () => openConversation(item.id) }, [text(sessionTitle(item.id))]),
          when ? element('span', { className: 'prompt-age' }, [when]) : null,
          goButton(item, null),
        ]),
        promptText(item, i, v.expanded, false, () => render()),
      ]);
    })));
  }
  return main;
}

// ---- the overlay -----------------------------------------------------------------------------------

export const isOverlayOpen = (id) => overlay !== null && (id === undefined || overlay.id === id);

export function openOverlay(id) {
  if (!id || !S.conv) return;
  overlay = { id, items: null, expanded: new Set() };
  sendPrompts([id]);
  refreshOverlay();
}

export function closeOverlay() {
  if (!overlay) return;
  overlay = null;
  refreshOverlay();
}

function overlayElement() {
  if (!overlayEl) {
    overlayEl = element('section', { className: 'prompts-overlay', 'aria-label': 'Previous prompts' });
    window.addEventListener('resize', () => placeOverlay());
  }
  return overlayEl;
}

function placeOverlay() {
  if (!overlayEl?.isConnected) return;
  const bar = document.querySelector('header.bar');
  const top = (bar ? bar.getBoundingClientRect().bottom : 52) + 6;
  const area = document.querySelector('.reply-area');
  const bottom = (area ? area.getBoundingClientRect().top : window.innerHeight) - 8;
  overlayEl.style.top = `${top}px`;
  overlayEl.style.maxHeight = `${Math.max(120, bottom - top)}px`;
}

export function refreshOverlay() {
  for (const b of document.querySelectorAll('.icon-btn.prompts[aria-expanded]')) {
    b.setAttribute('aria-expanded', overlay ? 'true' : 'false');
  }
  const el = overlayElement();
  clearChildren(el);
  if (!overlay || S.screen !== 'chat' || S.conv?.id !== overlay.id) {
    el.remove();
    return;
  }
  const o = overlay;
  const count = o.items === null ? 'Your prompts here' : `${o.items.length} ${o.items.length === 1 ? 'prompt' : 'prompts'} in this conversation · newest first`;
  el.append(element('div', { className: 'overlay-head' }, [
    element('span', {}, [count]),
    element('button', { type: 'button', className: 'icon-btn close-overlay', 'aria-label': 'Close prompts', onclick: () => closeOverlay() }, ['✕']),
  ]));
  let list;
  if (o.items === null) list = element('p', { className: 'empty' }, ['Loading your prompts…']);
  else if (o.items.length === 0) list = element('p', { className: 'empty' }, ['No prompts yet.']);
  else {
    list = element('ol', { className: 'prompt-list' }, o.items.map((item, i) => element('li', { className: 'prompt-entry overlay-entry' }, [
      promptText(item, i, o.expanded, true, () => refreshOverlay()),
      goButton(item, o.id),
    ])));
  }
  el.append(element('div', { className: 'overlay-list' }, [list]));
  if (!el.isConnected) document.body.appendChild(el);
  placeOverlay();
}

export function handlePrompts(msg) {
  const ids = Array.isArray(msg.ids) ? msg.ids : [];
  const items = Array.isArray(msg.items) ? msg.items.filter((i) => i && typeof i === 'object') : [];
  if (overlay && ids.length === 1 && ids[0] === overlay.id) {
    overlay.items = items;
    refreshOverlay();
    return;
  }
  if (S.screen === 'prompts' && screenView && ids.length === screenView.ids.length && ids.every((id, i) => id === screenView.ids[i])) {
    screenView.items = items;
    render();
  }
}

// ---- jumping -----------------------------------------------------------------------------------------

function goToPrompt(item, overlayId) {
  const id = (typeof item.id === 'string' && item.id) || overlayId || S.conv?.id;
  if (!id) return;
  const target = { ...item, id };
  if (S.screen === 'chat' && S.conv?.id === id && !S.conv.loading) {
    closeOverlay();
    jumpTo(target);
    return;
  }
  waitingJump = target;
  openConversation(id);
}

export const hasWaitingJump = (id) => waitingJump !== null && waitingJump.id === id;

export function runWaitingJump() {
  const target = waitingJump;
  waitingJump = null;
  if (target && S.conv?.id === target.id) jumpTo(target);
}

function findPrompt(target) {
  const items = S.conv.items;
  if (target.at) {
    for (let i = items.length - 1; i >= 0; i -= 1) if (items[i].kind === 'user' && items[i].at === target.at) return i;
  }
  const wanted = squash(target.text);
  for (let i = items.length - 1; i >= 0; i -= 1) if (items[i].kind === 'user' && squash(items[i].text) === wanted) return i;
  return -1;
}

function jumpTo(target) {
  const index = findPrompt(target);
  const node = index >= 0 ? document.querySelector(`.log .msg[data-index="${index}"]`) : null;
  if (node) {
    const bar = document.querySelector('header.bar');
    const edge = bar ? bar.getBoundingClientRect().bottom : 52;
    window.scrollBy(0, node.getBoundingClientRect().top - (edge + 10));
    for (const lit of document.querySelectorAll('.msg.flash')) lit.classList.remove('flash');
    void node.offsetWidth; // restarts the highlight's animation
    node.classList.add('flash');
    return;
  }
  if (S.conv.start > 0) {
    waitingJump = target;
    showNotice('Loading earlier messages to find that prompt…');
    requestEarlier();
    return;
  }
  showNotice('That prompt isn’t in this conversation’s transcript.');
}
