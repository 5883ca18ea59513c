// The one way the popup, the ask window and the quick menu reach the application. Inside the
// shell every call goes over the shell's client module; in a plain browser the preview model
// answers instead, so a page is written once and runs the same in both places.

import {
  inShell,
  currentLabel,
  invoke as shellInvoke,
  listen as shellListen,
  CONNECTION_LOST,
} from '../shell/event.js';
import { createShellBridge } from './shell-bridge.js';
import { createPreviewMock } from './preview.js';

export const isPreview = !inShell();

/** What a call answers once the application has gone away. */
export { CONNECTION_LOST };

function previewBridge() {
  const params = new URLSearchParams(globalThis.location?.search ?? '');
  const mock = createPreviewMock({
    scenario: params.get('scenario') ?? 'default',
    story: params.get('story') !== 'off',
    remote: params.get('remote') ?? '',
  });
  globalThis.__zkMock = mock.api;
  return {
    invoke: (cmd, args) => mock.invoke(cmd, args),
    onState: (callback) => mock.subscribe(callback),
    onQuickMenu: (callback) => mock.onQuickMenu(callback),
    onQuickMenuClose: (callback) => mock.onQuickMenuClose(callback),
    onPhone: (callback) => mock.onPhone(callback),
    onRemoteLink: () => {},
    hideWindow: async () => mock.hideWindow(),
  };
}

// The preview model is never built inside the shell, so nothing there can answer for the application.
const bridge = isPreview
  ? previewBridge()
  : createShellBridge({ invoke: shellInvoke, listen: shellListen, label: currentLabel });

export const { invoke, onState, onQuickMenu, onQuickMenuClose, onPhone, onRemoteLink, hideWindow } = bridge;

/** The text a page shows for a failed command: the message of an error, else its text form. */
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
