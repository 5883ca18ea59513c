// What a window's page says once its connection to Tallyhand has ended for good (the program quit,
// the page never reached it, or the program opened the window afresh in another tab), and while a
// connection that dropped is being opened again.

import { element } from './dom.js';

export const QUIT_TEXT = 'Tallyhand has quit. You can close this tab.';
/** The page never reached Tallyhand: opened without the address it printed, or with an old one. */
export const NO_ADDRESS_TEXT = 'Open the address that Tallyhand printed when it started.';
export const OLD_ADDRESS_TEXT = 'Tallyhand is not running, or this address is out of date: open the address it printed.';
/** The person asked for the window while this tab was out of view; a tab in front took its place. */
export const REPLACED_TEXT = 'Tallyhand opened this window again in another tab. You can close this one.';

/** Said quietly while a connection that dropped is opened again. */
export const RECONNECTING_TEXT = 'Reconnecting…';

let reconnecting = null;

/**
 * Follows the page's connection (`link` as `onLinkChange` tells it): a quiet line while it is
 * being opened again, gone once it is back or has ended for good.
 */
export function showLink(link) {
  if (link === 'reconnecting' && !reconnecting && !document.body.classList.contains('zk-ended')) {
    reconnecting = element('div', { className: 'zk-reconnecting', role: 'status' }, [RECONNECTING_TEXT]);
    document.body.appendChild(reconnecting);
  } else if (link !== 'reconnecting' && reconnecting) {
    reconnecting.remove();
    reconnecting = null;
  }
}

/** The sentence for how the connection ended (`end` as `onConnectionEnd` tells it; none: a quit). */
export function endedText(end) {
  if (end?.replaced) return REPLACED_TEXT;
  if (end?.connected === false) return end.token ? OLD_ADDRESS_TEXT : NO_ADDRESS_TEXT;
  return QUIT_TEXT;
}

/**
 * For the ask window and the quick menu: says how the connection ended, for good, and leaves `main`
 * greyed and inert, since nothing on it can reach the program any more.
 */
export function showEnded(main, end) {
  if (document.body.classList.contains('zk-ended')) return;
  showLink('ended');
  document.body.classList.add('zk-ended');
  main.setAttribute('inert', '');
  document.body.appendChild(element('div', { className: 'zk-notice', role: 'status' }, [endedText(end)]));
}
