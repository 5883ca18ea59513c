// The preview stand-in for the application: an in-page model loaded with a sample scenario
// that answers the commands of the popup, the ask window and the quick menu, pushes state
// changes like the application does, and lets tests drive it through `__zkMock`.

import { buildScenario, historySamples } from './scenarios.js';
import { NUMERIC_SETTINGS } from './setting-defaults.js';

// Waiting and idle rows rank alike: the newer event leads, and the status sort then gathers each
// status where its first row stands.
const STATUS_RANK = { attention: 0, working: 1, waiting: 2, idle: 2, dead: 3 };
const STATUSES = ['attention', 'working', 'waiting', 'idle', 'dead'];
const NOT_LISTED = 'That session is no longer listed';
const BLANK_QR =
  '<svg xmlns="http://www.w3.org/2000/svg" width="232" height="232" viewBox="0 0 232 232"><rect width="232" height="232" fill="#ffffff"/></svg>';

const copy = (value) => structuredClone(value);
const compareText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function omitAbsent(record) {
  for (const key of Object.keys(record)) if (record[key] === undefined) delete record[key];
  return record;
}

// A session's latest hook event, which orders rows of one rank; most samples have seen none since
// their status changed.
const lastEvent = (s) => s.lastEventAt ?? s.statusChangedAt;

/** Orders and shapes the sample sessions the way the application's state builder does. */
export function buildRows(sessions, settings, now) {
  const sorted = [...sessions].sort(
    (a, b) =>
      STATUS_RANK[a.status] - STATUS_RANK[b.status] ||
      lastEvent(b) - lastEvent(a) ||
      compareText(a.id, b.id),
  );
  let rows = sorted.map((s) =>
    omitAbsent({
      id: s.id,
      project: s.project,
      title: s.title,
      branch: s.branch,
      status: s.status,
      inferred: Boolean(s.inferred),
      sinceMs: Math.max(0, now - s.statusChangedAt),
      cwd: s.cwd,
      subagents: s.subagents ?? 0,
      ageMs: s.ageMs,
      workStartedMs: s.status === 'working' ? (s.workStartedMs ?? s.statusChangedAt) : undefined,
      lastWorkMs: s.status === 'idle' ? s.lastWorkMs : undefined,
      ctxTokens: s.ctxTokens,
      ctxPercent: s.ctxPercent,
      spend: s.spend,
      spendApprox: Boolean(s.spendApprox),
      subagentSpend: s.subagentSpend,
      pid: s.pid,
      lastPrompt: s.lastPrompt,
      unseen: Boolean(s.unseen),
      focused: Boolean(s.focused),
      desktop: Boolean(s.desktop),
      costUsd: s.costUsd,
      ctxSize: s.ctxSize,
      totalTokens: s.totalTokens,
      cacheExpiresMs: s.cacheExpiresMs,
      cacheTtl: s.cacheTtl,
      finishedAtMs: s.status === 'idle' ? s.statusChangedAt : undefined,
      visitedAtMs: s.here ? now : s.visitedAt,
      here: Boolean(s.here),
    }),
  );

  const stableSort = (list, key) =>
    list
      .map((row, index) => ({ row, index, key: key(row) }))
      .sort((a, b) => {
        for (let i = 0; i < a.key.length; i += 1) if (a.key[i] !== b.key[i]) return a.key[i] - b.key[i];
        return a.index - b.index;
      })
      .map((entry) => entry.row);

  const sort = settings?.rowSort;
  if (sort === 'done') {
    const group = (r) =>
      r.status === 'attention' ? 0 : r.status === 'working' || r.status === 'waiting' ? 1 : r.finishedAtMs ? 2 : 3;
    rows = stableSort(rows, (r) => [group(r), -(r.finishedAtMs ?? 0)]);
  } else if (sort === 'seen') {
    rows = stableSort(rows, (r) => [r.here ? 0 : 1, -(r.visitedAtMs ?? 0)]);
  }
  if (sort === 'status' || sort === undefined || sort === null) {
    const first = new Map();
    rows.forEach((r, i) => {
      if (!first.has(r.status)) first.set(r.status, i);
    });
    rows = stableSort(rows, (r) => [first.get(r.status), r.status === 'idle' && r.unseen ? 0 : 1]);
  }
  return rows;
}

export function createPreviewMock({
  scenario = 'default',
  story = true,
  remote = '',
  now = () => Date.now(),
  setTimer = globalThis.setTimeout.bind(globalThis),
  setRepeat = globalThis.setInterval.bind(globalThis),
  host = globalThis,
} = {}) {
  const t0 = now();
  const model = buildScenario(scenario, t0);
  let history = historySamples(t0);
  let phone = {
    enabled: false,
    allow: '',
    actions: true,
    firewall: false,
    running: false,
    port: 0,
    fingerprint: '3f9a1c0be27d4a8855f6e1d09b7c2a4e6d3f80a1b5c9e27f4d60a8b3c1e5f927',
    hosts: ['192.168.1.24'],
    devices: [],
  };
  const remoteLink =
    remote === 'paired'
      ? { t: 'link', phase: 'online', paired: true, pc: 'Studio-PC', error: null }
      : { t: 'link', phase: 'unpaired', paired: false, pc: '', error: null };

  const subscribers = new Set();
  const quickMenuHandlers = [];
  const quickMenuCloseHandlers = [];
  const endHandlers = [];
  const phoneHandlers = [];
  const noticeHandlers = [];
  const originalTitles = new Map();
  const failures = new Map();
  const delays = new Map();
  const answers = new Map();
  const calls = {
    popupHeights: [],
    askHeights: [],
    places: [],
    decisions: [],
    answers: [],
    jumps: [],
    jumpTimes: [],
    folders: [],
    newSessions: [],
    sessionActions: [],
    searches: [],
    reopens: [],
    settings: [],
    counts: {},
  };
  const count = (name) => {
    calls.counts[name] = (calls.counts[name] ?? 0) + 1;
  };

  function buildState() {
    const at = now();
    const counts = Object.fromEntries(STATUSES.map((s) => [s, model.sessions.filter((x) => x.status === s).length]));
    return copy(
      omitAbsent({
        sessions: buildRows(model.sessions, model.settings, at),
        closed: model.closed,
        asks: model.asks.map(({ createdAt, ...ask }) =>
          omitAbsent({ ...ask, orphaned: Boolean(ask.orphaned), queuedAt: createdAt }),
        ),
        perms: model.perms.map(({ createdAt, ...perm }) => omitAbsent({ ...perm, queuedAt: createdAt ?? at })),
        hooksInstalled: model.hooksInstalled,
        counts,
        settings: model.settings,
        week: model.week ?? undefined,
        pinned: model.pinned,
        update: model.update ?? undefined,
        // The prompt a person asked to see (a click on its toast), while it waits.
        askFront: model.askFront ?? undefined,
      }),
    );
  }

  function push() {
    for (const callback of [...subscribers]) callback(buildState());
  }

  function emitPhone() {
    for (const callback of phoneHandlers) callback(copy(phone));
  }

  function listed(id) {
    return model.sessions.find((s) => s.id === id);
  }

  // Answering the last prompt of a session puts it back where it was before it asked.
  function clearAttention(sessionId, countPerms) {
    if (!sessionId) return;
    const stillAsking =
      model.asks.some((a) => a.sessionId === sessionId) ||
      (countPerms && model.perms.some((p) => p.sessionId === sessionId));
    const row = listed(sessionId);
    if (stillAsking || !row || row.status !== 'attention') return;
    row.status = row.preAskStatus ?? 'idle';
    row.statusChangedAt = now();
  }

  function removeAsk(askId) {
    const ask = model.asks.find((a) => a.id === askId);
    model.asks = model.asks.filter((a) => a.id !== askId);
    if (ask) clearAttention(ask.sessionId, false);
  }

  function shelfEntry(id) {
    return model.pinned.find((p) => p.id === id);
  }

  const wait = (ms) => new Promise((resolve) => setTimer(resolve, ms));
  const phoneCopy = () => copy(phone);

  const commands = {
    get_state: () => buildState(),
    answer_ask: ({ askId, answer, kind }) => {
      calls.answers.push({ askId, answer, kind });
      removeAsk(askId);
      push();
    },
    answer_perm: ({ permId, decision }) => {
      calls.decisions.push({ permId, decision });
      const perm = model.perms.find((p) => p.id === permId);
      model.perms = model.perms.filter((p) => p.id !== permId);
      if (perm) clearAttention(perm.sessionId, true);
      push();
    },
    jump_session: ({ sessionId }) => {
      calls.jumps.push(sessionId);
      calls.jumpTimes.push(now());
      const shelved = shelfEntry(sessionId);
      if (shelved?.later) {
        model.pinned = model.pinned.filter((p) => p.id !== sessionId);
        push();
      }
      const row = listed(sessionId);
      if (!row) {
        if (history.some((h) => h.id === sessionId)) return 'resumed';
        if (model.closed.some((c) => c.id === sessionId)) {
          model.closed = model.closed.filter((c) => c.id !== sessionId);
          push();
          return 'resumed';
        }
        if (shelved) return 'resumed';
        throw new Error(NOT_LISTED);
      }
      return row.status === 'dead' ? 'resumed' : 'focused';
    },
    close_session: ({ sessionId }) => {
      const row = listed(sessionId);
      if (row) {
        model.sessions = model.sessions.filter((s) => s.id !== sessionId);
        model.closed.unshift(
          omitAbsent({
            id: row.id,
            project: row.project,
            title: row.title,
            cwd: row.cwd,
            closedAtMs: now(),
            lastPrompt: row.lastPrompt,
          }),
        );
      }
      push();
      // A session whose process is gone has no window left to close.
      return row && row.status !== 'dead' ? 'window' : 'alreadyGone';
    },
    shelve_session: ({ sessionId, shelf }) => {
      if (shelf === null || shelf === undefined) {
        model.pinned = model.pinned.filter((p) => p.id !== sessionId);
      } else {
        const later = shelf === 'later';
        const current = shelfEntry(sessionId);
        if (!current || Boolean(current.later) !== later) {
          const source =
            current ?? listed(sessionId) ?? model.closed.find((c) => c.id === sessionId);
          if (!source) throw new Error(NOT_LISTED);
          const entry = omitAbsent({
            id: sessionId,
            project: source.project,
            title: source.title,
            cwd: source.cwd,
            pinnedAtMs: now(),
            later: later || undefined,
          });
          model.pinned = model.pinned.filter((p) => p.id !== sessionId);
          model.pinned.push(entry);
        }
      }
      push();
    },
    rename_session: ({ sessionId, name }) => {
      const row = listed(sessionId);
      if (row) {
        if (!originalTitles.has(sessionId)) originalTitles.set(sessionId, row.title);
        const trimmed = String(name ?? '').trim();
        row.title = trimmed || originalTitles.get(sessionId);
      }
      push();
    },
    session_action: ({ sessionId, action }) => {
      calls.sessionActions.push({ sessionId, action });
      const row = listed(sessionId);
      if (!row && !model.closed.some((c) => c.id === sessionId)) throw new Error(NOT_LISTED);
      if (row && row.status !== 'dead') return 'typed';
      // Only a compact runs without the session: in the background.
      if (action === 'compact') return 'started';
      throw new Error(`The session isn't running: open it to ${action === 'clear' ? 'clear its context' : 'wake its cache'}.`);
    },
    new_session: ({ cwd, name, forkOf }) => {
      calls.newSessions.push({ cwd, name, forkOf: forkOf ?? null });
      return String(name ?? '').trim();
    },
    open_folder: ({ path }) => {
      calls.folders.push(path);
    },
    reopen_group: ({ group }) => {
      calls.reopens.push({ group, at: now() });
      const failed = model.reopenFailed?.[group] ?? [];
      const entries = model.closed.filter((c) => c.group === group);
      model.closed = model.closed.filter((c) => c.group !== group || failed.some((f) => f.title === c.title));
      push();
      return { opened: entries.length - failed.length, failed };
    },
    clear_kept: ({ sessionId }) => {
      for (const entry of model.closed) {
        if (sessionId !== null && sessionId !== undefined && entry.id !== sessionId) continue;
        delete entry.restart;
        delete entry.windowClosed;
        delete entry.group;
      }
      push();
    },
    forget_closed: ({ sessionId }) => {
      model.closed =
        sessionId === null || sessionId === undefined ? [] : model.closed.filter((c) => c.id !== sessionId);
      push();
    },
    search_history: ({ query }) => {
      calls.searches.push(query);
      const terms = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
      if (terms.length === 0) return [];
      return history
        .filter((h) => !listed(h.id))
        .filter((h) => {
          const hay = [h.title, h.cwd, h.prompts].join(' ').toLowerCase();
          return terms.every((t) => hay.includes(t));
        })
        .map((h) => ({
          id: h.id,
          title: h.title,
          project: h.project,
          cwd: h.cwd,
          lastMs: h.lastMs,
          matched: terms.every((t) => h.title.toLowerCase().includes(t)) ? 'title' : 'folder',
        }));
    },
    set_setting: ({ key, value }) => {
      calls.settings.push({ key, value });
      if (key === 'phoneEnabled') {
        const on = value === true;
        phone = { ...phone, enabled: on, running: on, port: on ? 47821 : 0 };
        if (!on) delete phone.pairing;
        emitPhone();
      } else if (key === 'phoneActions') {
        phone = { ...phone, actions: value === true };
        emitPhone();
      } else if (key === 'phoneAllow') {
        phone = { ...phone, allow: String(value) };
        emitPhone();
      } else {
        model.settings[key] = NUMERIC_SETTINGS.has(key) ? Number(value) : value;
        push();
      }
    },
    install_hooks: async () => {
      await wait(350);
      if (model.error) {
        push();
        throw new Error(
          'Could not read ~/.claude/settings.json: unexpected token at line 12. Fix the JSON and try again.',
        );
      }
      model.hooksInstalled = true;
      push();
    },
    uninstall_hooks: async () => {
      await wait(200);
      model.hooksInstalled = false;
      push();
    },
    update_check: () => model.update?.version ?? null,
    update_install: () => {
      count('update_install');
      if (model.update) {
        model.update = { ...model.update, state: 'downloading', progress: 40 };
        push();
      }
    },
    show_ask_window: () => count('show_ask_window'),
    resize_popup: ({ contentHeight }) => {
      calls.popupHeights.push(contentHeight);
      count('resize_popup');
    },
    resize_ask: ({ contentHeight }) => {
      calls.askHeights.push(contentHeight);
    },
    quick_menu_place: ({ width, height }) => {
      calls.places.push({ width, height });
    },
    quick_menu_open_keelson: () => count('quick_menu_open_keelson'),
    toggle_quick_menu: () => count('toggle_quick_menu'),
    open_licenses: () => {
      host.__zkLicensesOpened = (host.__zkLicensesOpened ?? 0) + 1;
    },
    phone_status: () => {
      count('phone_status');
      return phoneCopy();
    },
    phone_pair_start: () => {
      if (!phone.running) throw new Error('Turn on phone access first.');
      phone = {
        ...phone,
        pairing: { code: 'zk1:eyJoIjpbIjE5Mi4xNjguMS4yNCJdLCJwIjo0NzgyMX0', qrSvg: BLANK_QR, expiresMs: now() + 180_000 },
      };
      return phoneCopy();
    },
    phone_pair_cancel: () => {
      phone = { ...phone };
      delete phone.pairing;
      return phoneCopy();
    },
    phone_pair_decide: ({ accept }) => {
      const request = phone.pairing?.request;
      phone = { ...phone };
      if (request && accept === true) {
        phone.devices = [
          ...phone.devices,
          {
            id: `d${phone.devices.length + 1}`,
            name: request.name,
            pairedAtMs: now(),
            lastSeenMs: now(),
            lastIp: request.ip,
            connected: true,
            canAct: true,
          },
        ];
      }
      delete phone.pairing;
      return phoneCopy();
    },
    phone_unpair: ({ id }) => {
      phone = { ...phone, devices: phone.devices.filter((d) => d.id !== id) };
      return phoneCopy();
    },
    phone_firewall: () => {
      phone = { ...phone, firewall: true };
      return phoneCopy();
    },
    remote_status: () => JSON.stringify(remoteLink),
    remote_open: () => count('remote_open'),
  };

  async function invoke(cmd, args) {
    if (!Object.hasOwn(commands, cmd)) throw new Error(`tallyhand mock: unknown command ${cmd}`);
    if (delays.has(cmd)) await wait(delays.get(cmd));
    if (failures.has(cmd)) {
      const message = failures.get(cmd);
      failures.delete(cmd);
      throw new Error(message);
    }
    if (answers.has(cmd)) {
      const value = answers.get(cmd);
      answers.delete(cmd);
      return value;
    }
    return commands[cmd](args ?? {});
  }

  function subscribe(callback) {
    subscribers.add(callback);
    callback(buildState());
    return () => subscribers.delete(callback);
  }

  if (story) {
    setRepeat(() => {
      const at = now();
      const due = model.asks.filter((a) => a.timeoutAt !== undefined && a.timeoutAt <= at);
      if (due.length === 0) return;
      for (const ask of due) removeAsk(ask.id);
      push();
    }, 1000);
    setTimer(() => {
      const s2 = listed('s2');
      if (s2?.status !== 'working') return;
      s2.status = 'idle';
      s2.statusChangedAt = now();
      push();
    }, 9000);
  }

  // The test hooks: drive the model from outside and read back what the page sent.
  const api = {
    model,
    calls,
    state: () => buildState(),
    push,
    answerAsk: (askId, answer = '', kind = 'option') => invoke('answer_ask', { askId, answer, kind }),
    phoneRequest: (name = 'Pixel 8', ip = '192.168.1.40') => {
      const pairing = phone.pairing ?? { code: 'zk1:preview', qrSvg: BLANK_QR, expiresMs: now() + 180_000 };
      phone = { ...phone, pairing: { ...pairing, request: { name, ip } } };
      emitPhone();
    },
    setWeek: (week) => {
      model.week = week ?? null;
      push();
    },
    trimSessions: (keep) => {
      model.sessions = model.sessions.slice(0, Math.max(0, keep));
      push();
    },
    addSessions: (n) => {
      const base = model.sessions.length;
      for (let i = 1; i <= n; i += 1) {
        model.sessions.push({
          id: `added-${base + i}`,
          project: `extra-${base + i}`,
          title: `Added session ${base + i}`,
          status: 'idle',
          inferred: false,
          cwd: `C:\\Users\\dana\\code\\extra-${base + i}`,
          statusChangedAt: now() - i * 60_000,
        });
      }
      push();
    },
    setUpdate: (update) => {
      model.update = update ?? null;
      push();
    },
    quickMenu: () => quickMenuHandlers.forEach((callback) => callback()),
    quickMenuClose: () => quickMenuCloseHandlers.forEach((callback) => callback()),
    /**
     * Plays the application going away for good, as its connection closing tells a page; `how` as
     * the shell tells it (none: a quit).
     */
    end: (how) => endHandlers.splice(0).forEach((callback) => callback(how)),
    /** An agent's notification while the popup is in front, as the application sends it. */
    notice: (payload) => noticeHandlers.forEach((callback) => callback(copy(payload))),
    /** Makes the next call of `cmd` answer `value` (and do nothing else), as the application could. */
    answerNext: (cmd, value) => answers.set(cmd, value),
    /** Makes every later call of `cmd` answer only after `ms` (0 or less: at once again). */
    delay: (cmd, ms) => (ms > 0 ? delays.set(cmd, ms) : delays.delete(cmd)),
    /** Replaces the past conversations that `search_history` searches. */
    setHistory: (samples) => {
      history = samples;
    },
    /** Makes the next call of `cmd` fail with `message`, as the application would. */
    failNext: (cmd, message = 'The mock was told to fail.') => failures.set(cmd, message),
    get lastAskHeight() {
      return calls.askHeights.at(-1);
    },
    get lastPopupHeight() {
      return calls.popupHeights.at(-1);
    },
    get lastPlace() {
      return calls.places.at(-1);
    },
    get lastDecision() {
      return calls.decisions.at(-1);
    },
    get lastAnswer() {
      return calls.answers.at(-1);
    },
    get lastJump() {
      return calls.jumps.at(-1);
    },
  };

  return {
    api,
    invoke,
    subscribe,
    onQuickMenu: (callback) => quickMenuHandlers.push(callback),
    onQuickMenuClose: (callback) => quickMenuCloseHandlers.push(callback),
    onEnd: (callback) => endHandlers.push(callback),
    onPhone: (callback) => phoneHandlers.push(callback),
    onNotice: (callback) => noticeHandlers.push(callback),
    hideWindow: () => count('hideWindow'),
  };
}
