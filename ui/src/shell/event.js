// The shell's client library: invoke a named command of the application with
// JSON arguments, and listen to the events it sends.
//
// Inside Tallyhand the shell runs a small script before the page's modules
// that sets `globalThis.__TALLYHAND_SHELL__` ({ label, socket }); its absence
// means the page was opened some other way (a plain browser, a test server).
// Calls travel over one WebSocket per page, opened on first use.

const marker = globalThis.__TALLYHAND_SHELL__;

export function inShell() {
  return marker !== null && typeof marker === 'object';
}

export function currentLabel() {
  return inShell() && typeof marker.label === 'string' ? marker.label : null;
}

let socket = null;
let opened = null;
let nextCall = 1;
let nextHandler = 1;
const pending = new Map(); // call id -> { resolve, reject }
const handlers = new Map(); // handler id -> { event, handler }

function fail(text) {
  for (const { reject } of pending.values()) reject(text);
  pending.clear();
}

function connect() {
  if (opened) return opened;
  opened = new Promise((resolve, reject) => {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const path = typeof marker.socket === 'string' ? marker.socket : '/__tallyhand/ws';
    const url = `${scheme}//${location.host}${path}?label=${encodeURIComponent(currentLabel() ?? '')}`;
    socket = new WebSocket(url);
    socket.addEventListener('open', () => resolve(socket));
    socket.addEventListener('message', (ev) => receive(ev.data));
    socket.addEventListener('close', () => {
      // Tallyhand quit or the page lost its connection: every waiting call
      // fails, and later calls fail at once.
      reject('The connection to Tallyhand was lost.');
      opened = Promise.reject('The connection to Tallyhand was lost.');
      opened.catch(() => {});
      fail('The connection to Tallyhand was lost.');
    });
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

// Resolves with a function that stops listening.
export async function listen(event, handler) {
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
