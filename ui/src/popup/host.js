// What the tray menu and the hotkey give on Windows, offered in the header because the popup is a
// browser tab on this computer: the quick menu and quitting. In preview, also the sample switcher.

import { element } from '../shared/dom.js';
import { isPreview, CONNECTION_LOST } from '../shared/ipc-client.js';
import { call, notice, errorText, endForGood } from './state.js';

export const PREVIEW_SCENARIOS = [
  'default',
  'background-busy',
  'empty',
  'nohooks',
  'onboarding',
  'cyrillic',
  'ask-unknown',
  'error',
];

const SVG_NS = 'http://www.w3.org/2000/svg';

function icon(paths) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  return svg;
}

async function toggleQuickMenu() {
  try {
    await call('toggle_quick_menu');
  } catch (error) {
    notice(`Couldn't open the quick menu: ${errorText(error)}`, true);
  }
}

async function quit() {
  if (isPreview) {
    notice('This preview is not connected to Tallyhand, so there is nothing to quit.');
    return;
  }
  try {
    // The tray menu's Quit, over the page's own connection.
    await call('quit_app');
  } catch (error) {
    // The program may end before its answer leaves: the connection closing
    // right after the request is the quit itself.
    if (error !== CONNECTION_LOST) {
      notice(`Couldn't quit Tallyhand: ${errorText(error)}`, true);
      return;
    }
  }
  endForGood();
}

function scenarioPicker() {
  const params = new URLSearchParams(location.search);
  const current = params.get('scenario') ?? 'default';
  const select = element(
    'select',
    {
      className: 'zk-preview-pick',
      'aria-label': 'Sample data',
      title: 'Preview: choose the sample data',
      onchange: () => {
        params.set('scenario', select.value);
        location.search = params.toString();
      },
    },
    PREVIEW_SCENARIOS.map((name) => element('option', { value: name }, [name])),
  );
  select.value = PREVIEW_SCENARIOS.includes(current) ? current : 'default';
  return select;
}

/** The quick-menu button names the shortcut only where the desktop grants it. */
export function refreshHostControls(settings) {
  const button = document.getElementById('zk-quick');
  if (!button) return;
  const title =
    settings?.quickHotkeyMissing === true
      ? 'Quick menu (the Ctrl+Alt+Q shortcut isn’t available on this desktop)'
      : 'Quick menu (Ctrl+Alt+Q)';
  if (button.title !== title) button.title = title;
}

export function addHostControls() {
  const row = document.querySelector('.zk-header-row');
  const host = element('div', { className: 'zk-header-host' }, [
    element(
      'button',
      {
        type: 'button',
        id: 'zk-quick',
        className: 'zk-gear zk-host-quick',
        'aria-label': 'Quick menu',
        title: 'Quick menu (Ctrl+Alt+Q)',
        onclick: toggleQuickMenu,
      },
      [icon(['M2.5 4h11', 'M2.5 8h11', 'M2.5 12h7'])],
    ),
    element(
      'button',
      {
        type: 'button',
        id: 'zk-quit',
        className: 'zk-gear zk-host-quit',
        'aria-label': 'Quit Tallyhand',
        title: 'Quit Tallyhand',
        onclick: quit,
      },
      [icon(['M8 2.2v5.3', 'M4.6 4.4a5 5 0 1 0 6.8 0'])],
    ),
  ]);
  row.append(host);
  if (isPreview) row.querySelector('.zk-wordmark').after(scenarioPicker());
}
