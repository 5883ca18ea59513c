// One session row: status, title (or the rename field), the time cell, the shelf buttons, the
// project line with its figures, and the context line along the bottom.

import { element, clip, formatDuration, formatTokens } from '../shared/dom.js';
import { makeCacheChip, shelfIcon, PIN_ICON, LATER_ICON } from '../shared/shelves.js';
import { page, settings, has, addDuration, addSince, addAgo, addChip } from './state.js';
import { agoText } from './time.js';
import { jump, clickJump, commitRename, cancelRename, startRename, shelve } from './actions.js';
import { openLiveMenu, keyOpensMenu, pointerMenuWanted } from './menus.js';

const half = (x) => Math.floor(x + 0.5);

/** Token figures of a row, rounded half up: 999,499 reads 999k and 999,500 reads 1M. */
export function tokenFigure(n) {
  if (n >= 999_500) return `${half(n / 1_000_000)}M`;
  if (n >= 1000) return `${half(n / 1000)}k`;
  return String(half(n));
}

export const showsTokens = () => settings()?.showTokenStats !== false;


function timeCell(row) {
  const sort = settings()?.rowSort ?? 'status';
  const cell = element('span', { className: 'zk-row-time mono' });
  const now = Date.now();
  if (sort === 'seen' && row.here) {
    cell.classList.add('here');
    cell.textContent = 'here';
  } else if (sort === 'seen' && has(row.visitedAtMs)) {
    cell.textContent = `seen ${agoText(now - row.visitedAtMs)}`;
    addAgo(cell, row.visitedAtMs, 'seen ');
  } else if (sort === 'seen') {
    cell.textContent = '–';
    cell.title = 'Not visited since Tallyhand started';
  } else if (sort === 'done' && row.status === 'idle' && has(row.finishedAtMs)) {
    cell.textContent = `done ${agoText(now - row.finishedAtMs)}`;
    addAgo(cell, row.finishedAtMs, 'done ');
  } else if (row.status === 'working' && !row.inferred && has(row.workStartedMs)) {
    cell.textContent = formatDuration(now - row.workStartedMs);
    addSince(cell, row.workStartedMs);
  } else if (row.status === 'idle' && has(row.lastWorkMs)) {
    cell.classList.add('dim');
    cell.textContent = `took ${formatDuration(row.lastWorkMs)}`;
  } else {
    const prefix = row.inferred ? '~' : '';
    if (row.inferred) cell.classList.add('inferred');
    cell.textContent = prefix + formatDuration(row.sinceMs ?? 0);
    addDuration(cell, row.sinceMs ?? 0, prefix);
  }
  return cell;
}

const SHELF_BUTTONS = {
  later: {
    on: { label: 'Back to the list', tip: 'In Later: click to move it back to the list' },
    off: { label: 'Move to Later', tip: 'Later: put it aside under Pinned, still in progress' },
    icon: LATER_ICON,
    className: 'zk-row-pin zk-row-later',
  },
  pinned: {
    on: { label: 'Unpin', tip: 'Pinned: click to unpin' },
    off: { label: 'Pin', tip: 'Pin: keep it in the Pinned section under the list' },
    icon: PIN_ICON,
    className: 'zk-row-pin zk-row-pinbtn',
  },
};

/** The Later or Pin button of a row (also on closed-style rows). */
export function shelfButton(kind, entry) {
  const spec = SHELF_BUTTONS[kind];
  const on = page.shelfMap.get(entry.id) === kind;
  const text = on ? spec.on : spec.off;
  const stop = (event) => event.stopPropagation();
  return element(
    'button',
    {
      type: 'button',
      className: on ? `${spec.className} on` : spec.className,
      'aria-label': `${text.label} ${entry.title ?? ''}`,
      'aria-pressed': on ? 'true' : 'false',
      title: text.tip,
      'data-fk': kind,
      onclick: (event) => {
        event.stopPropagation();
        shelve(entry, on ? null : kind);
      },
      ondblclick: stop,
    },
    [shelfIcon(spec.icon)],
  );
}

function renameField(row) {
  const stop = (event) => event.stopPropagation();
  return element('input', {
    type: 'text',
    className: 'zk-row-title-edit',
    'data-rename-id': row.id,
    spellcheck: 'false',
    'aria-label': 'New name for the session',
    value: page.rename?.text ?? row.title ?? '',
    oninput: (event) => {
      if (page.rename?.id === row.id) page.rename.text = event.target.value;
    },
    onkeydown: (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        event.stopPropagation();
        commitRename(row.id, event.target.value);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        cancelRename();
      }
    },
    onblur: (event) => {
      if (!page.rerendering) commitRename(row.id, event.target.value);
    },
    onclick: stop,
    ondblclick: stop,
    onmousedown: stop,
    oncontextmenu: stop,
  });
}

function contextFigures(row) {
  const p = row.ctxPercent;
  const bar = element('span', { className: 'zk-row-ctx' });
  bar.style.width = `${Math.min(100, Math.max(0, p))}%`;
  if (p >= 90) bar.classList.add('crit');
  else if (p >= 75) bar.classList.add('warn');
  return bar;
}

function usage(row) {
  let text = '';
  if (has(row.totalTokens)) text = tokenFigure(row.totalTokens);
  else if (has(row.spend) && row.spend !== '') text = `${row.spendApprox ? '≥' : ''}${row.spend}`;
  if (has(row.costUsd)) text += `${text ? ' · ' : ''}$${half(row.costUsd)}`;
  return text ? element('span', { className: 'zk-row-usage mono' }, [text]) : null;
}

function tooltip(row, tokens) {
  let tip = row.lastPrompt ? `${clip(row.lastPrompt, 300)}\n\n${row.cwd ?? ''}` : (row.cwd ?? '');
  const p = row.ctxPercent;
  if (tokens && has(p)) {
    let figures = '';
    if (has(row.ctxTokens)) {
      figures = formatTokens(row.ctxTokens);
      if (has(row.ctxSize)) figures += ` / ${formatTokens(row.ctxSize)}`;
      figures += ' ';
    }
    tip += `\nContext ${figures}(${p}%)`;
    if (p >= 90) tip += '\ncontext nearly full — consider /compact or a fresh session';
  }
  return tip;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/** The multi-agent sign (a hubless gear, ⛭), drawn so it shows without a symbol font. */
function agentsIcon() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'zk-agents-icon');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute(
    'd',
    'M8 1.5v2.2M8 12.3v2.2M14.5 8h-2.2M3.7 8H1.5M12.6 3.4 11 5M5 11l-1.6 1.6M12.6 12.6 11 11M5 5 3.4 3.4M8 4.3a3.7 3.7 0 1 0 0 7.4 3.7 3.7 0 1 0 0-7.4Z',
  );
  svg.appendChild(path);
  return svg;
}

export function desktopTag() {
  return element(
    'span',
    { className: 'zk-row-tag', title: 'Started from Claude Desktop. Clicking resumes it in a new terminal tab.' },
    ['Desktop'],
  );
}

/** Builds the row of one listed session; `tokens` says whether token figures are shown. */
export function sessionRow(row, tokens = showsTokens()) {
  const style = settings()?.ctxStyle === 'gauge' ? 'gauge' : 'line';
  const dead = row.status === 'dead';
  const renaming = page.rename?.id === row.id;
  const p = row.ctxPercent;
  const lined = tokens && style === 'line';

  const classes = ['zk-row'];
  if (page.search.open && page.search.navigable[page.search.selection]?.id === row.id) classes.push('zk-row-selected');
  if (row.focused) classes.push('zk-row-focused');
  if (row.unseen) classes.push('zk-row-unseen', 'unseen');
  if (dead) classes.push('zk-row-stopped');
  if (lined) classes.push('zk-row-lined');

  const title = renaming
    ? renameField(row)
    : element(
        'span',
        {
          className: 'zk-row-title zk-title',
          title: dead ? 'Click to resume · double-click to rename' : 'Click to jump · double-click to rename',
          ondblclick: (event) => {
            event.preventDefault();
            event.stopPropagation();
            startRename(row);
          },
        },
        [row.title ?? ''],
      );

  const line1 = element('div', { className: 'zk-row-line1' }, [
    dead
      ? element('span', { className: 'zk-closed-icon', 'aria-hidden': 'true' }, ['↺'])
      : element('span', { className: 'zk-row-dot', 'data-status': row.status }),
    title,
    timeCell(row),
    shelfButton('later', row),
    shelfButton('pinned', row),
  ]);

  const end = element('span', { className: 'zk-row-line2-end' });
  if (has(row.cacheExpiresMs)) {
    const chip = makeCacheChip(row.cacheExpiresMs, row.cacheTtl);
    addChip(chip, row.cacheExpiresMs);
    end.appendChild(chip);
  }
  if (tokens && style === 'gauge' && has(p)) {
    end.appendChild(
      element('span', { className: 'zk-row-gauge', role: 'img', 'aria-label': `context ${p}%` }, [contextFigures(row)]),
    );
  }
  if (tokens) {
    const figures = usage(row);
    if (figures) end.appendChild(figures);
  }
  if ((row.subagents ?? 0) > 0) {
    const n = row.subagents;
    end.appendChild(
      element(
        'span',
        {
          className: 'zk-row-agents',
          role: 'img',
          'aria-label': 'multi-agent activity',
          title: `${n} background ${n === 1 ? 'subagent' : 'subagents'} running`,
        },
        [agentsIcon()],
      ),
    );
  }

  const line2 = element('div', { className: 'zk-row-line2' }, [
    element('span', { className: 'zk-row-project' }, [row.project ?? '']),
    row.desktop ? desktopTag() : null,
    has(row.branch) && row.branch !== '' && style !== 'gauge'
      ? element('span', { className: 'zk-row-branch mono', title: row.branch }, [row.branch])
      : null,
    end,
  ]);

  let line = null;
  if (lined) {
    line = has(p)
      ? element('span', { className: 'zk-row-line', role: 'img', 'aria-label': `context ${p}%` }, [contextFigures(row)])
      : element('span', { className: 'zk-row-line' });
  }

  const entry = { id: row.id, title: row.title };
  const el = element(
    'div',
    {
      className: classes.join(' '),
      'data-key': `s:${row.id}`,
      'data-fk': 'row',
      tabindex: '0',
      role: 'group',
      'aria-label': row.title ?? '',
      title: tooltip(row, tokens),
      onclick: (event) => clickJump(event, entry),
      oncontextmenu: (event) => {
        if (!pointerMenuWanted(event)) return;
        event.preventDefault();
        openLiveMenu(row, event.clientX, event.clientY, false);
      },
      onkeydown: (event) => {
        if (event.target !== el) return;
        if (event.key === 'Enter' || event.key === ' ') {
          // The keyboard's click: jump at once, there is no double-click to wait for.
          event.preventDefault();
          event.stopPropagation();
          jump(entry);
        } else if (keyOpensMenu(event)) {
          event.preventDefault();
          event.stopPropagation();
          const box = el.getBoundingClientRect();
          openLiveMenu(row, box.left + 24, box.top + box.height / 2, true);
        } else if (event.key === 'F2') {
          event.preventDefault();
          event.stopPropagation();
          startRename(row);
        }
      },
    },
    [line1, line2, line],
  );
  return el;
}
