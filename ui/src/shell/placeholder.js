// A page that shows which window it is, until the page itself is built.
import { inShell, currentLabel } from './event.js';

export function showLabel() {
  const out = document.getElementById('label');
  if (!out) return;
  out.textContent = inShell() ? `Window: ${currentLabel()}` : 'Preview: this page is not running inside Tallyhand.';
}
