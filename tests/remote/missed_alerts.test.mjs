// Two copies of the real program on 127.0.0.1 with the remote tests' proxy
// between them. A permission prompt raised on A while the path swallows every
// byte (A still takes B's link for live, and its alert goes nowhere) reaches B
// as one alert once the path is back. A second outage with no new prompt
// brings none, and a prompt answered on A while B was away is not announced.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { programWorld } from '../../ui/test/support/program.js';
import { freePort, launchChromium, localCode, openWindow, binary, start, startProxy, until } from './programs.mjs';

function handOverJson(path, value) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(`${path}.tmp`, JSON.stringify(value), { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
}

test('a prompt raised while the paired PC was away alerts it once when it is back', { timeout: 280000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const SILENCE = 6000;
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-missed-'));
  const dirA = join(root, 'a');
  const dirB = join(root, 'b');
  const project = join(root, 'shop');
  mkdirSync(dirA, { recursive: true });
  mkdirSync(dirB, { recursive: true });
  mkdirSync(project, { recursive: true });
  writeFileSync(join(dirA, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const port = await freePort();
  // A logs when a device's pong shows that prompt alerts reached it.
  const a = start(dirA, 'Desk-A', { TALLYHAND_PHONE_LISTEN: `127.0.0.1:${port}`, TALLYHAND_LOG: 'info,tallyhand_lib::phone=debug' });
  const b = start(dirB, 'Laptop-B', { TALLYHAND_REMOTE_SILENCE_MS: String(SILENCE) });
  const proxy = await startProxy(port);
  let browser;
  t.after(async () => {
    await browser?.close();
    await proxy.close();
    a.child.kill('SIGTERM');
    b.child.kill('SIGTERM');
    await Promise.all([a.exited, b.exited]);
    rmSync(root, { recursive: true, force: true });
  });
  browser = await launchChromium();
  const worldA = programWorld(dirA);

  let popupA = await openWindow(browser, await a.url, 'popup');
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
  // A's popup out of view, as on a desk nobody sits at: its prompts raise
  // toasts, and with them the alerts for paired devices.
  await popupA.page.close();

  // Every message the remote window receives from A, through B.
  await remote.page.waitForFunction(() => typeof window.zkReceive === 'function', null, { timeout: 20000 });
  await remote.page.evaluate(() => {
    window.__alerts = [];
    const screens = window.zkReceive;
    window.zkReceive = (text) => {
      const m = JSON.parse(text);
      if (m.t === 'alert') window.__alerts.push(m.sessionId);
      return screens(text);
    };
  });
  const alertsAtB = () => remote.page.evaluate(() => window.__alerts);

  const raise = (id, command) =>
    handOverJson(join(dirA, 'perms', `${id}.json`), {
      session_id: 'none',
      tool_name: 'Bash',
      tool_input: JSON.stringify({ command }),
      cwd: project,
    });
  const toastAtA = (id) =>
    until(`the toast of ${id} at A`, async () => {
      const calls = worldA.lines('notifier-calls.jsonl');
      return { done: calls.some((c) => c.sessionId === `perm-${id}`), value: calls.map((c) => c.sessionId) };
    });
  const dropsAtA = () => worldA.log().split('\n').filter((l) => l.includes('phone disconnected')).length;

  // The path goes silent; while A still takes the link for live, a prompt
  // is raised and its alert goes into the silence.
  const outage = async () => {
    proxy.mode = 'swallow';
    const before = dropsAtA();
    return {
      back: async () => {
        await until('B notices the silence and A drops B', async () => {
          const s = await status();
          return { done: s.phase !== 'online' && dropsAtA() > before, value: s };
        }, 6 * SILENCE);
        proxy.mode = 'pass';
        await online('B online again');
      },
      stillLive: () => dropsAtA() === before,
    };
  };

  const first = await outage();
  raise('raised-in-silence', 'npm test');
  await toastAtA('raised-in-silence');
  const sentIntoSilence = first.stillLive();
  await first.back();
  await until('the missed alert at B', async () => {
    const seen = await alertsAtB();
    return { done: seen.includes('perm-raised-in-silence'), value: seen };
  }, 30000);
  // B's pong to the ping that followed it tells A that it arrived.
  await worldA.logged('A learns the alert arrived', 'prompt alerts reached the device');

  // Away again: a prompt raised and answered on A meanwhile, nothing else.
  const second = await outage();
  raise('answered-meanwhile', 'make');
  await toastAtA('answered-meanwhile');
  popupA = await openWindow(browser, await a.url, 'popup');
  // The prompt's hook, waiting as Claude Code's would: it takes the decision by removing its
  // file, and only then does the answer count as given.
  const decision = join(dirA, 'perm-answers', 'answered-meanwhile.json');
  const hookTakes = until('the decision for the waiting hook', async () => {
    if (!existsSync(decision)) return { done: false };
    unlinkSync(decision);
    return { done: true };
  }, 30000);
  assert.deepEqual(await popupA.invoke('answer_perm', { permId: 'answered-meanwhile', decision: 'deny' }), { ok: null });
  await hookTakes;
  await popupA.page.close();
  await second.back();
  // A prompt raised now comes live, after anything the reconnection sent.
  raise('raised-after', 'git status');
  await until('the live alert at B', async () => {
    const seen = await alertsAtB();
    return { done: seen.includes('perm-raised-after'), value: seen };
  }, 30000);

  assert.deepEqual(await alertsAtB(), ['perm-raised-in-silence', 'perm-raised-after']);
  t.diagnostic(`the first prompt's alert went ${sentIntoSilence ? 'into the silent link' : 'nowhere (A had dropped B)'}`);
});
