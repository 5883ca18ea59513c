// The popup's frame: the header controls, the watchline, the render pass that rebuilds the content
// from each state, what keeps the user's place across re-renders (fields, focus, scroll, the row
// under a still pointer), the one-second ticker and the window's height.

import { element, formatDuration } from '../shared/dom.js';
import { applyFinishedStyle, updateCacheChip } from '../shared/shelves.js';
import { hideWindow } from '../shared/ipc-client.js';
import { page, setRenderers, fire, setText, setCellText, render, farGroups, isFar, notice } from './state.js';
import { agoText } from './time.js';
import { saveRename, restoreRename } from './actions.js';
import { sessionRow, showsTokens, defineShelfIcons } from './rows.js';
import { permRow, askRow, saveAnswerFields, restoreAnswerFields } from './prompts.js';
import {
  searchBar,
  refreshHistorySwitch,
  historySection,
  openSearch,
  closeSearch,
  connectSearch,
} from './search.js';
import { derive, shelfSection, keptSection, recentSection } from './sections.js';
import { footerEl, renderFooter, renderUpdate, updateBanner, refreshWeek } from './footer.js';
import { hooksBanner, hooksErrorBox, emptyPanel, onboardingPanel } from './onboarding.js';
import { mount as settingsMount, buildSettings, refreshSettings, connectSettings, focusSettings } from './settings.js';
import { drawPhone, drawRemote, refreshPhone, refreshRemote } from './devices.js';
import { installRowEvents } from './rowevents.js';
import { noticesBox } from './notices.js';
import { inBrowserTab } from '../shared/machine.js';
import { beginRows, reconcile, isNew } from './rowcache.js';

export const app = document.getElementById('app');
const header = app.querySelector('.zk-header');
export const content = document.getElementById('zk-content');
const sortButton = document.getElementById('zk-sort');
export const searchButton = document.getElementById('zk-search');
const gear = document.getElementById('zk-gear');
const minimize = document.getElementById('zk-minimize');
const watchline = document.getElementById('zk-watchline');

content.before(searchBar);
content.before(noticesBox);
installRowEvents(content);
defineShelfIcons();
footerEl.before(updateBanner);

const reducedMotion = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;

// ------------------------------------------------------------------ header --

const SORTS = {
  status: { label: 'By status', title: 'Sorted by status. Click: most recently finished first', next: 'done' },
  done: { label: 'By finish', title: 'Sorted by most recently finished. Click: where you were most recently', next: 'seen' },
  seen: { label: 'By visit', title: 'Sorted by where you were most recently. Click: by status', next: 'status' },
};

const sortMode = () => {
  const mode = page.state?.settings?.rowSort;
  return Object.hasOwn(SORTS, mode ?? '') ? mode : 'status';
};

function refreshSort() {
  const mode = sortMode();
  setText(sortButton, SORTS[mode].label);
  // Written only when they change: a state push should leave the header alone.
  if (sortButton.title !== SORTS[mode].title) sortButton.title = SORTS[mode].title;
  const named = `Sort order: ${mode}`;
  if (sortButton.getAttribute('aria-label') !== named) sortButton.setAttribute('aria-label', named);
  if (sortButton.dataset.sort !== mode) sortButton.dataset.sort = mode;
}

sortButton.addEventListener('click', () => {
  if (!page.state) return;
  const next = SORTS[sortMode()].next;
  page.state.settings = { ...(page.state.settings ?? {}), rowSort: next };
  render();
  fire('set_setting', { key: 'rowSort', value: next });
});

searchButton.addEventListener('click', () => {
  if (page.search.open) closeSearch();
  else openSearch('');
});

gear.addEventListener('click', () => {
  if (page.settingsOpen) closeSettings();
  else openSettings();
});

// No page can put its own browser tab away: there the button would do nothing.
if (inBrowserTab) minimize.hidden = true;
minimize.addEventListener('click', () => {
  Promise.resolve()
    .then(() => hideWindow())
    .catch(() => {});
});

function refreshWatchline(counts) {
  const order = ['attention', 'working', 'waiting', 'idle', 'dead'];
  const total = order.reduce((n, s) => n + (counts?.[s] ?? 0), 0);
  for (const seg of watchline.children) {
    const name = seg.dataset.seg;
    let width;
    if (name === 'none') width = total === 0 ? 100 : 0;
    else width = total === 0 ? 0 : ((counts?.[name] ?? 0) / total) * 100;
    const value = `${width}%`;
    if (seg.style.width !== value) seg.style.width = value;
  }
}

// ---------------------------------------------------------- place keeping --

/** The key of the row under the pointer: null off the content, '' between rows. */
function keyUnderPointer() {
  if (!page.pointer) return null;
  const at = document.elementFromPoint(page.pointer.x, page.pointer.y);
  if (!at || !content.contains(at)) return null;
  return at.closest('[data-key]')?.getAttribute('data-key') ?? '';
}

function keyed(key) {
  return key ? content.querySelector(`[data-key="${CSS.escape(key)}"]`) : null;
}

/** The first row whose bottom is below the content's top edge. */
function firstRowInView(box) {
  // The row at the top edge is found by hit testing; walking every row above it costs a long list
  // dearly. Over a section heading, between rows or under an overlay, the walk still answers.
  const at = document.elementFromPoint(box.left + box.width / 2, box.top + 1);
  const hit = at && content.contains(at) ? at.closest('[data-key]') : null;
  if (hit && content.contains(hit) && hit.getBoundingClientRect().bottom > box.top) return hit;
  for (const candidate of content.querySelectorAll('[data-key]')) {
    if (candidate.getBoundingClientRect().bottom > box.top) return candidate;
  }
  return null;
}

function takeAnchor(pointerKey) {
  if (content.scrollTop === 0) return null;
  const box = content.getBoundingClientRect();
  const top = box.top;
  let el = pointerKey ? keyed(pointerKey) : null;
  if (!el) el = firstRowInView(box);
  return {
    key: el?.getAttribute('data-key') ?? null,
    offset: el ? el.getBoundingClientRect().top - top : 0,
    scroll: content.scrollTop,
  };
}

function restoreAnchor(anchor) {
  if (!anchor) return;
  content.scrollTop = anchor.scroll;
  const el = keyed(anchor.key);
  if (el) content.scrollTop += el.getBoundingClientRect().top - content.getBoundingClientRect().top - anchor.offset;
}

/** Flags a row that a re-render slid under a still pointer, so a click aimed at the old one is not taken. */
function checkMovedRow(before) {
  if (before === null || performance.now() - page.lastInputAt < 1000) return;
  const now = keyUnderPointer();
  if (now === before) return;
  page.lastMovedAt = performance.now();
  const el = now ? keyed(now) : null;
  if (!el) return;
  el.classList.remove('zk-row-moved');
  void el.offsetWidth; // restart the fade when the same row moves again
  el.classList.add('zk-row-moved');
}

/** Where the focus goes when the control that had it is gone after the rebuild. */
const FOCUS_FALLBACK = { 'closed:clear': 'closed:cancel', 'closed:cancel': 'closed:clear', 'closed:yes': 'toggle:closed' };

/** Which control had the keyboard focus in the content, so the rebuilt one gets it back. */
function saveFocus() {
  const active = document.activeElement;
  if (!active || !content.contains(active) || active.matches('input, textarea')) return null;
  const row = active.closest('[data-key]');
  return { key: row?.getAttribute('data-key') ?? null, fk: active.getAttribute('data-fk') };
}

function restoreFocus(saved) {
  if (!saved) return;
  const byFk = (fk, within = content) => (fk ? within.querySelector(`[data-fk="${CSS.escape(fk)}"]`) : null);
  let target = null;
  if (saved.key) {
    const row = keyed(saved.key);
    if (!row) return;
    target = saved.fk && row.getAttribute('data-fk') !== saved.fk ? (byFk(saved.fk, row) ?? row) : row;
  } else {
    target = byFk(saved.fk) ?? byFk(FOCUS_FALLBACK[saved.fk]);
  }
  target?.focus({ preventScroll: true });
}

// ------------------------------------------------------------------ content --

/**
 * New session rows the first render builds; the rest follow in the next passes, each allowed twice
 * as many as the one before. Every pass lays out the whole list again, so a fixed share per pass
 * would make a long list cost passes in proportion to its length.
 */
export const FRESH_ROWS_PER_PASS = 100;
let freshAllowed = FRESH_ROWS_PER_PASS;
let continuation = null;

function continueLater() {
  if (continuation === null) {
    continuation = setTimeout(() => {
      continuation = null;
      renderPass();
    }, 0);
  }
}

// The list of rows lives across renders; its unchanged rows stay where they are.
const rowsBox = element('div', { className: 'zk-rows' });
const noMatch = element('div', { className: 'zk-nomatch' });

/**
 * Session rows per group of the list. The browser skips the layout and paint of a group out of
 * view, and to know which are in view it checks every group against the window at each frame: with
 * one check per row, thousands of rows made every frame (each second's tick, every state) cost more
 * than all the rest of the page. A group of rows costs one check. Session rows have one fixed
 * height, so a group not yet shown still takes its exact place.
 */
export const ROWS_PER_GROUP = 50;
const ROW_HEIGHT = 50;
const groups = [];

/**
 * Which groups are more than a window's height away from the view. Their time cells are not
 * ticked; a group that comes near has them brought up to date before it can be seen.
 */
const nearView = new IntersectionObserver(
  (entries) => {
    let near = false;
    for (const entry of entries) {
      if (entry.isIntersecting) {
        farGroups.delete(entry.target);
        near = true;
      } else {
        farGroups.add(entry.target);
      }
    }
    if (near && !page.menu) refreshCells();
  },
  { root: content, rootMargin: '100% 0px' },
);

function newGroup() {
  const group = element('div', { className: 'zk-rows-group' });
  nearView.observe(group);
  return group;
}

/** The session rows in groups of `ROWS_PER_GROUP`, touching only the rows that moved. */
function grouped(rows) {
  const wanted = [];
  for (let at = 0; at < rows.length; at += ROWS_PER_GROUP) {
    const n = wanted.length;
    groups[n] ??= newGroup();
    const group = groups[n];
    const slice = rows.slice(at, at + ROWS_PER_GROUP);
    const size = `auto ${slice.length * ROW_HEIGHT}px`;
    if (group.style.containIntrinsicSize !== size) group.style.containIntrinsicSize = size;
    reconcile(group, slice);
    wanted.push(group);
  }
  // Groups the list no longer needs let go of their rows, so none is kept alive out of the page.
  for (let n = wanted.length; n < groups.length; n += 1) if (groups[n].firstChild) groups[n].replaceChildren();
  return wanted;
}

/**
 * Rebuilds the content from the held state. Rows whose picture did not change are reused in place
 * (see rowcache.js); everything else is built afresh. While it runs, fields that leave the page do
 * not act on losing their focus.
 */
function renderContent() {
  const state = page.state;
  if (!state) return;
  const answers = saveAnswerFields(content);
  saveRename(content);
  const focus = saveFocus();

  page.rerendering = true;
  page.cells = { durations: [], chips: [], agos: [] };
  page.rowData = new Map();
  beginRows();
  try {
    reconcile(content, contentParts(state));
  } finally {
    page.rerendering = false;
  }
  // Rows that moved from far out of view to near it were left as they stood.
  if (!page.menu) refreshCells();
  finishContent(answers, focus);
}

/** The content's children for a state, in order; also shows or hides the footer. */
function contentParts(state) {
  const perms = state.perms ?? [];
  const asks = state.asks ?? [];
  const sessions = state.sessions ?? [];
  const onboarding = state.settings !== undefined && state.settings !== null && state.settings.onboardingDone === false;
  const something = sessions.length > 0 || asks.length > 0 || perms.length > 0;

  if (onboarding && !something) {
    footerEl.hidden = true;
    return [onboardingPanel(state), hooksErrorBox()];
  }

  const parts = [state.hooksInstalled === false ? hooksBanner() : null, hooksErrorBox()];
  const d = derive(state);
  const pinnedSection = shelfSection('pinned', d);
  const laterSection = shelfSection('later', d);
  parts.push(keptSection(d));
  const recent = recentSection(d);

  if (!something) {
    footerEl.hidden = true;
    return [...parts, emptyPanel(state.hooksInstalled === true), pinnedSection, laterSection, recent];
  }

  footerEl.hidden = false;
  const tokens = showsTokens();
  const rows = [...perms.map(permRow), ...asks.map(askRow)];
  const sessionRows = [];
  let fresh = 0;
  let complete = true;
  for (const row of d.filteredMain) {
    // A list that is mostly new (the window opening on many sessions) shows its first rows at once
    // and gets the rest in the passes that follow, so the first row does not wait for the last.
    if (isNew(`s:${row.id}`) && (fresh += 1) > freshAllowed) {
      continueLater();
      complete = false;
      break;
    }
    sessionRows.push(sessionRow(row, tokens));
  }
  rows.push(...grouped(sessionRows));
  freshAllowed = complete ? FRESH_ROWS_PER_PASS : freshAllowed * 2;
  if (d.navigable.size === 0 && sessions.length > 0) {
    setText(noMatch, state.settings?.historySearch === true ? 'No open session matches.' : 'No session matches.');
    rows.push(noMatch);
  }
  reconcile(rowsBox, rows);
  return [...parts, rowsBox, pinnedSection, laterSection, historySection(), recent];
}

function finishContent(answers, focus) {
  restoreAnswerFields(content, answers);
  restoreRename(content);
  // A field that took its focus back (an answer, a rename) wins over the row that held it.
  if (!content.contains(document.activeElement)) restoreFocus(focus);
}

// ------------------------------------------------------------ window height --

/**
 * The content's natural height: the bottom of its last child. The same figure as its scroll height
 * with the window sized to fit, read without laying the whole window out twice.
 */
function naturalContentHeight() {
  const last = content.lastElementChild;
  if (!last) return 0;
  const margin = parseFloat(getComputedStyle(last).marginBottom) || 0;
  return last.offsetTop + last.offsetHeight + margin;
}

function measureHeight() {
  let total = header.offsetHeight + naturalContentHeight();
  if (!searchBar.hidden) total += searchBar.offsetHeight;
  total += noticesBox.offsetHeight;
  // The update banner stands between the list and the footer, so the window makes room for it too.
  if (!updateBanner.hidden) total += updateBanner.offsetHeight;
  if (!footerEl.hidden) total += footerEl.offsetHeight;
  return Math.ceil(total);
}

function sendHeight(height) {
  page.lastHeight = height;
  fire('resize_popup', { contentHeight: height });
}

function animateHeight(target) {
  if (page.heightAnimation) cancelAnimationFrame(page.heightAnimation);
  page.heightAnimation = null;
  const start = page.lastHeight;
  if (reducedMotion() || start === null || Math.abs(target - start) < 1) {
    sendHeight(target);
    return;
  }
  const began = performance.now();
  const frame = () => {
    const t = Math.min(1, (performance.now() - began) / 180);
    const eased = t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2;
    if (t >= 1) {
      page.heightAnimation = null;
      sendHeight(target);
      return;
    }
    sendHeight(Math.round(start + (target - start) * eased));
    page.heightAnimation = requestAnimationFrame(frame);
  };
  page.heightAnimation = requestAnimationFrame(frame);
}

const settingsHeight = () => header.offsetHeight + 5 * 36 + 30;

let headerInertTimer = null;

/**
 * While the panel is open nothing behind it takes the focus. The header follows once the panel has
 * slid over it, so a second gear click during the slide still turns it back.
 */
function setBackgroundInert(inert) {
  for (const el of [searchBar, content, updateBanner, footerEl]) el.inert = inert;
  settingsMount.inert = !inert;
  clearTimeout(headerInertTimer);
  if (!inert || reducedMotion()) header.inert = inert;
  else headerInertTimer = setTimeout(() => (header.inert = page.settingsOpen), 180);
}

export function openSettings() {
  if (page.settingsOpen) return;
  const fromKeyboard = document.activeElement === gear;
  page.settingsOpen = true;
  if (page.state) buildSettings(page.state);
  if (!page.phone) drawPhone();
  refreshPhone();
  if (!page.remote) drawRemote();
  refreshRemote();
  settingsMount.classList.add('open');
  setBackgroundInert(true);
  animateHeight(settingsHeight());
  if (fromKeyboard) focusSettings();
}

export function closeSettings() {
  if (!page.settingsOpen) return;
  const hadFocus = settingsMount.contains(document.activeElement);
  page.settingsOpen = false;
  settingsMount.classList.remove('open');
  setBackgroundInert(false);
  animateHeight(measureHeight());
  if (hadFocus) gear.focus({ preventScroll: true });
}

connectSettings({ close: closeSettings });
connectSearch({ closeSettings, searchButton });

// --------------------------------------------------------------- render pass --

function renderPass() {
  const state = page.state;
  if (!state) return;
  // Where the person is looking is read before anything is written: read after a write, it would
  // make the browser lay the page out once more just to answer.
  const pointerKey = keyUnderPointer();
  const anchor = takeAnchor(pointerKey);
  applyFinishedStyle(state.settings?.finishedStyle);
  refreshSort();
  refreshHistorySwitch();
  if (searchBar.hidden !== !page.search.open) searchBar.hidden = !page.search.open;
  refreshWatchline(state.counts);
  renderContent();
  if (!footerEl.hidden) renderFooter(state);
  renderUpdate(state.update);
  gear.classList.toggle('has-issue', state.hooksInstalled === false);
  if (page.settingsOpen) refreshSettings(state);
  if (!page.settingsOpen && page.heightAnimation === null) sendHeight(measureHeight());
  restoreAnchor(anchor);
  checkMovedRow(pointerKey);
}

setRenderers({ render: renderPass, renderContent });

export function takeState(state) {
  page.state = state;
  page.arrivedAt = performance.now();
  page.arrivedAtMs = Date.now();
  renderPass();
}

// --------------------------------------------------------------------- ticker --

/** Brings every time cell up to date, but those of rows far out of view. */
function refreshCells() {
  const elapsed = performance.now() - page.arrivedAt;
  const now = Date.now();
  for (const cell of page.cells.durations) {
    if (isFar(cell.el)) continue;
    const ms = cell.since !== undefined ? now - cell.since : cell.base + elapsed;
    setCellText(cell.el, cell.prefix + formatDuration(ms));
  }
  for (const { el, expires } of page.cells.chips) if (!isFar(el)) updateCacheChip(el, expires, now);
  for (const { el, ref, prefix } of page.cells.agos) if (!isFar(el)) setCellText(el, prefix + agoText(now - ref));
}

export function tick() {
  if (page.menu) return;
  refreshCells();
  if (page.state && !footerEl.hidden) refreshWeek(page.state.week);
}

// ------------------------------------------------------------------ listeners --

/** What the person is told when a click aimed at a row that slid away is not taken. */
export const DROPPED_CLICK_TEXT = 'The list moved as you clicked, so that click was not taken. Click again if you meant it.';

/**
 * A click that a moved row would have taken is stopped before it reaches the row, and the person
 * is told so, with the row that slid under the pointer flashed: a button pressed on purpose either
 * acts or says it did not.
 */
content.addEventListener(
  'pointerdown',
  () => {
    page.lastContentPressAt = performance.now();
  },
  true,
);
content.addEventListener(
  'click',
  (event) => {
    if (event.detail > 0 && page.lastMovedAt > page.lastContentPressAt - 500) {
      event.stopPropagation();
      event.preventDefault();
      const row = event.target instanceof Element ? event.target.closest('[data-key]') : null;
      if (row) {
        row.classList.remove('zk-row-moved');
        void row.offsetWidth; // restart the fade
        row.classList.add('zk-row-moved');
      }
      notice(DROPPED_CLICK_TEXT);
    }
  },
  true,
);
