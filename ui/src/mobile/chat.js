// The conversation screen: one session's transcript in pages from the newest end, tool steps
// folded into groups, the session's questions and permission requests as cards, the reply box
// and the session's status line.
//
// The log is laid out whole on every change, but the elements of blocks whose layout did not
// change are kept: appending to a long conversation only builds what is new.

import { element, clearChildren, formatTokens } from '../shared/dom.js';
import { askerName } from '../shared/asker.js';
import { makeCacheChip } from '../shared/shelves.js';
import {
  S,
  call,
  store,
  canAct,
  isOnline,
  actsOffText,
  isPending,
  sessionById,
  text,
} from './state.js';
import {
  anchorKey,
  dropSentEchoes,
  groupLabel,
  isLongMessage,
  isQuestionItem,
  layoutLog,
  rowKind,
  statusText,
  wordCount,
} from './logic.js';
import { sendAct, render } from './frame.js';
import {
  listeningSuffix,
  readButton,
  talkBar,
  talkButton,
  restartReadDelay,
  updateTalkBar,
} from './talk.js';
import { runWaitingJump, hasWaitingJump } from './prompts.js';

const NEAR_BOTTOM_PX = 80;
const FIELD_MAX_PX = 140;

// Elements that live as long as the page, so that a render never loses the text being typed.
const field = element('textarea', {
  className: 'reply-field',
  rows: '1',
  'aria-label': 'Reply',
  enterkeyhint: 'send',
  placeholder: 'Reply…',
});
const log = element('div', { className: 'log', role: 'log', 'aria-live': 'polite' });

const view = {
  gen: 0, // bumped whenever item indexes stop meaning what they meant
  pages: [], // { el, sigs, nodes } in log order
  placeholder: true,
  expandedGroups: new Set(),
  expandedLong: new Set(),
  lastWorking: false,
  refs: null, // the elements of the built screen
  resize: null,
};


// ---- bottom and scrolling ----------------------------------------------------------------

export function nearBottom() {
  const doc = document.documentElement;
  return window.innerHeight + window.scrollY >= doc.scrollHeight - NEAR_BOTTOM_PX;
}

export function scrollToBottom() {
  window.scrollTo(0, document.documentElement.scrollHeight);
}

// ---- messages --------------------------------------------------------------------------------

function messageNode(item, index) {
  const kind = item.kind === 'user' || item.kind === 'assistant' ? item.kind : 'tool';
  const key = anchorKey(item);
  const body = text(item.text);
  const attrs = { 'data-index': String(index), 'data-key': key };
  if (kind === 'assistant') {
    return element('div', { className: 'msg assistant', ...attrs }, [
      element('div', { className: 'msg-text' }, [body]),
      readButton(`${S.conv.id}:${index}`, body),
    ]);
  }
  if (kind === 'user' && isLongMessage(body)) {
    const open = view.expandedLong.has(key);
    return element('div', { className: open ? 'msg user long' : 'msg user long clamped', ...attrs }, [
      element('div', { className: 'msg-text' }, [body]),
      element('button', {
        type: 'button',
        className: 'show-all',
        onclick: () => {
          if (view.expandedLong.has(key)) view.expandedLong.delete(key);
          else view.expandedLong.add(key);
          rebuildLog();
        },
      }, [open ? 'Show less' : `Show all · ${wordCount(body)} words`]),
    ]);
  }
  const question = isQuestionItem(item) ? ' question' : '';
  return element('div', { className: `msg ${kind}${question}`, ...attrs }, [body]);
}

function groupNode(block) {
  const items = block.indexes.map((i) => S.conv.items[i]);
  const open = view.expandedGroups.has(block.key);
  return element('div', { className: open ? 'work-group open' : 'work-group', 'data-key': block.key }, [
    element('button', {
      type: 'button',
      className: 'group-toggle',
      'aria-expanded': open ? 'true' : 'false',
      onclick: () => {
        if (view.expandedGroups.has(block.key)) view.expandedGroups.delete(block.key);
        else view.expandedGroups.add(block.key);
        rebuildLog();
      },
    }, [`${open ? '▾' : '▸'} ${groupLabel(items)}`]),
    open ? element('div', { className: 'group-items' }, block.indexes.map((i) => messageNode(S.conv.items[i], i))) : null,
  ]);
}

function moreNode() {
  const busy = S.conv.loadingMore;
  return element('button', {
    type: 'button',
    className: 'load-more',
    disabled: busy,
    onclick: () => loadEarlier(),
  }, [busy ? 'Loading earlier messages…' : 'Load earlier messages']);
}

/** What a block's element depends on; an element is reused while its signature stays. */
function signature(block) {
  if (block.type === 'more') return `more|${S.conv.loadingMore}`;
  if (block.type === 'group') {
    const last = block.indexes[block.indexes.length - 1];
    return `${view.gen}|g|${block.indexes[0]}-${last}|${view.expandedGroups.has(block.key)}`;
  }
  const item = S.conv.items[block.index];
  const long = item.kind === 'user' && view.expandedLong.size > 0 && view.expandedLong.has(anchorKey(item));
  return `${view.gen}|m|${block.index}|${long}`;
}

function makeNode(block) {
  if (block.type === 'more') return moreNode();
  if (block.type === 'group') return groupNode(block);
  return messageNode(S.conv.items[block.index], block.index);
}

function showPlaceholder(line) {
  clearChildren(log);
  view.pages = [];
  view.placeholder = true;
  log.appendChild(element('p', { className: 'empty' }, [line]));
}

const working = () => {
  const status = sessionById(S.conv?.id)?.status;
  return status === 'working' || status === 'waiting';
};

const PAGE_SIZE = 64;

/**
 * Lays the log out again; elements of unchanged blocks stay where they are. Blocks sit in
 * pages of PAGE_SIZE, and a page whose blocks did not change is not touched, so appending to a
 * long conversation builds and lays out the last page, not the whole log.
 */
export function rebuildLog() {
  const conv = S.conv;
  if (!conv) return;
  if (conv.loading) return showPlaceholder('Loading the conversation…');
  if (conv.missing) return showPlaceholder('This conversation isn’t on the PC (or isn’t readable).');
  if (conv.items.length === 0) return showPlaceholder('Nothing said yet.');
  if (view.placeholder) {
    clearChildren(log);
    view.pages = [];
    view.placeholder = false;
  }
  view.lastWorking = working();
  const blocks = layoutLog(conv.items, view.lastWorking);
  if (conv.start > 0) blocks.unshift({ type: 'more' });
  const sigs = blocks.map(signature);

  const count = Math.ceil(blocks.length / PAGE_SIZE);
  const same = (page, p) => {
    if (!page) return false;
    const from = p * PAGE_SIZE;
    const to = Math.min(from + PAGE_SIZE, sigs.length);
    if (page.sigs.length !== to - from) return false;
    for (let i = from; i < to; i += 1) if (page.sigs[i - from] !== sigs[i]) return false;
    return true;
  };
  const changed = [];
  for (let p = 0; p < count; p += 1) if (!same(view.pages[p], p)) changed.push(p);
  // Elements of pages that change (or go) may move to another page.
  const spare = new Map();
  const leaving = view.pages.slice(count);
  for (const p of changed) if (view.pages[p]) leaving.push(view.pages[p]);
  for (const page of leaving) page.sigs.forEach((sig, i) => spare.set(sig, page.nodes[i]));

  for (const p of changed) {
    const page = view.pages[p] ?? { el: element('div', { className: 'log-page' }), sigs: [], nodes: [] };
    const from = p * PAGE_SIZE;
    const to = Math.min(from + PAGE_SIZE, blocks.length);
    const nodes = [];
    for (let i = from; i < to; i += 1) {
      let node = spare.get(sigs[i]);
      if (node) spare.delete(sigs[i]);
      else node = makeNode(blocks[i]);
      nodes.push(node);
    }
    let cursor = page.el.firstChild;
    for (const node of nodes) {
      if (node === cursor) cursor = cursor.nextSibling;
      else page.el.insertBefore(node, cursor);
    }
    while (cursor) {
      const after = cursor.nextSibling;
      cursor.remove();
      cursor = after;
    }
    page.sigs = sigs.slice(from, to);
    page.nodes = nodes;
    view.pages[p] = page;
  }
  for (const node of spare.values()) node.remove();
  for (const page of view.pages.slice(count)) page.el.remove();
  view.pages.length = count;
  let cursor = log.firstChild;
  for (const { el } of view.pages) {
    if (el === cursor) cursor = cursor.nextSibling;
    else log.insertBefore(el, cursor);
  }
  redrawEchoes();
}

/** The log's block elements in order. */
const blockNodes = () => view.pages.flatMap((page) => page.nodes);

// ---- sent echoes ------------------------------------------------------------------------------

function redrawEchoes() {
  const box = view.refs?.echoes;
  if (!box || !S.conv) return;
  clearChildren(box);
  for (const sent of S.conv.sent) {
    box.appendChild(element('div', { className: 'msg user sending' }, [
      element('div', { className: 'msg-text' }, [sent]),
      element('div', { className: 'sending-note' }, ['Sent · Claude takes it in when it can']),
    ]));
  }
}

/** A reply the PC took: the box empties and the text waits as an echo until the transcript shows it. */
export function onReplySucceeded(sessionId, replyText) {
  if (S.conv?.id !== sessionId) return;
  field.value = '';
  resizeField();
  if (replyText !== undefined) {
    S.conv.sent.push(replyText);
    redrawEchoes();
    scrollToBottom();
  }
}

// ---- messages from the PC ------------------------------------------------------------------------

const itemsOf = (msg) => (Array.isArray(msg.items) ? msg.items.filter((i) => i && typeof i === 'object') : []);
const startOf = (msg) => (typeof msg.start === 'number' && Number.isFinite(msg.start) ? msg.start : 0);

export function handleChat(msg) {
  const conv = S.conv;
  if (!conv || msg.id !== conv.id) return;
  conv.items = itemsOf(msg);
  conv.start = startOf(msg);
  conv.loadingMore = false;
  dropSentEchoes(conv.sent, conv.items.slice(-20));
  conv.missing = msg.missing === true;
  conv.loading = false;
  view.gen += 1;
  if (S.screen !== 'chat') return;
  if (conv.missing) {
    // The header loses its prompts button: nothing to look through.
    render();
    return;
  }
  rebuildLog();
  refreshChat();
  if (hasWaitingJump(conv.id)) requestAnimationFrame(() => runWaitingJump());
  else scrollToBottom();
}

function headerBottom() {
  const bar = document.querySelector('header.bar');
  return bar ? bar.getBoundingClientRect().bottom : 0;
}

export function handleChatMore(msg) {
  const conv = S.conv;
  if (!conv || msg.id !== conv.id) return;
  const edge = headerBottom();
  let anchor = null;
  for (const node of blockNodes()) {
    if (!node.dataset.key) continue;
    const r = node.getBoundingClientRect();
    if (r.bottom > edge) {
      anchor = { key: node.dataset.key, top: r.top };
      break;
    }
  }
  conv.items = [...itemsOf(msg), ...conv.items];
  conv.start = startOf(msg);
  conv.loadingMore = false;
  view.gen += 1;
  if (S.screen === 'chat') {
    rebuildLog();
    if (anchor) {
      const again = blockNodes().find((node) => node.dataset.key === anchor.key);
      if (again) window.scrollBy(0, again.getBoundingClientRect().top - anchor.top);
    }
  }
  if (hasWaitingJump(conv.id)) runWaitingJump();
}

export function handleChatAppend(msg) {
  const conv = S.conv;
  if (!conv || msg.id !== conv.id) return;
  const items = itemsOf(msg);
  const wasNear = nearBottom();
  conv.items.push(...items);
  if (S.screen === 'chat') rebuildLog();
  restartReadDelay();
  if (dropSentEchoes(conv.sent, items)) redrawEchoes();
  if (wasNear && S.screen === 'chat') scrollToBottom();
}

function loadEarlier() {
  const conv = S.conv;
  if (!conv || conv.loadingMore || !(conv.start > 0)) return;
  conv.loadingMore = true;
  callSend({ t: 'more', id: conv.id, before: conv.start });
  rebuildLog();
}

/** Asks the PC for the page before the first item (a prompt jump needs it). */
export function requestEarlier() {
  loadEarlier();
}

const callSend = (msg) => call('send', JSON.stringify(msg));

// ---- cards -----------------------------------------------------------------------------------------

function cardNotes(key) {
  const notes = [];
  if (isPending(key)) notes.push(element('p', { className: 'card-note' }, ['Sending…']));
  const error = S.errors.get(key);
  if (error) notes.push(element('p', { className: 'card-note bad', role: 'alert' }, [error]));
  if (!canAct()) notes.push(element('p', { className: isOnline() ? 'card-note' : 'card-note bad' }, [actsOffText()]));
  return notes;
}

const expiredAsk = (ask) => ask.expired === true || ask.orphaned === true;

export function askCard(ask) {
  const key = `ask:${ask.id}`;
  const disabled = !canAct() || isPending(key) || expiredAsk(ask);
  const send = (answer, option) => sendAct(key, { do: 'answer', askId: ask.id, answer, option });
  const parts = [
    element('p', { className: 'kicker' }, [`❓ ${askerName({ project: text(ask.project), context: text(ask.context) })} asks`]),
    element('p', { className: 'question' }, [text(ask.question)]),
    ask.detail ? element('p', { className: 'detail' }, [text(ask.detail)]) : null,
  ];
  if (Array.isArray(ask.questions) && ask.questions.length > 0) {
    parts.push(element('p', { className: 'card-note' }, [`${ask.questions.length} questions: answer them on the PC.`]));
  } else {
    const options = Array.isArray(ask.options) ? ask.options.map(text) : [];
    if (options.length > 0) {
      parts.push(element('div', { className: 'options' }, options.map((option) =>
        element('button', { type: 'button', className: 'btn option', disabled, onclick: () => send(option, true) }, [option]))));
    }
    const input = element('input', {
      type: 'text',
      className: 'answer-input',
      placeholder: options.length > 0 ? 'Or type an answer' : 'Your answer',
      'aria-label': 'Answer',
      enterkeyhint: 'send',
      disabled,
    });
    const sendTyped = () => {
      const answer = input.value.trim();
      if (answer !== '' && !disabled) send(answer, false);
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        sendTyped();
      }
    });
    parts.push(element('div', { className: 'answer-row' }, [
      input,
      element('button', { type: 'button', className: 'btn primary', disabled, onclick: sendTyped }, ['Send']),
    ]));
  }
  if (expiredAsk(ask)) parts.push(element('p', { className: 'card-note' }, ['This question expired: it can no longer be answered.']));
  parts.push(...cardNotes(key));
  return element('section', { className: disabled ? 'card ask disabled' : 'card ask', 'data-id': ask.id }, parts);
}

export function permCard(perm) {
  const key = `perm:${perm.id}`;
  const expired = typeof perm.expiresAt === 'number' && perm.expiresAt <= Date.now();
  const disabled = !canAct() || isPending(key) || expired;
  const decide = (decision) => sendAct(key, { do: 'perm', permId: perm.id, decision });
  return element('section', { className: disabled ? 'card perm disabled' : 'card perm', 'data-id': perm.id }, [
    element('p', { className: 'kicker' }, [`🔐 ${askerName({ project: text(perm.project), context: text(perm.context) })} wants to run`]),
    element('p', { className: 'tool-name mono' }, [text(perm.toolName)]),
    element('pre', { className: 'tool-input' }, [text(perm.toolInput)]),
    element('div', { className: 'card-buttons' }, [
      element('button', { type: 'button', className: 'btn primary', disabled, onclick: () => decide('allow') }, ['Allow']),
      element('button', { type: 'button', className: 'btn', disabled, onclick: () => decide('deny') }, ['Deny']),
    ]),
    expired ? element('p', { className: 'card-note' }, ['Timed out: answer it in the terminal.']) : null,
    ...cardNotes(key),
  ]);
}

// ---- reply box -----------------------------------------------------------------------------------------

export function resizeField() {
  field.style.height = 'auto';
  field.style.height = `${Math.min(field.scrollHeight, FIELD_MAX_PX)}px`;
  field.classList.toggle('has-text', field.value !== '' && !field.disabled);
}

field.addEventListener('input', () => resizeField());
field.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    sendReply();
  }
});

const running = () => {
  const s = sessionById(S.conv?.id);
  return s !== undefined && s.status !== 'dead';
};

function sendReply() {
  const conv = S.conv;
  const typed = field.value.trim();
  if (!conv || typed === '') return;
  if (!canAct() || !running() || isPending(`reply:${conv.id}`)) return;
  const body = typed + listeningSuffix();
  const ref = sendAct(`reply:${conv.id}`, { do: 'reply', id: conv.id, text: body });
  if (ref !== null) S.replyTexts.set(ref, body);
}

/** The reply box's text as it stands (talk mode builds on it). */
export function replyText() {
  return field.value;
}

export function setReplyText(value) {
  field.value = value;
  resizeField();
}

function replyArea() {
  const clear = element('button', {
    type: 'button',
    className: 'clear-reply',
    'aria-label': 'Clear reply',
    onmousedown: (e) => e.preventDefault(),
    onpointerdown: (e) => e.preventDefault(),
    onclick: () => {
      field.value = '';
      resizeField();
    },
  }, ['✕']);
  const sendButton = element('button', { type: 'button', className: 'btn primary send', 'aria-label': 'Send reply', onclick: sendReply }, ['Send']);
  const note = element('div', { className: 'reply-note' });
  const sessionLine = element('div', { className: 'session-line' });
  const bar = talkBar();
  const area = element('div', { className: 'reply-area' }, [
    bar,
    note,
    element('div', { className: 'reply-row' }, [
      talkButton(),
      element('div', { className: 'field-wrap' }, [field, clear]),
      sendButton,
    ]),
    sessionLine,
  ]);
  return { area, note, sendButton, sessionLine, bar };
}

// ---- status line -------------------------------------------------------------------------------------

function drawSessionLine(lineEl) {
  clearChildren(lineEl);
  const s = sessionById(S.conv?.id);
  const on = store.get('zk.sessionLine') !== 'off';
  const has = s && (typeof s.ctxPercent === 'number' || typeof s.cacheExpiresMs === 'number' || typeof s.costUsd === 'number');
  lineEl.hidden = !(on && has);
  if (lineEl.hidden) return;
  const pct = typeof s.ctxPercent === 'number' ? s.ctxPercent : undefined;
  const severity = pct === undefined ? '' : pct >= 90 ? 'crit' : pct >= 75 ? 'warn' : '';
  const left = [];
  if (pct !== undefined) {
    let ctx = `ctx ${Math.round(pct)}%`;
    if (typeof s.ctxTokens === 'number') ctx += ` · ${formatTokens(s.ctxTokens)}`;
    if (typeof s.ctxSize === 'number') ctx += ` / ${formatTokens(s.ctxSize)}`;
    left.push(ctx);
  }
  const right = [];
  if (typeof s.cacheExpiresMs === 'number') {
    const chip = makeCacheChip(s.cacheExpiresMs, s.cacheTtl);
    S.chips = S.chips.filter((c) => c.chip.isConnected);
    S.chips.push({ chip, expires: s.cacheExpiresMs });
    right.push(chip);
  }
  if (typeof s.costUsd === 'number') {
    if (right.length > 0) right.push(element('span', { className: 'sep' }, ['·']));
    right.push(`$${Math.round(s.costUsd)}`);
  }
  lineEl.append(element('div', { className: `session-figures ${severity}`.trim() }, [
    element('span', { className: 'mono' }, left),
    element('span', { className: 'right' }, right),
  ]));
  if (pct !== undefined) {
    const clamped = Math.min(100, Math.max(0, pct));
    const fill = element('span', { className: `ctx-fill ${severity}`.trim() });
    fill.style.width = `${clamped}%`;
    lineEl.append(element('div', { className: 'ctx-bar', role: 'img', 'aria-label': `context ${Math.round(pct)}%` }, [fill]));
  }
}

// ---- the screen ------------------------------------------------------------------------------------------

/** Forgets what belonged to the previous session's conversation. */
export function resetConversationView() {
  view.expandedGroups.clear();
  field.value = '';
  resizeField();
}

export function buildChat() {
  const conv = S.conv;
  const s = sessionById(conv.id);
  const main = element('main', { className: 'chat' });
  if (s) {
    const kind = rowKind(s);
    main.appendChild(element('div', { className: `chat-status k-${kind}` }, [
      element('span', { className: `dot ${text(s.status)}${s.unseen === true ? ' unseen' : ''}`, 'data-kind': kind, 'aria-hidden': 'true' }),
      `${statusText(s, 'status', Date.now())} · ${text(s.project)}`,
    ]));
  }
  // Built afresh: every block is made again (a render is rare: navigation, link changes).
  view.gen += 1;
  main.appendChild(log);
  const echoes = element('div', { className: 'echoes' });
  const cards = element('div', { className: 'cards' });
  const reply = replyArea();
  main.append(echoes, cards, reply.area);
  view.refs = { main, echoes, cards, ...reply };
  rebuildLog();
  refreshChat();
  view.resize?.disconnect();
  if (typeof ResizeObserver === 'function') {
    view.resize = new ResizeObserver(() => adjustPadding());
    view.resize.observe(reply.area);
  }
  requestAnimationFrame(() => adjustPadding());
  return main;
}

function adjustPadding() {
  const refs = view.refs;
  if (!refs || !refs.main.isConnected) return;
  const near = nearBottom();
  refs.main.style.paddingBottom = `${refs.area.offsetHeight + 16}px`;
  if (near) scrollToBottom();
}

/** Cards, reply box, notes and status line brought up to date; the log only when work started or stopped. */
export function refreshChat() {
  const conv = S.conv;
  const refs = view.refs;
  if (!conv || !refs || S.screen !== 'chat') return;
  const askList = (Array.isArray(S.state?.asks) ? S.state.asks : []).filter((a) => a?.sessionId === conv.id);
  const permList = (Array.isArray(S.state?.perms) ? S.state.perms : []).filter((p) => p?.sessionId === conv.id);
  clearChildren(refs.cards);
  refs.cards.append(...askList.map(askCard), ...permList.map(permCard));

  const isRunning = running();
  const offline = !isOnline();
  const replyKey = `reply:${conv.id}`;
  const openKey = `open:${conv.id}`;
  const replyPending = isPending(replyKey);
  refs.sendButton.disabled = !(canAct() && isRunning && !replyPending);
  field.disabled = !isRunning || (!offline && !canAct());
  refs.area.classList.toggle('offline', offline && isRunning);
  field.placeholder = offline && isRunning
    ? 'Not connected: type now, send later'
    : listeningSuffix() !== '' ? 'Reply… (answer for listening)' : 'Reply…';
  resizeField();
  updateTalkBar();
  drawSessionLine(refs.sessionLine);

  if (!conv.loading && working() !== view.lastWorking) {
    const near = nearBottom();
    rebuildLog();
    if (near) scrollToBottom();
  }

  const note = refs.note;
  clearChildren(note);
  const bad = S.errors.has(replyKey) || S.errors.has(openKey);
  note.classList.toggle('bad', bad);
  if (replyPending) {
    note.append('Sending…');
  } else if (S.errors.has(replyKey)) {
    note.append(S.errors.get(replyKey));
  } else if (isRunning) {
    if (offline) {
      note.classList.add('bad');
      note.append('Offline: nothing is sent. Your text stays here.');
    } else if (!canAct()) {
      note.append(actsOffText());
    }
  } else {
    const openPending = isPending(openKey);
    let line = 'This session isn’t running.';
    if (S.errors.has(openKey)) line = S.errors.get(openKey);
    else if (S.asked.has(conv.id)) line = 'Opening on the PC… you can reply once it’s running.';
    note.append(
      element('span', {}, [line]),
      element('button', {
        type: 'button',
        className: 'btn small open-on-pc',
        disabled: !canAct() || openPending,
        onclick: () => {
          const ref = sendAct(openKey, { do: 'open', id: conv.id });
          if (ref !== null) {
            S.asked.add(conv.id);
            refreshChat();
          }
        },
      }, [openPending ? 'Opening…' : 'Open on PC']),
      // append() writes a null as the text "null".
      ...(canAct() ? [] : [element('span', { className: 'hint' }, [actsOffText()])]),
    );
  }
}

