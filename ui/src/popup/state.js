// The popup's one page state, and the few operations every section of the page calls: the two
// render entry points, the notice line and safe command calls.

import { invoke, errorText } from '../shared/ipc-client.js';
import { element } from '../shared/dom.js';
import { endedText, showLink } from '../shared/ended.js';

export const NOTICE_MS = 4000;

export const page = {
  /** The last UiState, and the monotonic and the wall-clock time it arrived (the ticker counts from there). */
  state: null,
  arrivedAt: 0,
  arrivedAtMs: null,

  settingsOpen: false,
  lastHeight: null,
  heightAnimation: null,

  /** The open context menu: { root, sub, restoreKey, openedAt }. At most one. */
  menu: null,
  /** The open new-session dialog element. At most one. */
  dialog: null,

  /** The rename in progress: { id, text, focused, start, end }. */
  rename: null,
  /** Set while the content is being emptied, so a rename field that loses focus then does not commit. */
  rerendering: false,

  /** Live time cells, refilled by every content render. */
  cells: { durations: [], chips: [], agos: [] },

  pointer: null,
  lastInputAt: -Infinity,
  lastContentPressAt: -Infinity,
  lastMovedAt: -Infinity,

  search: {
    open: false,
    text: '',
    selection: 0,
    navigable: [],
    /** Derived at every content render: the ids that have a row of their own in the content. */
    shownIds: new Set(),
    hits: [],
    hitsQuery: null,
    timer: null,
    warmed: false,
  },

  /** What each keyed row of the last content render stands for: key → { kind, entry }. */
  rowData: new Map(),

  /** Derived at every content render: session id → 'pinned' | 'later'. */
  shelfMap: new Map(),
  reopening: false,
  confirmForget: false,
  confirmTimer: null,
  closedOpen: false,

  permsInFlight: new Set(),
  asksInFlight: new Set(),

  installing: false,
  /** The program quit: nothing changes on the page any more. */
  ended: false,
  uninstalling: false,
  hooksError: null,
  /** The launch-at-login choice made in the onboarding panel: null, true or false. */
  launchChoice: null,

  /** Settings switches clicked and not yet confirmed: key → { value, running }. */
  pending: new Map(),

  phone: null,
  phoneError: null,
  /** The failure text of the last phone status request while no status has arrived. */
  phoneUnavailable: null,
  remote: null,
  remoteUnavailable: null,
};

const renderers = { render: () => {}, renderContent: () => {} };

/** The frame registers its two passes here; the sections call them without importing the frame. */
export function setRenderers(r) {
  Object.assign(renderers, r);
}

/** Rebuilds everything from the held state (a no-op before the first state). */
export const render = () => renderers.render();
/** Rebuilds only the content from the held state. */
export const renderContent = () => renderers.renderContent();

export const settings = () => page.state?.settings ?? null;
export const has = (value) => value !== undefined && value !== null;

const ignore = () => {};

/** Invokes a command and always returns a promise, also when the bridge throws at once. */
export function call(cmd, args) {
  try {
    return Promise.resolve(args === undefined ? invoke(cmd) : invoke(cmd, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Fires a command whose failure needs no attention. */
export function fire(cmd, args) {
  call(cmd, args).catch(ignore);
}

export { errorText };

let noticeEl = null;
let noticeTimer = null;


/** One line of feedback at the bottom of the window; a new one replaces the old. */
export function notice(text, error = false) {
  // Once the program is gone, its last word stays.
  if (page.ended) return;
  if (noticeEl) noticeEl.remove();
  clearTimeout(noticeTimer);
  noticeEl = element('div', { className: error ? 'zk-notice error' : 'zk-notice', role: 'status' }, [text]);
  document.body.appendChild(noticeEl);
  const shown = noticeEl;
  noticeTimer = setTimeout(() => {
    shown.remove();
    if (noticeEl === shown) noticeEl = null;
  }, NOTICE_MS);
}

/** Registers a cell that shows prefix + a running duration (base + time since the state arrived). */
export function addDuration(el, base, prefix = '') {
  page.cells.durations.push({ el, base, prefix });
}

/** Registers a cell that shows prefix + the time from a Unix time to now. */
export function addSince(el, since, prefix = '') {
  page.cells.durations.push({ el, since, prefix });
}

export function addAgo(el, ref, prefix = '') {
  page.cells.agos.push({ el, ref, prefix });
}

export function addChip(el, expires) {
  page.cells.chips.push({ el, expires });
}

/**
 * Groups of session rows far out of view (frame.js): their time cells are left alone until the
 * group comes near, so a tick or a state costs the rows that can be seen, not the thousands that
 * cannot.
 */
export const farGroups = new WeakSet();

/** Whether `el` stands in a group of rows far out of view. */
export function isFar(el) {
  const group = el.closest('.zk-rows-group');
  return group !== null && farGroups.has(group);
}

/** Sets a text only when it changed, so a tick that changes nothing touches nothing. */
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// What each running time cell was last given. After a row is built only the ticker and the row
// cache write its time cells, so the hundreds of them need not be read back out of the page on
// every tick and every render.
const cellTexts = new WeakMap();

/** `setText` for a row's running time cells. */
export function setCellText(el, text) {
  if (cellTexts.get(el) === text) return;
  setText(el, text);
  cellTexts.set(el, text);
}

/**
 * The program has gone and its connection will not come back, the page never reached it (`end`
 * says so: no address, or an old one), or the program opened the window in another tab in place of
 * this one: the page says which for good, greys what it shows (nothing
 * there can be acted on) and stops its timers via `page.ended`.
 */
export function endForGood(end) {
  if (page.ended) return;
  showLink('ended');
  notice(endedText(end));
  clearTimeout(noticeTimer);
  page.ended = true;
  document.body.classList.add('zk-ended');
  document.getElementById('app')?.setAttribute('inert', '');
}
