// One set of listeners on the content for every session, closed and history row: what a click,
// a double-click, a right-click or a key on a row or on its buttons does. The rows themselves
// carry no listeners, so a render of hundreds of rows stays cheap.

import { page } from './state.js';
import { jump, clickJump, startRename } from './actions.js';
import { toggleShelf } from './rows.js';
import { forgetFromRow } from './sections.js';
import { openLiveMenu, openClosedMenu, keyOpensMenu, pointerMenuWanted } from './menus.js';

function rowOf(content, target) {
  const el = target instanceof Element ? target.closest('[data-key]') : null;
  if (!el || !content.contains(el)) return null;
  const data = page.rowData.get(el.getAttribute('data-key'));
  return data ? { el, ...data } : null;
}

function openMenu(row, x, y, keyboard) {
  if (row.kind === 'session') openLiveMenu(row.entry, x, y, keyboard);
  else openClosedMenu(row.entry, x, y, keyboard, { history: row.kind === 'history' });
}

export function installRowEvents(content) {
  content.addEventListener('click', (event) => {
    const row = rowOf(content, event.target);
    if (!row || event.target.closest('input')) return;
    const button = event.target.closest('button[data-fk]');
    if (button && button !== row.el) {
      const fk = button.getAttribute('data-fk');
      if (fk === 'later' || fk === 'pinned') toggleShelf(fk, row.entry);
      else if (fk === 'forget') forgetFromRow(row.el, row.entry);
      return;
    }
    if (row.kind === 'session') clickJump(event, row.entry);
    else jump(row.entry);
  });

  content.addEventListener('dblclick', (event) => {
    const row = rowOf(content, event.target);
    if (!row || row.kind !== 'session' || !event.target.closest('.zk-row-title')) return;
    event.preventDefault();
    startRename(row.entry);
  });

  content.addEventListener('contextmenu', (event) => {
    const row = rowOf(content, event.target);
    if (!row || event.target.closest('input')) return;
    if (!pointerMenuWanted(event)) return;
    event.preventDefault();
    openMenu(row, event.clientX, event.clientY, false);
  });

  content.addEventListener('keydown', (event) => {
    const row = rowOf(content, event.target);
    if (!row || event.target !== row.el) return;
    let handled = true;
    if (keyOpensMenu(event)) {
      const box = row.el.getBoundingClientRect();
      openMenu(row, box.left + 24, box.top + box.height / 2, true);
    } else if ((event.key === 'Enter' || event.key === ' ') && row.kind !== 'history') {
      // The keyboard's click: jump at once, there is no double-click to wait for.
      jump(row.entry);
    } else if (event.key === 'F2' && row.kind === 'session') {
      startRename(row.entry);
    } else handled = false;
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  });
}
