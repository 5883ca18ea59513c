// The bottom of the popup: the counts line, the 7-day usage with its bar and alert, and the
// update banner above the footer; also the manual update check of the settings panel.

import { element, clearChildren, countsSummary } from '../shared/dom.js';
import { page, call, has, notice, errorText, setText } from './state.js';
import { timeUntil } from './time.js';
import { reconcile } from './rowcache.js';

export const ALERT_PCT = 90;

export const footerEl = document.getElementById('zk-footer');

// The week's elements live as long as the page and are re-attached at each render.
const weekLeft = element('span', { className: 'zk-week-used' });
const weekRight = element('span', { className: 'zk-week-pace' });
const weekText = element('div', { className: 'zk-week mono' }, [weekLeft, weekRight]);
const barFill = element('span', { className: 'zk-week-fill' });
const barOver = element('span', { className: 'zk-week-over' });
const barMark = element('span', { className: 'zk-week-mark' });
const weekBar = element('div', { className: 'zk-week-bar', role: 'img' }, [barFill, barOver, barMark]);
const weekAlert = element('div', { className: 'zk-week-alert', role: 'status' });

const clamp = (x) => Math.min(100, Math.max(0, x));
const money = (x) => x.toFixed(2);

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setClass(el, name, on) {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

function setStyle(el, name, value) {
  if (el.style[name] !== value) el.style[name] = value;
}

const WEEK_MS = 7 * 24 * 3600 * 1000;

/**
 * The pace as it stands now. The state gives it for the moment it was built, and no state follows
 * while nothing else changes; the even spread it is measured against moves on with the clock, so
 * the pace falls by the share of the week that has passed since (none before the window opened).
 */
function paceNow(week, now) {
  const at = page.arrivedAtMs ?? now;
  const left = (t) => Math.min(Math.max(week.resetsAtMs - t, 0), WEEK_MS);
  return week.paceDelta + (100 * (left(now) - left(at))) / WEEK_MS;
}

/** Brings the week figures up to date; the ticker runs it too, so it changes only what moved. */
export function refreshWeek(week = page.state?.week) {
  const now = Date.now();
  const alerting = has(week) && week.usedPct >= ALERT_PCT && week.resetsAtMs > now;
  if (!alerting) {
    if (weekAlert.isConnected) weekAlert.remove();
    setClass(footerEl, 'zk-footer-alert', false);
  }
  if (!has(week)) {
    if (weekText.isConnected) weekText.remove();
    if (weekBar.isConnected) weekBar.remove();
    return;
  }
  const until = timeUntil(week.resetsAtMs, now);
  if (alerting) {
    const d = Math.min(100, Math.round(week.usedPct));
    setText(weekAlert, `${d}%`);
    setAttr(weekAlert, 'title', `${d}% of this week's usage is gone; it resets in ${until}.`);
    setAttr(weekAlert, 'aria-label', `Weekly usage at ${d}%, resets in ${until}`);
    setClass(footerEl, 'zk-footer-alert', true);
  }

  const paceDelta = paceNow(week, now);
  const u = clamp(week.usedPct);
  const e = clamp(week.usedPct - paceDelta);
  setStyle(barFill, 'width', `${Math.min(u, e)}%`);
  setStyle(barOver, 'left', `${e}%`);
  setStyle(barOver, 'width', `${u > e ? u - e : 0}%`);
  setClass(barOver, 'crit', u >= ALERT_PCT);
  setStyle(barMark, 'left', `${e}%`);
  setAttr(weekBar, 'aria-label', `7-day window ${Math.round(u)}% used, even pace ${Math.round(e)}%`);

  const a = Math.round(paceDelta);
  const pace = a === 0 ? 'on pace' : a > 0 ? `${a}% over` : `${-a}% under`;
  setClass(weekText, 'over', a > 0);
  setClass(weekText, 'under', a <= 0);
  const used = Math.round(week.usedPct);
  const cost = has(week.costUsd);
  setText(weekLeft, `7-day ${used}%${cost ? ` · $${Math.round(week.costUsd)}` : ''}`);
  setText(weekRight, `${pace} · resets ${until}`);

  const lines = [`7-day window: ${used}% used, ${pace} pace, resets in ${until}`];
  if (cost) {
    lines.push('', `$${money(week.costUsd)} spent this window at API prices`);
    if (has(week.cost24hUsd)) lines.push(`$${money(week.cost24hUsd)} in the last 24 hours`);
    for (const m of week.costByModel ?? []) lines.push(`  ${m.model}: $${money(m.usd)}`);
  }
  lines.push('', 'Pace compares what you used with an even spread over the week.');
  if (cost) lines.push('Dollars are priced from your transcripts, as ccusage does.');
  setAttr(weekText, 'title', lines.join('\n'));
}

const countsLine = element('div', { className: 'zk-footer-counts' });

/** Brings the footer's children up to date (counts, alert, bar, text row), changing only what moved. */
export function renderFooter(state) {
  const summary = countsSummary(state.counts);
  setAttr(countsLine, 'title', summary);
  setText(countsLine, summary === '' ? '\u00a0' : summary);
  const week = state.week;
  const alerting = has(week) && week.usedPct >= ALERT_PCT && week.resetsAtMs > Date.now();
  reconcile(footerEl, [countsLine, alerting ? weekAlert : null, has(week) ? weekBar : null, has(week) ? weekText : null]);
  refreshWeek(week);
}

// ---------------------------------------------------------------- updates --

export const updateBanner = element('div', { className: 'zk-update', role: 'status', hidden: true });
let shownSignature = '';

async function install() {
  try {
    await call('update_install');
  } catch (error) {
    notice(errorText(error), true);
  }
}

export function renderUpdate(update) {
  const visible = has(update);
  const signature = visible
    ? [update.version, update.state, update.progress, update.error ?? ''].join('|')
    : '';
  if (signature === shownSignature) return;
  shownSignature = signature;
  clearChildren(updateBanner);
  updateBanner.classList.toggle('failed', visible && update.state === 'failed');
  if (!visible) {
    updateBanner.hidden = true;
    return;
  }
  const texts = {
    available: `Tallyhand ${update.version} is available`,
    downloading: `Downloading ${update.version}… ${update.progress}%`,
    installing: `Installing ${update.version}. Tallyhand restarts in a moment.`,
    failed: `The update failed: ${update.error ?? 'unknown error'}`,
  };
  const mb = Math.max(1, Math.round((update.size ?? 0) / 1_048_576));
  const parts = [
    element('span', { className: 'zk-update-text', title: update.notes ? `What's new: ${update.notes}` : undefined }, [
      texts[update.state] ?? `Tallyhand ${update.version}`,
    ]),
    update.state === 'downloading'
      ? element('progress', { className: 'zk-update-meter', max: '100', value: String(update.progress ?? 0) })
      : null,
    update.state === 'available' || update.state === 'failed'
      ? element(
          'button',
          {
            type: 'button',
            className: 'zk-btn zk-btn-primary',
            title: `Download (${mb} MB), check and install it. Tallyhand closes for a few seconds and starts again.`,
            onclick: install,
          },
          [update.state === 'failed' ? 'Try again' : 'Update'],
        )
      : null,
  ];
  updateBanner.append(...parts.filter(Boolean));
  updateBanner.hidden = false;
}

export async function checkForUpdates() {
  try {
    const version = await call('update_check');
    if (has(version)) notice(`Tallyhand ${version} is available: Update is under the list.`);
    else notice('Tallyhand is up to date.');
  } catch (error) {
    notice(`Couldn't check for updates: ${errorText(error)}`, true);
  }
}
