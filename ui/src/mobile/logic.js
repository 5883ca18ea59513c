// The rules of the screens that need no page: how sessions are classed, worded, ordered and
// matched, how a transcript is laid out in messages and folded work groups, and how the
// replies the user sent are matched against the transcript.

import { formatDuration } from '../shared/dom.js';

export const KIND_LABELS = Object.freeze({
  attention: 'Needs you',
  waiting: 'Waiting on agents',
  unseen: 'Finished',
  working: 'Working',
  idle: 'Idle',
  dead: 'Not running',
});

/** The row kind that drives a session's colours and words. */
export function rowKind(session) {
  const status = session?.status;
  if (status === 'attention') return 'attention';
  if (status === 'waiting') return 'waiting';
  if (session?.unseen === true) return 'unseen';
  if (status === 'working' || status === 'dead') return status;
  return 'idle';
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const since = (now, at) => formatDuration(now - at);

export const SORT_MODES = Object.freeze(['status', 'done', 'seen']);
export const SORT_LABELS = Object.freeze({ status: 'Status', done: 'Done', seen: 'Seen' });

/** The words under a row's title, by sort mode. */
export function statusText(session, mode, now) {
  const kind = rowKind(session);
  const label = KIND_LABELS[kind];
  if (mode === 'seen') {
    let seen = 'not seen yet';
    if (session.here === true) seen = 'here';
    else if (num(session.visitedAtMs) !== undefined) seen = `seen ${since(now, session.visitedAtMs)} ago`;
    return `${label} · ${seen}`;
  }
  if (mode === 'done' && session.status === 'idle' && num(session.finishedAtMs) !== undefined) {
    return `Done ${since(now, session.finishedAtMs)} ago`;
  }
  if (kind === 'working' || kind === 'idle' || kind === 'waiting') {
    const at = num(session.statusSinceMs);
    return `${label} ${at === undefined ? '' : since(now, at)}`;
  }
  return label;
}

const STATUS_RANK = { attention: 0, working: 1, waiting: 1, idle: 2, dead: 3 };

function sortKey(session, mode) {
  if (mode === 'done') {
    let group = 3;
    if (session.status === 'attention') group = 0;
    else if (session.status === 'working' || session.status === 'waiting') group = 1;
    else if (num(session.finishedAtMs) !== undefined) group = 2;
    return [group, -(num(session.finishedAtMs) ?? 0)];
  }
  if (mode === 'seen') return [session.here === true ? 0 : 1, -(num(session.visitedAtMs) ?? 0)];
  const rank = STATUS_RANK[session.status] ?? 4;
  const unseenIdle = session.status === 'idle' && session.unseen === true ? 0 : 1;
  return [rank, unseenIdle, -(num(session.statusSinceMs) ?? 0)];
}

function compareKeys(a, b) {
  for (let i = 0; i < a.length; i += 1) {
    if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

/** A stable sort of the sessions for a sort mode; the input is left alone. */
export function sortSessions(sessions, mode) {
  return (sessions ?? [])
    .map((s, i) => ({ s, i, key: sortKey(s, mode) }))
    .sort((a, b) => compareKeys(a.key, b.key) || a.i - b.i)
    .map((e) => e.s);
}

/** The lower-cased words of a query; an empty list matches everything. */
export function queryWords(query) {
  return String(query ?? '').toLowerCase().split(/\s+/).filter((w) => w !== '');
}

/** True when every word of the query occurs in the present fields joined by blanks. */
export function matches(words, fields) {
  if (words.length === 0) return true;
  const text = fields.filter((f) => f !== undefined && f !== null && f !== '').join(' ').toLowerCase();
  return words.every((w) => text.includes(w));
}

/** Runs of white space made one blank, then trimmed: how sent texts and prompts are compared. */
export const squash = (text) => String(text ?? '').replace(/\s+/g, ' ').trim();

/** Identifies a transcript item across rebuilds. */
export function anchorKey(item) {
  const text = String(item?.text ?? '');
  // Code points, not UTF-16 units; only the first 120 matter, so long texts are cut first.
  const head = text.length <= 120 ? text : Array.from(text.slice(0, 240)).slice(0, 120).join('');
  return `${item?.at ?? ''}|${item?.kind ?? ''}|${head}`;
}

export const isQuestionItem = (item) => item?.kind === 'tool' && String(item.text ?? '').startsWith('❓');

/**
 * Removes from `sent` (in place) the first equal text for every user item among `items`.
 * Returns whether anything went.
 */
export function dropSentEchoes(sent, items) {
  let dropped = false;
  for (const item of items ?? []) {
    if (item?.kind !== 'user' || sent.length === 0) continue;
    const said = squash(item.text);
    const at = sent.findIndex((t) => squash(t) === said);
    if (at >= 0) {
      sent.splice(at, 1);
      dropped = true;
    }
  }
  return dropped;
}

/** "{n} step(s)" and the first four distinct tool names. */
export function groupLabel(items) {
  const names = [];
  for (const item of items) {
    if (item.kind !== 'tool') continue;
    const text = String(item.text ?? '');
    const colon = text.indexOf(':');
    const name = (colon >= 0 ? text.slice(0, colon) : text).trim();
    if (name !== '' && !names.includes(name)) names.push(name);
  }
  let label = `${items.length} ${items.length === 1 ? 'step' : 'steps'}`;
  if (names.length > 0) label += ` · ${names.slice(0, 4).join(', ')}${names.length > 4 ? '…' : ''}`;
  return label;
}

/**
 * The blocks of the log: `{ type: 'msg', index }` for a message shown on its own and
 * `{ type: 'group', indexes, key }` for a fold of tool steps. Consecutive non-user items form
 * a run; in the live tail (the session works and the run reaches the end) the last two
 * items that are not questions stay out of the fold.
 */
export function layoutLog(items, working) {
  const blocks = [];
  let i = 0;
  while (i < items.length) {
    if (items[i].kind === 'user') {
      blocks.push({ type: 'msg', index: i });
      i += 1;
      continue;
    }
    let end = i;
    while (end < items.length && items[end].kind !== 'user') end += 1;
    const liveTail = working && end === items.length;
    const shownTail = new Set();
    if (liveTail) {
      for (let k = end - 1; k >= i && shownTail.size < 2; k -= 1) {
        if (!isQuestionItem(items[k])) shownTail.add(k);
      }
    }
    let pending = [];
    const flush = () => {
      if (pending.length > 0) blocks.push({ type: 'group', indexes: pending, key: anchorKey(items[pending[0]]) });
      pending = [];
    };
    for (let k = i; k < end; k += 1) {
      const item = items[k];
      const shown = item.kind !== 'tool' || shownTail.has(k);
      if (shown || isQuestionItem(item)) {
        flush();
        blocks.push({ type: 'msg', index: k });
      } else {
        pending.push(k);
      }
    }
    flush();
    i = end;
  }
  return blocks;
}

/** Long user messages are clamped: more than 6 lines or more than 288 characters. */
export function isLongMessage(text) {
  const t = String(text ?? '');
  if (t.split('\n').length > 6) return true;
  return t.length > 288 && (t.length > 576 || Array.from(t).length > 288);
}

export const wordCount = (text) => String(text ?? '').trim().split(/\s+/).filter((w) => w !== '').length;

/** Minutes until a moment, worded for the usage panel: "2d 3h", "4h 05m"-style without padding. */
export function resetIn(ms) {
  const minutes = Math.max(0, Math.round(ms / 60_000));
  if (minutes >= 1440) return `${Math.floor(minutes / 1440)}d ${Math.floor((minutes % 1440) / 60)}h`;
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  return `${minutes}m`;
}
