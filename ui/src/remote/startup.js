// The remote window's start-up order: read the link and the last state, build the bridge,
// listen to the other PC's messages, and only then load the phone screens, so that nothing
// sent after the subscription is lost; last, ask for a session to open.

import { createRemoteBridge } from './bridge.js';

export const UNAVAILABLE = 'Remote mode isn’t available.';

const asText = (value) =>
  typeof value === 'string' ? value : value === null || value === undefined ? '' : JSON.stringify(value);

/**
 * `shell` is { inShell, invoke, listen }; `loadScreens` loads the screens module; `showError`
 * shows a sentence when the application runs no remote client; the rest goes to the bridge.
 */
export async function startRemote({ shell, win, loadScreens, showError, speech, Utterance, clipboard }) {
  if (!shell.inShell()) {
    await loadScreens();
    return null;
  }
  let linkText;
  let stateText;
  try {
    linkText = asText(await shell.invoke('remote_status'));
    stateText = asText(await shell.invoke('remote_last_state'));
  } catch (error) {
    showError(error);
    return null;
  }
  const bridge = createRemoteBridge({ invoke: shell.invoke, linkText, stateText, win, speech, Utterance, clipboard });
  win.ZKNative = bridge.api;
  try {
    await shell.listen('remote://msg', (event) => bridge.onEvent(event?.payload));
  } catch {
    // Without the event the screens still show the cached link and state.
  }
  await loadScreens();
  try {
    const focus = await shell.invoke('remote_take_focus');
    if (typeof focus === 'string' && focus !== '') bridge.deliver({ t: 'focus', id: focus });
  } catch {
    // No conversation to open.
  }
  return bridge;
}
