// The session list screen: sections, shelves, recently closed, search over running, closed and
// past sessions, the usage panel, and the row menu that a long press opens.

import { element, clearChildren, countsSummary, formatDuration } from '../shared/dom.js';
import { reconcile } from '../shared/reconcile.js';
import {
  makeCacheChip,
  updateCacheChip,
  isShelfOpen,
  setShelfOpen,
  shelfIcon,
  PIN_ICON,
  LATER_ICON,
} from '../shared/shelves.js';
import { S, store, call, canAct, isOnline, actsOffText, sessions, text } from './state.js';
import {
  SORT_LABELS,
  SORT_MODES,
  rowKind,
  statusText,
  sortSessions,
  queryWords,
  matches,
  resetIn,
} from './logic.js';
import { render, sendAct, showNotice, openConversation, icon } from './frame.js';
import { askCard, permCard } from './chat.js';
import { openOverlay } from './prompts.js';

const LONG_PRESS_MS = 450;
const MOVE_CANCEL_PX = 10;
const SEARCH_DEBOUNCE_MS = 250;
const HISTORY_CAP = 40;

// ---- preferences -----------------------------------------------------------------

export function sortMode() {
  const stored = store.get('zk.sort');
  return SORT_MODES.includes(stored) ? stored : 'status';
}

export const pinMirror = () => store.get('zk.pinMirror') !== 'off';

export function sortChip() {
  const mode = sortMode();
  const label = SORT_LABELS[mode];
  return element('button', {
    type: 'button',
    className: 'chip sort-chip',
    'aria-label': `Sort: ${label}`,
    title: `Sort: ${label}`,
    onclick: () => {
      store.set('zk.sort', SORT_MODES[(SORT_MODES.indexOf(mode) + 1) % SORT_MODES.length]);
      render();
    },
  }, [label]);
}

// ---- search --------------------------------------------------------------------------

const search = { on: false, query: '', hits: [], answered: null, timer: null };

const searchInput = element('input', {
  type: 'search',
  className: 'search-input',
  placeholder: 'Search sessions and history',
  'aria-label': 'Search sessions',
  autocomplete: 'off',
  enterkeyhint: 'search',
  oninput: () => {
    search.query = searchInput.value;
    clearTimeout(search.timer);
    search.timer = setTimeout(() => {
      const q = search.query.trim();
      if (search.on && q !== '') call('send', JSON.stringify({ t: 'search', q }));
    }, SEARCH_DEBOUNCE_MS);
    render();
  },
});

export const searchBar = element('div', { className: 'search-bar' }, [
  searchInput,
  element('button', {
    type: 'button',
    className: 'icon-btn close-search',
    'aria-label': 'Close search',
    onclick: () => toggleSearch(),
  }, ['✕']),
]);

export const searchOn = () => search.on;
const currentQuery = () => (search.on ? search.query.trim() : '');

export function setSearchOff() {
  search.on = false;
  search.query = '';
  searchInput.value = '';
  search.hits = [];
  search.answered = null;
  clearTimeout(search.timer);
}

function toggleSearch() {
  const on = !search.on;
  setSearchOff();
  search.on = on;
  render();
  if (on) searchInput.focus();
}

export function searchButton() {
  return icon('search', 'Search', { 'aria-pressed': search.on ? 'true' : 'false', onclick: () => toggleSearch() });
}

export function handleSearchResult(msg) {
  if (!search.on || text(msg.q) !== search.query.trim()) return;
  search.hits = Array.isArray(msg.hits) ? msg.hits : [];
  search.answered = text(msg.q);
  if (S.screen === 'list') render();
}

// ---- rows ---------------------------------------------------------------------------------

// A state push usually changes one or two sessions; a row whose picture did not change keeps its
// element (and its gesture listeners, which name only its id and place). Keyed by place and id;
// the signature is everything the row shows apart from the texts that move with the clock, which
// are brought up to date on the kept row.
let rowsBefore = new Map();
let rowsNow = new Map();

function beginRows() {
  rowsBefore = rowsNow;
  rowsNow = new Map();
}

function keptRow(key, signature) {
  const hit = rowsBefore.get(key);
  if (!hit || hit.signature !== signature || rowsNow.has(key)) return null;
  rowsNow.set(key, hit);
  return hit;
}

function setTextOf(el, value) {
  if (el.textContent !== value) el.textContent = value;
}

const closedSign = () => element('span', { className: 'lead closed-sign', 'aria-hidden': 'true' }, ['↺']);

function leadDot(session) {
  const kind = rowKind(session);
  const classes = ['dot', text(session.status)];
  if (session.unseen === true) classes.push('unseen');
  return element('span', { className: `lead ${classes.join(' ')}`, 'data-kind': kind, 'aria-hidden': 'true' });
}

function usageFigures(session) {
  const ctx = typeof session.ctxPercent === 'number' ? session.ctxPercent : undefined;
  const cost = typeof session.costUsd === 'number' ? session.costUsd : undefined;
  if (ctx === undefined && cost === undefined) return null;
  const parts = [];
  const labels = [];
  if (ctx !== undefined) {
    const level = ctx >= 90 ? 'crit' : ctx >= 75 ? 'warn' : '';
    parts.push(element('span', { className: `ctx ${level}`.trim() }, [`ctx ${Math.round(ctx)}%`]));
    labels.push(`context ${Math.round(ctx)}%`);
  }
  if (ctx !== undefined && cost !== undefined) parts.push(' · ');
  if (cost !== undefined) {
    parts.push(`$${Math.round(cost)}`);
    labels.push(`$${Math.round(cost)} spent`);
  }
  return element('span', { className: 'usage mono', 'aria-label': labels.join(', ') }, parts);
}

export function sessionRow(session, place, linked, now) {
  const kind = rowKind(session);
  const statusWords = statusText(session, sortMode(), now);
  const key = `${place}:${session.id}`;
  const signature = JSON.stringify([
    session.id, kind, session.status, session.here === true, session.unseen === true, session.desktop === true,
    linked, session.cacheExpiresMs, session.ctxPercent, session.costUsd, session.title, session.project,
  ]);
  const hit = keptRow(key, signature);
  if (hit) {
    setTextOf(hit.words, statusWords);
    if (hit.chip) {
      S.chips.push({ chip: hit.chip, expires: session.cacheExpiresMs });
      updateCacheChip(hit.chip, session.cacheExpiresMs);
    }
    return hit.el;
  }
  const dead = session.status === 'dead';
  const classes = ['row', `k-${kind}`];
  if (session.here === true) classes.push('here');
  if (dead) classes.push('stopped');
  if (linked) classes.push('linked');
  const side = [];
  let chip = null;
  if (typeof session.cacheExpiresMs === 'number') {
    chip = makeCacheChip(session.cacheExpiresMs);
    S.chips.push({ chip, expires: session.cacheExpiresMs });
    side.push(chip);
  }
  const usage = usageFigures(session);
  if (usage) side.push(usage);
  const words = element('span', { className: `status-words k-${kind}` }, [statusWords]);
  const row = element('button', { type: 'button', className: classes.join(' '), 'data-id': session.id, 'data-place': place }, [
    dead ? closedSign() : leadDot(session),
    element('span', { className: 'body' }, [
      element('span', { className: 'title' }, [
        linked ? pinMark() : null,
        element('span', { className: 'title-text' }, [text(session.title) || '(no title)']),
      ]),
      element('span', { className: 'meta' }, [
        words,
        ` · ${text(session.project)}`,
        session.desktop === true ? element('span', { className: 'tag-desktop' }, ['Desktop']) : null,
      ]),
    ]),
    side.length > 0 ? element('span', { className: 'side' }, side) : null,
  ]);
  attachRowGestures(row, session.id, 'row', place);
  rowsNow.set(key, { signature, el: row, words, chip });
  return row;
}

function pinMark() {
  const mark = element('span', { className: 'pin-mark', role: 'img', 'aria-label': 'Pinned' });
  mark.appendChild(shelfIcon(PIN_ICON));
  return mark;
}

function closedRow(entry, now) {
  const key = `closed:${entry.id}`;
  const meta =
    typeof entry.closedAtMs === 'number'
      ? `Closed ${formatDuration(now - entry.closedAtMs)} ago · ${text(entry.project)}`
      : text(entry.project);
  const signature = JSON.stringify([entry.id, entry.title]);
  const hit = keptRow(key, signature);
  if (hit) {
    setTextOf(hit.meta, meta);
    return hit.el;
  }
  const metaEl = element('span', { className: 'meta' }, [meta]);
  const row = element('button', { type: 'button', className: 'row closed', 'data-id': entry.id, 'data-place': 'list' }, [
    closedSign(),
    element('span', { className: 'body' }, [
      element('span', { className: 'title' }, [element('span', { className: 'title-text' }, [text(entry.title) || '(no title)'])]),
      metaEl,
    ]),
  ]);
  attachRowGestures(row, entry.id, 'row', 'list');
  rowsNow.set(key, { signature, el: row, meta: metaEl });
  return row;
}

function stoppedShelfRow(entry) {
  const key = `stopped:${entry.id}`;
  const signature = JSON.stringify([entry.id, entry.title, entry.project]);
  const hit = keptRow(key, signature);
  if (hit) return hit.el;
  const row = element('button', { type: 'button', className: 'row closed stopped pin', 'data-id': entry.id, 'data-place': 'shelf' }, [
    closedSign(),
    element('span', { className: 'body' }, [
      element('span', { className: 'title' }, [element('span', { className: 'title-text' }, [text(entry.title) || '(no title)'])]),
      element('span', { className: 'meta' }, [`Not running · ${text(entry.project)}`]),
    ]),
  ]);
  attachRowGestures(row, entry.id, 'row', 'shelf');
  rowsNow.set(key, { signature, el: row });
  return row;
}

function historyRow(hit) {
  const date = typeof hit.lastMs === 'number'
    ? new Date(hit.lastMs).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })
    : '';
  let meta = `${date} · ${text(hit.project)}`;
  if (hit.matched !== 'title' && text(hit.matched) !== '') meta += ` · ${text(hit.matched)}`;
  return element('button', {
    type: 'button',
    className: 'row closed history',
    'data-id': hit.id,
    onclick: () => openConversation(hit.id),
  }, [
    element('span', { className: 'lead closed-sign', 'aria-hidden': 'true' }, ['↻']),
    element('span', { className: 'body' }, [
      element('span', { className: 'title' }, [element('span', { className: 'title-text' }, [text(hit.title) || '(no title)'])]),
      element('span', { className: 'meta' }, [meta]),
    ]),
  ]);
}

const heading = (label, urgent = false) => element('h2', { className: urgent ? 'section urgent' : 'section' }, [label]);

// ---- shelves ---------------------------------------------------------------------------------

function shelf(kind, entries, sorted, words, now) {
  if (entries.length === 0) return [];
  const live = new Map(sorted.filter((s) => s.status !== 'dead').map((s, i) => [s.id, i]));
  const byId = new Map(sessions().map((s) => [s.id, s]));
  const ordered = [
    ...entries.filter((e) => live.has(e.id)).sort((a, b) => live.get(a.id) - live.get(b.id)),
    ...entries.filter((e) => !live.has(e.id)),
  ].filter((e) => matches(words, [e.title, e.project, byId.get(e.id)?.branch, e.cwd]));
  if (words.length > 0 && ordered.length === 0) return [];
  const open = isShelfOpen(kind) || words.length > 0;
  const name = kind === 'pinned' ? 'Pinned' : 'Later';
  const dots = open
    ? []
    : entries
        .filter((e) => byId.has(e.id) && byId.get(e.id).status !== 'dead')
        .map((e) => element('span', { className: `mini-dot ${text(byId.get(e.id).status)}`, 'aria-hidden': 'true' }));
  const { box, head } = shelfBoxes[kind];
  setAttrOf(head, 'aria-expanded', open ? 'true' : 'false');
  head.replaceChildren(
    ...[
      element('span', { className: 'caret', 'aria-hidden': 'true' }, [open ? '▾' : '▸']),
      shelfIcon(kind === 'pinned' ? PIN_ICON : LATER_ICON),
      `${name} (${entries.length})`,
      dots.length > 0 ? element('span', { className: 'mini-dots' }, dots) : null,
    ].filter((part) => part !== null),
  );
  const out = [head];
  if (open) {
    for (const entry of ordered) {
      const session = byId.get(entry.id);
      out.push(session ? sessionRow(session, 'shelf', false, now) : stoppedShelfRow(entry));
    }
  }
  reconcile(box, out);
  return [box];
}

function setAttrOf(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// Each shelf's box and toggle outlive a render, like the rows in them.
const shelfBoxes = Object.fromEntries(
  ['pinned', 'later'].map((kind) => [
    kind,
    {
      box: element('section', { className: `shelf-box shelf-${kind}` }),
      head: element('button', {
        type: 'button',
        className: `section toggle shelf shelf-${kind}`,
        onclick: () => {
          setShelfOpen(kind, !isShelfOpen(kind));
          render();
        },
      }),
    },
  ]),
);

// ---- usage ---------------------------------------------------------------------------------------

function usagePanel(now) {
  const summary = countsSummary(S.state?.counts ?? {});
  const week = S.state?.week;
  const hasWeek = week !== null && typeof week === 'object';
  if (summary === '' && !hasWeek) return null;
  const parts = [];
  if (summary !== '') parts.push(element('div', { className: 'counts' }, [summary]));
  if (hasWeek) {
    const clamp = (v) => Math.min(100, Math.max(0, v));
    const usedPct = Number(week.usedPct) || 0;
    const paceDelta = Number(week.paceDelta) || 0;
    const used = clamp(usedPct);
    const even = clamp(usedPct - paceDelta);
    const delta = Math.round(paceDelta);
    const pace = delta === 0 ? 'on pace' : delta > 0 ? `${delta}% over` : `${-delta}% under`;
    const left = [`7-day ${Math.round(usedPct)}%`];
    if (typeof week.costUsd === 'number') left.push(` · $${Math.round(week.costUsd)}`);
    const right = typeof week.resetsAtMs === 'number' ? `${pace} · resets ${resetIn(week.resetsAtMs - now)}` : pace;
    parts.push(element('div', { className: `week-line ${delta > 0 ? 'over' : 'under'}` }, [
      element('span', {}, left),
      element('span', { className: 'pace' }, [right]),
    ]));
    const fill = element('span', { className: 'fill' });
    fill.style.width = `${Math.min(used, even)}%`;
    const bar = element('div', {
      className: 'week-bar',
      role: 'img',
      'aria-label': `7-day window ${Math.round(used)}% used, even pace ${Math.round(even)}%`,
    }, [fill]);
    if (used > even) {
      const over = element('span', { className: used >= 90 ? 'over-part crit' : 'over-part' });
      over.style.left = `${even}%`;
      over.style.width = `${used - even}%`;
      bar.appendChild(over);
    }
    const tick = element('span', { className: 'tick' });
    tick.style.left = `${even}%`;
    bar.appendChild(tick);
    parts.push(bar);
    if (typeof week.cost24hUsd === 'number') {
      parts.push(element('div', { className: 'cost24' }, [`$${Math.round(week.cost24hUsd)} in the last 24 h`]));
    }
    if (Array.isArray(week.costByModel) && week.costByModel.length > 0) {
      parts.push(element('ul', { className: 'by-model', 'aria-label': 'Dollars by model this week' },
        week.costByModel.map((m) => element('li', {}, [
          element('span', {}, [text(m?.model)]),
          element('span', { className: 'mono' }, [`$${Math.round(Number(m?.usd) || 0)}`]),
        ]))));
    }
  }
  return element('section', { className: 'usage-panel', 'aria-label': 'Usage' }, parts);
}

// ---- the screen ----------------------------------------------------------------------------------

const closedState = { open: false };

// The list screen's element outlives a render, so the rows it keeps never leave the document.
const listMain = element('main', { className: 'list' });
export const listScreen = () => listMain;

/** The list screen, brought up to date in place: rows that did not change keep their elements. */
export function buildList() {
  const parts = [];
  const main = { append: (...nodes) => parts.push(...nodes), appendChild: (node) => parts.push(node) };
  beginRows();
  fillList(main);
  reconcile(listMain, parts);
  return listMain;
}

function fillList(main) {
  const now = Date.now();
  const error = S.link?.error ? text(S.link.error) : '';
  if (!S.state) {
    main.append(
      element('p', { className: 'empty' }, [isOnline() ? 'Loading…' : 'Waiting for the PC…']),
      error ? element('p', { className: 'error-box', role: 'alert' }, [error]) : null,
    );
    return;
  }
  if (!isOnline() && error) main.appendChild(element('p', { className: 'error-box', role: 'alert' }, [error]));

  const query = currentQuery();
  const words = queryWords(query);
  const pinned = Array.isArray(S.state.pinned) ? S.state.pinned.filter((e) => e && typeof e.id === 'string') : [];
  const onShelf = new Set(pinned.map((e) => e.id));
  const mirrored = new Set(pinned.filter((e) => e.later !== true).map((e) => e.id));
  const sorted = sortSessions(sessions(), sortMode());
  const mirror = pinMirror();
  const shown = sorted
    .filter((s) => !onShelf.has(s.id) || (mirror && mirrored.has(s.id) && s.status !== 'dead'))
    .filter((s) => matches(words, [s.title, s.project, s.branch, s.cwd]));

  if (words.length === 0) {
    const asks = Array.isArray(S.state.asks) ? S.state.asks : [];
    const perms = Array.isArray(S.state.perms) ? S.state.perms : [];
    if (asks.length + perms.length > 0) {
      main.appendChild(heading(`Waiting for an answer (${asks.length + perms.length})`, true));
      for (const ask of asks) main.appendChild(askCard(ask));
      for (const perm of perms) main.appendChild(permCard(perm));
    }
  }

  const rowOf = (s) => sessionRow(s, 'list', mirrored.has(s.id), now);
  if (sortMode() === 'status') {
    const urgent = shown.filter((s) => s.status === 'attention');
    const rest = shown.filter((s) => s.status !== 'attention');
    if (urgent.length > 0) main.append(heading(`Needs you (${urgent.length})`, true), ...urgent.map(rowOf));
    if (rest.length > 0) main.append(heading(`Sessions (${rest.length})`), ...rest.map(rowOf));
  } else if (shown.length > 0) {
    main.append(heading(`Sessions (${shown.length})`), ...shown.map(rowOf));
  }
  if (shown.length === 0 && pinned.length === 0) {
    main.appendChild(element('p', { className: 'empty' }, [words.length > 0 ? 'No running session matches.' : 'No sessions running.']));
  }

  main.append(
    ...shelf('pinned', pinned.filter((e) => e.later !== true), sorted, words, now),
    ...shelf('later', pinned.filter((e) => e.later === true), sorted, words, now),
  );

  const closed = (Array.isArray(S.state.closed) ? S.state.closed : [])
    .filter((c) => c && !onShelf.has(c.id))
    .filter((c) => matches(words, [c.title, c.project, c.cwd]));
  if (words.length > 0) {
    if (closed.length > 0) main.append(heading(`Recently closed (${closed.length})`), ...closed.map((c) => closedRow(c, now)));
    const listed = new Set([...shown.map((s) => s.id), ...closed.map((c) => c.id)]);
    const answered = search.answered === query;
    if (!answered) {
      main.appendChild(heading('History · searching…'));
    } else {
      const hits = search.hits.filter((h) => h && !listed.has(h.id));
      const plus = search.hits.length >= HISTORY_CAP ? '+' : '';
      main.appendChild(heading(`History (${hits.length}${plus})`));
      if (hits.length === 0) main.appendChild(element('p', { className: 'empty' }, ['No past session matches.']));
      else main.append(...hits.map(historyRow));
    }
  } else {
    if (closed.length > 0) {
      main.appendChild(element('button', {
        type: 'button',
        className: 'section toggle closed-toggle',
        'aria-expanded': closedState.open ? 'true' : 'false',
        onclick: () => {
          closedState.open = !closedState.open;
          render();
        },
      }, [`${closedState.open ? '▾' : '▸'} Recently closed (${closed.length})`]));
      if (closedState.open) main.append(...closed.map((c) => closedRow(c, now)));
    }
    const usage = usagePanel(now);
    if (usage) main.appendChild(usage);
  }
}

// ---- gestures --------------------------------------------------------------------------------------

/** Long press (or the context menu) opens the row menu; a plain click on a row opens its conversation. */
export function attachRowGestures(el, id, kind, place) {
  let timer = null;
  let startX = 0;
  let startY = 0;
  let swallowClick = false;
  const stop = () => {
    clearTimeout(timer);
    timer = null;
  };
  el.addEventListener('pointerdown', (e) => {
    swallowClick = false;
    if (e.button !== 0) return;
    startX = e.clientX;
    startY = e.clientY;
    stop();
    timer = setTimeout(() => {
      timer = null;
      swallowClick = true;
      openRowMenu(id, kind, place);
    }, LONG_PRESS_MS);
  });
  el.addEventListener('pointermove', (e) => {
    if (timer && (Math.abs(e.clientX - startX) > MOVE_CANCEL_PX || Math.abs(e.clientY - startY) > MOVE_CANCEL_PX)) stop();
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave']) el.addEventListener(type, stop);
  el.addEventListener('selectstart', (e) => e.preventDefault());
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    if (swallowClick) return; // the timer already opened it
    stop();
    swallowClick = true;
    openRowMenu(id, kind, place);
  });
  el.addEventListener('click', (e) => {
    if (swallowClick) {
      swallowClick = false;
      e.preventDefault();
      return;
    }
    if (kind === 'row') openConversation(id);
  });
}

// ---- row menu ------------------------------------------------------------------------------------------

const menu = { id: null, kind: null, place: null, rename: false };
const menuNotices = new Map(); // reference -> success notice
let menuEl = null;
let menuRow = null;

export const isRowMenuOpen = () => menu.id !== null;
export function menuNoticeFor(ref) {
  const notice = menuNotices.get(ref);
  menuNotices.delete(ref);
  return notice;
}

function menuElement() {
  if (!menuEl) {
    menuEl = element('div', { className: 'row-menu', role: 'menu', hidden: true });
    document.body.appendChild(menuEl);
    document.addEventListener('pointerdown', (e) => {
      if (isRowMenuOpen() && !menuEl.contains(e.target)) closeRowMenu();
    }, true);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && isRowMenuOpen()) closeRowMenu();
    });
  }
  return menuEl;
}

export function openRowMenu(id, kind, place) {
  Object.assign(menu, { id, kind, place, rename: false });
  placeRowMenu(true);
}

export function closeRowMenu() {
  menu.id = null;
  menu.rename = false;
  menuRow?.classList.remove('menu-open');
  menuRow = null;
  if (menuEl) {
    menuEl.hidden = true;
    clearChildren(menuEl);
  }
}

function menuTarget(id) {
  const live = sessions().find((s) => s?.id === id);
  const pin = (Array.isArray(S.state?.pinned) ? S.state.pinned : []).find((e) => e?.id === id);
  const closed = (Array.isArray(S.state?.closed) ? S.state.closed : []).find((e) => e?.id === id);
  const first = live ?? pin ?? closed;
  if (!first) return null;
  return {
    id,
    title: text(first.title),
    cwd: [live, pin, closed].map((e) => e?.cwd).find((c) => typeof c === 'string' && c !== '') ?? '',
    live,
    shelf: pin ? (pin.later === true ? 'later' : 'pinned') : null,
  };
}

function anchorFor() {
  if (menu.kind === 'title') return document.querySelector('header.bar');
  const rows = [...document.querySelectorAll('.row')].filter((r) => r.dataset.id === menu.id);
  return rows.find((r) => r.dataset.place === (menu.place ?? '')) ?? rows[0] ?? null;
}

/** Places the menu under its anchor, rebuilding its items unless it is renaming. */
export function placeRowMenu(fresh = false) {
  const target = S.state ? menuTarget(menu.id) : null;
  const anchor = anchorFor();
  const screenOk = menu.kind === 'title' ? S.screen === 'chat' : S.screen === 'list';
  if (!target || !anchor || !screenOk) {
    closeRowMenu();
    return;
  }
  const el = menuElement();
  if (fresh || !menu.rename) {
    clearChildren(el);
    el.append(...(menu.rename ? renameItems(target) : menuItems(target)));
  }
  menuRow?.classList.remove('menu-open');
  menuRow = null;
  const r = anchor.getBoundingClientRect();
  el.classList.toggle('fixed', menu.kind === 'title');
  const top = menu.kind === 'title' ? r.bottom + 6 : r.bottom + window.scrollY + 6;
  el.style.top = `${top}px`;
  el.style.left = `${r.left + 12}px`;
  el.style.width = `${Math.max(0, r.width - 24)}px`;
  el.hidden = false;
  if (menu.kind === 'row') {
    menuRow = anchor;
    anchor.classList.add('menu-open');
    if (fresh) el.scrollIntoView({ block: 'nearest' });
  }
}

function item(label, onclick, { pc = false } = {}) {
  return element('button', {
    type: 'button',
    className: 'menu-item',
    role: 'menuitem',
    disabled: pc && !canAct(),
    onclick,
  }, [label]);
}

function menuAct(body, notice) {
  const ref = sendAct(`menu:${menu.id}`, body);
  if (ref === null) return;
  menuNotices.set(ref, notice);
  closeRowMenu();
}

function copyItem(label, what, value, notice) {
  return item(label, () => {
    call('copy', what, value);
    closeRowMenu();
    showNotice(notice);
  });
}

function menuItems(t) {
  const title = t.title || '(no title)';
  const items = [element('div', { className: 'menu-head' }, [title])];
  if (menu.kind === 'title') {
    items.push(item('Previous prompts', () => {
      const id = menu.id;
      closeRowMenu();
      openOverlay(id);
    }));
  }
  items.push(copyItem('Copy session ID', 'Session ID', t.id, 'Session ID copied.'));
  const resume = t.cwd ? `cd "${t.cwd}"; claude --resume ${t.id}` : `claude --resume ${t.id}`;
  items.push(copyItem('Copy resume command', 'Resume command', resume, 'Resume command copied.'));
  if (t.live && t.live.status !== 'dead' && t.live.status !== 'working') {
    items.push(item('Wake cache', () => menuAct({ do: 'wake', id: t.id }, `Woke the cache of “${title}”.`), { pc: true }));
  }
  items.push(t.shelf === 'pinned'
    ? item('Unpin', () => menuAct({ do: 'shelf', id: t.id, shelf: null }, 'Unpinned.'), { pc: true })
    : item('Pin', () => menuAct({ do: 'shelf', id: t.id, shelf: 'pinned' }, 'Pinned.'), { pc: true }));
  items.push(t.shelf === 'later'
    ? item('Back to the list', () => menuAct({ do: 'shelf', id: t.id, shelf: null }, 'Back in the list.'), { pc: true })
    : item('Move to Later', () => menuAct({ do: 'shelf', id: t.id, shelf: 'later' }, 'Moved to Later.'), { pc: true }));
  if (t.live) {
    items.push(item('Rename', () => {
      menu.rename = true;
      placeRowMenu(true);
    }, { pc: true }));
  }
  if (!canAct()) items.push(element('p', { className: 'menu-hint' }, [actsOffText()]));
  return items;
}

function renameItems(t) {
  const input = element('input', {
    type: 'text',
    className: 'rename-input',
    maxlength: '120',
    'aria-label': 'New name',
    value: t.title,
    enterkeyhint: 'done',
  });
  const save = () => {
    if (!canAct()) return;
    const name = input.value;
    const trimmed = name.trim();
    menuAct({ do: 'rename', id: t.id, name }, trimmed === '' ? 'Back to the automatic name.' : `Renamed to “${trimmed}”.`);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      save();
    }
  });
  requestAnimationFrame(() => {
    if (!input.isConnected) return;
    input.focus();
    input.select();
  });
  return [
    element('div', { className: 'menu-head' }, ['Rename']),
    input,
    element('p', { className: 'menu-hint' }, ['Empty: back to the automatic name.']),
    element('div', { className: 'menu-buttons' }, [
      element('button', { type: 'button', className: 'btn', onclick: () => closeRowMenu() }, ['Cancel']),
      element('button', { type: 'button', className: 'btn primary', disabled: !canAct(), onclick: save }, ['Save']),
    ]),
  ];
}

