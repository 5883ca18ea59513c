// The bridge's ordering rules inside the shell, run over a scripted transport: one state fetch
// once the listener is registered (and again once a dropped connection is back), pushes winning
// over an answer they overtake, and cancelling before the registration completes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createShellBridge } from '../src/shared/shell-bridge.js';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

/** A transport whose registrations and `get_state` answers the test releases by hand. */
function scriptedTransport() {
  const t = { calls: [], handlers: new Map(), registrations: [], fetches: [], unlistened: [] };
  t.invoke = (cmd, ...rest) => {
    t.calls.push([cmd, ...rest]);
    if (cmd === 'get_state') {
      const d = deferred();
      t.fetches.push(d);
      return d.promise;
    }
    return Promise.resolve(null);
  };
  t.listen = (name, handler) => {
    const d = deferred();
    t.registrations.push({ name, d });
    t.handlers.set(name, handler);
    return d.promise;
  };
  t.complete = (i = 0) => t.registrations[i].d.resolve(() => t.unlistened.push(t.registrations[i].name));
  t.emit = (name, payload) => t.handlers.get(name)({ event: name, payload });
  t.label = () => 'ask';
  t.links = new Set();
  t.onLinkChange = (handler) => {
    t.links.add(handler);
    return () => t.links.delete(handler);
  };
  t.link = (state) => [...t.links].forEach((h) => h(state));
  return t;
}

test('onState fetches the state once, after its listener is registered', async () => {
  const t = scriptedTransport();
  const seen = [];
  createShellBridge(t).onState((s) => seen.push(s.n));
  assert.equal(t.registrations[0].name, 'keelson://state');
  assert.equal(t.fetches.length, 0, 'no fetch before the listener is in place');
  t.complete();
  await tick();
  assert.equal(t.fetches.length, 1, 'one fetch follows the registration');
  t.fetches[0].resolve({ n: 'fetched' });
  await tick();
  t.emit('keelson://state', { n: 'push-after' });
  await tick();
  assert.equal(t.fetches.length, 1, 'no second fetch');
  assert.deepEqual(seen, ['fetched', 'push-after']);
});

test('a push that overtakes the fetched state stands; the older answer is dropped', async () => {
  for (const [name, script, expected] of [
    ['push while the fetch is out', (t) => {
      t.emit('keelson://state', { n: 'push' });
      t.fetches[0].resolve({ n: 'fetched' });
    }, ['push']],
    ['push after the answer', (t) => {
      t.fetches[0].resolve({ n: 'fetched' });
      return tick().then(() => t.emit('keelson://state', { n: 'push' }));
    }, ['fetched', 'push']],
  ]) {
    const t = scriptedTransport();
    const seen = [];
    createShellBridge(t).onState((s) => seen.push(s.n));
    t.complete();
    await tick();
    await script(t);
    await tick();
    assert.deepEqual(seen, expected, name);
  }
});

test('once a dropped connection is back the state is fetched again, by the same rule', async () => {
  for (const [name, script, expected] of [
    ['answered', (t) => t.fetches[1].resolve({ n: 'refetched' }), ['fetched', 'refetched']],
    ['overtaken by a push', (t) => {
      t.emit('keelson://state', { n: 'push' });
      t.fetches[1].resolve({ n: 'refetched' });
    }, ['fetched', 'push']],
  ]) {
    const t = scriptedTransport();
    const seen = [];
    const cancel = createShellBridge(t).onState((s) => seen.push(s.n));
    t.complete();
    await tick();
    t.fetches[0].resolve({ n: 'fetched' });
    await tick();
    t.link('reconnecting');
    assert.equal(t.fetches.length, 1, `${name}: nothing is asked while the connection is away`);
    t.link('connected');
    assert.equal(t.fetches.length, 2, `${name}: asked again once it is back`);
    await script(t);
    await tick();
    assert.deepEqual(seen, expected, name);
    cancel();
    t.link('connected');
    assert.equal(t.fetches.length, 2, `${name}: a cancelled subscription asks no more`);
  }
});

test('cancelling before registration unregisters at once and fetches nothing', async () => {
  const t = scriptedTransport();
  const seen = [];
  const cancel = createShellBridge(t).onState((s) => seen.push(s));
  cancel();
  t.complete();
  await tick();
  assert.deepEqual(t.unlistened, ['keelson://state']);
  assert.equal(t.fetches.length, 0, 'no fetch');
  assert.deepEqual(seen, [], 'nothing is delivered after cancelling');
});

test('cancelling after registration unregisters the listener once', async () => {
  const t = scriptedTransport();
  const cancel = createShellBridge(t).onState(() => {});
  t.complete();
  await tick();
  cancel();
  cancel();
  assert.deepEqual(t.unlistened, ['keelson://state']);
});

test('failed registrations and fetches are swallowed', async () => {
  const t = scriptedTransport();
  const unhandled = [];
  const onUnhandled = (e) => unhandled.push(e);
  process.on('unhandledRejection', onUnhandled);
  try {
    const bridge = createShellBridge(t);
    const seen = [];
    bridge.onState((s) => seen.push(s));
    bridge.onQuickMenu(() => {});
    t.registrations[0].d.reject('Command plugin:event|listen not allowed by ACL');
    t.registrations[1].d.reject('gone');
    await tick();
    assert.equal(t.fetches.length, 1, 'the state is still fetched once without a listener');
    t.fetches[0].reject('Tallyhand is still starting up');
    await tick();
    await tick();
    assert.deepEqual(seen, []);
    assert.deepEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});

test('commands pass arguments through and hide names the current window', async () => {
  const t = scriptedTransport();
  const bridge = createShellBridge(t);
  await bridge.invoke('jump_session', { sessionId: 's1' });
  await bridge.invoke('quick_menu_open_keelson');
  await bridge.hideWindow();
  assert.deepEqual(t.calls, [
    ['jump_session', { sessionId: 's1' }],
    ['quick_menu_open_keelson'],
    ['plugin:window|hide', { label: 'ask' }],
  ]);
});

test('event subscriptions hand the payload on, or nothing for the quick-menu events', () => {
  const t = scriptedTransport();
  const bridge = createShellBridge(t);
  const got = [];
  bridge.onQuickMenu((...args) => got.push(['open', args.length]));
  bridge.onQuickMenuClose((...args) => got.push(['close', args.length]));
  bridge.onPhone((status) => got.push(['phone', status.port]));
  bridge.onRemoteLink((text) => got.push(['link', text]));
  t.emit('keelson://quick-menu', null);
  t.emit('keelson://quick-menu-close', null);
  t.emit('keelson://phone', { port: 47821 });
  t.emit('remote://link', '{"t":"link"}');
  assert.deepEqual(got, [
    ['open', 0],
    ['close', 0],
    ['phone', 47821],
    ['link', '{"t":"link"}'],
  ]);
});
