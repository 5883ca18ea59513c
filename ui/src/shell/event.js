// The shell's client library: invoke a named command of the application with
// JSON arguments, and listen to the events it sends.
//
// Inside Tallyhand the shell runs a small script before the page's modules
// that sets `globalThis.__TALLYHAND_SHELL__` ({ socket }); its absence means
// the page was opened some other way (a plain browser, a test server).
// Calls travel over one WebSocket per page, opened on first use.
//
// The window's token arrives in the address's fragment, which browsers never
// send to any server. It moves out of the address bar into the state of this
// history entry, so a reload of the page (or going back to it) keeps it, and
// is presented only when the page opens its WebSocket. Nothing else counts:
// in particular not the tab's session storage, of which a tab opened from
// this one (even by another program's page it went on to) gets a copy. The
// token alone decides which window the page is; the label in front of its
// dot just lets the page know it too.

const marker = globalThis.__TALLYHAND_SHELL__;

export function inShell() {
  return marker !== null && typeof marker === 'object';
}

// The answer of every call that was waiting, or is made, after the socket closed.
export const CONNECTION_LOST = 'The connection to Tallyhand was lost.';

const STATE_KEY = 'tallyhandToken';

function takeToken() {
  if (!inShell()) return null;
  try {
    const state = typeof history.state === 'object' && history.state !== null ? history.state : {};
    if (location.hash.length > 1) {
      const token = decodeURIComponent(location.hash.slice(1));
      history.replaceState({ ...state, [STATE_KEY]: token }, '', location.pathname + location.search);
      return token;
    }
    return typeof state[STATE_KEY] === 'string' ? state[STATE_KEY] : null;
  } catch {
    // A fragment that is not a token, or history refused: the page cannot connect.
    return null;
  }
}

const token = takeToken();

export function currentLabel() {
  if (!inShell()) return null;
  if (typeof token === 'string' && token.includes('.')) return token.slice(0, token.indexOf('.'));
  return typeof marker.label === 'string' ? marker.label : null;
}

let socket = null;
let opened = null;
// Set once the program has opened this window in another tab in place of this one.
let replaced = false;
let nextCall = 1;
let nextHandler = 1;
const pending = new Map(); // call id -> { resolve, reject }
const closeHandlers = new Set();
const handlers = new Map(); // handler id -> { event, handler }

function fail(text) {
  for (const { reject } of pending.values()) reject(text);
  pending.clear();
}

// The socket the shell's script opened before the modules loaded, with the
// listeners and calls it made for the page. Each is claimed once, by the
// first listen() of its event and the first invoke() of its command without
// arguments; until then a listener keeps what it receives.
const earlyListens = new Map(); // event -> { id, registered, kept }
const earlyCalls = new Map(); // command -> answer
const early = takeEarly();

function takeEarly() {
  if (!inShell() || typeof marker.takeEarly !== 'function') return null;
  let taken = null;
  try {
    taken = marker.takeEarly();
  } catch {
    return null;
  }
  if (!taken || taken.token !== token) {
    taken?.socket?.close();
    return null;
  }
  const answer = (id) => {
    const settled = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    settled.catch(() => {});
    return settled;
  };
  for (const { event, handler, id } of taken.listens) {
    const entry = { id: handler, registered: answer(id), kept: [] };
    handlers.set(handler, { event, handler: (e) => entry.kept.push(e) });
    earlyListens.set(event, entry);
  }
  for (const { cmd, id } of taken.calls) earlyCalls.set(cmd, answer(id));
  nextCall = taken.nextCall;
  nextHandler = taken.nextHandler;
  return taken;
}

function connect() {
  if (opened) return opened;
  opened = new Promise((resolve, reject) => {
    let connected = false;
    const onOpen = () => {
      connected = true;
      resolve(socket);
      // Until a page says otherwise its window counts as out of view.
      reported = null;
      reportWindowState();
    };
    const onClose = () => {
      // Tallyhand quit or the page lost its connection: every waiting call
      // fails, and later calls fail at once.
      reject(CONNECTION_LOST);
      opened = Promise.reject(CONNECTION_LOST);
      opened.catch(() => {});
      fail(CONNECTION_LOST);
      // A page never opens a second connection: this one closing is the end.
      for (const handler of [...closeHandlers]) {
        try {
          handler({ connected, token: Boolean(token), replaced });
        } catch (e) {
          console.error(e);
        }
      }
    };
    if (early) {
      socket = early.socket;
      connected = early.opened;
      // What came before the page was ready, in the order it came.
      for (const text of early.received.splice(0)) receive(text);
    } else {
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const path = typeof marker.socket === 'string' ? marker.socket : '/__tallyhand/ws';
      socket = new WebSocket(`${scheme}//${location.host}${path}`, ['tallyhand', `tallyhand-token.${token ?? ''}`]);
    }
    socket.addEventListener('message', (ev) => receive(ev.data));
    if (early?.closed) {
      // Its close went by unheard: the page hears of it once its own
      // listeners are in place, as it would have from a socket of its own.
      setTimeout(onClose, 0);
      return;
    }
    socket.addEventListener('close', onClose);
    // Once `opened` stands: reporting the window's state goes through it.
    if (socket.readyState === WebSocket.OPEN) queueMicrotask(onOpen);
    else socket.addEventListener('open', onOpen);
  });
  return opened;
}

function receive(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  if (msg.t === 'result') {
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (msg.ok) call.resolve(msg.value);
    else call.reject(typeof msg.error === 'string' ? msg.error : String(msg.error));
  } else if (msg.t === 'surface') {
    // The program wants this window in front of the person.
    try {
      window.focus();
    } catch {
      // Not in a browser window: nothing to bring forward.
    }
  } else if (msg.t === 'replaced') {
    // The person asked for this window while this tab was out of view, which no browser lets come
    // forward, so the program opened it afresh in a tab in front: this old one goes. A browser lets
    // a page close only a tab it opened itself or one with no history behind it; one it keeps says
    // where the window went and lets go of the connection, so it no longer stands for the window.
    replaced = true;
    try {
      window.close();
    } catch {
      // Not in a browser window.
    }
    if (!window.closed) socket?.close();
  } else if (msg.t === 'event') {
    for (const { event, handler } of [...handlers.values()]) {
      if (event !== msg.event) continue;
      try {
        handler({ event: msg.event, payload: msg.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
}

// Resolves with the command's JSON result; rejects with the application's
// error text.
export async function invoke(cmd, args) {
  if (!inShell()) throw 'This page is not running inside Tallyhand.';
  if (args === undefined && earlyCalls.has(cmd)) {
    const answer = earlyCalls.get(cmd);
    earlyCalls.delete(cmd);
    return answer;
  }
  const ws = await connect();
  const id = nextCall++;
  const message = { t: 'invoke', id, cmd };
  if (args !== undefined) message.args = args;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      ws.send(JSON.stringify(message));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
}

// Calls `handler` once the page's connection to Tallyhand has closed (the
// program quit or went away), with `connected` (whether it had ever opened:
// a page opened without its address, or with one of an earlier run, never
// connects), `token` (whether the page had one) and `replaced` (the program
// opened the window in another tab in place of this one); returns a function
// that stops waiting.
export function onConnectionClosed(handler) {
  closeHandlers.add(handler);
  return () => closeHandlers.delete(handler);
}

// Resolves with a function that stops listening.
export async function listen(event, handler) {
  const claimed = earlyListens.get(event);
  if (claimed) {
    earlyListens.delete(event);
    try {
      await claimed.registered;
    } catch (e) {
      handlers.delete(claimed.id);
      throw e;
    }
    // What the listener kept goes first, in order; later events follow it.
    for (const kept of claimed.kept.splice(0)) {
      try {
        handler(kept);
      } catch (e) {
        console.error(e);
      }
    }
    handlers.set(claimed.id, { event, handler });
    return async () => {
      if (!handlers.delete(claimed.id)) return;
      await invoke('plugin:event|unlisten', { event, eventId: claimed.id });
    };
  }
  const id = nextHandler++;
  handlers.set(id, { event, handler });
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (e) {
    handlers.delete(id);
    throw e;
  }
  return async () => {
    if (!handlers.delete(id)) return;
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

// The window model follows the tab: whether it is in view and whether it has
// the keyboard focus go to the shell whenever either changes, so what the
// application decides from them (no toast while the user looks at the popup)
// matches what the user sees. A tab out of view has no focus either. The
// state goes out as soon as the connection opens, since a window whose page
// has said nothing counts as hidden.
let reported = null;

function reportWindowState() {
  if (!token || typeof document === 'undefined') return;
  const visible = document.visibilityState === 'visible';
  const focused = visible && document.hasFocus();
  const state = `${visible}/${focused}`;
  if (state === reported) return;
  reported = state;
  connect().then(
    (ws) => {
      try {
        ws.send(JSON.stringify({ t: 'window_state', visible, focused }));
      } catch {
        // The socket closed meanwhile: nobody is left to tell.
      }
    },
    () => {},
  );
}

if (inShell() && token && typeof document !== 'undefined') {
  window.addEventListener('focus', reportWindowState);
  window.addEventListener('blur', reportWindowState);
  document.addEventListener('visibilitychange', reportWindowState);
}

// The early socket is the page's connection from the start.
if (early) connect().catch(() => {});
