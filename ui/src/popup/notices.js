// What an agent told the person while they were looking at this window. Its toast was held back
// (the person is looking here), so the message stays in the window until the person dismisses it.

import { element } from '../shared/dom.js';
import { render } from './state.js';

/** The most messages kept at once; an older one gives way to a newer one. */
export const NOTICES_KEPT = 3;

/** The frame puts it between the search bar and the list, outside what a render rebuilds. */
export const noticesBox = element('div', { id: 'zk-agent-notices', className: 'zk-agent-notices', 'aria-live': 'polite' });
const box = noticesBox;

export function takeNotice(payload) {
  if (payload === null || typeof payload !== 'object') return;
  const message = typeof payload.message === 'string' ? payload.message : '';
  if (message === '') return;
  const name = typeof payload.name === 'string' && payload.name !== '' ? payload.name : 'Agent';
  const line = element('div', { className: 'zk-agent-notice', role: 'status' }, [
    element('span', { className: 'zk-agent-notice-name' }, [name]),
    element('span', { className: 'zk-agent-notice-text' }, [message]),
    element(
      'button',
      {
        type: 'button',
        className: 'zk-agent-notice-close',
        'aria-label': 'Dismiss',
        title: 'Dismiss',
        onclick: () => {
          line.remove();
          render();
        },
      },
      ['×'],
    ),
  ]);
  box.appendChild(line);
  while (box.children.length > NOTICES_KEPT) box.firstElementChild.remove();
  // The window makes room for it.
  render();
}
