// Two copies of the real program on 127.0.0.1 with a TCP proxy between them
// that, once switched to "stall", connects every new connection through to A
// but carries no byte of its TLS exchange (a lossy path, a VPN hiccup). B's
// attempts end without a word from A for longer than five attempts take; when
// the path recovers, B must be back promptly, and A must never have shut B's
// address out: a fault of the path is no failed attempt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, freePort, launchChromium, localCode, openWindow, start, startProxy, until } from './programs.mjs';

test('a path that stalls the TLS exchange does not shut the paired PC out', { timeout: 380000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const SILENCE = 6000;
  const ATTEMPTS = 6;
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-stall-'));
  const dirA = join(root, 'a');
  const dirB = join(root, 'b');
  mkdirSync(dirA, { recursive: true });
  mkdirSync(dirB, { recursive: true });
  writeFileSync(join(dirA, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const port = await freePort();
  const a = start(dirA, 'Desk-A', { TALLYHAND_PHONE_LISTEN: `127.0.0.1:${port}` });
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

  const popupA = await openWindow(browser, await a.url, 'popup');
  const popupB = await openWindow(browser, await b.url, 'popup');
  assert.deepEqual(await popupB.invoke('remote_open'), { ok: null });
  const remote = await openWindow(browser, await b.url, 'remote');
  const status = async () => JSON.parse((await remote.invoke('remote_status')).ok);
  const logA = () => readFileSync(join(dirA, 'logs', 'tallyhand.log'), 'utf8');

  const fresh = (await popupA.invoke('phone_pair_start')).ok;
  assert.deepEqual(await remote.invoke('remote_pair', { code: localCode(fresh.pairing.code, port, proxy.port) }), { ok: true });
  await until('the pairing request at A', async () => {
    const r = (await popupA.invoke('phone_status')).ok?.pairing?.request;
    return { done: !!r, value: r };
  });
  assert.ok((await popupA.invoke('phone_pair_decide', { accept: true })).ok);
  await until('B online', async () => {
    const s = await status();
    return { done: s.phase === 'online', value: s };
  });

  // The path stalls: the live link goes silent and ends, and every attempt
  // after it reaches A's port but never gets a TLS byte through. The path
  // stays stalled until more attempts than the lockout counts have ended.
  proxy.mode = 'stall';
  await until(`${ATTEMPTS} stalled attempts`, async () => {
    const s = await status();
    return { done: proxy.stalled >= ATTEMPTS && s.phase !== 'online' && proxy.sockets.size === 0, value: { stalled: proxy.stalled, sockets: proxy.sockets.size, s } };
  }, 300000);

  proxy.mode = 'pass';
  const recovered = Date.now();
  await until('B online after the path recovered', async () => {
    const s = await status();
    return { done: s.phase === 'online', value: s };
  }, 120000);
  const back = Date.now() - recovered;
  const shutOut = logA().split('\n').filter((l) => l.includes('shut out'));
  t.diagnostic(`${proxy.stalled} stalled attempts; B back ${back} ms after the path recovered`);
  assert.deepEqual(shutOut, [], 'A shut B out for faults of the path');
  // The next attempt comes after B's pause, at most its slowest (60 s), plus one attempt (8 s at
  // most) and room for a loaded machine; shut out, B would stay out for 15 minutes.
  assert.ok(back <= 100000, `B came back ${back} ms after the path recovered`);
});
