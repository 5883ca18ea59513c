// The phone screens. The host (the phone app, or the remote window of the desktop program)
// supplies the bridge `window.ZKNative` before this module loads and hands messages to
// `window.zkReceive`; in a plain browser a preview bridge stands in.

import { S } from './state.js';
import { startFrame, zkReceive, zkBack } from './frame.js';
import { createPreviewBridge } from './preview-bridge.js';

if (!window.ZKNative) window.ZKNative = createPreviewBridge(window);
S.bridge = window.ZKNative;
window.zkReceive = zkReceive;
window.zkBack = zkBack;

let root = document.getElementById('app');
if (!root) {
  root = document.createElement('div');
  root.id = 'app';
  document.body.appendChild(root);
}
startFrame(root);
