// The right-click menus of the rows (live sessions; closed, kept, shelved and history entries),
// the actions behind them, and the small dialog that names a new or forked session.

import { element, clip } from '../shared/dom.js';
import { page, call, fire, has, notice, errorText } from './state.js';
import { jump, shelve, startRename } from './actions.js';
import { words } from '../shared/machine.js';

const MARGIN = 4;
const ignore = () => {};
let keyboardOpenAt = -Infinity;

const quoted = (title, limit = 40) => `“${clip(title ?? '', limit)}”`;

/** The keys that open a row's menu from the keyboard. */
export function keyOpensMenu(event) {
  return event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10');
}

/** False for the browser's own context-menu event that follows a menu opened from the keyboard. */
export function pointerMenuWanted(event) {
  if (performance.now() - keyboardOpenAt < 400) {
    event.preventDefault();
    return false;
  }
  return true;
}

export function copyText(text) {
  try {
    Promise.resolve(navigator.clipboard.writeText(text)).catch(ignore);
  } catch {
    // No clipboard here: nothing to tell the user.
  }
}

export const resumeCommand = (entry) =>
  entry.cwd ? `cd "${entry.cwd}"; claude --resume ${entry.id}` : `claude --resume ${entry.id}`;

// ---------------------------------------------------------------- actions --

export async function sessionAction(entry, action) {
  const t = quoted(entry.title);
  try {
    const result = await call('session_action', { sessionId: entry.id, action });
    if (result === 'started') notice(`Compacting ${t} in the background.`);
    else if (action === 'compact') notice(`Sent /compact to ${t}.`);
    else if (action === 'clear') notice(`Cleared the context of ${t}.`);
    else notice(`Woke the cache of ${t}.`);
  } catch (error) {
    notice(errorText(error), true);
  }
}

async function openFolder(path) {
  try {
    await call('open_folder', { path });
  } catch (error) {
    notice(errorText(error), true);
  }
}

async function closeSession(entry) {
  try {
    const result = await call('close_session', { sessionId: entry.id });
    if (result === 'sessionOnly') notice(`Ended ${quoted(entry.title)}; its window was left open.`);
  } catch (error) {
    notice(`Couldn't close: ${errorText(error)}`, true);
  }
}

// ------------------------------------------------------------ menu frame --

function focusables(menu) {
  return Array.from(menu.querySelectorAll('.zk-ctx-item')).filter((b) => !b.hidden);
}

/** Closes the open menu; a menu opened from the keyboard gives the focus back to its row. */
export function closeMenu() {
  const open = page.menu;
  if (!open) return;
  page.menu = null;
  open.root.remove();
  open.sub?.remove();
  if (open.keyboard && open.restoreKey) {
    const back = document.querySelector(`#zk-content [data-key="${CSS.escape(open.restoreKey)}"]`);
    back?.focus({ preventScroll: true });
  }
}

function onMenuKey(event) {
  const menu = event.currentTarget;
  event.stopPropagation();
  const items = focusables(menu);
  const at = items.indexOf(document.activeElement);
  const move = (i) => items[(i + items.length) % items.length]?.focus({ preventScroll: true });
  if (event.key === 'ArrowDown') move(at + 1);
  else if (event.key === 'ArrowUp') move(at < 0 ? -1 : at - 1);
  else if (event.key === 'Home') move(0);
  else if (event.key === 'End') move(-1);
  else if (event.key === 'ArrowRight' && document.activeElement?.classList.contains('zk-ctx-parent')) {
    document.activeElement.click();
    if (page.menu?.sub) focusables(page.menu.sub)[0]?.focus({ preventScroll: true });
  } else if (event.key === 'ArrowLeft' && menu.classList.contains('zk-ctx-sub')) {
    page.menu?.root.querySelector('.zk-ctx-parent')?.focus({ preventScroll: true });
  } else if (event.key === 'Escape' || event.key === 'Tab') {
    const open = page.menu;
    if (open) open.keyboard = true;
    closeMenu();
  } else return;
  event.preventDefault();
}

function menuElement(extraClass = '') {
  return element('div', {
    className: `zk-ctx-menu ${extraClass}`.trim(),
    role: 'menu',
    onkeydown: onMenuKey,
    onclick: (event) => event.stopPropagation(),
    oncontextmenu: (event) => event.preventDefault(),
  });
}

function item(label, title, action, danger = false) {
  return element(
    'button',
    {
      type: 'button',
      className: danger ? 'zk-ctx-item danger' : 'zk-ctx-item',
      role: 'menuitem',
      tabindex: '-1',
      title,
      onclick: (event) => {
        event.stopPropagation();
        closeMenu();
        action();
      },
    },
    [label],
  );
}

/** Keeps a floating box 4 px inside the window. */
function place(el, x, y) {
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  el.style.left = `${Math.min(x, Math.max(MARGIN, innerWidth - w - MARGIN))}px`;
  el.style.top = `${Math.min(y, Math.max(MARGIN, innerHeight - h - MARGIN))}px`;
}

function openMenu(items, sub, x, y, keyboard, restoreKey) {
  closeMenu();
  const root = menuElement();
  root.append(...items.filter(Boolean));
  document.body.appendChild(root);
  if (sub) document.body.appendChild(sub);
  place(root, x, y);
  page.menu = { root, sub, keyboard, restoreKey };
  if (keyboard) {
    keyboardOpenAt = performance.now();
    focusables(root)[0]?.focus({ preventScroll: true });
  }
}

// ------------------------------------------------------ context submenu --

function contextSubmenu(entry, running) {
  const sub = menuElement('zk-ctx-sub');
  sub.hidden = true;
  const compact = item(
    'Compact',
    running
      ? 'Run /compact in the session: Claude summarizes the conversation so far to free up context.'
      : 'Compact the conversation in the background (claude -p --resume … /compact), without opening it.',
    () => sessionAction(entry, 'compact'),
  );
  const wake = running
    ? item(
        'Wake cache',
        'Send “(keep-alive: reply OK)” so the prompt cache stays warm for another hour. Costs a cheap cached read and adds a one-word reply.',
        () => sessionAction(entry, 'wake'),
      )
    : null;
  let armed = false;
  const clear = element(
    'button',
    {
      type: 'button',
      className: 'zk-ctx-item danger',
      role: 'menuitem',
      tabindex: '-1',
      title:
        'Run /clear in the session: it starts over with an empty conversation (a new session id). The old conversation stays in its transcript. Click twice.',
      onclick: (event) => {
        event.stopPropagation();
        if (!armed) {
          armed = true;
          clear.textContent = 'Click again to clear';
          return;
        }
        closeMenu();
        sessionAction(entry, 'clear');
      },
    },
    ['Clear'],
  );
  sub.append(...[compact, wake, clear].filter(Boolean));

  const open = () => {
    if (!sub.hidden) return;
    sub.hidden = false;
    parent.setAttribute('aria-expanded', 'true');
    const p = parent.getBoundingClientRect();
    const w = sub.offsetWidth;
    const h = sub.offsetHeight;
    const left = p.right + w + MARGIN <= innerWidth ? p.right + 2 : Math.max(MARGIN, p.left - w - 2);
    sub.style.left = `${left}px`;
    sub.style.top = `${Math.min(p.top - MARGIN, Math.max(MARGIN, innerHeight - h - MARGIN))}px`;
  };
  const parent = element(
    'button',
    {
      type: 'button',
      className: 'zk-ctx-item zk-ctx-parent',
      role: 'menuitem',
      tabindex: '-1',
      'aria-haspopup': 'menu',
      'aria-expanded': 'false',
      title: 'Compact, wake the prompt cache, or clear the conversation.',
      onclick: (event) => {
        event.stopPropagation();
        open();
      },
      onmouseenter: open,
    },
    ['Context', element('span', { className: 'zk-ctx-arrow', 'aria-hidden': 'true' }, ['▸'])],
  );
  return { parent, sub };
}

// ------------------------------------------------------------ shelf items --

function shelfItems(entry) {
  const shelf = page.shelfMap.get(entry.id);
  const pin =
    shelf === 'pinned'
      ? item(
          'Unpin session',
          'Take it out of Pinned: back in the normal list while it runs, in Recently closed after.',
          () => shelve(entry, null),
        )
      : item(
          'Pin session',
          'Keep it in the Pinned section under the list, running or not. For sessions you always keep open.',
          () => shelve(entry, 'pinned'),
        );
  const later =
    shelf === 'later'
      ? item(
          'Back to the list',
          'Take it out of Later: back in the normal list while it runs, in Recently closed after.',
          () => shelve(entry, null),
        )
      : item(
          'Move to Later',
          'Put it aside in Later, under Pinned: still in progress, just not one you’re switching between now. Kept running or not.',
          () => shelve(entry, 'later'),
        );
  return [pin, later];
}

function folderItems(entry, x, y) {
  return {
    newHere: item(
      'New session here…',
      `Start a new Claude session in ${entry.cwd}, in ${words.newTerminal}. You can name it first.`,
      () => openNewSession({ cwd: entry.cwd, x, y }),
    ),
    fork: item(
      'Fork conversation…',
      `Copy the conversation so far into a new session, in ${words.newTerminal}. The original is left as it is.`,
      () => openNewSession({ cwd: entry.cwd, x, y, fork: { id: entry.id, title: entry.title } }),
    ),
    folder: item(words.openFolder, words.openFolderHint(entry.cwd), () => openFolder(entry.cwd)),
  };
}

const copyIdItem = (entry) =>
  item('Copy session id', 'Copy the session id (for claude --resume <id>).', () => copyText(entry.id));

/** The menu of a live session row. */
export function openLiveMenu(row, x, y, keyboard = false) {
  const dead = row.status === 'dead';
  const running = !dead && has(row.pid);
  const folder = Boolean(row.cwd);
  const f = folder ? folderItems(row, x, y) : {};
  const ctx = row.status !== 'working' ? contextSubmenu(row, running) : null;
  const items = [
    dead
      ? item(
          words.resume,
          `The session is no longer running: reopen it with claude --resume in ${words.newTerminal}.`,
          () => jump(row),
        )
      : item('Jump to session', `Bring its ${words.terminal} to the front (same as clicking the row).`, () => jump(row)),
    f.newHere,
    f.fork,
    copyIdItem(row),
    item('Rename', 'Give the row your own name (Tallyhand only; also double-click the title).', () => startRename(row)),
    item('Reset name', 'Drop your name and go back to the automatic one (the chat title Claude gave it).', () =>
      fire('rename_session', { sessionId: row.id, name: '' }),
    ),
    f.folder,
    ctx?.parent,
    ...shelfItems(row),
    running
      ? item(
          'Close session and window',
          `End Claude and close its ${words.terminal}. The session moves to Recently closed and can be resumed.`,
          () => closeSession(row),
          true,
        )
      : null,
  ];
  openMenu(items, ctx?.sub ?? null, x, y, keyboard, `s:${row.id}`);
}

/** The menu of a closed, kept, shelved-but-not-running or history entry. */
export function openClosedMenu(entry, x, y, keyboard = false, { history = false } = {}) {
  const folder = Boolean(entry.cwd);
  const f = folder ? folderItems(entry, x, y) : {};
  const ctx = folder ? contextSubmenu(entry, false) : null;
  const items = [
    item(
      words.resume,
      `Reopen the conversation with claude --resume in ${words.newTerminal} (or jump to it if it is running again).`,
      () => jump(entry),
    ),
    f.newHere,
    f.fork,
    item('Copy resume command', `Copy: ${resumeCommand(entry)}`, () => copyText(resumeCommand(entry))),
    f.folder,
    ctx?.parent,
    copyIdItem(entry),
    ...shelfItems(entry),
    history
      ? null
      : item(
          'Forget',
          'Remove it from Recently closed. The conversation itself stays on disk.',
          () => fire('forget_closed', { sessionId: entry.id }),
          true,
        ),
  ];
  openMenu(items, ctx?.sub ?? null, x, y, keyboard, `${history ? 'h' : 'c'}:${entry.id}`);
}

// --------------------------------------------------------- new session --

export function closeDialog() {
  const open = page.dialog;
  if (!open) return;
  page.dialog = null;
  open.el.remove();
  if (open.returnTo?.isConnected) open.returnTo.focus({ preventScroll: true });
}

function folderName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : String(path);
}

/** The dialog that names a new session in a folder, or a fork of a session's conversation. */
export function openNewSession({ cwd, x, y, fork = null }) {
  closeDialog();
  const name = folderName(cwd);
  let busy = false;
  const field = element('input', {
    type: 'text',
    className: 'zk-newsess-name',
    maxlength: '60',
    spellcheck: 'false',
    placeholder: 'Name (optional)',
    'aria-label': 'Name for the new session',
  });
  field.value = fork ? `${clip(fork.title ?? '', 50)} (fork)` : '';

  async function submit() {
    if (busy) return;
    busy = true;
    const typed = field.value;
    try {
      const result = await call('new_session', { cwd, name: typed, forkOf: fork ? fork.id : null });
      closeDialog();
      const given = typeof result === 'string' ? result : '';
      if (fork) {
        notice(given ? `Forked ${quoted(fork.title)} as ${quoted(given)}.` : `Forked ${quoted(fork.title)}.`);
      } else {
        notice(given ? `Started ${quoted(given)} in ${name}.` : `Started a new session in ${name}.`);
      }
    } catch (error) {
      busy = false;
      notice(`Couldn't start a session: ${errorText(error)}`, true);
    }
  }

  const cancel = element('button', { type: 'button', className: 'zk-btn zk-btn-ghost', onclick: () => closeDialog() }, [
    'Cancel',
  ]);
  const go = element('button', { type: 'button', className: 'zk-btn zk-btn-primary', onclick: submit }, [
    fork ? 'Fork' : 'Start',
  ]);
  const dialog = element(
    'div',
    {
      className: 'zk-newsess',
      role: 'dialog',
      'aria-label': fork ? 'Fork conversation' : 'New session',
      onkeydown: (event) => {
        // Keys typed here belong to the dialog, never to the page's key handler.
        event.stopPropagation();
        if (event.key === 'Escape') {
          event.preventDefault();
          closeDialog();
        } else if (event.key === 'Enter' && event.target === field) {
          event.preventDefault();
          submit();
        } else if (event.key === 'Tab') {
          const stops = [field, cancel, go];
          const at = stops.indexOf(document.activeElement);
          const next = stops[(at + (event.shiftKey ? stops.length - 1 : 1)) % stops.length];
          event.preventDefault();
          next.focus();
        }
      },
      onclick: (event) => event.stopPropagation(),
    },
    [
      element('div', { className: 'zk-newsess-title' }, [
        fork ? `Fork ${quoted(fork.title)}` : `New session in ${name}`,
      ]),
      element('div', { className: 'zk-newsess-path mono', title: cwd }, [cwd]),
      field,
      element('div', { className: 'zk-newsess-hint' }, [
        fork
          ? 'A new session that starts with this conversation so far. The original is left as it is.'
          : 'Leave it empty and Claude names it.',
      ]),
      element('div', { className: 'zk-newsess-actions' }, [cancel, go]),
    ],
  );
  const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  document.body.appendChild(dialog);
  const w = dialog.offsetWidth;
  const h = dialog.offsetHeight;
  dialog.style.left = `${Math.max(MARGIN, Math.min(x, innerWidth - w - MARGIN))}px`;
  dialog.style.top = `${Math.max(MARGIN, Math.min(y, innerHeight - h - MARGIN))}px`;
  page.dialog = { el: dialog, returnTo };
  field.focus();
  field.select();
}
