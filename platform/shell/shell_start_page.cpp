// The start page and the main page: fixed pages and scripts that hold
// nothing secret. Their scripts take the per-run secret from the address's
// fragment (which no browser ever sends to a server), keep it in the state of
// their history entry (a reload keeps it) and present it on their WebSocket;
// everything they show and do goes over that socket.
//
// The main page (the printed address, "/") trades the secret for the link to
// the main window's page, which carries that window's own token, and goes
// there. The start page lists every window with its link.
#include <array>
#include <cstddef>

#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform::detail {

namespace {

// How both pages' scripts begin: the secret moves from the fragment into the
// state of this history entry and out of the address bar, so a reload or a
// step back to the page keeps it. The tab's session storage is never used: a
// tab opened from this one, even by another program's page it went on to,
// gets a copy of it.
constexpr char kSecretToHistoryState[] = R"JS(const key = 'tallyhandToken';
let token = null;
try {
  if (location.hash.length > 1) {
    token = decodeURIComponent(location.hash.slice(1));
    history.replaceState({ [key]: token }, '', location.pathname);
  } else if (typeof history.state?.[key] === 'string') {
    token = history.state[key];
  }
} catch {
  token = null;
}
)JS";

// `head` then `rest` as one NUL-terminated text, made while compiling.
template <std::size_t H, std::size_t R>
constexpr std::array<char, H + R - 1> join_scripts(const char (&head)[H], const char (&rest)[R]) {
    std::array<char, H + R - 1> out{};
    for (std::size_t i = 0; i + 1 < H; ++i) out[i] = head[i];
    for (std::size_t i = 0; i < R; ++i) out[H - 1 + i] = rest[i];
    return out;
}

}  // namespace

const char* const kStartPageHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tallyhand</title>
<style>body{font:15px system-ui,sans-serif;margin:2em;max-width:46em}
table{border-collapse:collapse}td,th{padding:.3em .8em;text-align:left;border-bottom:1px solid #ccc}
button{margin:.2em .4em .2em 0}#status{color:#a33}</style>
<script type="module" src="/__tallyhand/start.js"></script></head><body>
<h1 id="name">Tallyhand</h1>
<p id="status" role="status"></p>
<div id="actions"></div>
<h2>Windows</h2>
<table><thead><tr><th>Window</th><th>Shown</th><th>In front</th><th>Open here</th></tr></thead>
<tbody id="windows"></tbody></table>
<div id="trays"></div>
</body></html>
)HTML";

constexpr auto kStartPageScriptText =
    join_scripts(kSecretToHistoryState, R"JS(const status = document.getElementById('status');
const pending = new Map();
let nextCall = 1;
let socket = null;

function el(tag, text, attrs = {}) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function call(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ t: 'invoke', id, cmd, args: args ?? {} }));
  });
}

function button(text, enabled, cmd, args) {
  const b = el('button', text);
  b.disabled = !enabled;
  b.addEventListener('click', async () => {
    try {
      await call(cmd, args);
      status.textContent = '';
    } catch (e) {
      status.textContent = String(e);
    }
    refresh();
  });
  return b;
}

function render(view) {
  document.getElementById('name').textContent = view.name;
  document.title = view.name;
  const actions = document.getElementById('actions');
  actions.replaceChildren(...view.actions.map((a, i) => button(a, true, 'start|action', { index: i })));
  const rows = view.windows.map((w) => {
    const tr = el('tr');
    const name = el('td');
    if (w.href) name.append(el('a', w.label, { href: w.href, target: '_blank' }));
    else name.textContent = w.label;
    tr.append(name, el('td', w.visible ? 'yes' : 'no'), el('td', w.focused ? 'yes' : 'no'), el('td', w.open ? 'yes' : 'no'));
    return tr;
  });
  document.getElementById('windows').replaceChildren(...rows);
  const trays = view.trays.flatMap((t) => [
    el('h2', 'Tray icon'),
    el('p', t.tooltip),
    el('div'),
  ]);
  view.trays.forEach((t, i) => {
    const box = trays[i * 3 + 2];
    box.append(button('Click the tray icon', true, 'start|tray_click', { tray: t.id }));
    for (const m of t.menu) box.append(button(m.text, m.enabled, 'start|tray_menu', { tray: t.id, item: m.id }));
  });
  document.getElementById('trays').replaceChildren(...trays);
}

async function refresh() {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  try {
    render(await call('start|view'));
  } catch (e) {
    status.textContent = String(e);
  }
}

if (!token) {
  status.textContent = 'Open the address that Tallyhand printed when it started.';
} else {
  socket = new WebSocket(`ws://${location.host}/__tallyhand/ws`, ['tallyhand', `tallyhand-token.${token}`]);
  socket.addEventListener('open', refresh);
  socket.addEventListener('message', (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return;
    }
    const c = msg?.t === 'result' ? pending.get(msg.id) : undefined;
    if (!c) return;
    pending.delete(msg.id);
    if (msg.ok) c.resolve(msg.value);
    else c.reject(msg.error);
  });
  socket.addEventListener('close', () => {
    status.textContent = 'Tallyhand is not running, or this address is out of date: open the address it printed.';
    for (const c of pending.values()) c.reject('The connection to Tallyhand was lost.');
    pending.clear();
  });
  setInterval(refresh, 2000);
}
)JS");
constinit const char* const kStartPageScript = kStartPageScriptText.data();

const char* const kMainPageHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tallyhand</title>
<style>body{font:15px system-ui,sans-serif;margin:2em;max-width:46em}#status{color:#a33}</style>
<script type="module" src="/__tallyhand/main.js"></script></head><body>
<p id="status" role="status"></p>
</body></html>
)HTML";

constexpr auto kMainPageScriptText =
    join_scripts(kSecretToHistoryState, R"JS(const status = document.getElementById('status');
const lost = 'Tallyhand is not running, or this address is out of date: open the address it printed.';

if (!token) {
  status.textContent = 'Open the address that Tallyhand printed when it started.';
} else {
  const socket = new WebSocket(`ws://${location.host}/__tallyhand/ws`, ['tallyhand', `tallyhand-token.${token}`]);
  let done = false;
  socket.addEventListener('open', () => socket.send(JSON.stringify({ t: 'invoke', id: 1, cmd: 'start|main' })));
  socket.addEventListener('message', (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (msg?.t !== 'result' || msg.id !== 1) return;
    done = true;
    socket.close();
    const href = msg.ok ? msg.value?.href : null;
    // Without a main window the start page is the way in, with the same secret.
    location.replace(typeof href === 'string' && href.startsWith('/') && !href.startsWith('//')
      ? href : `/__tallyhand/start#${encodeURIComponent(token)}`);
  });
  socket.addEventListener('close', () => {
    if (!done) status.textContent = lost;
  });
}
)JS");
constinit const char* const kMainPageScript = kMainPageScriptText.data();

// The script every window's page runs before its modules. Besides telling
// the page that it runs in the shell, it opens the page's socket at once, so
// the handshake and the calls the page names on its root element
// (`data-tallyhand-listen`: events to listen to, `data-tallyhand-call`:
// commands without arguments, each a space-separated list) travel while the
// modules load. The listeners go out first and the server takes a page's
// messages in order, so a push after one of these answers is never missed.
// Whatever arrives meanwhile is kept; `ui/src/shell/event.js` takes the
// socket over with it, once. It reads the token the way event.js does and
// leaves moving it out of the address bar to event.js.
const char* const kShellScript = R"JS(globalThis.__TALLYHAND_SHELL__ = (() => {
  const socketPath = '/__tallyhand/ws';
  let early = null;
  try {
    const key = 'tallyhandToken';
    const state = typeof history.state === 'object' && history.state !== null ? history.state : {};
    const token = location.hash.length > 1 ? decodeURIComponent(location.hash.slice(1))
      : typeof state[key] === 'string' ? state[key] : null;
    if (token) {
      const words = (name) => (document.documentElement?.getAttribute(name) ?? '').split(/\s+/).filter(Boolean);
      let call = 1;
      const listens = words('data-tallyhand-listen').map((event, i) => ({ event, handler: i + 1, id: call++ }));
      const calls = words('data-tallyhand-call').map((cmd) => ({ cmd, id: call++ }));
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const socket = new WebSocket(`${scheme}//${location.host}${socketPath}`, ['tallyhand', `tallyhand-token.${token}`]);
      const received = [];
      const keep = (ev) => received.push(ev.data);
      socket.addEventListener('message', keep);
      // Held by the listeners below, which outlive its being taken.
      const held = { token, socket, received, listens, calls, nextCall: call, nextHandler: listens.length + 1, opened: false, closed: false };
      socket.addEventListener('open', () => {
        held.opened = true;
        for (const l of listens)
          socket.send(JSON.stringify({ t: 'invoke', id: l.id, cmd: 'plugin:event|listen', args: { event: l.event, handler: l.handler } }));
        for (const c of calls) socket.send(JSON.stringify({ t: 'invoke', id: c.id, cmd: c.cmd }));
      });
      socket.addEventListener('close', () => {
        held.closed = true;
      });
      held.release = () => socket.removeEventListener('message', keep);
      early = held;
    }
  } catch {
    early = null;
  }
  return Object.freeze({
    socket: socketPath,
    takeEarly() {
      const taken = early;
      early = null;
      taken?.release();
      return taken;
    },
  });
})();
)JS";

}  // namespace tallyhand::platform::detail
