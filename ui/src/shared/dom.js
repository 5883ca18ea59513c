// The element builder and the formatters every page shares. Texts from the application
// always enter the document as text nodes or attribute values, never as markup.

/**
 * Creates an element. Attribute values that are undefined or false are skipped; `on…`
 * keys with a function add a listener; `className` sets the class text; true sets an empty
 * attribute; anything else is set as text. Children that are null, undefined or false are
 * skipped, texts become text nodes, anything else is appended as a node.
 */
export function element(tag, attrs = {}, children = []) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'className') {
      el.className = String(value);
    } else if (value === true) {
      el.setAttribute(key, '');
    } else {
      el.setAttribute(key, String(value));
    }
  }
  appendChildren(el, children);
  return el;
}

function appendChildren(el, children) {
  for (const child of children ?? []) {
    if (child === null || child === undefined || child === false) continue;
    if (typeof child === 'string' || typeof child === 'number') {
      el.appendChild(document.createTextNode(String(child)));
    } else {
      el.appendChild(child);
    }
  }
}

export function clearChildren(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
}

export function formatTokens(count) {
  if (count < 1000) return String(count);
  if (count < 1_000_000) return `${Math.round(count / 1000)}k`;
  // toFixed keeps one decimal; a trailing ".0" reads as noise in a narrow column.
  return `${(count / 1_000_000).toFixed(1).replace(/\.0$/, '')}M`;
}

const two = (n) => String(n).padStart(2, '0');

export function formatDuration(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  if (h > 0) return `${h}h ${two(Math.floor((s % 3600) / 60))}m`;
  return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
}

export function formatAgo(ms) {
  const m = Math.max(0, Math.floor(ms / 60_000));
  if (m < 1) return 'just now';
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}h ${two(m % 60)}m`;
  return `${m}m`;
}

export function formatCountdown(ms) {
  // Rounded up so that "0:00" only ever shows once the deadline has really passed.
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export const STATUS_WORDS = Object.freeze([
  ['attention', 'needs you'],
  ['working', 'working'],
  ['waiting', 'waiting'],
  ['idle', 'idle'],
  ['dead', 'dead'],
]);

export function countsSummary(counts) {
  return STATUS_WORDS.filter(([status]) => (counts?.[status] ?? 0) > 0)
    .map(([status, word]) => `${counts[status]} ${word}`)
    .join(' · ');
}

/** Clips to `limit` code points (not UTF-16 units), so an emoji is never cut in half. */
export function clip(text, limit) {
  const points = Array.from(text ?? '');
  if (points.length <= limit) return text ?? '';
  if (limit <= 1) return '…';
  return `${points.slice(0, limit - 1).join('').trimEnd()}…`;
}
