// What the popup shows before it has anything to list: the welcome panel, the banner while the
// hooks are missing, the empty state, and installing or removing the hooks.

import { element } from '../shared/dom.js';
import { page, settings, call, fire, render, errorText } from './state.js';
import { words } from '../shared/machine.js';
import { ASK_TOOL_ONCE } from '../ask/tool-input.js';

export async function installHooks() {
  page.installing = true;
  page.hooksError = null;
  render();
  try {
    await call('install_hooks');
  } catch (error) {
    page.hooksError = errorText(error);
  } finally {
    page.installing = false;
    render();
  }
}

export async function uninstallHooks() {
  page.uninstalling = true;
  render();
  try {
    await call('uninstall_hooks');
  } catch (error) {
    page.hooksError = errorText(error);
  } finally {
    page.uninstalling = false;
    render();
  }
}

export function hooksErrorBox() {
  return page.hooksError ? element('div', { className: 'zk-banner-error', role: 'alert' }, [page.hooksError]) : null;
}

export function hooksBanner() {
  return element('div', { className: 'zk-banner' }, [
    element('span', { className: 'zk-banner-text' }, ['Hooks not installed — Tallyhand can’t see your Claude sessions.']),
    element(
      'button',
      { type: 'button', className: 'zk-btn zk-btn-primary', 'data-fk': 'banner:install', disabled: page.installing, onclick: installHooks },
      [page.installing ? 'Installing…' : 'Install hooks'],
    ),
  ]);
}

export function emptyPanel(hooksInstalled) {
  return element('div', { className: 'zk-empty' }, [
    element('div', { className: 'zk-empty-line' }, [
      'No Claude Code sessions yet — start ',
      element('code', {}, ['claude']),
      ' in any terminal.',
    ]),
    element('div', { className: 'zk-empty-sub' }, [
      hooksInstalled ? 'Hooks installed — waiting for a session.' : 'Hooks not installed — use Install hooks above to start.',
    ]),
  ]);
}

/** A step button; a step that is done shows filled and disabled. */
function stepButton(label, { done = false, filled = done, disabled = done, onclick, className = '', fk } = {}) {
  return element(
    'button',
    {
      type: 'button',
      'data-fk': fk,
      className: `zk-btn zk-step-btn${filled ? ' zk-btn-primary done' : ''}${className ? ` ${className}` : ''}`,
      disabled,
      'aria-pressed': filled ? 'true' : undefined,
      onclick,
    },
    [label],
  );
}

function step(title, controls, hint = null, className = '') {
  return element('div', { className: `zk-onboarding-step${className ? ` ${className}` : ''}` }, [
    element('div', { className: 'zk-onboarding-step-row' }, [
      element('span', { className: 'zk-onboarding-step-title' }, [title]),
      element('span', { className: 'zk-onboarding-step-controls' }, controls),
    ]),
    hint ? element('div', { className: 'zk-onboarding-hint' }, [hint]) : null,
  ]);
}

const set = (key, value) => fire('set_setting', { key, value });

// The panel of the last render and what it showed. A state push that changes none of it keeps the
// panel, so a button a person is pressing is not swapped for a new one and the click is not lost.
let shown = { key: null, panel: null };

export function onboardingPanel(state) {
  const s = settings() ?? {};
  const installed = state.hooksInstalled === true;
  const takeover = s.takeoverPermissions === true;
  const key = JSON.stringify([installed, page.installing, s.statuslineCapture, page.launchChoice, s.mcpEnabled,
    s.mcpRegistrationError, takeover, s.claudeSettings]);
  if (shown.key !== key) shown = { key, panel: buildPanel(installed, takeover, s) };
  return shown.panel;
}

/** Agent questions are on, but Claude Code's entry could not be made. */
function mcpRefused(s) {
  return s.mcpEnabled === true && typeof s.mcpRegistrationError === 'string' && s.mcpRegistrationError !== '';
}

/** Claude Code's settings file that the program edits, as the state names it. */
export function claudeSettingsFile(s) {
  return s?.claudeSettings || '~/.claude/settings.json';
}

function buildPanel(installed, takeover, s) {
  const installLabel = installed ? 'Installed' : page.installing ? 'Installing…' : 'Install hooks';
  const launch = (choice) => {
    page.launchChoice = choice;
    set('launchAtLogin', choice);
    render();
  };
  return element('div', { className: 'zk-onboarding' }, [
    element('h1', { className: 'zk-onboarding-title' }, ['Welcome aboard']),
    element('p', { className: 'zk-onboarding-text' }, [
      'Tallyhand watches Claude Code sessions through a small hook script it installs into ',
      element('code', {}, [claudeSettingsFile(s)]),
      '. Nothing changes until you say so.',
    ]),
    step(
      'Install hooks so sessions show up here',
      [stepButton(installLabel, { fk: 'ob:install', done: installed, disabled: installed || page.installing, onclick: installHooks })],
      'Required. Claude sessions already open show up too, no restart needed.',
    ),
    step(
      'Show cost, cache timers and 7-day usage',
      [
        stepButton(s.statuslineCapture === true ? 'On' : 'Turn on', {
          fk: 'ob:statusline',
          done: s.statuslineCapture === true,
          onclick: () => set('statuslineCapture', true),
        }),
      ],
      null,
      'zk-onboarding-statusline',
    ),
    step('Launch Tallyhand at login?', [
      stepButton('Yes', { fk: 'ob:yes', filled: page.launchChoice === true, disabled: false, onclick: () => launch(true) }),
      stepButton('No', { fk: 'ob:no', filled: page.launchChoice === false, disabled: false, onclick: () => launch(false) }),
    ]),
    step(
      'Let agents ask you questions (MCP)',
      [
        // On in the settings is not yet registered with Claude Code: what happened is shown.
        stepButton(mcpRefused(s) ? 'Try again' : s.mcpEnabled === true ? 'Enabled' : 'Enable agent questions', {
          fk: 'ob:mcp',
          done: s.mcpEnabled === true && !mcpRefused(s),
          onclick: () => set('mcpEnabled', true),
        }),
      ],
      mcpRefused(s) ? s.mcpRegistrationError : ASK_TOOL_ONCE,
      'zk-onboarding-mcp',
    ),
    step(
      words.takeoverStep,
      [
        stepButton(takeover ? 'On' : 'Off', {
          fk: 'ob:takeover',
          filled: takeover,
          disabled: false,
          onclick: () => set('takeoverPermissions', !takeover),
        }),
      ],
      'Claude Code will ask permission here instead of blocking the terminal — you can still answer “In terminal” any time.',
      'zk-onboarding-takeover',
    ),
    element('p', { className: 'zk-onboarding-tip' }, [
      'Pin the sessions you always keep open (📌 on a row) to keep them under the list.',
    ]),
    element(
      'button',
      {
        type: 'button',
        className: 'zk-btn zk-btn-primary zk-onboarding-continue',
        'data-fk': 'ob:continue',
        onclick: () => set('onboardingDone', true),
      },
      ['Continue'],
    ),
  ]);
}
