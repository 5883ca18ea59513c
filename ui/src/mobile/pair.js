// The pairing screen (scan a code on the phone, paste one in the remote window) and the
// settings screen: the paired PC, the screens' preferences, how often replies need a check,
// the app's version and unpairing.

import { element } from '../shared/dom.js';
import { S, store, call, canAct, isDesktop, isPending, actsOffText, text } from './state.js';
import { render, showNotice, takeReference } from './frame.js';
import { engines } from './talk.js';

const POLICIES = ['2m', '30m', 'off'];

const DESKTOP_LOCK = {
  '2m': {
    label: '2 minutes',
    done: 'Replies now ask for Windows Hello every 2 minutes.',
    short: 'Each reply or answer needs Windows Hello (face, fingerprint or PIN), once every 2 minutes.',
    risk: 'One Windows Hello check covers 2 minutes. Someone at this computer while you’re away can send nothing to the PC unless you confirmed in the last 2 minutes.',
  },
  '30m': {
    label: '30 minutes',
    done: 'Replies now ask for Windows Hello every 30 minutes.',
    short: 'Replies and answers need Windows Hello once every 30 minutes.',
    risk: 'One Windows Hello check covers 30 minutes. Someone at this computer within 30 minutes of your last check can type into your Claude sessions, and Claude can run programs on the PC.',
  },
  off: {
    label: 'Off',
    done: 'Replies no longer ask for Windows Hello.',
    short: 'Replies and answers don’t ask for Windows Hello.',
    risk: 'No check for replies. Anyone using this computer while you’re signed in can type into your Claude sessions on the PC, and Claude can run programs there. Lock Windows (Win+L) when you step away.',
  },
};

const PHONE_LOCK = {
  '2m': {
    label: '2 minutes',
    done: 'Replies now ask for your fingerprint every 2 minutes.',
    short: 'Each reply or answer needs your fingerprint or screen lock (once every 2 minutes).',
    risk: 'One fingerprint covers 2 minutes. If someone takes your phone, they can send nothing to your PC unless you confirmed in the last 2 minutes, and only until those 2 minutes are up.',
  },
  '30m': {
    label: '30 minutes',
    done: 'Replies now ask for your fingerprint every 30 minutes.',
    short: 'Replies and answers need your fingerprint or screen lock once every 30 minutes.',
    risk: 'One fingerprint covers 30 minutes. If someone takes your phone within 30 minutes of your last fingerprint, they can type into your Claude sessions until the 30 minutes are up, and Claude can run programs on your PC.',
  },
  off: {
    label: 'Off',
    done: 'Replies no longer ask for your fingerprint.',
    short: 'Replies and answers don’t ask for your fingerprint (the app lock still does when the app opens).',
    risk: 'No fingerprint for replies. Anyone holding your phone with the app open, or opened in the last minute, can type into your Claude sessions right away, and Claude can run programs on your PC. The app lock must stay on.',
  },
};

export const NO_PRESENCE =
  'This computer has no presence check (no Windows Hello), so replies, answers and Allow never ask for one.';
// What is at risk on such a computer, in its own words: it has no Windows to lock.
const NO_PRESENCE_RISK =
  'No check for replies. Anyone using this computer while you’re signed in can type into your Claude sessions on the PC, and Claude can run programs there. Lock the screen when you step away.';
const noPresence = () => S.link?.presence === false;

const lockTexts = () => (isDesktop() ? DESKTOP_LOCK : PHONE_LOCK);
const currentPolicy = () => (POLICIES.includes(S.link?.replyLock) ? S.link.replyLock : '2m');

// ---- pairing ---------------------------------------------------------------------------------

const mark = () => element('div', { className: 'pair-mark', 'aria-hidden': 'true' }, [
  element('span', { className: 'dot attention' }),
  element('span', { className: 'dot working' }),
  element('span', { className: 'dot idle' }),
]);

const waitingLine = () => element('p', { className: 'status-line' }, [
  element('span', { className: 'spinner' }),
  'Confirm on the PC (click Allow)…',
]);

export function buildPairing() {
  const desktop = isDesktop();
  const pairing = S.link?.phase === 'pairing';
  const error = S.link?.error ? text(S.link.error) : '';
  const steps = desktop
    ? [
        'On the other PC, open Tallyhand → Settings → Phone, turn on Phone access and click Pair a phone or PC.',
        'Click Copy code for another PC, and get the code to this computer (paste it in a chat or a note you can open here).',
        'Paste it below and click Pair, then click Allow on the PC.',
      ]
    : [
        'On the PC, open Tallyhand → Settings → Phone, turn on Phone access and click Pair a phone or PC.',
        'Tap Scan and point the camera at the code.',
        'Click Allow on the PC.',
      ];
  let action;
  if (pairing) {
    action = waitingLine();
  } else if (desktop) {
    const code = element('textarea', {
      className: 'pair-code mono',
      rows: '3',
      spellcheck: 'false',
      placeholder: 'zk1:…',
      'aria-label': 'Pairing code',
      autocomplete: 'off',
    });
    const pair = () => {
      const value = code.value.trim();
      if (value === '') {
        code.focus();
        return;
      }
      call('pairWith', value);
    };
    code.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        pair();
      }
    });
    action = element('div', { className: 'pair-form' }, [
      code,
      element('button', { type: 'button', className: 'btn primary wide', onclick: pair }, ['Pair']),
    ]);
  } else {
    action = element('button', { type: 'button', className: 'btn primary wide', onclick: () => call('scan') }, ['Scan pairing code']);
  }
  return element('main', { className: 'pair' }, [
    mark(),
    element('h1', {}, [desktop ? 'Connect to another PC' : 'Pair with your PC']),
    element('ol', { className: 'steps' }, steps.map((s) => element('li', {}, [s]))),
    action,
    error ? element('p', { className: 'error-box', role: 'alert' }, [error]) : null,
    element('p', { className: 'fine' }, [desktop
      ? `This computer makes its own keys; their private halves stay here, encrypted for your ${noPresence() ? 'user' : 'Windows'} account, and only the public halves go to the PC. The PC must be reachable on your network or VPN. Traffic is encrypted and the PC is recognized by its certificate.`
      : 'Your phone makes a key in its security chip; only its public half goes to the PC. Traffic is encrypted and the PC is recognized by its certificate.']),
  ]);
}

// ---- settings ---------------------------------------------------------------------------------------

function switchRow(label, hint, checked, onChange) {
  return element('div', { className: 'set-row' }, [
    element('div', { className: 'set-text' }, [
      element('p', { className: 'set-label' }, [label]),
      hint ? element('p', { className: 'set-hint' }, [hint]) : null,
    ]),
    element('button', {
      type: 'button',
      className: 'switch',
      role: 'switch',
      'aria-checked': checked ? 'true' : 'false',
      'aria-label': label,
      onclick: () => onChange(!checked),
    }, [element('span', { className: 'knob' })]),
  ]);
}

function choiceRow(label, hint, options, current, onPick, { column = false } = {}) {
  const name = `choice-${label.replace(/\W+/g, '-').toLowerCase()}`;
  return element('div', { className: column ? 'set-row column' : 'set-row' }, [
    element('div', { className: 'set-text' }, [
      element('p', { className: 'set-label' }, [label]),
      hint ? element('p', { className: 'set-hint' }, [hint]) : null,
    ]),
    element('div', { className: 'choices', role: 'radiogroup', 'aria-label': label }, options.map((o) =>
      element('label', { className: o.value === current ? 'choice checked' : 'choice', 'aria-disabled': o.disabled ? 'true' : undefined }, [
        element('input', {
          type: 'radio',
          name,
          value: o.value,
          checked: o.value === current,
          disabled: o.disabled === true,
          onchange: () => onPick(o.value),
        }),
        element('span', {}, [o.label]),
      ]))),
  ]);
}

const advanced = { open: false };
const chosenPolicy = new Map(); // reference -> policy asked for

function chooseReplyLock(policy) {
  if (policy === currentPolicy() || isPending('replylock')) return;
  const ref = takeReference('replylock');
  chosenPolicy.set(ref, policy);
  call('setReplyLock', policy, ref);
  render();
}

/** The answer to a reply-lock change. */
export function replyLockActed(ref, ok, error) {
  const policy = chosenPolicy.get(ref);
  chosenPolicy.delete(ref);
  showNotice(ok ? lockTexts()[policy]?.done ?? 'Done.' : error || 'It didn’t change.');
  if (S.screen === 'settings') render();
}

function advancedSection() {
  const desktop = isDesktop();
  const texts = lockTexts();
  const policy = currentPolicy();
  const changing = isPending('replylock');
  const lock = S.link?.lock !== false;
  const out = [element('button', {
    type: 'button',
    className: 'section toggle advanced-toggle',
    'aria-expanded': advanced.open ? 'true' : 'false',
    onclick: () => {
      advanced.open = !advanced.open;
      render();
    },
  }, [`${advanced.open ? '▾' : '▸'} Advanced`])];
  if (!advanced.open) return out;
  if (desktop && S.link?.presence === false) {
    // Nothing on this computer can confirm the user, so there is nothing to choose.
    out.push(element('div', { className: 'set-row' }, [
      element('div', { className: 'set-text' }, [
        element('p', { className: 'set-label' }, ['Confirm replies']),
        element('p', { className: 'set-hint no-presence' }, [NO_PRESENCE]),
      ]),
    ]));
    out.push(element('p', { className: 'risk warn' }, [NO_PRESENCE_RISK]));
    return out;
  }
  out.push(choiceRow(
    desktop ? 'Confirm replies with Windows Hello' : 'Confirm replies with fingerprint',
    desktop
      ? 'How often replies, answers and Allow need Windows Hello. Asking less often needs one check first.'
      : 'How often replies, answers and Allow need your fingerprint or screen lock. Changing it asks for your fingerprint once.',
    POLICIES.map((p) => ({
      value: p,
      label: texts[p].label,
      disabled: changing || !canAct() || (p === 'off' && !lock),
    })),
    policy,
    chooseReplyLock,
    { column: true },
  ));
  out.push(element('p', { className: policy === '2m' ? 'risk' : 'risk warn' }, [texts[policy].risk]));
  if (changing) {
    out.push(element('p', { className: 'set-hint' }, [desktop
      ? 'Changing… confirm with Windows Hello if asked.'
      : 'Changing… confirm with your fingerprint if asked.']));
  }
  if (!lock) out.push(element('p', { className: 'set-hint' }, ['Off needs Lock with fingerprint on.']));
  if (!canAct()) out.push(element('p', { className: 'set-hint' }, [actsOffText()]));
  return out;
}

const UPDATE_HINTS = {
  downloading: (v) => `Getting ${v} from the PC…`,
  ready: (v) => `${v} is ready: it installs when the app is open.`,
  installing: (v) => `Installing ${v}…`,
};

function versionRow() {
  const link = S.link ?? {};
  const version = text(link.updateVersion);
  let hint = 'Up to date with the PC. Updates install on their own when the PC has a newer version.';
  let bad = false;
  if (UPDATE_HINTS[link.update]) hint = UPDATE_HINTS[link.update](version);
  else if (link.update === 'failed') {
    hint = text(link.updateError) || 'The update didn’t go through.';
    bad = true;
  }
  const button = link.update === 'ready' || link.update === 'failed'
    ? element('button', { type: 'button', className: 'btn small', onclick: () => call('updateNow') }, [link.update === 'ready' ? 'Install' : 'Try again'])
    : null;
  return element('div', { className: 'set-row' }, [
    element('div', { className: 'set-text' }, [
      element('p', { className: 'set-label' }, [`App version ${text(link.version)}`.trim()]),
      element('p', { className: bad ? 'set-hint bad' : 'set-hint' }, [hint]),
    ]),
    button,
  ]);
}

/** The line under the header while the phone app updates itself; never in the remote window. */
export function updateLine() {
  const link = S.link ?? {};
  const version = link.updateVersion ? ` ${text(link.updateVersion)}` : '';
  if (link.update === 'downloading') return `Getting Tallyhand${version} from the PC…`;
  if (link.update === 'installing') return `Installing Tallyhand${version}…`;
  return null;
}

export function buildSettings() {
  const desktop = isDesktop();
  const link = S.link ?? {};
  const pc = text(link.pc);
  const rows = [element('div', { className: 'set-row' }, [
    element('div', { className: 'set-text' }, [element('p', { className: 'set-label' }, ['Paired with'])]),
    element('p', { className: 'set-value' }, [pc]),
  ])];
  if (!desktop) {
    rows.push(switchRow('Stay connected', 'Keep the link open in the background so alerts arrive while the app is closed.',
      link.stay !== false, (on) => call('setStay', on)));
    rows.push(choiceRow('Talk mode: language', 'The language you speak in.', [
      { value: 'en', label: 'English' },
      { value: 'fr', label: 'Français' },
    ], store.get('zk.talkLang') === 'fr' ? 'fr' : 'en', (v) => {
      store.set('zk.talkLang', v);
      render();
    }));
    const sayfern = engines().sayfern;
    rows.push(choiceRow('Talk mode: speech engine', sayfern
      ? 'Android: the phone’s own recognizer. Sayfern: your Sayfern Mobile setup (desktop or server).'
      : 'Sayfern: needs a Sayfern Mobile that can listen for other apps.', [
      { value: 'android', label: 'Android' },
      { value: 'sayfern', label: 'Sayfern', disabled: !sayfern },
    ], store.get('zk.talkEngine') === 'sayfern' ? 'sayfern' : 'android', (v) => {
      store.set('zk.talkEngine', v);
      render();
    }));
  }
  rows.push(switchRow('Pinned sessions in the list too',
    'A running pinned session also shows in the list, in its order (the same session, marked with a pin). It stays in Pinned too.',
    store.get('zk.pinMirror') !== 'off', (on) => {
      store.set('zk.pinMirror', on ? 'on' : 'off');
      render();
    }));
  rows.push(switchRow('Session status in conversations', 'Context, cache and cost of the session, in a thin line under the reply box.',
    store.get('zk.sessionLine') !== 'off', (on) => {
      store.set('zk.sessionLine', on ? 'on' : 'off');
      render();
    }));
  if (!desktop) {
    rows.push(switchRow('Lock with fingerprint', 'Ask for your fingerprint or screen lock when the app opens.', link.lock !== false, (on) => {
      if (!on && currentPolicy() === 'off') {
        showNotice('Replies don’t ask for a fingerprint: set that back (Settings → Advanced) before turning off the app lock.');
        return;
      }
      call('setLock', on);
    }));
  }
  let actionsHint;
  let pairAgain = null;
  if (link.actions === true) actionsHint = `On. ${lockTexts()[currentPolicy()].short}`;
  else if (desktop) actionsHint = 'Off: the PC doesn’t let phones and computers reply (Settings → Phone on the PC).';
  else {
    actionsHint = 'Off for this phone. Pair again to turn them on (the PC must allow it too).';
    pairAgain = element('button', { type: 'button', className: 'btn small', onclick: () => call('scan') }, ['Pair again']);
  }
  rows.push(element('div', { className: 'set-row' }, [
    element('div', { className: 'set-text' }, [
      element('p', { className: 'set-label' }, ['Replies and answers']),
      element('p', { className: 'set-hint' }, [actionsHint]),
    ]),
    pairAgain,
  ]));
  rows.push(...advancedSection());
  if (!desktop) rows.push(versionRow());
  const question = desktop
    ? `Unpair from ${pc}? This computer forgets its keys; you can pair again later.`
    : `Unpair from ${pc}? This phone forgets its key; you can pair again later.`;
  rows.push(element('button', {
    type: 'button',
    className: 'btn danger wide',
    onclick: () => {
      if (globalThis.confirm(question)) call('unpair');
    },
  }, [desktop ? 'Unpair this computer' : 'Unpair this phone']));
  return element('main', { className: 'settings' }, rows);
}
