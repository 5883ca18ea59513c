// The settings panel: every user setting as a switch or a segmented choice, the hook controls,
// agent questions, the phone and remote PC sections, and About.

import { element, clearChildren } from '../shared/dom.js';
import { applyFinishedStyle } from '../shared/shelves.js';
import { page, call, fire, has, notice, errorText } from './state.js';
import { installHooks, uninstallHooks, hooksErrorBox, claudeSettingsFile } from './onboarding.js';
import { ASK_TOOL_ONCE } from '../ask/tool-input.js';
import { checkForUpdates } from './footer.js';
import { phoneSection, remoteSection } from './devices.js';
import { copyText } from './menus.js';
import { TAB_LESS_SETTINGS, inBrowserTab, words } from '../shared/machine.js';
import { SETTING_DEFAULTS } from '../shared/setting-defaults.js';

export const mount = document.getElementById('zk-settings');

export const QUICK_HOTKEY_MISSING =
  'The Ctrl+Alt+Q shortcut isn’t available on this desktop: open the quick menu with the menu button in the header.';

/** What the panel shows before the first state, which carries no settings yet. */
const NO_SETTINGS = { ...SETTING_DEFAULTS, mcpCliAvailable: true, dataDir: '', version: '' };

const hooks = { close: () => {} };
export function connectSettings(h) {
  Object.assign(hooks, h);
}

function current() {
  return page.state?.settings ?? NO_SETTINGS;
}

function boolValue(s, key) {
  const pending = page.pending.get(key);
  if (pending) return pending.value;
  return has(s[key]) ? s[key] === true : SETTING_DEFAULTS[key];
}

/** A switch row; quick clicks each send their value, and the switch shows the last until all return. */
// A choice the window cannot carry out where the page runs is left out (see machine.js).
const offered = (key) => !(inBrowserTab && TAB_LESS_SETTINGS.has(key));

function switchRow(s, key, label, tip) {
  if (!offered(key)) return null;
  const on = boolValue(s, key);
  const toggle = element('button', {
    type: 'button',
    className: 'zk-toggle',
    role: 'switch',
    'aria-checked': on ? 'true' : 'false',
    'aria-label': label,
    'data-fk': `sw:${key}`,
    onclick: () => {
      const next = toggle.getAttribute('aria-checked') !== 'true';
      const entry = page.pending.get(key) ?? { value: next, running: 0 };
      entry.value = next;
      entry.running += 1;
      page.pending.set(key, entry);
      toggle.setAttribute('aria-checked', next ? 'true' : 'false');
      call('set_setting', { key, value: next })
        .catch(() => {})
        .finally(() => {
          entry.running -= 1;
          if (entry.running === 0 && page.pending.get(key) === entry) {
            page.pending.delete(key);
            refreshSwitch(key);
          }
        });
    },
  });
  return element('label', { className: 'zk-toggle-row', title: tip }, [
    element('span', { className: 'zk-toggle-label' }, [label]),
    toggle,
  ]);
}

/** Once a switch's last call returned, it follows the state again (without waiting for a rebuild). */
function refreshSwitch(key) {
  const toggle = mount.querySelector(`[data-fk="sw:${CSS.escape(key)}"]`);
  if (!toggle) return;
  const s = current();
  const on = has(s[key]) ? s[key] === true : toggle.getAttribute('aria-checked') === 'true';
  toggle.setAttribute('aria-checked', on ? 'true' : 'false');
}

function segRow(s, key, label, options, tip, normalise = (v) => v) {
  if (!offered(key)) return null;
  const raw = has(s[key]) ? s[key] : SETTING_DEFAULTS[key];
  const value = normalise(raw);
  const buttons = options.map(([optValue, optLabel]) =>
    element(
      'button',
      {
        type: 'button',
        className: 'zk-seg-btn',
        role: 'radio',
        'aria-checked': String(optValue) === String(value) ? 'true' : 'false',
        'data-fk': `seg:${key}:${optValue}`,
        onclick: (event) => {
          for (const b of buttons) b.setAttribute('aria-checked', b === event.currentTarget ? 'true' : 'false');
          if (key === 'finishedStyle') applyFinishedStyle(optValue);
          fire('set_setting', { key, value: typeof optValue === 'number' ? String(optValue) : optValue });
        },
      },
      [optLabel],
    ),
  );
  return element('div', { className: 'zk-seg-row', title: tip }, [
    element('span', { className: 'zk-seg-label' }, [label]),
    element('div', { className: 'zk-seg', role: 'radiogroup', 'aria-label': label }, buttons),
  ]);
}

const section = (title, children, className = '') =>
  element('section', { className: `zk-settings-section${className ? ` ${className}` : ''}` }, [
    element('h2', { className: 'zk-settings-title' }, [title]),
    ...children,
  ]);

const hint = (text, extra = '') => element('p', { className: `zk-settings-hint${extra ? ` ${extra}` : ''}` }, [text]);

function infoRow(label, value, extra = {}) {
  return element('div', { className: 'zk-info-row' }, [
    element('span', { className: 'zk-info-label' }, [label]),
    element('span', { className: `zk-info-value${extra.className ? ` ${extra.className}` : ''}`, title: extra.title }, [
      value,
    ]),
  ]);
}

function buttonRow(label, button) {
  return element('div', { className: 'zk-button-row' }, [element('span', { className: 'zk-info-label' }, [label]), button]);
}

const asNumber = (v) => Number(v);

function buildSections(state) {
  const s = current();
  const installed = state.hooksInstalled === true;
  const parts = [];

  parts.push(
    section('Notifications', [
      switchRow(s, 'notifyIdle', 'Notify when a session finishes'),
      switchRow(s, 'notifyAttention', 'Notify when a session needs you'),
      switchRow(s, 'notifyCache', 'Warn 5 min before a cache goes cold'),
      switchRow(s, 'autoWakeCache', 'Keep caches warm (wake idle sessions at 6 min left)'),
      segRow(
        s,
        'autoWakeHours',
        'Keep warm for',
        [
          [1, '1 h'],
          [3, '3 h'],
          [8, '8 h'],
          [0, 'Always'],
        ],
        'Stop waking a session after about this long with nothing but wakes; the 5-min warning then shows. Using the session starts the count again.',
        asNumber,
      ),
    ]),
    section('General', [
      switchRow(s, 'launchAtLogin', 'Launch Tallyhand at login'),
      s.launchAtLoginSkipped === true
        ? hint('Tallyhand adds no start-at-login entry while TALLYHAND_DATA_DIR names its data folder.')
        : null,
      switchRow(s, 'showTokenStats', 'Show token usage on rows'),
      switchRow(s, 'pinnedInList', 'Pinned sessions also in the list'),
      // A shortcut this desktop does not grant would open nothing: say so instead of offering it.
      s.quickHotkeyMissing === true
        ? hint(QUICK_HOTKEY_MISSING)
        : switchRow(s, 'quickMenu', 'Ctrl+Alt+Q opens a menu at the mouse'),
      segRow(
        s,
        'quickMenuAt',
        'Quick menu opens',
        [
          ['mouse', 'At the mouse'],
          ['last', 'Where I left it'],
        ],
        'Drag the quick menu by its top edge and resize it from its edges. Its size is always remembered; this picks where it opens.',
        (v) => (v === 'last' ? 'last' : 'mouse'),
      ),
    ]),
    section('Recently closed', [
      segRow(
        s,
        'closedKeepDays',
        'Keep for',
        [
          [1, '1 day'],
          [7, '1 week'],
          [30, '1 month'],
          [0, 'Forever'],
        ],
        'How long a closed session stays in Recently closed.',
        asNumber,
      ),
      segRow(
        s,
        'closedMaxCount',
        'Keep at most',
        [
          [20, '20'],
          [50, '50'],
          [100, '100'],
          [0, 'No limit'],
        ],
        'The oldest go first once there are more than this.',
        asNumber,
      ),
    ]),
    section('Claude status line', [
      switchRow(s, 'statuslineCapture', 'Read cost, context, cache and 7-day usage'),
      hint(
        `Adds Tallyhand in front of your status-line command in ${claudeSettingsFile(s)}; your status line looks the same. Turn off to restore it.`,
      ),
      ...(s.buildFolder
        ? [
            hint(
              `Tallyhand is running from the build folder ${s.buildFolder}, so the status line names the program there and stops working once that folder is cleaned or moved. Turn it on from an installed copy to keep it.`,
              'zk-build-folder',
            ),
          ]
        : []),
    ]),
    section('Window', [
      switchRow(s, 'popupPinned', 'Stay open after jumping to a session'),
      switchRow(s, 'popupOnTop', 'Keep above other windows'),
      switchRow(s, 'popupFullHeight', 'Full screen height'),
      segRow(s, 'popupDock', 'Dock to screen edge', [
        ['none', 'Off'],
        ['left', 'Left'],
        ['right', 'Right'],
      ]),
      segRow(
        s,
        'ctxStyle',
        'Context fill',
        [
          ['line', 'Line'],
          ['gauge', 'Gauge'],
        ],
        'Line: a thin bar along the bottom of each row. Gauge: a small bar beside the numbers.',
      ),
      segRow(
        s,
        'finishedStyle',
        'Finished sessions',
        [
          ['ember', 'Green ember'],
          ['ping', 'Sonar ping'],
        ],
        'How a session that finished while you weren’t looking stands out. Green ember: a flickering green edge. Sonar ping: a green ring from the dot once a second. Both run three times, even with reduced motion on, and the row stays green until you look.',
        (v) => (v === 'ping' ? 'ping' : 'ember'),
      ),
      segRow(
        s,
        'resumeShell',
        'Resume sessions in',
        [
          ['powershell', 'PowerShell'],
          ['cmd', 'Command Prompt'],
        ],
        'The shell a reopened session runs in. When you quit Claude, the tab stays open at that shell in the session’s folder.',
        (v) => (v === 'cmd' ? 'cmd' : 'powershell'),
      ),
    ]),
    section('Permissions', [
      hint('Show Claude Code permission prompts here so you can Allow or Deny without switching to the terminal.'),
      switchRow(s, 'takeoverPermissions', 'Take over permission prompts'),
    ]),
    section('Hooks', [
      buttonRow(
        installed ? 'Hooks are installed' : 'Hooks are not installed',
        element(
          'button',
          {
            type: 'button',
            className: 'zk-btn zk-btn-primary',
            disabled: page.installing,
            'data-fk': 'btn:install',
            onclick: installHooks,
          },
          [page.installing ? 'Installing…' : installed ? 'Repair hooks' : 'Install hooks'],
        ),
      ),
      buttonRow(
        'Remove the Tallyhand hook entries',
        element(
          'button',
          {
            type: 'button',
            className: 'zk-btn',
            disabled: !installed || page.uninstalling,
            'data-fk': 'btn:uninstall',
            onclick: uninstallHooks,
          },
          [page.uninstalling ? 'Removing…' : 'Uninstall hooks'],
        ),
      ),
      hooksErrorBox(),
    ]),
    agentSection(s),
    phoneSection(),
    remoteSection(),
    section('About', [
      infoRow('Data directory', element('bdi', {}, [s.dataDir ?? '']), { className: 'mono zk-path', title: s.dataDir ?? '' }),
      infoRow('Version', s.version ?? ''),
      buttonRow(
        'Updates',
        element('button', { type: 'button', className: 'zk-btn', 'data-fk': 'btn:update', onclick: checkForUpdates }, [
          'Check for updates',
        ]),
      ),
      buttonRow(
        'Open-source licenses',
        element(
          'button',
          { type: 'button', className: 'zk-btn', 'data-fk': 'btn:licenses', onclick: openLicenses },
          ['Licenses & acknowledgements'],
        ),
      ),
    ]),
  );
  return parts;
}

function agentSection(s) {
  const enabled = s.mcpEnabled === true;
  const children = [
    hint(words.askWindow),
    buttonRow(
      enabled ? 'Agent questions are enabled' : 'Agent questions are disabled',
      element(
        'button',
        {
          type: 'button',
          className: 'zk-btn',
          'data-fk': 'btn:mcp',
          onclick: () => fire('set_setting', { key: 'mcpEnabled', value: !enabled }),
        },
        [enabled ? 'Disable agent questions' : 'Enable agent questions'],
      ),
    ),
    hint(ASK_TOOL_ONCE),
  ];
  // Claude Code's entry could not be made to start the relay (registering failed), or could not
  // be taken out when questions were turned off: said until a try succeeds.
  if (typeof s.mcpRegistrationError === 'string' && s.mcpRegistrationError !== '') {
    children.push(
      element('div', { className: 'zk-banner-error zk-mcp-error', role: 'alert' }, [s.mcpRegistrationError]),
      buttonRow(
        enabled ? 'Register with Claude Code' : 'Remove from Claude Code',
        element(
          'button',
          {
            type: 'button',
            className: 'zk-btn',
            'data-fk': 'btn:mcp-retry',
            onclick: () => fire('set_setting', { key: 'mcpEnabled', value: enabled }),
          },
          ['Try again'],
        ),
      ),
    );
  }
  // The server could not have its old port back at this start: sessions started before it still
  // send their questions to that port, which someone else holds now.
  if (enabled && typeof s.mcpPortNotice === 'string' && s.mcpPortNotice !== '') {
    children.push(element('div', { className: 'zk-banner-error zk-mcp-port', role: 'alert' }, [s.mcpPortNotice]));
  }
  if (enabled && s.mcpCliAvailable === false && has(s.mcpCommand) && s.mcpCommand !== '') {
    const box = element(
      'div',
      {
        className: 'zk-mcp-command mono',
        tabindex: '0',
        onclick: () => {
          const range = document.createRange();
          range.selectNodeContents(box);
          const selection = getSelection();
          selection.removeAllRanges();
          selection.addRange(range);
        },
      },
      [s.mcpCommand],
    );
    children.push(
      hint('The claude CLI wasn’t found on your PATH. Run this command to finish setup:'),
      element('div', { className: 'zk-mcp-row' }, [
        box,
        element(
          'button',
          { type: 'button', className: 'zk-btn', 'data-fk': 'btn:copy-mcp', onclick: () => copyText(s.mcpCommand) },
          ['Copy'],
        ),
      ]),
    );
  }
  return section('Agent questions', children);
}

let body = null;

/** Everything the panel is drawn from, apart from the phone and remote sections that keep themselves. */
const drawnFrom = (state) =>
  JSON.stringify([state.settings ?? null, state.hooksInstalled ?? null, page.installing, page.uninstalling, page.hooksError ?? null]);
let builtFrom = null;

/**
 * Brings the open panel up to date with a state. Most states change only the sessions, and a panel
 * drawn again for each would replace a button between the press and the release of a click on it,
 * which then reaches no button at all: the panel is drawn again only when what it shows changed.
 */
export function refreshSettings(state) {
  if (pressed) {
    held = state;
    return;
  }
  if (drawnFrom(state) !== builtFrom) buildSettings(state);
}

// A state that does change the panel (the answer to the setting clicked just before, say) would
// still replace the control under a press: while a press in the panel lasts, the panel waits, and
// the last state that came meanwhile is drawn once the click has been handled.
let pressed = false;
let held = null;
mount.addEventListener('pointerdown', () => (pressed = true), true);
function released() {
  if (!pressed) return;
  pressed = false;
  // The click is dispatched after the release in the same task, so the drawing waits for a task
  // of its own.
  setTimeout(() => {
    const state = held;
    held = null;
    if (state && !pressed && page.settingsOpen) refreshSettings(state);
  }, 0);
}
for (const type of ['pointerup', 'pointercancel']) window.addEventListener(type, released, true);
// A window left while pressed hears no release; an element's blur, which a press itself causes, is
// not that.
window.addEventListener('blur', (event) => event.target === window && released());

/** Rebuilds the panel from the held state, keeping its scroll position and the focused control. */
export function buildSettings(state) {
  builtFrom = drawnFrom(state);
  const scroll = body ? body.scrollTop : 0;
  const focusKey = mount.contains(document.activeElement) ? document.activeElement.getAttribute('data-fk') : null;
  clearChildren(mount);
  body = element('div', { className: 'zk-settings-body' }, buildSections(state));
  mount.append(
    element('div', { className: 'zk-settings-head' }, [
      element(
        'button',
        { type: 'button', className: 'zk-settings-back', 'aria-label': 'Back', 'data-fk': 'btn:back', onclick: () => hooks.close() },
        ['←'],
      ),
      element('h1', { className: 'zk-settings-heading' }, ['Settings']),
    ]),
    body,
  );
  if (scroll > 0) body.scrollTop = scroll;
  if (focusKey) mount.querySelector(`[data-fk="${CSS.escape(focusKey)}"]`)?.focus({ preventScroll: true });
}

export function focusSettings() {
  mount.querySelector('.zk-settings-back')?.focus({ preventScroll: true });
}

// The licences open as a browser tab; when the browser cannot be started the
// person hears why instead of nothing.
async function openLicenses() {
  try {
    await call('open_licenses');
  } catch (error) {
    notice(errorText(error), true);
  }
}
