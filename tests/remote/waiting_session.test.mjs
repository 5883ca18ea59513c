// Two copies of the real program on 127.0.0.1 with the remote tests' proxy
// between them. B is away (the path swallows every byte) for longer than a
// permission prompt's life: the prompt raised on A meanwhile leaves A's list
// after its 90 s while its session still waits in its terminal. When B is
// back it hears once that the session waits there; a session that went on
// while B was away is not announced, and a reconnection brings nothing again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { programWorld } from '../../ui/test/support/program.js';
import { freePort, launchChromium, localCode, openWindow, binary, start, startProxy, standInClaude, until } from './programs.mjs';

function handOverJson(path, value) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(`${path}.tmp`, JSON.stringify(value), { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
}

// How long A keeps a permission prompt its hook handed over.
const PROMPT_LIFE_MS = 90000;

test('a device away longer than a prompt\'s life hears once that its session still waits', { timeout: 280000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const SILENCE = 6000;
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-waiting-'));
  const dirA = join(root, 'a');
  const dirB = join(root, 'b');
  mkdirSync(dirA, { recursive: true });
  mkdirSync(dirB, { recursive: true });
  writeFileSync(join(dirA, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const port = await freePort();
  // A logs when a device's pong shows that alerts reached it.
  const a = start(dirA, 'Desk-A', { TALLYHAND_PHONE_LISTEN: `127.0.0.1:${port}`, TALLYHAND_LOG: 'info,tallyhand_lib::phone=debug' });
  const b = start(dirB, 'Laptop-B', { TALLYHAND_REMOTE_SILENCE_MS: String(SILENCE) });
  const proxy = await startProxy(port);
  const claude = standInClaude(join(root, 'bin'));
  let browser;
  t.after(async () => {
    claude.kill('SIGKILL');
    await browser?.close();
    await proxy.close();
    a.child.kill('SIGTERM');
    b.child.kill('SIGTERM');
    await Promise.all([a.exited, b.exited]);
    rmSync(root, { recursive: true, force: true });
  });
  browser = await launchChromium();
  const worldA = programWorld(dirA);

  const popupA = await openWindow(browser, await a.url, 'popup');
  const popupB = await openWindow(browser, await b.url, 'popup');
  assert.deepEqual(await popupB.invoke('remote_open'), { ok: null });
  const remote = await openWindow(browser, await b.url, 'remote');
  const status = async () => JSON.parse((await remote.invoke('remote_status')).ok);
  const online = (what) =>
    until(what, async () => {
      const s = await status();
      return { done: s.phase === 'online', value: s };
    }, 90000);

  const fresh = (await popupA.invoke('phone_pair_start')).ok;
  assert.deepEqual(await remote.invoke('remote_pair', { code: localCode(fresh.pairing.code, port, proxy.port) }), { ok: true });
  await until('the pairing request at A', async () => {
    const r = (await popupA.invoke('phone_status')).ok?.pairing?.request;
    return { done: !!r, value: r };
  });
  assert.ok((await popupA.invoke('phone_pair_decide', { accept: true })).ok);
  await online('B online');
  // Nobody at A's desk: its prompts and sessions raise toasts, and with them
  // the alerts for paired devices.
  await popupA.page.close();

  // Every alert the remote window receives from A, through B.
  await remote.page.waitForFunction(() => typeof window.zkReceive === 'function', null, { timeout: 20000 });
  await remote.page.evaluate(() => {
    window.__alerts = [];
    const screens = window.zkReceive;
    window.zkReceive = (text) => {
      const m = JSON.parse(text);
      if (m.t === 'alert') window.__alerts.push({ sessionId: m.sessionId, kind: m.kind, title: m.title, body: m.body });
      return screens(text);
    };
  });
  const alertsAtB = () => remote.page.evaluate(() => window.__alerts);

  // Three sessions on A, each run by a process A sees alive.
  const sessions = { shop: 'a1a1a1a1-0000-4000-8000-000000000001', api: 'a2a2a2a2-0000-4000-8000-000000000002', docs: 'a3a3a3a3-0000-4000-8000-000000000003' };
  let serial = 0;
  const hook = (event, project, payload = {}) =>
    handOverJson(join(dirA, 'spool', `${(serial += 1)}-${project}.json`), {
      event,
      payload: { session_id: sessions[project], cwd: join(root, project), ...payload },
      extra: { claudePid: claude.pid },
    });
  for (const project of Object.keys(sessions)) {
    mkdirSync(join(root, project), { recursive: true });
    hook('SessionStart', project, { source: 'startup' });
    hook('UserPromptSubmit', project, { prompt: `Work on ${project}` });
  }
  const rowsAtB = () =>
    until("A's sessions at B", async () => {
      const text = (await remote.invoke('remote_last_state')).ok;
      const rows = text ? JSON.parse(text).sessions ?? [] : [];
      return { done: Object.values(sessions).every((id) => rows.some((r) => r.id === id)), value: rows };
    });
  await rowsAtB();

  // The path goes silent. Meanwhile shop's permission prompt is raised, Claude
  // Code then shows it in its terminal (as it does about 6 s later), and api
  // waits for the person too but goes on before B is back.
  proxy.mode = 'swallow';
  const dropsAtA = () => worldA.log().split('\n').filter((l) => l.includes('phone disconnected')).length;
  const before = dropsAtA();
  handOverJson(join(dirA, 'perms', 'shop-1.json'), {
    session_id: sessions.shop,
    tool_name: 'Bash',
    tool_input: JSON.stringify({ command: 'npm publish' }),
    cwd: join(root, 'shop'),
  });
  const raisedAt = Date.now();
  await until('the toast of the prompt at A', async () => {
    const calls = worldA.lines('notifier-calls.jsonl');
    return { done: calls.some((c) => c.sessionId === 'perm-shop-1'), value: calls.map((c) => c.sessionId) };
  });
  hook('Notification', 'shop', { message: 'Claude needs your permission to use Bash', notification_type: 'permission_prompt' });
  hook('Notification', 'api', { message: 'Claude needs your permission to use Edit', notification_type: 'permission_prompt' });
  await until("the toast of api's wait at A", async () => {
    const calls = worldA.lines('notifier-calls.jsonl');
    return { done: calls.some((c) => c.sessionId === sessions.api && c.kind === 'attention'), value: calls.map((c) => c.sessionId) };
  });
  hook('Stop', 'api');
  await until('B notices the silence and A drops B', async () => {
    const s = await status();
    return { done: s.phase !== 'online' && dropsAtA() > before, value: s };
  }, 6 * SILENCE);
  // The prompt's life ends with B still away; shop still waits in its terminal.
  await worldA.logged('the prompt leaves A', 'perm expired past its deadline', PROMPT_LIFE_MS + 60000);
  t.diagnostic(`B was away ${Math.round((Date.now() - raisedAt) / 1000)} s after the prompt was raised`);

  const receipts = () => worldA.log().split('\n').filter((l) => l.includes('prompt alerts reached the device')).length;
  const receivedBefore = receipts();
  proxy.mode = 'pass';
  await online('B online again');
  const told = await until('the waiting session told at B', async () => {
    const seen = await alertsAtB();
    return { done: seen.length > 0, value: seen };
  }, 30000);
  assert.deepEqual(told, [
    { sessionId: sessions.shop, kind: 'attention', title: 'shop needs you', body: 'Still waiting for you in its terminal.' },
  ]);
  // B's pong to the ping that followed it tells A that it arrived.
  await until('A learns the alert arrived', async () => ({ done: receipts() > receivedBefore, value: receipts() }));

  // The link drops and comes back at once: nothing is told again. An alert
  // raised after the reconnection comes live, after anything it sent.
  const connects = () => worldA.log().split('\n').filter((l) => l.includes('phone connected')).length;
  const connectedBefore = connects();
  for (const socket of proxy.sockets) socket.destroy();
  await until('B connects again', async () => ({ done: connects() > connectedBefore, value: connects() }), 60000);
  await online('B online after the drop');
  hook('Notification', 'docs', { message: 'Claude needs your permission to use Read', notification_type: 'permission_prompt' });
  await until('the live alert at B', async () => {
    const seen = await alertsAtB();
    return { done: seen.some((m) => m.sessionId === sessions.docs), value: seen };
  }, 30000);
  assert.deepEqual((await alertsAtB()).map((m) => m.sessionId), [sessions.shop, sessions.docs]);
});
