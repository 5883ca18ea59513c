// An independent phone: the real `tallyhand` with phone access on and its
// listener on 127.0.0.1, the popup page in Chromium for the pairing commands,
// and a device built from Node's TLS and crypto and the `ws` package. The
// device learns the port and the certificate's fingerprint only from the
// pairing code, which it reads back from the QR picture, and pins the
// certificate to that fingerprint.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import WebSocket from 'ws';
import jsQR from 'jsqr';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const require = createRequire(join(repo, 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

// Shared with the program: the signing label and the certificate's name.
const AUTH_LABEL = 'tallyhand-phone-auth-v1';
const SERVER_NAME = 'tallyhand-link.local';

function startTallyhand(dataDir) {
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      TALLYHAND_DATA_DIR: dataDir,
      TALLYHAND_PHONE_LISTEN: '127.0.0.1:0',
      COMPUTERNAME: 'Test-PC',
      XDG_DATA_HOME: join(dataDir, 'xdg-data'),
      XDG_CONFIG_HOME: join(dataDir, 'xdg-config'),
      ASAN_OPTIONS: 'detect_leaks=0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = new Promise((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]+/);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[0]);
      }
    });
    child.on('exit', (code) => reject(new Error(`tallyhand exited with ${code}: ${out}`)));
  });
  return { child, url };
}

function newDevice() {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return {
    key: publicKey.export({ type: 'spki', format: 'der' }).toString('base64'),
    sign: (text) => sign('sha256', Buffer.from(text, 'utf8'), privateKey).toString('base64'),
  };
}

// One connection from `local`, pinned to `fingerprint`. Resolves with the
// messages received and how it ended, after `script` has run.
function connect(link, local, script) {
  return new Promise((resolveRun) => {
    const received = [];
    const waiters = [];
    let ended = null;
    const ws = new WebSocket(`wss://127.0.0.1:${link.p}/`, {
      servername: SERVER_NAME,
      rejectUnauthorized: false,
      localAddress: local,
      handshakeTimeout: 5000,
    });
    const finish = (how) => {
      if (ended) return;
      ended = how;
      for (const w of waiters.splice(0)) w(null);
      resolveRun({ received, ended });
    };
    ws.on('upgrade', (res) => {
      const raw = res.socket.getPeerCertificate(true).raw;
      const seen = createHash('sha256').update(raw).digest('hex');
      if (seen !== link.f) {
        ws.terminate();
        finish('wrong certificate');
      }
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const msg = JSON.parse(data.toString());
      received.push(msg);
      const w = waiters.shift();
      if (w) w(msg);
    });
    ws.on('close', () => finish('closed'));
    ws.on('error', (e) => finish(`error: ${e.code ?? e.message}`));
    let read = 0;
    const next = () =>
      new Promise((r) => {
        if (read < received.length) return r(received[read++]);
        if (ended) return r(null);
        waiters.push((m) => {
          read++;
          r(m);
        });
      });
    ws.on('open', async () => {
      await script({ ws, next, send: (o) => ws.send(typeof o === 'string' ? o : JSON.stringify(o)) });
    });
  });
}

function authText(nonce, fingerprint) {
  return `${AUTH_LABEL}\n${nonce}\n${fingerprint}`;
}

test('a phone pairs by the QR code, is allowed at the PC, and reconnects', { timeout: 180000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-phone-'));
  const { child, url } = startTallyhand(dataDir);
  let browser;
  t.after(async () => {
    await browser?.close();
    child.kill('SIGTERM');
    rmSync(dataDir, { recursive: true, force: true });
  });

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
  const page = await browser.newPage();
  // The printed address leads on to the popup's page.
  await page.goto(await url);
  await page.waitForURL(/\/popup\.html$/);
  await page.waitForFunction(() => document.querySelector('link[rel="modulepreload"][href*="event-"]'));
  const invoke = (cmd, args = {}) =>
    page.evaluate(
      async ([cmd, args]) => {
        const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
        const shell = await import(href);
        try {
          return { ok: await shell.invoke(cmd, args) };
        } catch (e) {
          return { error: String(e) };
        }
      },
      [cmd, args],
    );

  // The pairing code, read back from its QR picture.
  const started = await invoke('phone_pair_start');
  assert.ok(started.ok, JSON.stringify(started));
  const status = started.ok;
  assert.equal(status.running, true);
  assert.match(status.pairing.code, /^zk1:[A-Za-z0-9_-]+$/);
  const pixels = await page.evaluate(async (svg) => {
    const img = new Image();
    img.src = 'data:image/svg+xml;base64,' + btoa(svg);
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const rgba = ctx.getImageData(0, 0, img.width, img.height).data;
    let bin = '';
    for (let i = 0; i < rgba.length; i += 8192) bin += String.fromCharCode(...rgba.subarray(i, i + 8192));
    return { w: img.width, h: img.height, data: btoa(bin) };
  }, status.pairing.qrSvg);
  const qr = jsQR(new Uint8ClampedArray(Buffer.from(pixels.data, 'base64')), pixels.w, pixels.h, {
    inversionAttempts: 'dontInvert',
  });
  assert.ok(qr, 'the QR picture decodes');
  assert.equal(qr.data, status.pairing.code);
  const code = JSON.parse(Buffer.from(qr.data.slice(4), 'base64url').toString('utf8'));
  assert.deepEqual(Object.keys(code), ['c', 'f', 'h', 'n', 'p']);
  assert.equal(code.n, 'Test-PC');
  assert.equal(code.f, status.fingerprint);
  assert.equal(code.p, status.port);
  assert.equal(code.c.length, 24);

  // Pairing: "hello", "pair", the user's Allow at the PC, "ready".
  const phone = newDevice();
  const action = newDevice();
  let deviceId;
  const pairing = await connect(code, '127.0.0.1', async ({ ws, next, send }) => {
    const hello = await next();
    assert.deepEqual(Object.keys(hello), ['name', 'nonce', 't', 'v']);
    assert.equal(hello.name, 'Test-PC');
    assert.equal(Buffer.from(hello.nonce, 'base64').length, 32);
    send({ t: 'pair', code: code.c, key: phone.key, akey: action.key, name: 'Test phone', sig: phone.sign(authText(hello.nonce, code.f)) });
    let request;
    for (let i = 0; i < 100 && !request; i++) {
      request = (await invoke('phone_status')).ok?.pairing?.request;
      if (!request) await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(request, { name: 'Test phone', ip: '127.0.0.1' });
    const decided = await invoke('phone_pair_decide', { accept: true });
    assert.ok(decided.ok, JSON.stringify(decided));
    const ready = await next();
    assert.equal(ready.t, 'ready');
    assert.equal(ready.name, 'Test-PC');
    assert.equal(ready.actions, true);
    deviceId = ready.device;
    const listed = (await invoke('phone_status')).ok.devices;
    assert.equal(listed.length, 1);
    assert.equal(listed[0].connected, true);
    ws.close();
  });
  assert.equal(pairing.ended, 'closed');
  assert.match(deviceId, /^[0-9a-f]{16}$/);

  // The paired phone comes back with "auth".
  const again = await connect(code, '127.0.0.1', async ({ ws, next, send }) => {
    const hello = await next();
    send({ t: 'auth', device: deviceId, sig: phone.sign(authText(hello.nonce, code.f)) });
    assert.equal((await next()).t, 'ready');
    ws.close();
  });
  const kinds = again.received.map((m) => m.t);
  assert.deepEqual(kinds.slice(0, 2), ['hello', 'ready']);
  // The paired session then sends the state it follows, and may do so before the phone's close lands.
  assert.ok(kinds.slice(2).every((t) => t === 'state'), kinds.join(', '));

  // A certificate that is not the one pinned is never talked to.
  const wrong = await connect({ ...code, f: '0'.repeat(64) }, '127.0.0.1', async () => assert.fail('opened'));
  assert.equal(wrong.ended, 'wrong certificate');

  // Every refusal, from an address of its own so the counts stay apart.
  const refusal = async (local, first) => {
    const run = await connect(code, local, async ({ next, send }) => {
      const hello = await next();
      send(first(hello));
      await next();
    });
    return run.received[1]?.code ?? run.ended;
  };
  const stranger = newDevice();
  const pairWith = (device, c, extra = {}) => (hello) => ({
    t: 'pair', code: c, key: device.key, sig: device.sign(authText(hello.nonce, code.f)), ...extra,
  });
  assert.equal(await refusal('127.0.0.2', () => ({ t: 'ping' })), 'bad-request');
  assert.equal(await refusal('127.0.0.2', (h) => ({ t: 'auth', device: 'ffffffffffffffff', sig: phone.sign(authText(h.nonce, code.f)) })), 'unknown-device');
  assert.equal(await refusal('127.0.0.2', (h) => ({ t: 'auth', device: deviceId, sig: stranger.sign(authText(h.nonce, code.f)) })), 'bad-signature');
  assert.equal(await refusal('127.0.0.3', (h) => ({ ...pairWith(stranger, code.c)(h), sig: phone.sign(authText(h.nonce, code.f)) })), 'bad-key');
  assert.equal(await refusal('127.0.0.3', pairWith(stranger, code.c)), 'not-pairing');

  const second = (await invoke('phone_pair_start')).ok;
  const c2 = JSON.parse(Buffer.from(second.pairing.code.slice(4), 'base64url').toString('utf8')).c;
  assert.notEqual(c2, code.c);
  assert.equal(await refusal('127.0.0.3', pairWith(stranger, code.c)), 'bad-code');

  // One device waits for the user; another with the right code is busy;
  // the user's Deny refuses the first and ends the pairing.
  const waiting = connect(code, '127.0.0.4', async ({ next, send }) => {
    const hello = await next();
    send(pairWith(stranger, c2, { name: 'Waiting' })(hello));
    await next();
  });
  for (let i = 0; i < 100; i++) {
    if ((await invoke('phone_status')).ok?.pairing?.request) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await refusal('127.0.0.5', pairWith(newDevice(), c2)), 'busy');
  assert.ok((await invoke('phone_pair_decide', { accept: false })).ok);
  assert.equal((await waiting).received[1]?.code, 'denied');
  assert.equal((await invoke('phone_status')).ok.pairing, undefined);

  // Allowed, but the device list cannot be written.
  const third = (await invoke('phone_pair_start')).ok;
  const c3 = JSON.parse(Buffer.from(third.pairing.code.slice(4), 'base64url').toString('utf8')).c;
  rmSync(join(dataDir, 'phone', 'devices.json'));
  mkdirSync(join(dataDir, 'phone', 'devices.json'));
  const unsaved = connect(code, '127.0.0.6', async ({ next, send }) => {
    const hello = await next();
    send(pairWith(newDevice(), c3)(hello));
    await next();
  });
  for (let i = 0; i < 100; i++) {
    if ((await invoke('phone_status')).ok?.pairing?.request) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok((await invoke('phone_pair_decide', { accept: true })).ok);
  assert.equal((await unsaved).received[1]?.code, 'save-failed');

  // Uncounted refusals never shut an address out; the fifth counted one does,
  // and the next connection is closed before TLS.
  for (let i = 0; i < 6; i++) assert.equal(await refusal('127.0.0.7', pairWith(stranger, 'x')), 'not-pairing');
  assert.equal((await connect(code, '127.0.0.7', async ({ ws }) => ws.close())).ended, 'closed');
  for (let i = 0; i < 4; i++) assert.equal(await refusal('127.0.0.8', () => ({ t: 'ping' })), 'bad-request');
  const fifth = await connect(code, '127.0.0.8', async ({ next, send }) => {
    await next();
    send('not json');  // counted, and closed without an error message
    await next();
  });
  assert.deepEqual(fifth.received.map((m) => m.t), ['hello']);
  const shut = await connect(code, '127.0.0.8', async () => assert.fail('opened'));
  assert.match(shut.ended, /^error: /);
  const neighbour = await connect(code, '127.0.0.9', async ({ ws }) => ws.close());
  assert.equal(neighbour.ended, 'closed');
});
