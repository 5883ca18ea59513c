// Two copies of the real program on 127.0.0.1, with a TCP proxy of this
// test's own between them: PC B pairs with PC A through the proxy. When the
// proxy swallows every byte while keeping both sockets open, B shows A
// offline and A drops B within B's no-answer limit (shortened for the test
// through TALLYHAND_REMOTE_SILENCE_MS); a quiet but live link stays up. When
// A comes back with a new certificate, B says that A's identity changed and
// knocks again only at its slowest pace, and a fresh pairing from B reaches A
// at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifacts, binary, freePort, launchChromium, localCode, openWindow, sleep, start, startProxy, until } from './programs.mjs';

test('through a proxy: a silent path is noticed on both PCs, and a new certificate is retried slowly', { timeout: 280000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const SILENCE = 6000;
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-proxy-'));
  const dirA = join(root, 'a');
  const dirB = join(root, 'b');
  mkdirSync(dirA, { recursive: true });
  mkdirSync(dirB, { recursive: true });
  writeFileSync(join(dirA, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const port = await freePort();
  const envA = { TALLYHAND_PHONE_LISTEN: `127.0.0.1:${port}` };
  let a = start(dirA, 'Desk-A', envA);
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

  let popupA = await openWindow(browser, await a.url, 'popup');
  const popupB = await openWindow(browser, await b.url, 'popup');
  assert.deepEqual(await popupB.invoke('remote_open'), { ok: null });
  const remote = await openWindow(browser, await b.url, 'remote');
  const status = async () => JSON.parse((await remote.invoke('remote_status')).ok);
  const devicesAtA = async () => (await popupA.invoke('phone_status')).ok.devices;
  const saved = join(dirB, 'remote', 'remote.json');

  // Pairs B with A's fresh code, pointed at the proxy; how long A's request
  // took to appear after B was given the code.
  const pair = async () => {
    const fresh = (await popupA.invoke('phone_pair_start')).ok;
    const given = Date.now();
    assert.deepEqual(await remote.invoke('remote_pair', { code: localCode(fresh.pairing.code, port, proxy.port) }), { ok: true });
    await until('the pairing request at A', async () => {
      const r = (await popupA.invoke('phone_status')).ok?.pairing?.request;
      return { done: !!r, value: r };
    });
    const waited = Date.now() - given;
    assert.ok((await popupA.invoke('phone_pair_decide', { accept: true })).ok);
    await until('B online', async () => {
      const s = await status();
      return { done: s.phase === 'online', value: s };
    });
    return { fingerprint: fresh.fingerprint, waited };
  };

  await pair();
  assert.equal(JSON.parse(readFileSync(saved, 'utf8')).port, proxy.port);
  assert.deepEqual((await devicesAtA()).map((d) => [d.name, d.connected]), [['Laptop-B', true]]);

  // A quiet but live link stays up over more than two limits: B's pings go
  // out and A's pongs come back.
  const quietFrom = proxy.accepted;
  await sleep(2.5 * SILENCE);
  assert.equal((await status()).phase, 'online');
  assert.equal(proxy.accepted, quietFrom, 'the link was not made again');

  // Every byte swallowed, sockets open: B's pings go unanswered, and the
  // limit ends the link on both PCs.
  proxy.mode = 'swallow';
  const cut = Date.now();
  const lost = await until('B notices the silence', async () => {
    const s = await status();
    return { done: s.phase !== 'online', value: s };
  }, 4 * SILENCE);
  const noticed = Date.now() - cut;
  assert.equal(lost.error, 'Lost the connection to Desk-A.');
  assert.ok(noticed <= SILENCE + 4000, `B noticed after ${noticed} ms`);
  await until('A drops B', async () => {
    const d = await devicesAtA();
    return { done: d.length === 1 && d[0].connected === false, value: d };
  }, 4 * SILENCE);
  const dropped = Date.now() - cut;
  // B gives its close frame 2 s for an answer before it closes the socket.
  assert.ok(dropped <= SILENCE + 6000, `A dropped B after ${dropped} ms`);
  mkdirSync(artifacts, { recursive: true });
  await remote.page.screenshot({ path: join(artifacts, 'remote-proxy-silent.png') });

  // The path comes back: B finds A again by itself.
  proxy.mode = 'pass';
  await until('B online again', async () => {
    const s = await status();
    return { done: s.phase === 'online', value: s };
  }, 60000);

  // A comes back with a new certificate: B refuses it and then knocks again
  // only at its slowest pace, 60 s (each knock is a refused handshake at A).
  await a.stop();
  rmSync(join(dirA, 'phone', 'identity.json'));
  a = start(dirA, 'Desk-A', envA);
  popupA = await openWindow(browser, await a.url, 'popup');
  const refused = await until('B refuses the new certificate', async () => {
    const s = await status();
    return { done: /certificate changed/.test(s.error ?? ''), value: s };
  }, 90000);
  assert.equal(refused.error, "Can't reach Desk-A (this isn't the paired PC (certificate changed))");
  assert.equal(refused.paired, true);
  assert.equal(refused.identityChanged, true);
  const tries = proxy.accepted;
  // Retries would come after pauses of 2, 4 and 8 s.
  await sleep(15000);
  assert.equal(proxy.accepted, tries, 'B tried the changed PC again');
  assert.equal((await status()).error, refused.error);
  await remote.page.screenshot({ path: join(artifacts, 'remote-proxy-certificate-changed.png') });

  // A fresh pairing reaches A at once: B's address is not shut out there.
  const again = await pair();
  assert.ok(again.waited < 5000, `the request reached A after ${again.waited} ms`);
  assert.equal(JSON.parse(readFileSync(saved, 'utf8')).fingerprint, again.fingerprint);
  // B paired with new keys: A lists it again beside the old entry, which stays until unpaired.
  const listed = await devicesAtA();
  assert.deepEqual(listed.map((d) => [d.name, d.connected]).sort(), [['Laptop-B', false], ['Laptop-B', true]]);
  t.diagnostic(`silence noticed by B after ${noticed} ms, B dropped at A after ${dropped} ms, new pairing at A after ${again.waited} ms`);
});
