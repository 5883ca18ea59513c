// One session row: status, title (or the rename field), the time cell, the shelf buttons, the
// project line with its figures, and the context line along the bottom.

import { element, clip, formatDuration, formatTokens } from '../shared/dom.js';
import { makeCacheChip, PIN_ICON, LATER_ICON } from '../shared/shelves.js';
import { page, settings, has, addDuration, addSince, addAgo, addChip } from './state.js';
import { agoText } from './time.js';
import { reuse, build, revive } from './rowcache.js';
import { commitRename, cancelRename, shelve, RENAME_MAX, NAME_KEPT } from './actions.js';
import { words } from '../shared/machine.js';

const half = (x) => Math.floor(x + 0.5);

/** Token figures of a row, rounded half up: 999,499 reads 999k and 999,500 reads 1M. */
export function tokenFigure(n) {
  if (n >= 999_500) return `${half(n / 1_000_000)}M`;
  if (n >= 1000) return `${half(n / 1000)}k`;
  return String(half(n));
}

export const showsTokens = () => settings()?.showTokenStats !== false;


function fillTimeCell(cell, row) {
  const sort = settings()?.rowSort ?? 'status';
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

/** Sets a row's Later or Pin button (cloned from a template) for the shelf the session is on. */
export function fillShelfButton(button, kind, entry) {
  const look = SHELF_BUTTONS[kind];
  const on = page.shelfMap.get(entry.id) === kind;
  const text = on ? look.on : look.off;
  button.setAttribute('aria-label', `${text.label} ${entry.title ?? ''}`);
  if (!on) return; // the template holds the "off" look
  button.classList.add('on');
  button.setAttribute('aria-pressed', 'true');
  button.title = text.tip;
}

/**
 * A row's shelf button, for templates: its look only; the content's listeners act on it. The icon
 * is the shelf's path drawn by the style sheet (see `defineShelfIcons`), one element per button
 * instead of three, which counts when a render builds hundreds of rows.
 */
export function shelfButtonTemplate(kind) {
  const look = SHELF_BUTTONS[kind];
  return element('button', {
    type: 'button',
    className: look.className,
    'data-fk': kind,
    'aria-pressed': 'false',
    title: look.off.tip,
  });
}

const iconUrl = (path) =>
  `url("data:image/svg+xml,${encodeURIComponent(
    `<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='${path}' fill='none' stroke='black' stroke-width='1.2' stroke-linejoin='round' stroke-linecap='round'/></svg>`,
  )}")`;

/** Gives the style sheet the Pin and Later icons, from the same paths as every other window's. */
export function defineShelfIcons(root = document.documentElement) {
  root.style.setProperty('--zk-pin-icon', iconUrl(PIN_ICON));
  root.style.setProperty('--zk-later-icon', iconUrl(LATER_ICON));
}

/** What a click on a row's Later or Pin button does. */
export function toggleShelf(kind, entry) {
  shelve(entry, page.shelfMap.get(entry.id) === kind ? null : kind);
}

const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
const nameLength = (text) => Array.from(graphemes.segment(String(text).trim())).length;

/**
 * The typed name held to the 60 characters a name keeps: blanks before it and after it are trimmed
 * from the name, so they do not count; whatever comes after the 60th character goes.
 */
export function keptName(text) {
  const value = String(text);
  const lead = value.length - value.trimStart().length;
  const parts = Array.from(graphemes.segment(value.slice(lead)), (s) => s.segment);
  if (parts.length <= NAME_KEPT || parts.slice(NAME_KEPT).join('').trim() === '') return value;
  return value.slice(0, lead) + parts.slice(0, NAME_KEPT).join('');
}

/** Cuts the field's text to what a name keeps, the caret where it was (or at the new end). */
function holdToKept(field) {
  const kept = keptName(field.value);
  if (kept === field.value) return;
  const caret = Math.min(field.selectionStart ?? kept.length, kept.length);
  field.value = kept;
  try {
    field.setSelectionRange(caret, caret);
  } catch {
    // A field no longer in the page.
  }
}

/** The count beside the rename field: the application keeps 60 characters of a longer name. */
function fillNameCount(count, text) {
  const n = nameLength(text);
  const over = n > NAME_KEPT;
  count.textContent = `${n}/${NAME_KEPT}`;
  count.classList.toggle('over', over);
  count.title = over
    ? `Names are kept to ${NAME_KEPT} characters: the last ${n - NAME_KEPT} will be cut.`
    : `Names are kept to ${NAME_KEPT} characters.`;
}

/** The rename field and its character count, which take the title's place. */
function renameField(row) {
  const stop = (event) => event.stopPropagation();
  const count = element('span', { className: 'zk-rename-count mono', 'aria-live': 'polite' });
  const field = element('input', {
    type: 'text',
    className: 'zk-row-title-edit',
    'data-rename-id': row.id,
    spellcheck: 'false',
    'aria-label': 'New name for the session',
    maxlength: RENAME_MAX,
    value: page.rename?.text ?? row.title ?? '',
    oninput: (event) => {
      // A word still being composed is cut once it is done.
      if (!event.isComposing) holdToKept(event.target);
      if (page.rename?.id === row.id) page.rename.text = event.target.value;
      fillNameCount(count, event.target.value);
    },
    oncompositionend: (event) => {
      holdToKept(event.target);
      if (page.rename?.id === row.id) page.rename.text = event.target.value;
      fillNameCount(count, event.target.value);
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
  fillNameCount(count, field.value);
  return [field, count];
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
let agentsTemplate = null;

function agentsIcon() {
  if (!agentsTemplate) agentsTemplate = buildAgentsIcon();
  return agentsTemplate.cloneNode(true);
}

function buildAgentsIcon() {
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
    { className: 'zk-row-tag', title: `Started from Claude Desktop. Clicking resumes it in ${words.newTerminal}.` },
    ['Desktop'],
  );
}

let rowTemplate = null;

// When each unseen row was first drawn on this page, on the animation timeline: a row rebuilt
// later carries on with its finished style's few cycles instead of starting them again.
const unseenSince = new Map();

function finishedDelay(id) {
  const now = document.timeline.currentTime ?? 0;
  if (!unseenSince.has(id)) unseenSince.set(id, now);
  return `${Math.round(unseenSince.get(id) - now)}ms`;
}

/** The parts every session row has, built once and cloned for each row. */
function sessionTemplate() {
  if (!rowTemplate) {
    rowTemplate = element('div', { className: 'zk-row', 'data-fk': 'row', tabindex: '0', role: 'group' }, [
      element('div', { className: 'zk-row-line1' }, [
        element('span', { className: 'zk-row-dot' }),
        element('span', { className: 'zk-row-title zk-title', title: 'Click to jump · double-click to rename' }),
        element('span', { className: 'zk-row-time mono' }),
        shelfButtonTemplate('later'),
        shelfButtonTemplate('pinned'),
      ]),
      element('div', { className: 'zk-row-line2' }, [
        element('span', { className: 'zk-row-project' }),
        element('span', { className: 'zk-row-line2-end' }),
      ]),
    ]);
  }
  return rowTemplate.cloneNode(true);
}

/** Everything a session row shows, apart from how long it has been in its status. */
function signature(row, tokens, style, selected) {
  return [
    row.id, row.title, row.project, row.branch, row.status, row.inferred, row.cwd, row.subagents,
    row.workStartedMs, row.lastWorkMs, row.ctxTokens, row.ctxSize, row.ctxPercent, row.spend,
    row.spendApprox, row.totalTokens, row.costUsd, row.lastPrompt, row.unseen, row.focused,
    row.desktop, row.cacheExpiresMs, row.cacheTtl, row.finishedAtMs, row.visitedAtMs, row.here,
    page.shelfMap.get(row.id) ?? null, selected, tokens, style, settings()?.rowSort ?? 'status',
  ];
}

/** The row of one listed session; `tokens` says whether token figures are shown. */
export function sessionRow(row, tokens = showsTokens()) {
  const style = settings()?.ctxStyle === 'gauge' ? 'gauge' : 'line';
  const key = `s:${row.id}`;
  page.rowData.set(key, { kind: 'session', entry: row });
  const selected = page.search.open && page.search.navigable[page.search.selection]?.id === row.id;
  if (page.rename?.id === row.id) return buildSessionRow(row, tokens, style, selected);
  const sig = signature(row, tokens, style, selected);
  const { slot, hit } = reuse(key, sig);
  if (hit) return revive(hit, row.sinceMs ?? 0);
  return build(slot, sig, () => buildSessionRow(row, tokens, style, selected));
}

function buildSessionRow(row, tokens, style, selected) {
  const dead = row.status === 'dead';
  const p = row.ctxPercent;
  const lined = tokens && style === 'line';

  const el = sessionTemplate();
  const [line1, line2] = el.children;
  const [dot, title, time, later, pin] = line1.children;
  const [project, end] = line2.children;

  el.setAttribute('data-key', `s:${row.id}`);
  el.setAttribute('aria-label', row.title ?? '');
  el.title = tooltip(row, tokens);
  if (selected) el.classList.add('zk-row-selected');
  if (row.focused) el.classList.add('zk-row-focused');
  if (row.unseen) {
    el.classList.add('zk-row-unseen', 'unseen');
    el.style.setProperty('--zk-fin-delay', finishedDelay(row.id));
  } else {
    unseenSince.delete(row.id);
  }
  if (dead) el.classList.add('zk-row-stopped');
  if (lined) el.classList.add('zk-row-lined');

  if (dead) dot.replaceWith(element('span', { className: 'zk-closed-icon', 'aria-hidden': 'true' }, ['↺']));
  else dot.setAttribute('data-status', row.status);
  if (page.rename?.id === row.id) {
    title.replaceWith(...renameField(row));
  } else {
    title.textContent = row.title ?? '';
    if (dead) title.title = 'Click to resume · double-click to rename';
  }
  fillTimeCell(time, row);
  fillShelfButton(later, 'later', row);
  fillShelfButton(pin, 'pinned', row);

  project.textContent = row.project ?? '';
  if (has(row.branch) && row.branch !== '' && style !== 'gauge') {
    line2.insertBefore(element('span', { className: 'zk-row-branch mono', title: row.branch }, [row.branch]), end);
  }
  if (row.desktop) line2.insertBefore(desktopTag(), project.nextSibling);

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
  if (lined) {
    el.appendChild(
      has(p)
        ? element('span', { className: 'zk-row-line', role: 'img', 'aria-label': `context ${p}%` }, [contextFigures(row)])
        : element('span', { className: 'zk-row-line' }),
    );
  }
  return el;
}
