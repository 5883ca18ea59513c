// A page that comes up by itself (the ask window, the quick menu) may take the keyboard from the
// window the person is typing in: a key meant for that window must not answer a prompt the person
// has not seen. So a key or a click on a control that acts counts only once the person has had the
// page in front long enough to see it: the page has held the focus for a second with no key down
// since it got it, or the pointer has moved on it. Until then such a key does nothing and the page
// says for a moment that keys wait. A key held across the showing keeps the page waiting until it
// is let go, and a key pressed too early starts the second again, so typing that goes on never
// reaches the page. Browsers guard their own permission dialogs the same way.
//
// The page tells the guard when it shows something new (`shown`); the guard marks the document
// `data-keys="wait"` or `"ready"`.

import { element } from './dom.js';

/** How long the page must have held the focus, with no key down, before keys count. */
export const SETTLE_MS = 1000;
export const KEYS_WAIT_TEXT = 'This just came up: keys and clicks wait a moment.';

export function createInputGuard({ now = () => performance.now() } = {}) {
  let since = now();
  let ready = false;
  let moved = false;
  let pointer = null; // where the pointer was last seen on the page since the showing
  let timer = null;
  let note = null;
  const held = new Set();
  const verdicts = new WeakMap();

  const focused = () => document.visibilityState === 'visible' && document.hasFocus();
  const quiet = () => focused() && held.size === 0 && now() - since >= SETTLE_MS;

  function mark() {
    document.documentElement.dataset.keys = ready ? 'ready' : 'wait';
    if (ready && note) {
      note.remove();
      note = null;
    }
  }

  function check() {
    if (!ready && (moved || quiet())) {
      ready = true;
      mark();
    }
    return ready;
  }

  // Looks again once the quiet second would be over, so the page says as soon as keys count.
  function schedule() {
    clearTimeout(timer);
    if (ready || !focused() || held.size > 0) return;
    timer = setTimeout(() => {
      if (!check()) schedule();
    }, Math.max(0, SETTLE_MS - (now() - since)) + 10);
  }

  function restart() {
    since = now();
    schedule();
  }

  function unready() {
    ready = moved;
    mark();
  }

  const keyOf = (event) => event.code || event.key;

  window.addEventListener(
    'keydown',
    (event) => {
      const verdict = check();
      verdicts.set(event, verdict);
      held.add(keyOf(event));
      if (!verdict) restart();
    },
    true,
  );
  window.addEventListener(
    'keyup',
    (event) => {
      held.delete(keyOf(event));
      if (!ready) restart();
    },
    true,
  );
  window.addEventListener(
    'pointermove',
    (event) => {
      const at = `${event.screenX},${event.screenY}`;
      // A page that appears under a pointer at rest may hear one move where it stands; only a
      // second place is a move of the person's.
      if (pointer !== null && pointer !== at) {
        moved = true;
        check();
      }
      pointer = at;
    },
    true,
  );
  document.documentElement.addEventListener('pointerleave', () => {
    pointer = null;
  });
  window.addEventListener('focus', () => {
    unready();
    restart();
  });
  window.addEventListener('blur', () => {
    held.clear();
    pointer = null;
    unready();
    if (note) {
      note.remove();
      note = null;
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      restart();
      return;
    }
    moved = false;
    pointer = null;
    held.clear();
    unready();
  });

  function tellWait() {
    if (!note) {
      note = element('div', { className: 'zk-keys-wait', role: 'status' }, [KEYS_WAIT_TEXT]);
      document.body.appendChild(note);
    }
  }

  const guard = {
    /** The page shows something new: the person has yet to see it. */
    shown() {
      moved = false;
      pointer = null;
      ready = false;
      mark();
      restart();
    },
    /**
     * Whether a key (its keydown event) or a click that acts may act now. One that may not is
     * dropped, and the page says that keys wait.
     */
    allows(event) {
      const verdict = event && verdicts.has(event) ? verdicts.get(event) : check();
      if (!verdict) tellWait();
      return verdict;
    },
    /** `act` behind the guard, for a control's click. */
    click(act) {
      return (...args) => {
        if (guard.allows()) act(...args);
      };
    },
    isReady: () => check(),
  };
  mark();
  schedule();
  return guard;
}
