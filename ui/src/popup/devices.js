// The Phone and Remote PC sections of the settings panel. Both keep their elements for the life of
// the page, redraw themselves when new status arrives, and are placed into the panel at each rebuild.

import { element, clearChildren, formatAgo } from '../shared/dom.js';
import { page, call, fire, errorText, has } from './state.js';
import { copyText } from './menus.js';

const phoneEl = element('section', { className: 'zk-settings-section zk-phone' });
const remoteEl = element('section', { className: 'zk-settings-section zk-remote' });
let countdown = null;

export const phoneSection = () => phoneEl;
export const remoteSection = () => remoteEl;

/** The countdown of an open pairing: minutes, a colon and two-digit seconds. */
export function pairingCountdown(expiresMs, now = Date.now()) {
  const s = Math.max(0, Math.round((expiresMs - now) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function takePhone(status) {
  if (!status || typeof status !== 'object') return;
  const next = { ...status };
  if (!('firewall' in next) && page.phone && 'firewall' in page.phone) next.firewall = page.phone.firewall;
  page.phone = next;
  page.phoneUnavailable = null;
  drawPhone();
}

/** Asks for the phone status; while none has ever arrived, a refusal is what the section shows. */
export function refreshPhone() {
  call('phone_status').then(takePhone, (error) => {
    if (page.phone) return;
    page.phoneUnavailable = errorText(error);
    drawPhone();
  });
}

async function phoneAction(cmd, args) {
  try {
    const status = await call(cmd, args);
    page.phoneError = null;
    takePhone(status);
  } catch (error) {
    page.phoneError = errorText(error);
    drawPhone();
  }
}

function setAndRefresh(key, value) {
  call('set_setting', { key, value }).then(refreshPhone, () => {});
}

const title = (text) => element('h2', { className: 'zk-settings-title' }, [text]);
const hint = (text) => element('p', { className: 'zk-settings-hint' }, [text]);

function phoneSwitch(label, switchLabel, tip, on, key, fk) {
  const toggle = element('button', {
    type: 'button',
    className: 'zk-toggle',
    role: 'switch',
    'aria-checked': on ? 'true' : 'false',
    'aria-label': switchLabel,
    'data-fk': fk,
    onclick: () => {
      const next = toggle.getAttribute('aria-checked') !== 'true';
      toggle.setAttribute('aria-checked', next ? 'true' : 'false');
      setAndRefresh(key, next);
    },
  });
  return element('label', { className: 'zk-toggle-row', title: tip }, [
    element('span', { className: 'zk-toggle-label' }, [label]),
    toggle,
  ]);
}

function allowField(status) {
  const field = element('input', {
    type: 'text',
    className: 'zk-allow-input mono',
    placeholder: 'Private networks',
    spellcheck: 'false',
    'aria-label': 'Allowed addresses',
    'data-fk': 'phone:allow',
    title:
      'Addresses or networks that may connect, comma separated (for example 10.8.0.3, 192.168.2.0/24). Empty: private networks only.',
    onkeydown: (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        field.blur();
      }
    },
    onchange: () => {
      const text = field.value.trim();
      if (text !== String(status.allow ?? '').trim()) setAndRefresh('phoneAllow', text);
    },
  });
  field.value = status.allow ?? '';
  return element('div', { className: 'zk-field-row' }, [element('span', { className: 'zk-info-label' }, ['Allowed addresses']), field]);
}

function pairingBlock(status) {
  const pairing = status.pairing;
  if (pairing?.request) {
    const { name, ip } = pairing.request;
    return element('div', { className: 'zk-pair-request', role: 'alert' }, [
      element('span', {}, [`“${name ?? ''}” (${ip ?? ''}) wants to pair`]),
      element('span', { className: 'zk-pair-buttons' }, [
        element(
          'button',
          { type: 'button', className: 'zk-btn zk-btn-primary', 'data-fk': 'phone:accept', onclick: () => phoneAction('phone_pair_decide', { accept: true }) },
          ['Allow'],
        ),
        element(
          'button',
          { type: 'button', className: 'zk-btn', 'data-fk': 'phone:deny', onclick: () => phoneAction('phone_pair_decide', { accept: false }) },
          ['Deny'],
        ),
      ]),
    ]);
  }
  if (pairing) {
    // The code picture is drawn as an image, so whatever the SVG holds never runs as part of the page.
    const qr = element('div', { className: 'zk-pair-qr', role: 'img', 'aria-label': 'Pairing code' }, [
      element('img', {
        src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(pairing.qrSvg ?? '')}`,
        alt: '',
        width: '200',
        height: '200',
      }),
    ]);
    const left = element('span', { className: 'zk-pair-countdown mono' }, [
      `Expires in ${pairingCountdown(pairing.expiresMs)}`,
    ]);
    const copy = element(
      'button',
      {
        type: 'button',
        className: 'zk-btn',
        'data-fk': 'phone:copy',
        title:
          'Copy the pairing code as text, to paste into Tallyhand on another PC (Settings → Remote PC → Connect to a PC)',
        onclick: () => {
          copyText(pairing.code ?? '');
          copy.textContent = 'Copied';
        },
      },
      ['Copy code for another PC'],
    );
    countdown = setInterval(() => {
      if (Date.now() >= pairing.expiresMs) refreshPhone();
      else left.textContent = `Expires in ${pairingCountdown(pairing.expiresMs)}`;
    }, 1000);
    return element('div', { className: 'zk-pair' }, [
      qr,
      hint(
        'Scan this with Tallyhand on your phone, or copy the code for another PC (Settings → Remote PC there). You will confirm it here.',
      ),
      element('div', { className: 'zk-pair-line' }, [
        left,
        copy,
        element(
          'button',
          { type: 'button', className: 'zk-btn zk-btn-ghost', 'data-fk': 'phone:cancel', onclick: () => phoneAction('phone_pair_cancel') },
          ['Cancel'],
        ),
      ]),
    ]);
  }
  if (!status.running) return null;
  const devices = status.devices ?? [];
  return element('div', { className: 'zk-button-row' }, [
    element('span', { className: 'zk-info-label' }, [devices.length ? 'Add another phone or PC' : 'No phone or PC paired yet']),
    element(
      'button',
      { type: 'button', className: 'zk-btn zk-btn-primary', 'data-fk': 'phone:pair', onclick: () => phoneAction('phone_pair_start') },
      ['Pair a phone or PC'],
    ),
  ]);
}

function deviceRow(device) {
  let meta = ' · ';
  if (device.connected) meta += 'Connected now';
  else if (has(device.lastSeenMs)) meta += `Last seen ${formatAgo(Date.now() - device.lastSeenMs)} ago`;
  else meta += 'Not connected yet';
  if (has(device.lastIp) && device.lastIp !== '') meta += ` · ${device.lastIp}`;
  if (device.canAct === false) meta += ' · watch only (pair again to reply)';
  return element('div', { className: 'zk-device' }, [
    element('span', { className: device.connected ? 'zk-device-dot on' : 'zk-device-dot' }),
    element('span', { className: 'zk-device-text' }, [
      element('span', { className: 'zk-device-name' }, [device.name ?? '']),
      element('span', { className: 'zk-device-meta' }, [meta]),
    ]),
    element(
      'button',
      {
        type: 'button',
        className: 'zk-btn zk-btn-ghost',
        'data-fk': `phone:unpair:${device.id}`,
        title: `Forget ${device.name ?? ''}: it can no longer connect (it is cut off now if connected)`,
        onclick: () => phoneAction('phone_unpair', { id: device.id }),
      },
      ['Unpair'],
    ),
  ]);
}

function keepFocus(section, draw) {
  const key = section.contains(document.activeElement) ? document.activeElement.getAttribute('data-fk') : null;
  draw();
  if (key) section.querySelector(`[data-fk="${CSS.escape(key)}"]`)?.focus({ preventScroll: true });
}

export function drawPhone() {
  keepFocus(phoneEl, () => {
    clearChildren(phoneEl);
    clearInterval(countdown);
    countdown = null;
    phoneEl.appendChild(title('Phone'));
    const status = page.phone;
    if (!status) {
      const line = hint(page.phoneUnavailable ?? 'Loading…');
      if (page.phoneUnavailable) line.classList.add('zk-unavailable');
      phoneEl.appendChild(line);
      return;
    }
    phoneEl.append(
      hint(
        'Follow your sessions and their conversations from your phone, over your home network or VPN. Only phones you pair here can connect.',
      ),
      phoneSwitch('Phone access', 'Phone access', 'Listen for your paired phones', status.enabled === true, 'phoneEnabled', 'phone:enabled'),
    );
    if (status.enabled) {
      const hosts = (status.hosts ?? []).length ? status.hosts.join(', ') : 'this PC';
      phoneEl.append(
        element('div', { className: 'zk-info-row' }, [
          element('span', { className: 'zk-info-label' }, ['Status']),
          element('span', { className: 'zk-info-value mono' }, [
            status.running ? `Listening on ${hosts} : ${status.port}` : (status.error ?? 'Not running'),
          ]),
        ]),
        allowField(status),
        phoneSwitch(
          'Let phones reply and answer',
          'Let phones reply',
          'Paired phones can type into sessions, answer agent questions and allow or deny tools. Each action needs the phone owner’s fingerprint.',
          status.actions === true,
          'phoneActions',
          'phone:actions',
        ),
      );
      if (status.firewall === false) {
        phoneEl.appendChild(
          element('div', { className: 'zk-button-row' }, [
            element('span', { className: 'zk-info-label' }, ['Windows Firewall has no rule for it yet']),
            element(
              'button',
              {
                type: 'button',
                className: 'zk-btn',
                'data-fk': 'phone:firewall',
                title: 'Add an inbound rule for this port, limited to the allowed addresses (Windows asks for permission)',
                onclick: () => phoneAction('phone_firewall'),
              },
              ['Allow in firewall'],
            ),
          ]),
        );
      }
      const pairing = pairingBlock(status);
      if (pairing) phoneEl.appendChild(pairing);
    }
    for (const device of status.devices ?? []) phoneEl.appendChild(deviceRow(device));
    if (page.phoneError) phoneEl.appendChild(element('div', { className: 'zk-banner-error', role: 'alert' }, [page.phoneError]));
  });
}

// -------------------------------------------------------------- remote PC --

export function takeRemote(text) {
  let status;
  try {
    status = JSON.parse(text);
  } catch {
    return;
  }
  if (!status || typeof status !== 'object') return;
  page.remote = status;
  page.remoteUnavailable = null;
  drawRemote();
}

export function refreshRemote() {
  call('remote_status').then(takeRemote, (error) => {
    if (page.remote) return;
    page.remoteUnavailable = errorText(error);
    drawRemote();
  });
}

export function drawRemote() {
  keepFocus(remoteEl, () => {
    clearChildren(remoteEl);
    remoteEl.append(
      title('Remote PC'),
      hint(
        'Follow and answer another PC’s sessions from this computer, in a window of its own (like the phone app). Pair with the code that PC copies under Settings → Phone → Pair a phone or PC → Copy code for another PC.',
      ),
    );
    const status = page.remote;
    const open = (label) =>
      element('button', { type: 'button', className: 'zk-btn zk-btn-primary', 'data-fk': 'remote:open', onclick: () => fire('remote_open') }, [
        label,
      ]);
    if (!status && page.remoteUnavailable) {
      remoteEl.appendChild(element('p', { className: 'zk-settings-hint zk-unavailable' }, [page.remoteUnavailable]));
      return;
    }
    if (status?.paired === true) {
      const phase = status.phase;
      const state =
        phase === 'online' ? 'Connected' : phase === 'connecting' ? 'Connecting…' : has(status.error) && status.error !== '' ? status.error : 'Not connected';
      remoteEl.appendChild(
        element('div', { className: 'zk-device' }, [
          element('span', { className: phase === 'online' ? 'zk-device-dot on' : 'zk-device-dot' }),
          element('span', { className: 'zk-device-text' }, [
            element('span', { className: 'zk-device-name' }, [status.pc ?? '']),
            element('span', { className: 'zk-device-meta' }, [` · ${state}`]),
          ]),
          open(`Open ${status.pc ?? ''}`),
        ]),
      );
    } else {
      remoteEl.appendChild(
        element('div', { className: 'zk-button-row' }, [
          element('span', { className: 'zk-info-label' }, ['No PC paired']),
          open('Connect to a PC'),
        ]),
      );
    }
  });
}
