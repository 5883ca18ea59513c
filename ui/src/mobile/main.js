// The phone screens. The host (the phone app, or the remote window of the desktop program)
// supplies the bridge `window.ZKNative` before this module loads and hands messages to
// `window.zkReceive`. Only while the screens are developed from their sources does a preview
// bridge with sample data stand in; the built pages (what the program and the phone app
// carry) hold no sample data, and without a host they say where they belong.

import { S } from './state.js';
import { startFrame, zkReceive, zkBack } from './frame.js';
import { createPreviewBridge } from './preview-bridge.js';
import { element } from '../shared/dom.js';

// The build replaces `import.meta.env` with its settings, so there the preview and its data
// are left out of the bundle; loaded from the sources it is absent.
const built = import.meta.env?.PROD === true;
if (!window.ZKNative && !built) window.ZKNative = createPreviewBridge(window);

let root = document.getElementById('app');
if (!root) {
  root = document.createElement('div');
  root.id = 'app';
  document.body.appendChild(root);
}
if (window.ZKNative) {
  S.bridge = window.ZKNative;
  window.zkReceive = zkReceive;
  window.zkBack = zkBack;
  startFrame(root);
} else {
  root.appendChild(element('main', { className: 'pair' }, [
    element('p', { className: 'error-box', role: 'alert' }, [
      'These are the phone app’s screens: open them in the Tallyhand phone app, or in the remote window on another PC.',
    ]),
  ]));
}
