// Rows whose picture did not change since the last render keep their elements: a state usually
// changes one or two sessions, and building hundreds of rows again for it is what a render costs.
// A row is reused only when everything it shows, apart from its ticking times, is the same; those
// are handed to the ticker again and brought up to date at once.

import { formatDuration, formatAgo } from '../shared/dom.js';
import { updateCacheChip } from '../shared/shelves.js';
import { page, setCellText, isFar } from './state.js';
import { agoText } from './time.js';

export { reconcile } from '../shared/reconcile.js';

let previous = new Map();
let current = new Map();
const occurrences = new Map();

/** Starts a content render: last render's rows become the ones to reuse. */
export function beginRows() {
  previous = current;
  current = new Map();
  occurrences.clear();
}

/**
 * Whether two signatures are the same. A signature is a string, or an array of plain values, which
 * is compared value by value: the long lists build one per row on every render, and an array is
 * far cheaper to build and compare than a string made of it.
 */
function sameSignature(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (!Object.is(a[i], b[i])) return false;
  return true;
}

/**
 * The last render's element for this key and signature, or null. A session can stand twice (in the
 * list and on the Pinned shelf); each place keeps its own element.
 */
export function reuse(key, signature) {
  const n = occurrences.get(key) ?? 0;
  occurrences.set(key, n + 1);
  const slot = `${key}#${n}`;
  const hit = previous.get(slot);
  if (!hit || !sameSignature(hit.signature, signature)) return { slot, hit: null };
  current.set(slot, hit);
  return { slot, hit };
}

const mark = () => ({
  durations: page.cells.durations.length,
  chips: page.cells.chips.length,
  agos: page.cells.agos.length,
});

/** Whether the last render had no row under this key at all, so showing it means building it. */
export const isNew = (key) => !previous.has(`${key}#0`);

/** Builds a row, noting the time cells it registered so a later reuse can register them again. */
export function build(slot, signature, make, extra = {}) {
  const before = mark();
  const el = make();
  current.set(slot, {
    signature,
    el,
    durations: page.cells.durations.slice(before.durations),
    chips: page.cells.chips.slice(before.chips),
    agos: page.cells.agos.slice(before.agos),
    ...extra,
  });
  return el;
}

/** A closed row's age is fixed within a render but recomputed by the next one, reused or not. */
export function setCachedAgo(slot, el, at) {
  const entry = current.get(slot);
  if (entry) entry.closedAgo = { el, at };
}

/** Puts a reused row's time cells back with the ticker; `base` is the row's new duration. */
export function revive(hit, base = 0) {
  const now = Date.now();
  // A row far out of view is brought up to date when it comes near.
  const shown = !isFar(hit.el);
  for (const cell of hit.durations) {
    const fresh = cell.since !== undefined ? { ...cell } : { ...cell, base };
    page.cells.durations.push(fresh);
    if (shown) setCellText(cell.el, cell.prefix + formatDuration(fresh.since !== undefined ? now - fresh.since : fresh.base));
  }
  for (const chip of hit.chips) {
    page.cells.chips.push(chip);
    if (shown) updateCacheChip(chip.el, chip.expires, now);
  }
  for (const ago of hit.agos) {
    page.cells.agos.push(ago);
    if (shown) setCellText(ago.el, ago.prefix + agoText(now - ago.ref));
  }
  if (hit.closedAgo) setCellText(hit.closedAgo.el, formatAgo(now - hit.closedAgo.at));
  // Removing a class the row does not have still rewrites its class attribute.
  if (hit.el.classList.contains('zk-row-moved')) hit.el.classList.remove('zk-row-moved');
  return hit.el;
}

/** Sets an attribute only when it changes: writing the same value again is still a change. */
export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

/** Something built once, on first use, and kept for the life of the page. */
export function persistent(make) {
  let made = null;
  return () => {
    if (!made) made = make();
    return made;
  };
}
