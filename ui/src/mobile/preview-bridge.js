// The bridge the screens use in a plain browser, where no phone app and no remote window
// supplies one: a sample PC that answers requests and actions, and the object `__zkMobile`
// through which a page (or a test) drives it and reads back what the screens sent.

const MIN = 60_000;

function sampleState(now, pins) {
  const sessions = [
    {
      id: 'p-attn',
      title: 'Migrate the billing webhooks',
      project: 'ledgerline',
      status: 'attention',
      unseen: false,
      statusSinceMs: now - 2 * MIN,
      visitedAtMs: now - 40 * MIN,
      here: false,
      desktop: false,
      branch: 'feat/webhooks-v2',
      cwd: '/home/dev/src/ledgerline',
      cacheExpiresMs: now + 12 * MIN,
      cacheTtl: '1h',
      ctxPercent: 78,
      ctxTokens: 156_000,
      ctxSize: 200_000,
      costUsd: 4.62,
    },
    {
      id: 'p-work',
      title: 'Speed up the thumbnail worker',
      project: 'picturebox',
      status: 'working',
      unseen: false,
      statusSinceMs: now - 3 * MIN - 20_000,
      visitedAtMs: now - 8 * MIN,
      here: false,
      desktop: false,
      branch: 'perf/thumbs',
      cwd: '/home/dev/src/picturebox',
      cacheExpiresMs: now + 58 * MIN,
      ctxPercent: 41,
      ctxTokens: 82_000,
      ctxSize: 200_000,
      costUsd: 1.2,
    },
    {
      id: 'p-idle',
      title: 'Write the release notes for 2.4',
      project: 'fieldnotes',
      status: 'idle',
      unseen: true,
      statusSinceMs: now - 6 * MIN,
      finishedAtMs: now - 6 * MIN,
      visitedAtMs: now - 1 * MIN,
      here: true,
      desktop: true,
      cwd: '/home/dev/src/fieldnotes',
      cacheExpiresMs: now + 24 * MIN,
      ctxPercent: 93,
      costUsd: 0.4,
    },
    {
      id: 'p-old',
      title: 'Tidy the CSV importer',
      project: 'ledgerline',
      status: 'idle',
      unseen: false,
      statusSinceMs: now - 5 * 60 * MIN,
      finishedAtMs: now - 5 * 60 * MIN,
      visitedAtMs: now - 4 * 60 * MIN,
      here: false,
      desktop: false,
      cwd: '/home/dev/src/ledgerline/importer',
      cacheExpiresMs: now - 4 * 60 * MIN,
    },
  ];
  const state = {
    t: 'state',
    sessions,
    closed: [
      { id: 'p-closed', title: 'Sketch the onboarding emails', project: 'mailroom', cwd: '/home/dev/src/mailroom', closedAtMs: now - 52 * MIN },
    ],
    pinned: [],
    asks: [
      {
        id: 'ask-1',
        sessionId: 'p-attn',
        project: 'ledgerline',
        question: 'Which retry policy should the webhook sender use?',
        detail: 'Failed deliveries currently retry 3 times within a minute.',
        options: ['Exponential back-off', 'Fixed 30 s', 'No retries'],
        expired: false,
      },
    ],
    perms: [
      {
        id: 'perm-1',
        sessionId: 'p-attn',
        project: 'ledgerline',
        toolName: 'Bash',
        toolInput: 'npm run migrate -- --env staging',
        expiresAt: now - 20_000 + 70_000,
      },
    ],
    counts: { attention: 1, working: 1, waiting: 0, idle: 2, dead: 0 },
    week: {
      usedPct: 46,
      paceDelta: 7.4,
      resetsAtMs: now + 2 * 24 * 60 * MIN + 5 * 60 * MIN,
      costUsd: 61.3,
      cost24hUsd: 9.8,
      costByModel: [
        { model: 'Opus', usd: 48.2 },
        { model: 'Sonnet', usd: 13.1 },
      ],
    },
    finishedStyle: 'ember',
  };
  if (pins) {
    state.pinned = [
      { id: 'p-work', title: 'Speed up the thumbnail worker', project: 'picturebox', cwd: '/home/dev/src/picturebox' },
      { id: 'p-gone', title: 'Prototype the export dialog', project: 'fieldnotes', cwd: '/home/dev/src/fieldnotes' },
      { id: 'p-old', title: 'Tidy the CSV importer', project: 'ledgerline', cwd: '/home/dev/src/ledgerline/importer', later: true },
    ];
  }
  return state;
}

function sampleTranscript(now) {
  const at = (m) => new Date(now - m * MIN).toISOString();
  return [
    { kind: 'user', text: 'The webhook sender drops events when the queue restarts. Can you find out why?', at: at(30) },
    { kind: 'tool', text: 'Grep: enqueueWebhook', at: at(29) },
    { kind: 'tool', text: 'Read: src/webhooks/sender.ts', at: at(29) },
    { kind: 'tool', text: 'Read: src/queue/worker.ts', at: at(28) },
    {
      kind: 'assistant',
      text: 'The sender acknowledges a job **before** it posts the event, so a restart between the two loses it.\n\n| Step | Now | Fix |\n|---|---|---|\n| ack | first | last |\n| post | second | first |\n\nI can move the acknowledgement after a successful post.',
      at: at(27),
    },
    { kind: 'user', text: 'Yes, do that, and add a test for the restart case.', at: at(20) },
    { kind: 'tool', text: 'Edit: src/webhooks/sender.ts', at: at(19) },
    { kind: 'tool', text: 'Write: test/webhooks/restart.test.ts', at: at(18) },
    { kind: 'tool', text: 'Bash: npm test -- webhooks', at: at(17) },
    { kind: 'assistant', text: 'Done: the acknowledgement now follows the post, and the new test restarts the queue mid-delivery. All 48 webhook tests pass.', at: at(16) },
    { kind: 'user', text: 'Great. Now the retries.', at: at(5) },
    { kind: 'tool', text: '❓ Which retry policy should the webhook sender use?\n  · Exponential back-off\n  · Fixed 30 s\n  · No retries', at: at(2) },
  ];
}

function samplePrompts(now) {
  const at = (m) => new Date(now - m * MIN).toISOString();
  return [
    { id: 'p-attn', text: 'Great. Now the retries.', at: at(5) },
    { id: 'p-work', text: 'Profile the resize step and cache the decoded images.', at: at(9) },
    { id: 'p-attn', text: 'Yes, do that, and add a test for the restart case.', at: at(20) },
    { id: 'p-work', text: 'Why is the thumbnail worker slow on large PNGs?', at: at(26) },
    { id: 'p-attn', text: 'The webhook sender drops events when the queue restarts. Can you find out why?', at: at(30) },
  ];
}

function sampleHistory(now) {
  const day = 24 * 60 * MIN;
  return [
    { id: 'h-1', title: 'Retry failed webhook deliveries', project: 'ledgerline', cwd: '/home/dev/src/ledgerline', lastMs: now - 6 * day, matched: 'title' },
    { id: 'h-2', title: 'Sort out the flaky upload test', project: 'picturebox', cwd: '/home/dev/src/picturebox', lastMs: now - 18 * day, matched: '“…the upload test fails when the webhook…”' },
    { id: 'h-3', title: 'Plan the 2.4 release', project: 'fieldnotes', cwd: '/home/dev/src/fieldnotes', lastMs: now - 33 * day, matched: 'folder' },
  ];
}

/** Builds the preview bridge, installs `__zkMobile`, and returns the bridge. */
export function createPreviewBridge(win = globalThis) {
  const params = new URLSearchParams(win.location?.search ?? '');
  const now = Date.now();
  const unpaired = params.get('state') === 'unpaired';
  let link = {
    t: 'link',
    phase: unpaired ? 'unpaired' : 'online',
    paired: !unpaired,
    pc: 'STUDIO-PC',
    error: null,
    stay: true,
    lock: true,
    replyLock: '2m',
    actions: !unpaired && params.get('actions') !== 'off',
    version: '1.8.0',
    update: params.get('update') ?? 'idle',
    updateVersion: '1.9.0',
    updateError: null,
  };
  if (params.get('platform') === 'desktop') link.platform = 'desktop';
  const state = sampleState(now, params.get('pins') === 'on');
  const transcript = sampleTranscript(now);
  const prompts = samplePrompts(now);
  const history = sampleHistory(now);

  const rec = {
    sent: [],
    acts: [],
    spoken: [],
    rates: [],
    stops: 0,
    listens: 0,
    listenLang: null,
    listenEngine: null,
    replyLocks: [],
    pairCodes: [],
    cues: [],
    awake: [],
    talkEnds: 0,
    stopListens: 0,
    copied: [],
    scans: 0,
    unpairs: 0,
    failNext: null,
    sayfern: params.get('sayfern') !== 'off',
  };

  const receive = (msg) => {
    if (typeof win.zkReceive === 'function') win.zkReceive(typeof msg === 'string' ? msg : JSON.stringify(msg));
  };
  const later = (msg, ms = 0) => setTimeout(() => receive(typeof msg === 'function' ? msg() : msg), ms);
  const pushLink = (changes) => {
    link = { ...link, ...changes };
    later({ ...link });
  };
  const pushState = () => later(() => ({ ...state }));

  function send(json) {
    let msg;
    try {
      msg = JSON.parse(json);
    } catch {
      return;
    }
    rec.sent.push(msg);
    if (msg.t === 'open') {
      const missing = msg.id === 'p-old';
      later({ t: 'chat', id: msg.id, items: missing ? [] : transcript, start: msg.id === 'p-attn' ? 5000 : 0, missing });
    } else if (msg.t === 'more') {
      const before = Number(msg.before) || 0;
      const at = (m) => new Date(now - (40 + before / 100) * MIN - m * MIN).toISOString();
      const items = [
        { kind: 'user', text: `An earlier question (before ${before}).`, at: at(3) },
        { kind: 'tool', text: 'Read: README.md', at: at(2) },
        { kind: 'assistant', text: `An earlier answer (before ${before}).`, at: at(1) },
      ];
      later({ t: 'chatMore', id: msg.id, items, start: Math.max(0, before - 2500) }, 50);
    } else if (msg.t === 'prompts') {
      const ids = Array.isArray(msg.ids) ? msg.ids : [];
      later({ t: 'prompts', ids, items: prompts.filter((p) => ids.includes(p.id)) });
    } else if (msg.t === 'search') {
      const words = String(msg.q ?? '').toLowerCase().split(/\s+/).filter((w) => w !== '');
      const hits = history.filter((h) => {
        const hay = [h.title, h.project, h.cwd, h.matched].join(' ').toLowerCase();
        return words.every((w) => hay.includes(w));
      });
      later({ t: 'searchResult', q: msg.q, hits });
    }
  }

  function act(body, ref, talk = false) {
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      parsed = null;
    }
    rec.acts.push({ body: parsed, ref, talk });
    const error = rec.failNext;
    rec.failNext = null;
    setTimeout(() => {
      if (error) {
        receive({ t: 'acted', ref, ok: false, error });
        return;
      }
      receive({ t: 'acted', ref, ok: true });
      if (parsed?.do === 'answer') {
        state.asks = state.asks.filter((a) => a.id !== parsed.askId);
        receive({ ...state });
      } else if (parsed?.do === 'perm') {
        state.perms = state.perms.filter((p) => p.id !== parsed.permId);
        receive({ ...state });
      }
    }, 50);
  }

  const bridge = {
    status: () => JSON.stringify(link),
    lastState: () => (link.paired ? JSON.stringify(state) : ''),
    takeFocus: () => params.get('focus') ?? '',
    send,
    act: (body, ref) => act(body, ref, false),
    actTalk: (body, ref) => act(body, ref, true),
    scan: () => {
      rec.scans += 1;
      pushLink({ phase: 'pairing', error: null });
    },
    pairWith: (code) => {
      rec.pairCodes.push(code);
      if (!String(code).startsWith('zk1:')) later({ t: 'toast', text: 'That isn’t a Tallyhand pairing code.' });
      else pushLink({ phase: 'pairing', error: null });
    },
    unpair: () => {
      rec.unpairs += 1;
      pushLink({ phase: 'unpaired', paired: false, actions: false });
    },
    setStay: (on) => pushLink({ stay: on === true }),
    setLock: (on) => pushLink({ lock: on === true }),
    updateNow: () => pushLink({ update: 'installing' }),
    setReplyLock: (policy, ref) => {
      rec.replyLocks.push({ policy, ref });
      setTimeout(() => {
        link = { ...link, replyLock: policy };
        receive({ ...link });
        receive({ t: 'acted', ref, ok: true });
      }, 50);
    },
    speak: (key, parts, rate, lang) => {
      let list = [];
      try {
        list = JSON.parse(parts);
      } catch {
        list = [];
      }
      rec.spoken.push({ key, parts: list, rate, lang });
      later({ t: 'tts', key, state: 'chunk', n: 0 });
    },
    stopSpeaking: () => {
      rec.stops += 1;
    },
    setSpeechRate: (rate) => rec.rates.push(rate),
    talkKey: () => 'preview-talk-key',
    talkEnd: () => {
      rec.talkEnds += 1;
    },
    listen: (lang, engine) => {
      rec.listens += 1;
      rec.listenLang = lang;
      rec.listenEngine = engine;
    },
    stopListening: () => {
      rec.stopListens += 1;
    },
    engines: () => JSON.stringify({ sayfern: rec.sayfern }),
    cue: (name) => rec.cues.push(name),
    keepAwake: (on) => rec.awake.push(on === true),
    copy: (label, value) => rec.copied.push({ label, text: value }),
  };

  rec.deliver = (msg) => receive(msg);
  rec.speechDone = (key) => receive({ t: 'tts', key, state: 'done' });
  rec.heard = (heardState, heardText = '') => receive({ t: 'heard', state: heardState, text: heardText });
  rec.setStatus = (id, status) => {
    const session = state.sessions.find((s) => s.id === id);
    if (!session) return;
    const before = session.status;
    session.status = status;
    session.statusSinceMs = Date.now();
    if (before === 'attention' && status !== 'attention') state.asks = state.asks.filter((a) => a.sessionId !== id);
    receive({ ...state });
  };
  rec.paired = () => {
    link = { ...link, phase: 'online', paired: true, actions: params.get('actions') !== 'off', error: null };
    receive({ ...link });
    receive({ ...state });
  };
  rec.state = state;
  win.__zkMobile = rec;
  return bridge;
}
