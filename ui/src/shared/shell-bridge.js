// The bridge as it runs inside the shell, built over the shell's transport (invoke, listen,
// the window label) so that its ordering rules can be exercised without a shell.

export const EVENTS = Object.freeze({
  state: 'keelson://state',
  quickMenu: 'keelson://quick-menu',
  quickMenuClose: 'keelson://quick-menu-close',
  phone: 'keelson://phone',
  notice: 'keelson://notice',
  remoteLink: 'remote://link',
});

const ignore = () => {};

export function createShellBridge({ invoke: send, listen, label, onLinkChange = () => () => {} }) {
  function invoke(cmd, args) {
    return args === undefined ? send(cmd) : send(cmd, args);
  }

  // Registration failures leave the page without that event; there is nobody to tell.
  function subscribe(name, handler) {
    try {
      Promise.resolve(listen(name, handler)).catch(ignore);
    } catch {
      // A transport that throws synchronously is treated like a refused registration.
    }
  }

  function dropListener(unlisten) {
    try {
      Promise.resolve(unlisten()).catch(ignore);
    } catch {
      // Unregistering is best effort: the page is done with the listener either way.
    }
  }

  // The state is fetched once, after the listener is in place, so that no push can fall between
  // the two. A push that reaches the page before the answer is at least as new as the answer: the
  // program caches a state before sending it, so the answer either repeats that push or holds a
  // state whose own push is still on its way. The answer then stands back. Once a dropped
  // connection is back (its listener with it), the state is fetched again by the same rule: pushes
  // went by unheard meanwhile.
  function onState(callback) {
    let cancelled = false;
    let pushed = false;
    let unlisten = null;
    let stopLink = null;
    const fetchState = () => {
      if (cancelled) return;
      try {
        Promise.resolve(invoke('get_state')).then((state) => {
          if (!cancelled && !pushed) callback(state);
        }, ignore);
      } catch {
        // A failed fetch is dropped; the next push brings the state.
      }
    };

    let registration;
    try {
      registration = Promise.resolve(
        listen(EVENTS.state, (event) => {
          if (cancelled) return;
          pushed = true;
          callback(event?.payload);
        }),
      );
    } catch (error) {
      registration = Promise.reject(error);
    }
    registration.then(
      (un) => {
        if (cancelled) {
          dropListener(un);
          return;
        }
        unlisten = un;
        fetchState();
      },
      // Without the listener the page still shows the state as it stands now.
      fetchState,
    );
    try {
      stopLink = onLinkChange((link) => {
        if (link !== 'connected' || cancelled) return;
        pushed = false;
        fetchState();
      });
    } catch {
      // A transport that cannot tell of its connection: the next push brings the state.
    }

    return () => {
      if (cancelled) return;
      cancelled = true;
      if (typeof stopLink === 'function') stopLink();
      if (unlisten) {
        const un = unlisten;
        unlisten = null;
        dropListener(un);
      }
    };
  }

  return {
    invoke,
    onState,
    onQuickMenu: (callback) => subscribe(EVENTS.quickMenu, () => callback()),
    onQuickMenuClose: (callback) => subscribe(EVENTS.quickMenuClose, () => callback()),
    onPhone: (callback) => subscribe(EVENTS.phone, (event) => callback(event?.payload)),
    onNotice: (callback) => subscribe(EVENTS.notice, (event) => callback(event?.payload)),
    onRemoteLink: (callback) => subscribe(EVENTS.remoteLink, (event) => callback(event?.payload)),
    hideWindow: () => invoke('plugin:window|hide', { label: label() }),
  };
}
