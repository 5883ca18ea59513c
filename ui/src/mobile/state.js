// The screens' one state record, shared by every screen module, with the page storage and the
// bridge to the host (the phone app's native code, the remote window, or the preview).

export const S = {
  bridge: null,
  link: null, // the last `link` message
  state: null, // the last `state` message
  screen: 'list',
  conv: null, // the open conversation
  pending: new Map(), // reference -> pending key
  errors: new Map(), // pending key -> error text of its last failed action
  counter: 0,
  replyTexts: new Map(), // reference -> the exact reply text sent under it
  banner: null, // { text, id }
  bannerTimer: null,
  chips: [], // { chip, expires }
  asked: new Set(), // sessions for which "Open on PC" was sent
};

export const DEFAULT_LINK = Object.freeze({
  t: 'link',
  phase: 'unpaired',
  paired: false,
  pc: 'PC',
  error: null,
  stay: true,
  lock: true,
});

/** Parses a JSON text into an object, or null for anything else. */
export function parseObject(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/** Calls a bridge member; a missing member or one that throws gives undefined. */
export function call(name, ...args) {
  const fn = S.bridge?.[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn.apply(S.bridge, args);
  } catch {
    return undefined;
  }
}

export const store = {
  get(key) {
    try {
      return globalThis.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      globalThis.localStorage.setItem(key, value);
    } catch {
      // Preferences then last for this page only.
    }
  },
};

export const isOnline = () => S.link?.phase === 'online';
export const isPaired = () => S.link?.paired === true;
export const canAct = () => S.link?.actions === true && isOnline();
export const isDesktop = () => S.link?.platform === 'desktop';

export function actsOffText() {
  if (!isOnline()) return 'Not connected to the PC.';
  if (isDesktop()) return 'Replying is off: turn on “Let phones reply and answer” in Tallyhand on the PC.';
  return 'Replying is off: pair this phone again (Settings → Pair again), or turn it on in Tallyhand on the PC.';
}

export function isPending(key) {
  for (const k of S.pending.values()) if (k === key) return true;
  return false;
}

export const sessions = () => (Array.isArray(S.state?.sessions) ? S.state.sessions : []);
export const sessionById = (id) => sessions().find((s) => s?.id === id);

/** The title of a session from the live list, then the closed list, then the shelves. */
export function sessionTitle(id) {
  for (const list of [S.state?.sessions, S.state?.closed, S.state?.pinned]) {
    if (!Array.isArray(list)) continue;
    const hit = list.find((e) => e?.id === id);
    if (hit) return text(hit.title) || '(no title)';
  }
  return 'Conversation';
}

export const text = (v) => (v === undefined || v === null ? '' : String(v));
