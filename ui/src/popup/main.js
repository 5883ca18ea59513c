// The popup: Tallyhand's main window. The frame renders every state it receives; this module wires
// the page's subscriptions, the document-wide listeners and the one-second ticker.

import { onState, onPhone, onNotice, onRemoteLink, onConnectionEnd, onLinkChange, isPreview, hideWindow } from '../shared/ipc-client.js';
import { showLink } from '../shared/ended.js';
import { onShelfStorage } from '../shared/shelves.js';
import { page, render, endForGood } from './state.js';
import { takeState, tick, openSettings, closeSettings } from './frame.js';
import { handleKey } from './search.js';
import { closeMenu, closeDialog } from './menus.js';
import { takePhone, takeRemote } from './devices.js';
import { addHostControls, refreshHostControls } from './host.js';
import { takeNotice } from './notices.js';

addHostControls();

// --------------------------------------------------------- document listeners --

document.addEventListener('click', () => closeMenu());
document.addEventListener(
  'scroll',
  () => {
    if (page.menu) closeMenu();
  },
  true,
);
document.addEventListener('contextmenu', (event) => {
  const target = event.target;
  const editable =
    target instanceof Element &&
    (target.closest('input, textarea') !== null || target.closest('[contenteditable="true"]') !== null);
  if (!editable) event.preventDefault();
});
document.addEventListener(
  'pointerdown',
  (event) => {
    page.lastInputAt = performance.now();
    if (page.dialog && !page.dialog.el.contains(event.target)) closeDialog();
  },
  true,
);
document.addEventListener(
  'keydown',
  () => {
    page.lastInputAt = performance.now();
  },
  true,
);
document.addEventListener(
  'pointermove',
  (event) => {
    page.pointer = { x: event.clientX, y: event.clientY };
  },
  { passive: true },
);
document.documentElement.addEventListener('mouseleave', () => {
  page.pointer = null;
});

const afterSearchJump = () => {
  if (page.state?.settings?.popupPinned !== true) {
    Promise.resolve()
      .then(() => hideWindow())
      .catch(() => {});
  }
};

document.addEventListener('keydown', (event) => handleKey(event, { closeSettings, afterSearchJump }));

// --------------------------------------------------------------- subscriptions --

onState((state) => {
  takeState(state);
  refreshHostControls(state?.settings);
});
onPhone((status) => takePhone(status));
onNotice((notice) => takeNotice(notice));
onRemoteLink((text) => takeRemote(text));
onShelfStorage(() => render());

const ticker = setInterval(tick, 1000);
onConnectionEnd((end) => {
  clearInterval(ticker);
  endForGood(end);
});
onLinkChange(showLink);

if (isPreview && new URLSearchParams(location.search).get('openSettings') === '1') openSettings();
