// What the rows, menus, shelves and the key handler do to one session: jump to it (or resume it),
// move it between the shelves, and rename it.

import { clip } from '../shared/dom.js';
import { page, call, notice, errorText, renderContent } from './state.js';
import { words } from '../shared/machine.js';

const quoted = (title, limit = 40) => `“${clip(title ?? '', limit)}”`;

/** Jumps to the session (the application resumes one that is not running). Resolves true on success. */
export async function jump(entry) {
  try {
    const outcome = await call('jump_session', { sessionId: entry.id });
    if (outcome === 'windowOnly') notice(`Terminal raised, but no tab is named ${quoted(entry.title)}.`);
    else if (outcome === 'resumed') notice(`Resumed ${quoted(entry.title)} in ${words.resumedIn}.`);
    return true;
  } catch (error) {
    notice(`Couldn't jump: ${errorText(error)}`, true);
    return false;
  }
}

/** Puts the session on a shelf ('pinned', 'later') or takes it off (null); the next state moves the row. */
export async function shelve(entry, shelf) {
  try {
    await call('shelve_session', { sessionId: entry.id, shelf });
  } catch (error) {
    notice(`Couldn't move ${quoted(entry.title)}: ${errorText(error)}`, true);
  }
}

let pendingJump = null;

export function cancelPendingJump() {
  clearTimeout(pendingJump);
  pendingJump = null;
}

/** A row click waits a moment, so that a double-click (a rename) never jumps. */
export function clickJump(event, entry) {
  cancelPendingJump();
  if (event.detail > 1) return;
  pendingJump = setTimeout(() => {
    pendingJump = null;
    jump(entry);
  }, 250);
}

export function startRename(row) {
  cancelPendingJump();
  page.rename = { id: row.id, text: row.title ?? '', focused: true, start: null, end: null };
  renderContent();
}

/** The longest name, in UTF-16 units, the application takes for a session (beside the 60 characters it keeps). */
export const RENAME_MAX = 200;

/** How much of a name the application keeps (user-perceived characters); the rest is cut. */
export const NAME_KEPT = 60;

export function commitRename(id, text) {
  if (page.rename?.id !== id) return;
  page.rename = null;
  const renamed = call('rename_session', { sessionId: id, name: String(text ?? '').trim() });
  renderContent();
  // The name stands only once the application took it: a refusal is said, never dropped.
  renamed.catch((error) => notice(`Couldn't rename: ${errorText(error)}`, true));
}

export function cancelRename() {
  page.rename = null;
  renderContent();
}

/** Notes the rename field's text, focus and selection before the content is rebuilt. */
export function saveRename(content) {
  const r = page.rename;
  if (!r) return;
  const field = content.querySelector(`input[data-rename-id="${CSS.escape(r.id)}"]`);
  if (!field) return;
  r.text = field.value;
  r.focused = document.activeElement === field;
  r.start = field.selectionStart;
  r.end = field.selectionEnd;
}

/** Puts the rename back into the rebuilt field, or drops it when the session left the list. */
export function restoreRename(content) {
  const r = page.rename;
  if (!r) return;
  const field = content.querySelector(`input[data-rename-id="${CSS.escape(r.id)}"]`);
  if (!field) {
    page.rename = null;
    return;
  }
  field.value = r.text;
  if (!r.focused) return;
  field.focus({ preventScroll: true });
  try {
    field.setSelectionRange(r.start ?? 0, r.end ?? field.value.length);
  } catch {
    // A field that refuses a selection keeps its caret where the browser put it.
  }
}
