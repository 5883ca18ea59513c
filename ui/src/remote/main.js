// The remote window's start-up: read the link and the last state, build the bridge, listen to
// the other PC's messages, and only then load the phone screens, so that nothing sent after
// the subscription is lost. Outside the shell the screens bring their own preview bridge.

import { inShell, invoke, listen } from '../shell/event.js';
import { createRemoteBridge } from './bridge.js';

const UNAVAILABLE = 'Remote mode isn’t available.';

/** What the window shows when the application runs no remote client. */
function showUnavailable(error) {
  const app = document.getElementById('app');
  if (!app) return;
  const main = document.createElement('main');
  main.className = 'pair unavailable';
  const heading = document.createElement('h1');
  heading.textContent = UNAVAILABLE;
  main.appendChild(heading);
  const detail = typeof error === 'string' ? error : '';
  if (detail !== '' && detail.replace(/'/g, '’') !== UNAVAILABLE) {
    const p = document.createElement('p');
    p.className = 'fine';
    p.textContent = detail;
    main.appendChild(p);
  }
  app.replaceChildren(main);
}

const asText = (value) => (typeof value === 'string' ? value : value === null || value === undefined ? '' : JSON.stringify(value));

async function start() {
  if (!inShell()) {
    await import('../mobile/main.js');
    return;
  }
  let linkText;
  let stateText;
  try {
    linkText = asText(await invoke('remote_status'));
    stateText = asText(await invoke('remote_last_state'));
  } catch (error) {
    showUnavailable(error);
    return;
  }
  const bridge = createRemoteBridge({
    invoke,
    linkText,
    stateText,
    win: window,
    speech: window.speechSynthesis,
    Utterance: window.SpeechSynthesisUtterance,
    clipboard: navigator.clipboard,
  });
  window.ZKNative = bridge.api;
  try {
    await listen('remote://msg', (event) => bridge.onEvent(event?.payload));
  } catch {
    // Without the event the screens still show the cached link and state.
  }
  await import('../mobile/main.js');
  try {
    const focus = await invoke('remote_take_focus');
    if (typeof focus === 'string' && focus !== '') bridge.deliver({ t: 'focus', id: focus });
  } catch {
    // No conversation to open.
  }
}

start();
