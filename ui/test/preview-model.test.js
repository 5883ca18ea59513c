// The preview model behind the bridge: its built state, the answers it gives the pages, and its
// story timers, run with a hand-driven clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPreviewMock, buildRows } from '../src/shared/preview.js';
import { SCENARIOS } from '../src/shared/scenarios.js';

function mockWith(scenario, options = {}) {
  let clock = 1_700_000_000_000;
  const timers = [];
  const mock = createPreviewMock({
    scenario,
    story: options.story ?? false,
    remote: options.remote ?? '',
    now: () => clock,
    setTimer: (fn, ms) => timers.push({ fn, ms, repeat: false }),
    setRepeat: (fn, ms) => timers.push({ fn, ms, repeat: true }),
    host: {},
  });
  const pushes = [];
  mock.subscribe((s) => pushes.push(s));
  return {
    mock,
    pushes,
    advance: (ms) => {
      clock += ms;
    },
    fire: (ms) => timers.filter((t) => t.ms === ms).forEach((t) => t.fn()),
    timers,
  };
}

const errorOf = async (promise) => {
  try {
    await promise;
  } catch (e) {
    return e.message;
  }
  return null;
};

test('there are 30 scenarios and an unknown name falls back to the default sample', () => {
  assert.equal(SCENARIOS.length, 30);
  const byName = mockWith('no-such-scenario').mock.api.state();
  const fallback = mockWith('default').mock.api.state();
  assert.deepEqual(
    byName.sessions.map((s) => s.id),
    fallback.sessions.map((s) => s.id),
  );
  assert.deepEqual(
    fallback.sessions.map((s) => s.status),
    ['attention', 'working', 'working', 'idle', 'dead'],
  );
});

test('every scenario builds a state with the keys the pages read', () => {
  for (const name of SCENARIOS) {
    const s = mockWith(name).mock.api.state();
    for (const key of ['sessions', 'closed', 'asks', 'perms', 'hooksInstalled', 'counts', 'settings', 'pinned']) {
      assert.ok(key in s, `${name}: ${key}`);
    }
    const total = Object.values(s.counts).reduce((a, b) => a + b, 0);
    assert.equal(total, s.sessions.length, `${name}: counts add up`);
    for (const p of s.perms) assert.equal(typeof p.queuedAt, 'number', `${name}: perm queuedAt`);
  }
});

test('rows sort by status, newest change first, then unseen idle rows lead their group', () => {
  const now = 10_000_000;
  const at = (ago) => now - ago;
  const sessions = [
    { id: 'b', status: 'idle', statusChangedAt: at(5000) },
    { id: 'a', status: 'idle', statusChangedAt: at(5000) },
    { id: 'old-unseen', status: 'idle', statusChangedAt: at(90000), unseen: true },
    { id: 'w', status: 'working', statusChangedAt: at(100) },
    { id: 'x', status: 'attention', statusChangedAt: at(900000) },
  ];
  assert.deepEqual(
    buildRows(sessions, { rowSort: 'status' }, now).map((r) => r.id),
    ['x', 'w', 'old-unseen', 'a', 'b'],
  );
  assert.deepEqual(
    buildRows(sessions, { rowSort: 'seen' }, now).map((r) => r.id),
    ['x', 'w', 'a', 'b', 'old-unseen'],
    'no visits: the status order stands',
  );
  const row = buildRows([{ id: 'w', status: 'working', statusChangedAt: at(100) }], {}, now)[0];
  assert.equal(row.workStartedMs, at(100));
  assert.equal(row.sinceMs, 100);
  assert.equal('finishedAtMs' in row, false);
});

test('jump and close answers in preview', async () => {
  const cases = [
    // scenario, command, args, answer or error
    ['default', 'jump_session', { sessionId: 's2' }, 'focused'],
    ['default', 'jump_session', { sessionId: 's5' }, 'resumed'],
    ['default', 'jump_session', { sessionId: 'h-2b64e0d5' }, 'resumed'],
    ['default', 'jump_session', { sessionId: 'nope' }, new Error('That session is no longer listed')],
    ['closed', 'jump_session', { sessionId: 'x2' }, 'resumed'],
    ['pinned', 'jump_session', { sessionId: 'pn3' }, 'resumed'],
    ['default', 'close_session', { sessionId: 's3' }, 'window'],
    ['default', 'close_session', { sessionId: 'zz' }, 'alreadyGone'],
    ['default', 'session_action', { sessionId: 's2', action: 'wake' }, 'typed'],
    ['default', 'session_action', { sessionId: 's5', action: 'compact' }, 'started'],
    ['default', 'new_session', { cwd: 'C:\\x', name: '  spike  ', forkOf: null }, 'spike'],
    ['default', 'reopen_group', { group: 'g' }, { opened: 0, failed: [] }],
    ['default', 'update_check', undefined, null],
    ['default', 'frobnicate', {}, new Error('tallyhand mock: unknown command frobnicate')],
    ['default', 'phone_pair_start', undefined, new Error('Turn on phone access first.')],
    ['default', 'remote_status', undefined, '{"t":"link","phase":"unpaired","paired":false,"pc":"","error":null}'],
  ];
  for (const [scenario, cmd, args, expected] of cases) {
    const { mock } = mockWith(scenario);
    if (expected instanceof Error) {
      assert.equal(await errorOf(mock.invoke(cmd, args)), expected.message, `${scenario} ${cmd}`);
    } else {
      assert.deepEqual(await mock.invoke(cmd, args), expected, `${scenario} ${cmd}`);
    }
  }
});

test('a closed entry that is jumped to leaves the closed list; a Later one goes back to the list', async () => {
  const { mock, pushes } = mockWith('closed');
  await mock.invoke('jump_session', { sessionId: 'x1' });
  assert.deepEqual(pushes.at(-1).closed.map((c) => c.id), ['x2', 'x3']);

  const later = mockWith('pinned');
  await later.mock.invoke('shelve_session', { sessionId: 'pn2', shelf: 'later' });
  assert.equal(later.pushes.at(-1).pinned.find((p) => p.id === 'pn2').later, true);
  assert.equal(await later.mock.invoke('jump_session', { sessionId: 'pn2' }), 'focused');
  assert.equal(later.pushes.at(-1).pinned.some((p) => p.id === 'pn2'), false);
});

test('shelving moves an entry between shelves and refuses unknown ids', async () => {
  const { mock, pushes } = mockWith('pinned');
  await mock.invoke('shelve_session', { sessionId: 'pn1', shelf: 'later' });
  const pinned = pushes.at(-1).pinned;
  assert.deepEqual(pinned.map((p) => [p.id, p.later ?? false]), [['pn3', false], ['pn1', true]]);
  await mock.invoke('shelve_session', { sessionId: 'pn1', shelf: null });
  assert.deepEqual(pushes.at(-1).pinned.map((p) => p.id), ['pn3']);
  assert.equal(
    await errorOf(mock.invoke('shelve_session', { sessionId: 'ghost', shelf: 'pinned' })),
    'That session is no longer listed',
  );
});

test('answering the last prompt of a session restores its status before the ask', async () => {
  const { mock, pushes } = mockWith('perm');
  await mock.invoke('answer_perm', { permId: 'p1', decision: 'allow' });
  assert.equal(pushes.at(-1).sessions[0].status, 'attention', 'an ask of the session is still pending');
  await mock.invoke('answer_ask', { askId: 'k1', answer: 'Yes', kind: 'option' });
  assert.equal(pushes.at(-1).sessions[0].status, 'working');
  assert.deepEqual(mock.api.calls.decisions, [{ permId: 'p1', decision: 'allow' }]);
  assert.deepEqual(mock.api.lastAnswer, { askId: 'k1', answer: 'Yes', kind: 'option' });
});

test('renaming keeps the automatic title to fall back on', async () => {
  const { mock, pushes } = mockWith('default');
  const title = (s) => s.sessions.find((r) => r.id === 's4').title;
  await mock.invoke('rename_session', { sessionId: 's4', name: '  Docs pass  ' });
  assert.equal(title(pushes.at(-1)), 'Docs pass');
  await mock.invoke('rename_session', { sessionId: 's4', name: 'Second' });
  await mock.invoke('rename_session', { sessionId: 's4', name: '   ' });
  assert.equal(title(pushes.at(-1)), 'Rewrite the install guide');
});

test('history search needs every term and skips listed sessions', async () => {
  const { mock } = mockWith('default');
  const search = (query) => mock.invoke('search_history', { query });
  assert.deepEqual(await search('   '), []);
  assert.deepEqual((await search('FLAKY login')).map((h) => [h.id, h.matched]), [['h-2b64e0d5', 'title']]);
  assert.deepEqual((await search('cookie orchard')).map((h) => [h.id, h.matched]), [['h-2b64e0d5', 'folder']]);
  assert.deepEqual(await search('flaky quillmate'), []);
});

test('phone settings change the phone status and notify its listeners without a state push', async () => {
  const { mock, pushes } = mockWith('default');
  const phones = [];
  mock.onPhone((p) => phones.push(p));
  const before = pushes.length;
  await mock.invoke('set_setting', { key: 'phoneEnabled', value: true });
  assert.deepEqual([phones.at(-1).running, phones.at(-1).port], [true, 47821]);
  const paired = await mock.invoke('phone_pair_start');
  assert.match(paired.pairing.code, /^zk1:/);
  mock.api.phoneRequest('Pixel 8', '192.168.1.40');
  const decided = await mock.invoke('phone_pair_decide', { accept: true });
  assert.deepEqual(
    decided.devices.map((d) => [d.id, d.name, d.lastIp, d.canAct]),
    [['d1', 'Pixel 8', '192.168.1.40', true]],
  );
  assert.equal('pairing' in decided, false);
  await mock.invoke('set_setting', { key: 'phoneEnabled', value: false });
  assert.deepEqual([phones.at(-1).running, phones.at(-1).port], [false, 0]);
  assert.equal(pushes.length, before, 'phone keys push no state');
  await mock.invoke('set_setting', { key: 'closedKeepDays', value: '14' });
  assert.equal(pushes.at(-1).settings.closedKeepDays, 14);
});

test('story timers expire asks and finish s2; with the story off nothing moves', () => {
  const on = mockWith('default', { story: true });
  on.advance(91_000);
  on.fire(1000);
  assert.deepEqual(on.pushes.at(-1).asks.map((a) => a.id), ['a2']);
  on.fire(9000);
  assert.equal(on.pushes.at(-1).sessions.find((s) => s.id === 's2').status, 'idle');

  const off = mockWith('default', { story: false });
  assert.equal(off.timers.length, 0);
});

test('a failure injected for one call fails that call only', async () => {
  const { mock } = mockWith('default');
  mock.api.failNext('answer_ask', 'That question was already answered.');
  assert.equal(
    await errorOf(mock.invoke('answer_ask', { askId: 'a1', answer: 'x', kind: 'option' })),
    'That question was already answered.',
  );
  assert.equal(await mock.invoke('answer_ask', { askId: 'a1', answer: 'x', kind: 'option' }), undefined);
});
