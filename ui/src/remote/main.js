// The remote window's page: the phone screens over the application's remote commands.

import { inShell, invoke, listen } from '../shell/event.js';
import { startRemote, UNAVAILABLE } from './startup.js';

/** What the window shows when the application runs no remote client. */
function showUnavailable(error) {
  const app = document.getElementById('app');
  if (!app) return;
  const main = document.createElement('main');
  main.className = 'pair unavailable';
  const heading = document.createElement('h1');
  heading.setAttribute('role', 'alert');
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

startRemote({
  shell: { inShell, invoke, listen },
  win: window,
  loadScreens: () => import('../mobile/main.js'),
  showError: showUnavailable,
  speech: window.speechSynthesis,
  Utterance: window.SpeechSynthesisUtterance,
  clipboard: navigator.clipboard,
});
