// The search bar, the filter words, the history search over past conversations, and the page's
// one document-level key handler.

import { element } from '../shared/dom.js';
import { page, settings, call, fire, render, has, setText } from './state.js';
import { jump } from './actions.js';
import { hitTime } from './time.js';
import { closeMenu } from './menus.js';
import { reuse, build, revive, reconcile, persistent } from './rowcache.js';
import { words as machineWords } from '../shared/machine.js';

export const HISTORY_DEBOUNCE_MS = 200;
export const HISTORY_CAP = 40;

const s = page.search;

/** The filter text lower-cased and split at white space. */
export const filterWords = (text) => String(text ?? '').toLowerCase().split(/\s+/).filter(Boolean);

export function matchesWords(words, parts) {
  if (words.length === 0) return true;
  const hay = parts.map((p) => p ?? '').join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

export const sessionHaystack = (row) => [row.title, row.project, row.branch ?? '', row.cwd];
export const closedHaystack = (entry) => [entry.title, entry.project, entry.cwd ?? ''];

/** The words that filter session rows: only while the search is open. */
export const sessionWords = () => (s.open ? filterWords(s.text) : []);

const historyOn = () => settings()?.historySearch === true;

// The controls that the frame and the settings hand over to this module.
const hooks = { closeSettings: () => {}, searchButton: null };
export function connectSearch(h) {
  Object.assign(hooks, h);
}

const input = element('input', {
  type: 'text',
  className: 'zk-filter-input',
  placeholder: 'Jump to session…  (Enter jumps, Esc clears)',
  spellcheck: 'false',
  autocomplete: 'off',
  'aria-label': 'Filter sessions',
  oninput: () => {
    s.text = input.value;
    s.selection = 0;
    runHistorySearch();
    render();
  },
});

const historySwitch = element(
  'button',
  {
    type: 'button',
    className: 'zk-hist-toggle',
    role: 'switch',
    'aria-checked': 'false',
    title: 'Also search every past Claude Code session on this PC (by title, folder or what you asked)',
    onclick: () => {
      const next = !historyOn();
      if (page.state) page.state.settings = { ...(page.state.settings ?? {}), historySearch: next };
      refreshHistorySwitch();
      fire('set_setting', { key: 'historySearch', value: next });
      runHistorySearch();
      render();
      input.focus({ preventScroll: true });
    },
  },
  [
    element('span', { className: 'zk-hist-track', 'aria-hidden': 'true' }, [element('span', { className: 'zk-hist-knob' })]),
    element('span', { className: 'zk-hist-label' }, ['All history']),
  ],
);

export const searchBar = element('div', { className: 'zk-filter', hidden: true }, [
  input,
  historySwitch,
  element(
    'button',
    {
      type: 'button',
      className: 'zk-filter-close',
      title: 'Close the search (Esc)',
      'aria-label': 'Close search',
      onclick: () => closeSearch(),
    },
    ['✕'],
  ),
]);

export function refreshHistorySwitch() {
  const checked = historyOn() ? 'true' : 'false';
  if (historySwitch.getAttribute('aria-checked') !== checked) historySwitch.setAttribute('aria-checked', checked);
}

export function openSearch(initial) {
  s.open = true;
  hooks.searchButton?.setAttribute('aria-pressed', 'true');
  s.text = initial;
  input.value = initial;
  s.selection = 0;
  runHistorySearch();
  if (page.settingsOpen) hooks.closeSettings();
  render();
  input.focus({ preventScroll: true });
  input.setSelectionRange(initial.length, initial.length);
}

export function closeSearch() {
  s.open = false;
  hooks.searchButton?.setAttribute('aria-pressed', 'false');
  s.text = '';
  input.value = '';
  s.selection = 0;
  render();
}

/** Asks the application for past conversations matching the text, 200 ms after the last change. */
export function runHistorySearch() {
  clearTimeout(s.timer);
  s.timer = null;
  if (!historyOn()) return;
  const query = s.text.trim();
  if (query === '') {
    // The application brings its index up to date on every search: warm it once, early.
    if (!s.warmed) {
      s.warmed = true;
      fire('search_history', { query: '' });
    }
    return;
  }
  s.timer = setTimeout(() => {
    s.timer = null;
    s.warmed = true;
    call('search_history', { query }).then(
      (hits) => {
        if (s.text.trim() !== query) return;
        s.hits = Array.isArray(hits) ? hits : [];
        s.hitsQuery = query;
        render();
      },
      () => {},
    );
  }, HISTORY_DEBOUNCE_MS);
}

/** The hits for the current text, without the sessions already shown as rows of their own. */
const currentHits = () =>
  s.hitsQuery !== null && s.hitsQuery === s.text.trim()
    ? s.hits.filter((hit) => !s.shownIds.has(hit.id))
    : null;

function hitRow(hit) {
  const key = `h:${hit.id}`;
  const sig = JSON.stringify([hit.id, hit.title, hit.project, hit.cwd, hit.lastMs, hit.matched, new Date().toDateString()]);
  const { slot, hit: kept } = reuse(key, sig);
  if (kept) {
    page.rowData.set(key, kept.data);
    return revive(kept);
  }
  const data = { kind: 'history', entry: { id: hit.id, title: hit.title, project: hit.project, cwd: hit.cwd, closedAtMs: hit.lastMs } };
  page.rowData.set(key, data);
  return build(slot, sig, () => buildHitRow(hit, key), { data });
}

function buildHitRow(hit, key) {
  const meta = hit.matched && hit.matched !== 'title' ? `${hit.project ?? ''} · ${hit.matched}` : (hit.project ?? '');
  const tip = `${has(hit.cwd) && hit.cwd !== '' ? hit.cwd : (hit.project ?? '')}\nClick to resume in ${machineWords.newTerminal}`;
  return element(
    'button',
    { type: 'button', className: 'zk-hist-row', 'data-id': hit.id, 'data-key': key, 'data-fk': 'row', title: tip },
    [
      element('span', { className: 'zk-hist-icon', 'aria-hidden': 'true' }, ['↻']),
      element('span', { className: 'zk-hist-text' }, [
        element('span', { className: 'zk-hist-title' }, [hit.title ?? '']),
        element('span', { className: 'zk-hist-meta' }, [meta]),
      ]),
      element('span', { className: 'zk-hist-time mono' }, [has(hit.lastMs) ? hitTime(hit.lastMs) : '']),
    ],
  );
}

// The section outlives a render, so a state push leaves its head and unchanged hits in place.
const historyParts = persistent(() => ({
  section: element('div', { className: 'zk-hist', role: 'group', 'aria-label': 'History' }),
  head: element('div', { className: 'zk-hist-head' }),
  empty: element('div', { className: 'zk-hist-empty' }),
}));

/** The History section, or null while it has nothing to show. */
export function historySection() {
  if (!s.open || !historyOn() || s.text.trim() === '') return null;
  const hits = currentHits();
  // "+" when the application stopped at its cap, whatever this page leaves out.
  const count = hits === null ? null : `${hits.length}${s.hits.length >= HISTORY_CAP ? '+' : ''}`;
  const { section, head, empty } = historyParts();
  setText(head, count === null ? 'History · searching…' : `History · ${count}`);
  // Matches the page lists elsewhere (a row, Recently closed) are left out here, so "none" would not be true.
  if (hits !== null && hits.length === 0) setText(empty, s.hits.length > 0 ? 'No other past session matches.' : 'No past session matches.');
  reconcile(section, [head, hits !== null && hits.length === 0 ? empty : null, ...(hits ?? []).map(hitRow)]);
  return section;
}

function scrollSelectedIntoView() {
  const id = s.navigable[s.selection]?.id;
  if (!id) return;
  document
    .querySelector(`#zk-content .zk-row-selected[data-key="s:${CSS.escape(id)}"]`)
    ?.scrollIntoView({ block: 'nearest' });
}

/** Enter in the search: jump, close the search and, unless the popup stays open, hide the window. */
async function jumpFromSearch(entry, afterJump) {
  const ok = await jump(entry);
  if (!ok) return;
  if (s.open) closeSearch();
  afterJump();
}

const isTextField = (el) =>
  el instanceof HTMLElement && (el.matches('input, textarea') || el.isContentEditable);

/**
 * The document's key handler. `frame` gives what lives elsewhere: whether settings are open and how
 * to close them, and what to do after a jump from the search.
 */
export function handleKey(event, frame) {
  const key = event.key;
  if (key === 'Escape') {
    if (page.menu) closeMenu();
    else if (page.settingsOpen) frame.closeSettings();
    else if (s.open && !page.rename) {
      event.preventDefault();
      if (s.text !== '') {
        s.text = '';
        input.value = '';
        s.selection = 0;
        render();
      } else {
        closeSearch();
      }
    }
    return;
  }
  if (page.settingsOpen || page.rename || event.ctrlKey || event.altKey || event.metaKey) return;
  const target = event.target;
  if (target !== input && isTextField(target)) return;
  // A focused control keeps its own keyboard activation.
  if ((key === 'Enter' || key === ' ') && target instanceof HTMLElement && target.closest('button')) return;
  const single = Array.from(key).length === 1;

  if (s.open) {
    const n = s.navigable.length;
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      if (n > 0) {
        s.selection = key === 'ArrowDown' ? (s.selection + 1) % n : (s.selection + n - 1) % n;
        render();
        scrollSelectedIntoView();
      }
    } else if (key === 'Enter') {
      event.preventDefault();
      if (n > 0) jumpFromSearch(s.navigable[s.selection], frame.afterSearchJump);
      else {
        const hits = currentHits();
        if (historyOn() && hits && hits.length > 0) {
          const hit = hits[0];
          jumpFromSearch({ id: hit.id, title: hit.title }, frame.afterSearchJump);
        }
      }
    } else if (single && target !== input) {
      input.focus({ preventScroll: true });
    }
    return;
  }

  if ((key === 'ArrowDown' || key === 'ArrowUp') && target instanceof HTMLElement) {
    // Without a search, the arrows walk the keyboard focus from row to row.
    const current = target.closest('#zk-content [data-fk="row"]');
    if (!current) return;
    const rows = Array.from(document.querySelectorAll('#zk-content [data-fk="row"]'));
    const next = rows[rows.indexOf(current) + (key === 'ArrowDown' ? 1 : -1)];
    event.preventDefault();
    next?.focus();
    return;
  }

  if (single && key.trim() !== '') {
    event.preventDefault();
    openSearch(key === '/' ? '' : key);
  }
}
