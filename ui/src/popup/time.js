// Time texts the popup words itself (the shared formatters are in the view module).

import { formatAgo } from '../shared/dom.js';

/** The "ago" part of a time cell: "<1m" under a minute, else formatAgo. */
export function agoText(ms) {
  return ms < 60_000 ? '<1m' : formatAgo(ms);
}

/** Time until a moment, for week resets: "2d 4h", "1h 10m" or "50m" (rounded minutes, never negative). */
export function timeUntil(at, now = Date.now()) {
  const m = Math.max(0, Math.round((at - now) / 60_000));
  const d = Math.floor(m / 1440);
  const h = Math.floor((m % 1440) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m % 60}m`;
  return `${m}m`;
}

const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// Building a formatter is far dearer than using one, and a render may format dozens of times.
const formats = new Map();
function format(options) {
  const key = JSON.stringify(options);
  let f = formats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, options);
    formats.set(key, f);
  }
  return f;
}

/** A history hit's time: hour and minute today, else month and day (and the year when not this year). */
export function hitTime(ms, now = new Date()) {
  const at = new Date(ms);
  if (sameDay(at, now)) return format({ hour: '2-digit', minute: '2-digit' }).format(at);
  if (at.getFullYear() !== now.getFullYear()) return format({ month: 'short', day: 'numeric', year: 'numeric' }).format(at);
  return format({ month: 'short', day: 'numeric' }).format(at);
}

/** The local time of a kept group: the hour and two-digit minutes. */
export function clockTime(ms) {
  return format({ hour: 'numeric', minute: '2-digit' }).format(new Date(ms));
}
