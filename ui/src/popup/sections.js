// Below the live list: the Pinned and Later shelves, the Kept groups (open at the last restart or
// left when a terminal window closed) and Recently closed; which sessions stand in the main list;
// and the reopening of groups.

import { element, clip, formatAgo } from '../shared/dom.js';
import { isShelfOpen, setShelfOpen, makeCacheChip, shelfIcon, PIN_ICON, LATER_ICON } from '../shared/shelves.js';
import { page, call, fire, has, notice, errorText, render, addChip, setText } from './state.js';
import { sessionRow, shelfButtonTemplate, fillShelfButton, desktopTag, showsTokens } from './rows.js';
import { filterWords, matchesWords, sessionWords, sessionHaystack, closedHaystack } from './search.js';
import { clockTime } from './time.js';
import { reuse, build, revive, setCachedAgo, reconcile, persistent, setAttr } from './rowcache.js';
import { words as machineWords } from '../shared/machine.js';

export const REOPEN_GAP_MS = 1500;
export const CONFIRM_MS = 6000;
const CLOSED_KEY = 'zk.closedOpen';

try {
  page.closedOpen = globalThis.localStorage.getItem(CLOSED_KEY) === '1';
} catch {
  page.closedOpen = false;
}

function storeClosedOpen(open) {
  page.closedOpen = open;
  try {
    globalThis.localStorage.setItem(CLOSED_KEY, open ? '1' : '0');
  } catch {
    // The page keeps its own copy.
  }
}

const isKept = (c) => c.restart === true || c.windowClosed === true;

/** Everything the content render needs to know about where each session stands. */
export function derive(state) {
  const sessions = state.sessions ?? [];
  const pinned = state.pinned ?? [];
  const closed = state.closed ?? [];
  const shelfMap = new Map(pinned.map((p) => [p.id, p.later ? 'later' : 'pinned']));
  page.shelfMap = shelfMap;
  const inList = state.settings?.pinnedInList !== false;
  const rowById = new Map(sessions.map((r) => [r.id, r]));
  const position = new Map(sessions.map((r, i) => [r.id, i]));

  const mainList = sessions.filter((r) => {
    const shelf = shelfMap.get(r.id);
    return !shelf || (shelf === 'pinned' && inList && r.status !== 'dead');
  });

  const shelfOrder = (kind) => {
    const entries = pinned.filter((p) => (p.later ? 'later' : 'pinned') === kind);
    const live = entries
      .filter((p) => rowById.has(p.id) && rowById.get(p.id).status !== 'dead')
      .sort((a, b) => position.get(a.id) - position.get(b.id));
    const liveIds = new Set(live.map((p) => p.id));
    return [...live, ...entries.filter((p) => !liveIds.has(p.id))];
  };

  const words = sessionWords();
  const closedWords = filterWords(page.search.text);
  const filtering = page.search.open && page.search.text.trim() !== '';
  const open = { pinned: isShelfOpen('pinned') || filtering, later: isShelfOpen('later') || filtering };
  const shelves = { pinned: shelfOrder('pinned'), later: shelfOrder('later') };

  const filteredMain = mainList.filter((r) => matchesWords(words, sessionHaystack(r)));
  const navigable = [...filteredMain];
  const onList = new Set(navigable.map((r) => r.id));
  for (const kind of ['pinned', 'later']) {
    if (!open[kind]) continue;
    for (const p of shelves[kind]) {
      const r = rowById.get(p.id);
      if (r && !onList.has(r.id) && matchesWords(words, sessionHaystack(r))) {
        navigable.push(r);
        onList.add(r.id);
      }
    }
  }
  page.search.navigable = navigable;
  page.search.selection = navigable.length ? Math.min(Math.max(0, page.search.selection), navigable.length - 1) : 0;

  const recent = closed.filter((c) => !shelfMap.has(c.id));
  const closedById = new Map(closed.map((c) => [c.id, c]));
  const kept = recent.filter(isKept).filter((c) => matchesWords(closedWords, closedHaystack(c)));
  const shownRecent = recent.filter((c) => !isKept(c)).filter((c) => matchesWords(closedWords, closedHaystack(c)));
  // Every session the search shows as a row of its own (a session row, Kept, Recently closed, a
  // shelf's stopped entry): the history leaves them out, so none shows twice. A hit answered before
  // its session was resumed or shelved goes the moment the row appears.
  const shownIds = new Set([...onList, ...kept.map((c) => c.id), ...shownRecent.map((c) => c.id)]);
  for (const p of pinned) {
    const closedEntry = closedById.get(p.id);
    const entry = { title: p.title, project: p.project, cwd: p.cwd ?? closedEntry?.cwd };
    if (!rowById.has(p.id) && matchesWords(closedWords, closedHaystack(entry))) shownIds.add(p.id);
  }
  page.search.shownIds = shownIds;
  return {
    rowById,
    closedById,
    filteredMain,
    navigable: onList,
    words,
    closedWords,
    open,
    shelves,
    kept,
    recent: shownRecent,
  };
}

// ------------------------------------------------------------ closed rows --

let closedTemplate = null;

function closedRowTemplate() {
  if (!closedTemplate) {
    closedTemplate = element('div', { className: 'zk-closed-row', 'data-fk': 'row', tabindex: '0', role: 'group' }, [
      element('div', { className: 'zk-closed-line1' }, [
        element('span', { className: 'zk-closed-icon', 'aria-hidden': 'true' }, ['↺']),
        element('span', { className: 'zk-closed-title' }),
        shelfButtonTemplate('later'),
        shelfButtonTemplate('pinned'),
      ]),
      element('div', { className: 'zk-closed-line2' }, [element('span', { className: 'zk-closed-project' })]),
    ]);
  }
  return closedTemplate.cloneNode(true);
}

/**
 * A row for a session that is not running: closed, kept, or on a shelf. `forget` (tooltip and
 * label) adds the × button, whose action the section it stands in decides.
 */
export function closedRow(entry, forget = null) {
  const key = `c:${entry.id}`;
  page.rowData.set(key, { kind: 'closed', entry });
  const sig = [
    entry.id, entry.title, entry.project, entry.cwd, entry.closedAtMs, entry.lastPrompt, entry.cacheExpiresMs,
    entry.desktop, page.shelfMap.get(entry.id) ?? null, forget?.label ?? null,
  ];
  const { slot, hit } = reuse(key, sig);
  if (hit) return revive(hit);
  let ago = null;
  const el = build(slot, sig, () => {
    const built = buildClosedRow(entry, forget);
    ago = built.querySelector('.zk-closed-ago');
    return built;
  });
  if (ago) setCachedAgo(slot, ago, entry.closedAtMs);
  return el;
}

function buildClosedRow(entry, forget) {
  const el = closedRowTemplate();
  const [line1, line2] = el.children;
  const [, title, later, pin] = line1.children;
  el.setAttribute('data-key', `c:${entry.id}`);
  el.setAttribute('aria-label', entry.title ?? '');
  el.title = `${entry.lastPrompt ? `${clip(entry.lastPrompt, 300)}\n\n` : ''}${entry.cwd || entry.project || ''}\nClick to resume in ${machineWords.newTerminal}`;
  title.textContent = entry.title ?? '';
  if (has(entry.cacheExpiresMs)) {
    const chip = makeCacheChip(entry.cacheExpiresMs);
    addChip(chip, entry.cacheExpiresMs);
    line1.insertBefore(chip, later);
  }
  if (entry.closedAtMs > 0) {
    line1.insertBefore(element('span', { className: 'zk-closed-ago mono' }, [formatAgo(Date.now() - entry.closedAtMs)]), later);
  }
  fillShelfButton(later, 'later', entry);
  fillShelfButton(pin, 'pinned', entry);
  if (forget) {
    line1.appendChild(
      element(
        'button',
        {
          type: 'button',
          className: 'zk-closed-forget',
          title: forget.tip,
          'aria-label': `${forget.label} ${entry.title ?? ''}`,
          'data-fk': 'forget',
        },
        ['×'],
      ),
    );
  }
  line2.firstChild.textContent = entry.project ?? '';
  if (entry.desktop) line2.appendChild(desktopTag());
  return el;
}

/** The × of a closed row: Dismiss in Kept, Forget in Recently closed. */
export function forgetFromRow(rowEl, entry) {
  if (rowEl.closest('.zk-kept')) fire('clear_kept', { sessionId: entry.id });
  else fire('forget_closed', { sessionId: entry.id });
}

// -------------------------------------------------------------- reopening --

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A text as a sentence of a longer notice: it ends with a stop. */
const sentence = (text) => (/[.!?…]$/.test(text) ? text : `${text}.`);

/**
 * Reopens groups one after another, 1.5 s apart; a group with a name reopens as one window, and the
 * program tries every session of it whatever happens to the others. Each session that did not
 * reopen is named with the reason as it happens; the closing notice says how many reopened and,
 * when some did not, repeats each of them, so the last word never claims what did not happen.
 */
export async function reopen(groups) {
  if (page.reopening) return;
  page.reopening = true;
  render();
  const total = groups.reduce((n, g) => n + g.length, 0);
  let opened = 0;
  const failures = [];
  const failed = (text) => {
    failures.push(text);
    notice(text, true);
  };
  const couldNot = (title, why) => failed(`Couldn't reopen “${clip(String(title ?? ''), 40)}”: ${why}`);
  try {
    for (let i = 0; i < groups.length; i += 1) {
      if (i > 0) await sleep(REOPEN_GAP_MS);
      const group = groups[i];
      const name = group[0]?.group;
      if (has(name) && name !== '') {
        try {
          const answer = await call('reopen_group', { group: name });
          opened += Number.isInteger(answer?.opened) ? answer.opened : 0;
          for (const f of Array.isArray(answer?.failed) ? answer.failed : []) couldNot(f?.title, String(f?.reason ?? ''));
        } catch (error) {
          failed(`Couldn't reopen the window: ${errorText(error)}`);
        }
      } else {
        for (const entry of group) {
          try {
            await call('jump_session', { sessionId: entry.id });
            opened += 1;
          } catch (error) {
            couldNot(entry.title, errorText(error));
          }
        }
      }
    }
    const count = (n) => (n === 1 ? '1 session' : `${n} sessions`);
    if (failures.length) notice([`Reopened ${opened} of ${count(total)}.`, ...failures.map(sentence)].join(' '), true);
    else notice(`Reopened ${count(total)}.`);
  } finally {
    page.reopening = false;
    render();
  }
}

// ---------------------------------------------------------------- shelves --

const SHELVES = {
  pinned: { name: 'Pinned', icon: PIN_ICON, className: 'zk-shelf-pinned' },
  later: { name: 'Later', icon: LATER_ICON, className: 'zk-shelf-later' },
};

export function shelfSection(kind, d) {
  const entries = d.shelves[kind];
  if (entries.length === 0) return null;
  const { name } = SHELVES[kind];
  const open = d.open[kind];
  const tokens = showsTokens();
  const dots = [];
  const rows = [];
  const notRunning = [];
  let anyRow = false;
  for (const p of entries) {
    const row = d.rowById.get(p.id);
    if (row) {
      anyRow = true;
      dots.push(row.status);
      if (d.navigable.has(row.id)) rows.push(sessionRow(row, tokens));
      if (row.status === 'dead') notRunning.push(row);
      continue;
    }
    const closed = d.closedById.get(p.id);
    const entry = {
      ...(closed ?? { closedAtMs: 0 }),
      id: p.id,
      project: p.project,
      title: p.title,
      cwd: p.cwd ?? closed?.cwd,
    };
    notRunning.push(entry);
    if (matchesWords(d.closedWords, closedHaystack(entry))) rows.push(closedRow(entry));
  }
  if (d.closedWords.length > 0 && rows.length === 0) return null;

  const parts = shelfParts[kind]();
  parts.open = open;
  parts.notRunning = notRunning;
  const { section, body, header, toggle, chevron, label, dotsBox, openAll } = parts;
  setAttr(toggle, 'aria-expanded', open ? 'true' : 'false');
  setAttr(toggle, 'title', open ? `Collapse ${name}` : `Show the sessions in ${name}`);
  setText(chevron, open ? '▾' : '▸');
  setText(label, `${name} (${entries.length})`);
  reconcile(toggle, [chevron, parts.icon, label, open ? null : dotsBox]);
  if (!open) setDots(dotsBox, dots);
  if (notRunning.length > 0) {
    if (openAll.disabled !== page.reopening) openAll.disabled = page.reopening;
    setText(openAll, page.reopening ? 'Opening…' : anyRow ? `Open ${notRunning.length} not running` : 'Open all');
  }
  reconcile(header, [toggle, notRunning.length > 0 ? openAll : null]);
  reconcile(section, [header, open ? body : null]);
  if (open) reconcile(body, rows);
  return section;
}

/** The status dots of a folded shelf, changed in place so the toggle under a pointer stays whole. */
function setDots(box, statuses) {
  while (box.children.length > statuses.length) box.lastChild.remove();
  statuses.forEach((status, i) => {
    const dot = box.children[i] ?? box.appendChild(element('span', { className: 'zk-row-dot' }));
    if (dot.dataset.status !== status) dot.dataset.status = status;
  });
}

// Shelf and Recently closed sections outlive a render, so their unchanged rows stay in place, and
// so do their headers: a state push that lands between a person's press and release of a toggle
// must not swap the button under the pointer, or the click is lost.
const shelfPartsOf = (kind) => {
  const { name, icon, className } = SHELVES[kind];
  const parts = {
    section: element('section', { className: `zk-shelf ${className}`, role: 'group', 'aria-label': name }),
    body: element('div', { className: 'zk-shelf-body' }),
    header: element('div', { className: 'zk-closed-header zk-shelf-header' }),
    chevron: element('span', { className: 'zk-chevron', 'aria-hidden': 'true' }),
    icon: shelfIcon(icon),
    label: element('span', { className: 'zk-shelf-label' }),
    dotsBox: element('span', { className: 'zk-shelf-dots' }),
    open: false,
    notRunning: [],
  };
  parts.toggle = element('button', {
    type: 'button',
    className: 'zk-shelf-toggle',
    'data-fk': `toggle:${kind}`,
    onclick: () => {
      setShelfOpen(kind, !parts.open);
      render();
    },
  });
  parts.openAll = element('button', {
    type: 'button',
    className: 'zk-btn zk-btn-ghost zk-shelf-open',
    'data-fk': `open:${kind}`,
    title: `Open every session in ${name} that isn’t running, each in ${machineWords.newTerminal}`,
    onclick: () => reopen(parts.notRunning.map((entry) => [{ id: entry.id, title: entry.title }])),
  });
  return parts;
};
const shelfParts = { pinned: persistent(() => shelfPartsOf('pinned')), later: persistent(() => shelfPartsOf('later')) };
const recentParts = persistent(() => {
  const parts = {
    section: element('section', { className: 'zk-recent', role: 'group', 'aria-label': 'Recently closed' }),
    body: element('div', { className: 'zk-recent-body' }),
    header: element('div', { className: 'zk-closed-header' }),
    chevron: element('span', { className: 'zk-chevron', 'aria-hidden': 'true' }),
    label: element('span'),
  };
  parts.toggle = element(
    'button',
    {
      type: 'button',
      className: 'zk-closed-toggle',
      'data-fk': 'toggle:closed',
      onclick: () => {
        storeClosedOpen(!page.closedOpen);
        render();
      },
    },
    [parts.chevron, parts.label],
  );
  parts.clear = element(
    'button',
    {
      type: 'button',
      className: 'zk-btn zk-btn-ghost zk-closed-clear',
      'data-fk': 'closed:clear',
      title: 'Forget all recently closed sessions',
      onclick: showConfirm,
    },
    ['Clear'],
  );
  parts.confirm = element('span', { className: 'zk-closed-confirm' }, [
    element('span', {}, ['Forget all?']),
    element(
      'button',
      {
        type: 'button',
        className: 'zk-btn zk-btn-danger',
        'data-fk': 'closed:yes',
        onclick: () => {
          hideConfirm();
          fire('forget_closed', { sessionId: null });
        },
      },
      ['Yes, clear'],
    ),
    element('button', { type: 'button', className: 'zk-btn zk-btn-ghost', 'data-fk': 'closed:cancel', onclick: hideConfirm }, [
      'Cancel',
    ]),
  ]);
  return parts;
});

// ------------------------------------------------------------------- kept --

export function keptSection(d) {
  if (d.kept.length === 0) return null;
  const groups = [];
  const byName = new Map();
  for (const entry of d.kept) {
    const name = has(entry.group) && entry.group !== '' ? entry.group : null;
    if (name !== null && byName.has(name)) {
      byName.get(name).push(entry);
      continue;
    }
    const group = [entry];
    groups.push(group);
    if (name !== null) byName.set(name, group);
  }
  const busy = page.reopening;
  const parts = keptParts();
  parts.groups = groups;
  setText(parts.title, `Kept (${d.kept.length})`);
  setText(parts.all, busy ? 'Reopening…' : 'Reopen all');
  if (parts.all.disabled !== busy) parts.all.disabled = busy;
  const body = [];
  const lines = new Map();
  for (const group of groups) {
    const real = has(group[0].group) && group[0].group !== '';
    const name = real ? `g:${group[0].group}` : `e:${group[0].id}`;
    const line = parts.lines.get(name) ?? keptLine();
    lines.set(name, line);
    line.group = group;
    const latest = Math.max(...group.map((e) => e.closedAtMs ?? 0));
    let label = `${group.some((e) => e.restart === true) ? 'Restart' : 'Window closed'} · ${clockTime(latest)}`;
    if (real) label += ` · ${group.length} ${group.length === 1 ? 'tab' : 'tabs'}`;
    setText(line.label, label);
    setText(line.button, real ? 'Reopen window' : 'Reopen');
    setAttr(line.button, 'title', real ? 'Reopen as one terminal window with these tabs' : 'Reopen in a new tab');
    setAttr(line.button, 'data-fk', `kept:reopen:${group[0].id}`);
    if (line.button.disabled !== busy) line.button.disabled = busy;
    body.push(line.el);
    for (const entry of group) body.push(closedRow(entry, { tip: 'Move to Recently closed', label: 'Dismiss' }));
  }
  parts.lines = lines;
  reconcile(parts.section, [parts.head, ...body]);
  return parts.section;
}

// The Kept section and its group lines outlive a render, like the shelves: its buttons stay under
// the pointer through a state push, and its unchanged rows stay in place.
const keptParts = persistent(() => {
  const parts = { groups: [], lines: new Map() };
  parts.title = element('span', { className: 'zk-kept-title' });
  parts.all = element('button', {
    type: 'button',
    className: 'zk-btn zk-btn-primary zk-kept-all',
    'data-fk': 'kept:all',
    title: 'Reopen every kept session, each window group as one terminal window with its tabs',
    onclick: () => reopen(parts.groups),
  });
  parts.head = element('div', { className: 'zk-kept-header' }, [
    parts.title,
    parts.all,
    element(
      'button',
      {
        type: 'button',
        className: 'zk-btn zk-btn-ghost zk-kept-dismiss',
        'data-fk': 'kept:dismiss',
        title: 'Move these to Recently closed',
        onclick: () => fire('clear_kept', { sessionId: null }),
      },
      ['Dismiss'],
    ),
  ]);
  parts.section = element('section', { className: 'zk-kept', role: 'group', 'aria-label': 'Kept' });
  return parts;
});

function keptLine() {
  const line = { group: [] };
  line.label = element('span', { className: 'zk-kept-label' });
  line.button = element('button', {
    type: 'button',
    className: 'zk-btn zk-btn-ghost zk-kept-reopen',
    onclick: () => reopen([line.group]),
  });
  line.el = element('div', { className: 'zk-kept-group' }, [line.label, line.button]);
  return line;
}

// -------------------------------------------------------- recently closed --

function showConfirm() {
  page.confirmForget = true;
  clearTimeout(page.confirmTimer);
  page.confirmTimer = setTimeout(() => {
    page.confirmForget = false;
    render();
  }, CONFIRM_MS);
  render();
}

function hideConfirm() {
  page.confirmForget = false;
  clearTimeout(page.confirmTimer);
  render();
}

export function recentSection(d) {
  if (d.recent.length === 0) return null;
  const open = page.closedOpen || d.closedWords.length > 0;
  const { section, body, header, toggle, chevron, label, clear, confirm } = recentParts();
  setAttr(toggle, 'aria-expanded', open ? 'true' : 'false');
  setText(chevron, open ? '▾' : '▸');
  setText(label, `Recently closed (${d.recent.length})`);
  reconcile(header, [toggle, open ? (page.confirmForget ? confirm : clear) : null]);
  reconcile(section, [header, open ? body : null]);
  if (open) reconcile(body, d.recent.map((entry) => closedRow(entry, { tip: 'Forget this session', label: 'Forget' })));
  return section;
}
