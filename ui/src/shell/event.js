// The shell's client library: invoke a named command of the application with
// JSON arguments, and listen to the events it sends.
//
// Inside Tallyhand the shell runs a small script before the page's modules
// that sets `globalThis.__TALLYHAND_SHELL__` ({ socket }); its absence means
// the page was opened some other way (a plain browser, a test server).
// Calls travel over the page's WebSocket, opened on first use and opened
// again, under the same token, when it drops while the program runs; only the
// program's goodbye, or a program that can no longer be reached, ends it.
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
// The open socket as a promise: the one being opened, or reopened after a drop;
// a settled rejection once the connection has ended for good.
let opened = null;
let settle = null; // { resolve, reject } of `opened` while it waits
// Set once the program has opened this window in another tab in place of this one.
let replaced = false;
// Set once the program said that it is ending.
let quitting = false;
let ended = false;
// Whether a connection was ever open, and since when the page has been without one.
let everOpened = false;
let lostAt = 0;
let attempts = 0;
let nextCall = 1;
let nextHandler = 1;
const pending = new Map(); // call id -> { resolve, reject }
const closeHandlers = new Set();
const linkHandlers = new Set();
const handlers = new Map(); // handler id -> { event, handler }

// A connection that drops while the program runs (the browser or the machine slept, the program
// let a silent connection go) is opened again, soon at first, then every few seconds. The
// program is taken to have gone once it has not been reached for GIVE_UP_MS: on this machine a
// running program answers at once.
const RETRY_MS = [100, 250, 500, 1000, 2000, 4000];
const GIVE_UP_MS = 10_000;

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

function tellLink(state) {
  for (const handler of [...linkHandlers]) {
    try {
      handler(state);
    } catch (e) {
      console.error(e);
    }
  }
}

// The connection is over for good: every waiting call fails, later calls fail at once, and the
// page hears why.
function end() {
  if (ended) return;
  ended = true;
  const failed = Promise.reject(CONNECTION_LOST);
  failed.catch(() => {});
  settle?.reject(CONNECTION_LOST);
  settle = null;
  opened = failed;
  fail(CONNECTION_LOST);
  for (const handler of [...closeHandlers]) {
    try {
      handler({ connected: everOpened, token: Boolean(token), replaced });
    } catch (e) {
      console.error(e);
    }
  }
}

// A promise of the open socket that stays pending until one is open.
function waitForOpen() {
  opened = new Promise((resolve, reject) => {
    settle = { resolve, reject };
  });
  opened.catch(() => {});
}

function connect() {
  if (opened) return opened;
  waitForOpen();
  dial();
  return opened;
}

// Opens a socket (the first time, the one the shell's script opened) and follows it: a drop
// while the program runs is dialled again; the end of the connection for good is told.
function dial() {
  const first = !everOpened && attempts === 0;
  const fromScript = first && early !== null;
  let sock;
  const onOpen = () => {
    const resumed = everOpened;
    everOpened = true;
    attempts = 0;
    if (resumed) {
      // A new connection holds no listeners: the page's own go out again under their ids, ahead
      // of anything the page sends from now on.
      for (const [id, { event }] of handlers) {
        const call = nextCall++;
        pending.set(call, { resolve() {}, reject() {} });
        sock.send(JSON.stringify({ t: 'invoke', id: call, cmd: 'plugin:event|listen', args: { event, handler: id } }));
      }
    }
    settle?.resolve(sock);
    settle = null;
    // Until a page says otherwise its window counts as out of view.
    reported = null;
    reportWindowState();
    if (resumed) tellLink('connected');
  };
  const onClose = () => {
    if (sock !== socket) return;
    // Answers to what went over it will not come; whether it took effect cannot be told.
    fail(CONNECTION_LOST);
    // A page whose connection never opened has no address, or an old one; one the program
    // replaced or said goodbye to is done.
    if (ended || replaced || quitting || !everOpened) {
      end();
      return;
    }
    if (!settle) {
      // It was open: the page goes on as it is, quietly waiting for the program.
      lostAt = Date.now();
      waitForOpen();
      tellLink('reconnecting');
    }
    attempts += 1;
    if (attempts > 3 && Date.now() - lostAt >= GIVE_UP_MS) {
      end();
      return;
    }
    setTimeout(dial, RETRY_MS[Math.min(attempts - 1, RETRY_MS.length - 1)]);
  };
  if (fromScript) {
    sock = early.socket;
    // What came before the page was ready, in the order it came.
    for (const text of early.received.splice(0)) receive(text);
  } else {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const path = typeof marker.socket === 'string' ? marker.socket : '/__tallyhand/ws';
    const protocols = ['tallyhand', `tallyhand-token.${token ?? ''}`];
    if (everOpened) protocols.push('tallyhand-resume');
    sock = new WebSocket(`${scheme}//${location.host}${path}`, protocols);
  }
  socket = sock;
  sock.addEventListener('message', (ev) => {
    if (sock === socket) receive(ev.data);
  });
  if (fromScript && early.closed) {
    // It closed before the page was ready, unheard: the page hears of it now, as it would have
    // from a socket of its own.
    if (early.opened) {
      everOpened = true;
      lostAt = Date.now();
    }
    setTimeout(onClose, 0);
    return;
  }
  sock.addEventListener('close', onClose);
  if (sock.readyState === WebSocket.OPEN) queueMicrotask(onOpen);
  else sock.addEventListener('open', onOpen);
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
  } else if (msg.t === 'quit') {
    // The program is ending, and says so: nothing will answer this page again.
    quitting = true;
    end();
    socket?.close();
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

// Calls `handler` once the page's connection to Tallyhand has ended for good
// (the program said it is ending, or could not be reached again), with
// `connected` (whether it had ever opened: a page opened without its address,
// or with one of an earlier run, never connects), `token` (whether the page
// had one) and `replaced` (the program opened the window in another tab in
// place of this one); returns a function that stops waiting.
export function onConnectionClosed(handler) {
  closeHandlers.add(handler);
  return () => closeHandlers.delete(handler);
}

// Calls `handler('reconnecting')` when the page's connection drops while the
// program may still run, and `handler('connected')` once it is open again
// (the page's listeners are in place again by then, but what was sent
// meanwhile is missed); returns a function that stops telling.
export function onLinkChange(handler) {
  linkHandlers.add(handler);
  return () => linkHandlers.delete(handler);
}

// A registration whose connection dropped before its answer stands: the
// listener goes out again with the others once the connection is back.
function droppedOnly(error) {
  return error === CONNECTION_LOST && !ended;
}

// Resolves with a function that stops listening.
export async function listen(event, handler) {
  const claimed = earlyListens.get(event);
  if (claimed) {
    earlyListens.delete(event);
    try {
      await claimed.registered;
    } catch (e) {
      if (!droppedOnly(e)) {
        handlers.delete(claimed.id);
        throw e;
      }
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
    if (!droppedOnly(e)) {
      handlers.delete(id);
      throw e;
    }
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
