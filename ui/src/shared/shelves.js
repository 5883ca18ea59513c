// Prompt-cache chips, the finished-row style, and the open state of the Pinned and Later
// shelves, which every window shares through the page storage.

export const HOT_CACHE_MS = 3_300_000;
const WARN_MS = 1_800_000;
const CRIT_MS = 900_000;

export const PIN_ICON =
  'M10 1.8 14.2 6l-1.6.5-2.3 2.3.4 3.1-1 1-2.6-2.6-3.6 3.6M5.6 9.9 3 7.3l1-1 3.1.4 2.3-2.3Z';
export const LATER_ICON = 'M8 2.2a5.8 5.8 0 1 1 0 11.6A5.8 5.8 0 0 1 8 2.2ZM8 4.8V8l2.2 1.4';

export function formatSpan(ms, roundUp) {
  const round = roundUp ? Math.ceil : Math.floor;
  if (ms < 60_000) return `${round(ms / 1000)}s`;
  if (ms < 3_600_000) return `${round(ms / 60_000)}m`;
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h`;
  return `${Math.floor(ms / 86_400_000)}d`;
}

/** The band of a chip with `left` ms until the cache goes cold: 'cold', 'crit', 'warn' or null. */
export function cacheBand(left) {
  if (left <= 0) return 'cold';
  if (left <= CRIT_MS) return 'crit';
  if (left <= WARN_MS) return 'warn';
  return null;
}

/** What a chip shows with `left` ms to go; kept apart from the DOM so it can be checked alone. */
export function cacheChipView(left, ttl) {
  const suffix = ttl ? ` (${ttl} TTL)` : '';
  const band = cacheBand(left);
  if (left > 0) {
    const span = formatSpan(left, true);
    return {
      band,
      text: `${left >= HOT_CACHE_MS ? '🔥' : '◷'} ${span}`,
      title: `Prompt cache${suffix} warm for ${span} more: send something before it goes cold to avoid re-reading the whole context`,
    };
  }
  // `-left + 0` keeps an exact zero from printing as "-0".
  const span = formatSpan(-left + 0, false);
  return {
    band,
    text: `◷ ${span}`,
    title: `Prompt cache${suffix} went cold ${span} ago: the next message re-reads the whole context`,
  };
}

export function makeCacheChip(expiresMs, ttl) {
  const chip = document.createElement('span');
  chip.className = 'zk-row-cache mono';
  chip.dataset.ttl = ttl ?? '';
  updateCacheChip(chip, expiresMs);
  return chip;
}

// What each chip was last given. Only this module writes a chip, so comparing with it spares the
// page reading hundreds of chips back out of the DOM on every tick and every render.
const shownChips = new WeakMap();

/** Refreshes a chip; it touches the chip only where something changed, as it runs every second. */
export function updateCacheChip(chip, expiresMs, now = Date.now()) {
  let shown = shownChips.get(chip);
  if (shown === undefined) {
    shown = { ttl: chip.dataset.ttl, band: undefined, text: undefined, title: undefined };
    shownChips.set(chip, shown);
  }
  const view = cacheChipView(expiresMs - now, shown.ttl);
  if (shown.band !== view.band) {
    for (const band of ['warn', 'crit', 'cold']) {
      if (chip.classList.contains(band) !== (band === view.band)) chip.classList.toggle(band, band === view.band);
    }
    shown.band = view.band;
  }
  if (shown.text !== view.text) chip.textContent = shown.text = view.text;
  if (shown.title !== view.title) chip.title = shown.title = view.title;
}

export function applyFinishedStyle(style) {
  const ping = style === 'ping';
  const root = document.documentElement;
  root.classList.toggle('zk-fin-ping', ping);
  root.classList.toggle('zk-fin-ember', !ping);
}

const SHELF_KEYS = { pinned: 'zk.pinnedOpen', later: 'zk.laterOpen' };
// Stands in whenever the storage is empty or refuses us (private modes, quota, sandboxing).
const shelfMemory = { pinned: true, later: false };

export function isShelfOpen(shelf) {
  let stored = null;
  try {
    stored = globalThis.localStorage.getItem(SHELF_KEYS[shelf]);
  } catch {
    stored = null;
  }
  if (stored === null || stored === undefined) return shelfMemory[shelf];
  return stored === '1';
}

export function setShelfOpen(shelf, open) {
  shelfMemory[shelf] = Boolean(open);
  try {
    globalThis.localStorage.setItem(SHELF_KEYS[shelf], open ? '1' : '0');
  } catch {
    // The in-memory copy already answers for this window.
  }
}

/** Storage events only fire in the other windows, which is exactly who needs to redraw. */
export function onShelfStorage(callback) {
  const keys = Object.values(SHELF_KEYS);
  globalThis.addEventListener('storage', (event) => {
    if (event.key === null || keys.includes(event.key)) callback();
  });
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function shelfIcon(pathData) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'zk-shelf-icon');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', pathData);
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '1.2');
  path.setAttribute('stroke-linejoin', 'round');
  path.setAttribute('stroke-linecap', 'round');
  svg.appendChild(path);
  return svg;
}
