// The one way the popup, the ask window and the quick menu reach the application. Inside the
// shell every call goes over the shell's client module; in a plain browser the preview model
// answers instead, so a page is written once and runs the same in both places.

import {
  inShell,
  currentLabel,
  invoke as shellInvoke,
  listen as shellListen,
  onConnectionClosed,
  onLinkChange as shellLinkChange,
  CONNECTION_LOST,
} from '../shell/event.js';
import { createShellBridge } from './shell-bridge.js';

export const isPreview = !inShell();

/** What a call answers once the application has gone away. */
export { CONNECTION_LOST };

// The preview model and its sample data are loaded only in a plain browser, so the pages the
// shell serves never carry them. Calls made before it has loaded wait for it.
function previewBridge() {
  const params = new URLSearchParams(globalThis.location?.search ?? '');
  const loaded = import('./preview.js').then(({ createPreviewMock }) => {
    const mock = createPreviewMock({
      scenario: params.get('scenario') ?? 'default',
      story: params.get('story') !== 'off',
      remote: params.get('remote') ?? '',
    });
    globalThis.__zkMock = mock.api;
    return mock;
  });
  const later =
    (call) =>
    (...args) =>
      loaded.then((mock) => call(mock, ...args));
  // A subscription answers its way to stop at once, even while the model is still loading.
  const subscription = (subscribe) => (callback) => {
    let stop = null;
    let stopped = false;
    loaded.then((mock) => {
      if (!stopped) stop = subscribe(mock, callback);
    });
    return () => {
      stopped = true;
      if (typeof stop === 'function') stop();
    };
  };
  return {
    invoke: later((mock, cmd, args) => mock.invoke(cmd, args)),
    onState: subscription((mock, callback) => mock.subscribe(callback)),
    onQuickMenu: subscription((mock, callback) => mock.onQuickMenu(callback)),
    onQuickMenuClose: subscription((mock, callback) => mock.onQuickMenuClose(callback)),
    onPhone: subscription((mock, callback) => mock.onPhone(callback)),
    onNotice: subscription((mock, callback) => mock.onNotice(callback)),
    onConnectionEnd: subscription((mock, callback) => mock.onEnd(callback)),
    hideWindow: later((mock) => mock.hideWindow()),
    onRemoteLink: () => {},
  };
}

// The preview model is never built inside the shell, so nothing there can answer for the application.
const bridge = isPreview
  ? previewBridge()
  : createShellBridge({ invoke: shellInvoke, listen: shellListen, label: currentLabel, onLinkChange: shellLinkChange });

export const { invoke, onState, onQuickMenu, onQuickMenuClose, onPhone, onNotice, onRemoteLink, hideWindow } = bridge;

/**
 * Calls `handler('reconnecting')` when the page's connection drops while the application may still
 * run, and `handler('connected')` once it is back (the preview's never drops). Returns a stop function.
 */
export const onLinkChange = isPreview ? () => () => {} : shellLinkChange;

/** Calls `handler` once the application has gone for good (the preview plays it on request). Returns a stop function. */
export const onConnectionEnd = isPreview ? bridge.onConnectionEnd : onConnectionClosed;

/** The text a page shows for a failed command: the message of an error, else its text form. */
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
