// The quick menu: a keyboard-first list of sessions that pops up at the pointer on the hotkey
// and jumps to the chosen session's terminal.

import { invoke, onState, onQuickMenu, onQuickMenuClose, hideWindow, onConnectionEnd, onLinkChange } from '../shared/ipc-client.js';
import { showEnded, showLink } from '../shared/ended.js';
import { inBrowserTab } from '../shared/machine.js';
import { element, clearChildren, clip, formatDuration } from '../shared/dom.js';
import { createInputGuard } from '../shared/input-guard.js';
import {
  applyFinishedStyle,
  isShelfOpen,
  makeCacheChip,
  onShelfStorage,
  PIN_ICON,
  setShelfOpen,
  shelfIcon,
  updateCacheChip,
} from '../shared/shelves.js';

const PLACE_WIDTH = 400;
const ignore = () => {};

// The menu comes up over whatever the person was typing in (the hotkey's own keys may still be
// down): a jump, the popup or a close waits until they have seen it. Moving the selection and
// typing a search do not.
const guard = createInputGuard();

const menu = {
  state: null,
  // When the state arrived: its elapsed times count from then, and an unchanged state is not sent again.
  arrivedAt: 0,
  open: false,
  searching: false,
  query: '',
  entries: [],
  buttons: [],
  selected: 0,
  chips: [],
};

const main = element('main', {
  id: 'zk-qm',
  className: 'zk-qm',
  role: 'menu',
  'aria-label': 'Sessions that need a look',
});
const search = element('input', {
  type: 'text',
  className: 'zk-qm-search',
  placeholder: 'Search sessions',
  'aria-label': 'Search sessions',
  spellcheck: 'false',
  oninput: () => {
    menu.query = search.value;
    menu.selected = 0;
    render(false);
  },
});
document.body.appendChild(main);

function fire(promise) {
  Promise.resolve(promise).catch(ignore);
}

function safely(run) {
  try {
    fire(run());
  } catch {
    // Failures of these commands leave nothing for the menu to show.
  }
}

function close() {
  menu.open = false;
  safely(() => hideWindow());
}

function jump(entry) {
  menu.open = false;
  safely(() => hideWindow());
  safely(() => invoke('jump_session', { sessionId: entry.id }));
}

function openKeelson() {
  menu.open = false;
  safely(() => invoke('quick_menu_open_keelson'));
}

function shelfOf(pinned, id) {
  const entry = pinned.find((p) => p.id === id);
  if (!entry) return null;
  return entry.later ? 'later' : 'pinned';
}

const fromRow = (row, onPinnedShelf) => ({
  id: row.id,
  title: row.title,
  project: row.project,
  status: row.status,
  cwd: row.cwd ?? '',
  row,
  onPinnedShelf,
});

/** The main list and the Pinned group, before searching; Later sessions are never offered here. */
export function buildLists(state) {
  const sessions = state?.sessions ?? [];
  const pinned = state?.pinned ?? [];
  const inList = state?.settings?.pinnedInList !== false;
  const mainList = sessions
    .filter((row) => {
      const shelf = shelfOf(pinned, row.id);
      return shelf === null || (shelf === 'pinned' && inList && row.status !== 'dead');
    })
    .map((row) => fromRow(row, shelfOf(pinned, row.id) === 'pinned'));

  const rowById = new Map(sessions.map((row) => [row.id, row]));
  const order = new Map(sessions.map((row, i) => [row.id, i]));
  const members = pinned
    .filter((p) => !p.later)
    .map((p) => {
      const row = rowById.get(p.id);
      return row
        ? fromRow(row, false)
        : { id: p.id, title: p.title, project: p.project, status: 'dead', cwd: p.cwd ?? '', row: null };
    });
  const running = members.filter((e) => e.row && e.status !== 'dead').sort((a, b) => order.get(a.id) - order.get(b.id));
  const rest = members.filter((e) => !e.row || e.status === 'dead');
  return { mainList, group: [...running, ...rest] };
}

function matcher(query) {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  return (entry) => {
    if (terms.length === 0) return true;
    const hay = [entry.title, entry.project, entry.row?.branch ?? '', entry.cwd ?? ''].join(' ').toLowerCase();
    return terms.every((term) => hay.includes(term));
  };
}

function statusText(row) {
  if (row.status === 'attention') return 'Needs you';
  if (row.status === 'waiting') return 'Asking you';
  if (row.unseen) return 'Finished';
  const since = (row.sinceMs ?? 0) + Math.max(0, performance.now() - menu.arrivedAt);
  if (row.status === 'working') return `Working ${formatDuration(since)}`;
  if (row.status === 'dead') return 'Not running';
  return `Idle ${formatDuration(since)}`;
}

function metaText(entry) {
  const row = entry.row;
  if (!row) return 'Not running · click to open';
  return `${row.focused ? 'Current · ' : ''}${row.desktop ? 'Desktop · ' : ''}${statusText(row)}`;
}

function drawEntry(entry, index) {
  const row = entry.row;
  const stopped = !row || entry.status === 'dead';
  const classes = ['zk-qm-item'];
  if (row?.unseen) classes.push('unseen');
  if (row?.focused) classes.push('current');
  if (stopped) classes.push('stopped');
  let chip = null;
  if (row && row.cacheExpiresMs !== undefined && row.cacheExpiresMs !== null) {
    chip = makeCacheChip(row.cacheExpiresMs, row.cacheTtl);
    menu.chips.push({ chip, expires: row.cacheExpiresMs });
  }
  const tooltip = row?.lastPrompt ? clip(row.lastPrompt, 300) : entry.cwd || '';
  return element(
    'button',
    {
      type: 'button',
      className: classes.join(' '),
      role: 'menuitem',
      title: tooltip,
      onclick: guard.click(() => jump(entry)),
      onmouseenter: () => {
        menu.selected = index;
        markSelected();
      },
    },
    [
      stopped
        ? element('span', { className: 'zk-qm-restart', 'aria-hidden': 'true' }, ['↺'])
        : element('span', { className: 'zk-row-dot', 'data-status': entry.status }),
      element('span', { className: 'zk-qm-text' }, [
        element('span', { className: 'zk-qm-title-line' }, [
          entry.onPinnedShelf ? element('span', { className: 'zk-qm-pin' }, [shelfIcon(PIN_ICON)]) : null,
          element('span', { className: 'zk-title' }, [entry.title]),
        ]),
        element('span', { className: 'zk-qm-meta' }, [
          element('span', { className: 'zk-qm-project' }, [entry.project]),
          ` · ${metaText(entry)}`,
        ]),
      ]),
      chip,
      index < 9 ? element('span', { className: 'zk-qm-key mono' }, [String(index + 1)]) : null,
    ],
  );
}

function drawGroupHeader(group, open) {
  const label = 'Pinned';
  return element(
    'button',
    {
      type: 'button',
      className: 'zk-qm-group zk-shelf-pinned',
      'aria-expanded': open ? 'true' : 'false',
      title: open ? `Collapse ${label}` : `Show the sessions in ${label}`,
      onclick: () => {
        setShelfOpen('pinned', !isShelfOpen('pinned'));
        render(true);
      },
    },
    [
      element('span', { className: 'zk-qm-chevron', 'aria-hidden': 'true' }, [open ? '▾' : '▸']),
      shelfIcon(PIN_ICON),
      element('span', { className: 'zk-qm-group-label' }, [`${label} (${group.length})`]),
      open
        ? null
        : element(
            'span',
            { className: 'zk-qm-dots' },
            group.filter((e) => e.row).map((e) => element('span', { className: 'zk-row-dot', 'data-status': e.status })),
          ),
    ],
  );
}

function markSelected() {
  menu.buttons.forEach((button, i) => button.classList.toggle('selected', i === menu.selected));
  const button = menu.buttons[menu.selected];
  if (!button) return;
  if (!menu.searching) button.focus({ preventScroll: true });
  button.scrollIntoView({ block: 'nearest' });
}

function render(place) {
  const caret = menu.searching ? [search.selectionStart, search.selectionEnd] : null;
  const { mainList, group } = buildLists(menu.state);
  const matches = matcher(menu.searching ? menu.query : '');
  const mainShown = mainList.filter(matches);
  const groupShown = group.filter(matches);
  const groupOpen = isShelfOpen('pinned') || (menu.searching && menu.query.trim() !== '');
  menu.entries = [...mainShown, ...(groupOpen ? groupShown : [])];
  if (menu.selected >= menu.entries.length) menu.selected = Math.max(0, menu.entries.length - 1);

  clearChildren(main);
  menu.chips = [];
  const list = element('div', { className: 'zk-qm-list' });
  const items = mainShown.map((entry, i) => drawEntry(entry, i));
  list.append(...items);
  if (group.length > 0 && groupShown.length > 0) {
    list.appendChild(drawGroupHeader(group, groupOpen));
    if (groupOpen) {
      const more = groupShown.map((entry, i) => drawEntry(entry, mainShown.length + i));
      items.push(...more);
      list.append(...more);
    }
  }
  if (list.childElementCount === 0) {
    list.appendChild(
      element('div', { className: 'zk-qm-empty' }, [
        menu.searching ? 'No matching sessions.' : 'No Claude sessions running.',
      ]),
    );
  }
  menu.buttons = items;

  const parts = [
    element('div', { className: 'zk-qm-grip', 'data-drag-region': true, title: 'Drag to move' }, [
      element('span', { className: 'zk-qm-grip-bar' }),
    ]),
    menu.searching ? search : null,
    list,
    element('div', { className: 'zk-qm-sep' }),
    element('button', { type: 'button', className: 'zk-qm-keelson', role: 'menuitem', onclick: guard.click(openKeelson) }, [
      element('span', {}, ['Open Tallyhand']),
      element('span', { className: 'zk-qm-hint mono' }, ['type to search · Ctrl+O']),
    ]),
  ];
  main.append(...parts.filter(Boolean));
  if (menu.searching) {
    search.focus({ preventScroll: true });
    if (caret) search.setSelectionRange(caret[0], caret[1]);
  }
  markSelected();

  if (place) {
    main.classList.add('zk-qm-measure');
    const height = Math.ceil(main.getBoundingClientRect().height);
    main.classList.remove('zk-qm-measure');
    safely(() => invoke('quick_menu_place', { width: PLACE_WIDTH, height }));
  }
}

function startSearch(initial) {
  menu.searching = true;
  menu.query = initial;
  search.value = initial;
  menu.selected = 0;
  render(true);
  search.focus({ preventScroll: true });
  search.setSelectionRange(initial.length, initial.length);
}

function move(step) {
  const n = menu.entries.length;
  if (n === 0) return;
  menu.selected = (menu.selected + step + n) % n;
  markSelected();
}

/** What a key does in the open menu, and whether it acts (jumps, opens the popup, closes). */
function keyAction(event) {
  const key = event.key;
  const modified = event.ctrlKey || event.altKey || event.metaKey;
  if (key === 'Escape') return { acts: true, run: close };
  if (key === 'ArrowDown') return { run: () => move(1) };
  if (key === 'ArrowUp') return { run: () => move(-1) };
  if (key === 'Enter') {
    const entry = menu.entries[menu.selected];
    return { acts: true, run: () => (entry ? jump(entry) : openKeelson()) };
  }
  if ((event.ctrlKey || event.metaKey) && (key === 'o' || key === 'O')) return { acts: true, run: openKeelson };
  if (menu.searching || modified) return null;
  if (/^[1-9]$/.test(key)) {
    const entry = menu.entries[Number(key) - 1];
    return { acts: true, run: () => entry && jump(entry) };
  }
  if (key === '/') return { run: () => startSearch('') };
  if (Array.from(key).length === 1 && key.trim() !== '') return { run: () => startSearch(key) };
  return null;
}

function onKey(event) {
  if (!menu.open) return;
  const action = keyAction(event);
  if (!action) return;
  event.preventDefault();
  if (!action.acts || guard.allows(event)) action.run();
}

document.addEventListener('keydown', onKey);
document.addEventListener('contextmenu', (event) => event.preventDefault());

function openMenu(place) {
  menu.open = true;
  guard.shown();
  menu.searching = false;
  menu.query = '';
  search.value = '';
  menu.selected = 0;
  render(place);
}

// A browser tab is no window that pops up at the pointer: nothing tells the page when the person
// turns to it, so its list is there whenever the tab is in view.
function openInView() {
  if (inBrowserTab && !menu.open && document.visibilityState === 'visible') openMenu(false);
}

onQuickMenu(() => openMenu(true));
onQuickMenuClose(() => {
  if (menu.open) close();
});
onState((state) => {
  menu.state = state;
  menu.arrivedAt = performance.now();
  applyFinishedStyle(state?.settings?.finishedStyle);
  if (menu.open) render(false);
  else openInView();
});
document.addEventListener('visibilitychange', openInView);
openInView();
onShelfStorage(() => {
  if (menu.open) render(true);
});
const ticker = setInterval(() => {
  if (!menu.open) return;
  for (const { chip, expires } of menu.chips) updateCacheChip(chip, expires);
}, 1000);
// A jump chosen now would reach nobody: the page says so, like the popup.
onConnectionEnd((end) => {
  clearInterval(ticker);
  showEnded(main, end);
});
onLinkChange(showLink);
