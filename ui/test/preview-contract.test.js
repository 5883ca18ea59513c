// The preview model held to the program it stands in for. One fixed set of sessions is played twice:
// as hook events, process listings and focus marks through the program's own session table, state
// builder and command table (tests/contract/preview_state.cpp, on a clock the script sets), and as
// sample sessions through the preview model the page tests run against. Both must give the same
// rows in the same order, the same counts and the same answers to the commands the preview fakes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createPreviewMock } from '../src/shared/preview.js';
import { SAMPLE_SETTINGS } from '../src/shared/scenarios.js';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const harness =
  process.env.TALLYHAND_PREVIEW_STATE ??
  [join(repo, 'build/debug/tests/preview_state'), join(repo, 'build/release/tests/preview_state')].find((p) =>
    existsSync(p),
  );

const T0 = 1_700_000_000_000;
const at = (s) => T0 + s * 1000;
const NOW = 600; // the moment both sides are read at, in seconds after T0

// The sessions, each told as the hook events that bring it where it stands at NOW (seconds after
// T0, kind, payload), and as the preview model keeps it. Chosen so that every ordering rule the
// preview imitates decides somewhere: the status ranks, newest event first within a rank, waiting
// and idle ranked alike, an unseen idle row leading its group, a newer event that changes no
// status, a dead row, visits and the row in front for the other two sorts.
// Ids are hex, as Claude Code's are: a… asks, b… works, c… waits on a subagent, d… is done, e… has
// ended, f… is nobody's.
const SESSIONS = [
  {
    id: 'a1',
    project: 'harbor-ledger',
    prompt: 'Reconcile the March imports',
    pid: 4101,
    events: [
      [1, 'SessionStart'],
      [2, 'UserPromptSubmit'],
      [300, 'Notification', { notification_type: 'permission_prompt', message: 'Claude needs your permission' }],
    ],
    model: { status: 'attention', since: 300 },
  },
  {
    id: 'b1',
    project: 'orchard-api',
    prompt: 'Migrate the job queue',
    pid: 4102,
    events: [
      [3, 'SessionStart'],
      [100, 'UserPromptSubmit'],
      // Changes no status, yet moves the row up among the working ones.
      [450, 'PostToolUse'],
    ],
    model: { status: 'working', since: 100, lastEvent: 450, workStarted: 100 },
  },
  {
    id: 'b2',
    project: 'quillmate',
    prompt: 'Tighten the tokenizer tests',
    pid: 4103,
    events: [
      [4, 'SessionStart'],
      [400, 'UserPromptSubmit'],
    ],
    model: { status: 'working', since: 400, workStarted: 400 },
  },
  {
    id: 'c1',
    project: 'lantern-docs',
    prompt: 'Plan the ledger split',
    pid: 4104,
    events: [
      [5, 'SessionStart'],
      [10, 'UserPromptSubmit'],
      [11, 'SubagentStart'],
      [150, 'Stop'],
    ],
    model: { status: 'waiting', since: 150, subagents: 1 },
  },
  {
    id: 'd1',
    project: 'copper-kiln',
    prompt: 'Proofread the changelog',
    pid: 4105,
    // Started after the first build: no build saw it work, so nothing is unseen.
    events: [
      [21, 'SessionStart'],
      [22, 'UserPromptSubmit'],
      [200, 'Stop'],
    ],
    model: { status: 'idle', since: 200, lastWork: 178 },
  },
  {
    id: 'd2',
    project: 'tidewater',
    prompt: 'Rewrite the install guide',
    pid: 4108,
    events: [
      [23, 'SessionStart'],
      [24, 'UserPromptSubmit'],
      [250, 'Stop'],
    ],
    model: { status: 'idle', since: 250, lastWork: 226 },
  },
  {
    id: 'd3',
    project: 'marsh-lights',
    prompt: 'Bump the argument parser',
    pid: 4106,
    // Working when the first build is made (below), finished after it: not seen yet.
    events: [
      [8, 'SessionStart'],
      [9, 'UserPromptSubmit'],
      [120, 'Stop'],
    ],
    model: { status: 'idle', since: 120, lastWork: 111, unseen: true },
  },
  {
    id: 'e1',
    project: 'saltbox',
    prompt: 'Find the flaky login test',
    pid: 4107,
    events: [
      [12, 'SessionStart'],
      [13, 'UserPromptSubmit'],
      [14, 'Stop'],
    ],
    // Its process is missing from the listing at 500.
    model: { status: 'dead', since: 500, lastEvent: 14, lastWork: 1 },
  },
];

const FIRST_BUILD = 20;
const LISTING = 500;
// The focus watcher's record: who is in front, and earlier visits.
const MARKS = { focused: 'd2', here: true, visited: { 'b2': at(480), 'e1': at(350) } };
const cwdOf = (project) => `/home/dana/code/${project}`;

function envelope(session, kind, extra = {}) {
  const payload = { session_id: session.id, cwd: cwdOf(session.project), hook_event_name: kind, ...extra };
  if (kind === 'UserPromptSubmit') payload.prompt = session.prompt;
  if (kind === 'SessionStart') payload.source = 'startup';
  return { v: 1, event: kind, payload, extra: { claudePid: session.pid } };
}

/** The script the program plays: every event in time order, a first build, the listing, the marks. */
function script(settings, tail = []) {
  const events = SESSIONS.flatMap((s) => s.events.map(([t, kind, extra]) => ({ t, step: { event: envelope(s, kind, extra) } })));
  const others = [
    { t: FIRST_BUILD, step: { push: true } },
    { t: LISTING, step: { alive: SESSIONS.filter((s) => s.model.status !== 'dead').map((s) => s.pid) } },
    { t: NOW, step: { marks: MARKS } },
  ];
  const steps = [...events, ...others]
    .sort((a, b) => a.t - b.t)
    .map(({ t, step }) => ({ at: at(t), ...step }));
  steps.push({ at: at(NOW), state: true }, ...tail.map((step) => ({ at: at(NOW), ...step })));
  return { settings, steps };
}

function runProgram(settings, tail) {
  assert.ok(harness, 'build preview_state first (the debug build makes it)');
  const run = spawnSync(harness, [], {
    input: JSON.stringify(script(settings, tail)),
    encoding: 'utf8',
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    timeout: 60_000,
  });
  assert.equal(run.status, 0, `preview_state failed: ${run.error ?? ''}${run.stderr}`);
  return JSON.parse(run.stdout);
}

/** The same sessions as the preview model keeps them, read at NOW. */
function previewMock(settings) {
  const mock = createPreviewMock({ scenario: 'empty', story: false, now: () => at(NOW), host: {} });
  mock.api.model.sessions = SESSIONS.map((s) =>
    Object.fromEntries(
      Object.entries({
        id: s.id,
        project: s.project,
        title: s.prompt,
        status: s.model.status,
        inferred: false,
        cwd: cwdOf(s.project),
        subagents: s.model.subagents ?? 0,
        pid: s.pid,
        lastPrompt: s.prompt,
        statusChangedAt: at(s.model.since),
        lastEventAt: at(s.model.lastEvent ?? s.model.since),
        workStartedMs: s.model.workStarted === undefined ? undefined : at(s.model.workStarted),
        lastWorkMs: s.model.lastWork === undefined ? undefined : s.model.lastWork * 1000,
        unseen: s.model.unseen ?? false,
        focused: MARKS.focused === s.id,
        here: MARKS.focused === s.id && MARKS.here,
        visitedAt: MARKS.visited[s.id],
      }).filter(([, v]) => v !== undefined),
    ),
  );
  Object.assign(mock.api.model.settings, settings);
  return mock;
}

// What a row shows that the preview works out itself. Left out: `ageMs` (how long the session has
// run: the sample gives it as a figure of its own), and `workStartedMs` / `lastWorkMs` outside the
// statuses whose cells show them (working / idle), where the program keeps them but no page reads
// them. Token, cost and cache figures come from captures neither side has here.
const ROW_FIELDS = [
  'id',
  'project',
  'title',
  'status',
  'inferred',
  'sinceMs',
  'cwd',
  'subagents',
  'pid',
  'lastPrompt',
  'unseen',
  'focused',
  'here',
  'desktop',
  'spendApprox',
  'finishedAtMs',
  'visitedAtMs',
];
function shown(row) {
  const out = {};
  for (const key of ROW_FIELDS) if (key in row) out[key] = row[key];
  if (row.status === 'working') out.workStartedMs = row.workStartedMs;
  if (row.status === 'idle') out.lastWorkMs = row.lastWorkMs;
  return out;
}

for (const rowSort of ['status', 'done', 'seen']) {
  test(`rows, their order and the counts match the program under rowSort "${rowSort}"`, () => {
    const settings = { onboardingDone: true, rowSort };
    const [{ state: program }] = runProgram(settings);
    const preview = previewMock(settings).api.state();
    assert.deepEqual(
      preview.sessions.map((r) => r.id),
      program.sessions.map((r) => r.id),
      'row order',
    );
    assert.deepEqual(preview.sessions.map(shown), program.sessions.map(shown));
    assert.deepEqual(preview.counts, program.counts);
  });
}

test('the set of sessions decides every ordering rule it was chosen for', () => {
  // Guards the fixture: a change to the events that stops a rule from deciding fails here first.
  const [{ state }] = runProgram({ onboardingDone: true, rowSort: 'status' });
  assert.deepEqual(
    state.sessions.map((r) => [r.id, r.status, r.unseen]),
    [
      ['a1', 'attention', false],
      ['b1', 'working', false],
      ['b2', 'working', false],
      ['d3', 'idle', true],
      ['d2', 'idle', false],
      ['d1', 'idle', false],
      ['c1', 'waiting', false],
      ['e1', 'dead', false],
    ],
  );
  assert.equal(SAMPLE_SETTINGS.rowSort, 'status', 'the samples sort as the program does by default');
});

// The commands whose answers the preview fakes, where the program's answer needs no terminal: a
// rename and its fallback, the shelves, the refusals of ids nobody lists, the actions and the close
// of a session whose process is gone.
const GHOST = 'f0';
const COMMANDS = [
  ['rename_session', { sessionId: 'b1', name: '  Spike notes  ' }],
  ['state'],
  ['rename_session', { sessionId: 'b1', name: '   ' }],
  ['shelve_session', { sessionId: GHOST, shelf: 'pinned' }],
  ['shelve_session', { sessionId: 'a1', shelf: 'pinned' }],
  ['shelve_session', { sessionId: 'c1', shelf: 'later' }],
  ['shelve_session', { sessionId: 'a1', shelf: 'later' }],
  ['state'],
  ['shelve_session', { sessionId: 'c1', shelf: null }],
  ['jump_session', { sessionId: GHOST }],
  ['session_action', { sessionId: GHOST, action: 'wake' }],
  ['session_action', { sessionId: 'e1', action: 'wake' }],
  ['session_action', { sessionId: 'e1', action: 'clear' }],
  ['close_session', { sessionId: GHOST }],
  ['close_session', { sessionId: 'e1' }],
  ['state'],
  ['forget_closed', { sessionId: 'e1' }],
  ['state'],
];

// What a state shows beyond its rows. The program stamps a shelf entry with the wall clock rather
// than the table's, so `pinnedAtMs` is compared only as present.
const shelves = (state) => state.pinned.map(({ pinnedAtMs, ...entry }) => ({ ...entry, stamped: typeof pinnedAtMs === 'number' }));
const visible = (state) => ({
  sessions: state.sessions.map(shown),
  counts: state.counts,
  pinned: shelves(state),
  closed: state.closed,
});

test('commands answer and change the state as the program does', async () => {
  const settings = { onboardingDone: true, rowSort: 'status' };
  const tail = COMMANDS.map(([cmd, args]) => (cmd === 'state' ? { state: true } : { invoke: cmd, args }));
  const program = runProgram(settings, tail).slice(1);
  const mock = previewMock(settings);
  const preview = [];
  for (const [cmd, args] of COMMANDS) {
    if (cmd === 'state') {
      preview.push({ state: mock.api.state() });
      continue;
    }
    try {
      const value = await mock.invoke(cmd, args);
      preview.push({ invoke: cmd, ok: true, value: value ?? null });
    } catch (e) {
      preview.push({ invoke: cmd, ok: false, error: e.message });
    }
  }
  assert.equal(preview.length, program.length);
  for (let i = 0; i < program.length; i += 1) {
    const [p, q] = [preview[i], program[i]];
    const what = `step ${i}: ${COMMANDS[i][0]} ${JSON.stringify(COMMANDS[i][1] ?? {})}`;
    if (q.state) assert.deepEqual(visible(p.state), visible(q.state), what);
    else assert.deepEqual(p, q, what);
  }
});
