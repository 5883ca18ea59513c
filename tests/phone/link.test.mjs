// An independent phone: the real `tallyhand` with phone access on and its
// listener on 127.0.0.1, the popup page in Chromium for the pairing commands,
// and a device built from Node's TLS and crypto and the `ws` package. The
// device learns the port and the certificate's fingerprint only from the
// pairing code, which it reads back from the QR picture, and pins the
// certificate to that fingerprint.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { connect as connectTcp, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import jsQR from 'jsqr';
import { until } from '../../ui/test/support/until.js';
import { launchBrowser } from '../../ui/test/support/browser.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

// Shared with the program: the signing label and the certificate's name.
const AUTH_LABEL = 'tallyhand-phone-auth-v1';
const ACT_LABEL = 'tallyhand-phone-act-v1';
const SERVER_NAME = 'tallyhand-link.local';

function startTallyhand(dataDir, extraEnv = {}) {
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      TALLYHAND_DATA_DIR: dataDir,
      TALLYHAND_PHONE_LISTEN: '127.0.0.1:0',
      ...extraEnv,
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
  url.catch(() => {});
  const exited = new Promise((r) => child.on('exit', r));
  // Ends the program and waits for it, so nothing of it outlives the test.
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  return { child, url, stop };
}

// Signals a process that is not our child (a daemon such as a tmux server);
// one already gone is fine.
function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {
    // gone already
  }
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
    const binary = [];
    const waiters = [];
    let ended = null;
    let closeCode = null;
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
      resolveRun({ received, binary, ended, closeCode });
    };
    ws.on('upgrade', (res) => {
      const raw = res.socket.getPeerCertificate(true).raw;
      const seen = createHash('sha256').update(raw).digest('hex');
      // Without a fingerprint to pin (a device written into the list by the
      // test), the one seen is kept for the signatures.
      if (link.f === undefined) link.f = seen;
      if (seen !== link.f) {
        ws.terminate();
        finish('wrong certificate');
      }
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        binary.push(Buffer.from(data));
        return;
      }
      const msg = JSON.parse(data.toString());
      received.push(msg);
      const w = waiters.shift();
      if (w) w(msg);
    });
    ws.on('close', (code) => {
      closeCode = code;
      finish('closed');
    });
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

function actText(nonce, fingerprint, seq, body) {
  return `${ACT_LABEL}\n${nonce}\n${fingerprint}\n${seq}\n${body}`;
}


async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// Resolves once something listens on the port (the phone link binds after
// the program prints its address). The probe comes from an address of its
// own, as the link counts an unfinished handshake against its sender.
async function listening(port) {
  await until(`something listening on ${port}`, () =>
    new Promise((r) => {
      const socket = connectTcp({ port, host: '127.0.0.1', localAddress: '127.0.0.99' }, () => {
        socket.destroy();
        r(true);
      });
      socket.on('error', () => r(false));
    }),
  );
}

// Hands a file over whole (temporary name, then a rename), as the hooks do.
function handOver(path, text) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(`${path}.tmp`, text, { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
}

test('a phone pairs by the QR code, is allowed at the PC, and reconnects', { timeout: 180000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-phone-'));
  const { url, stop } = startTallyhand(dataDir);
  let browser;
  t.after(async () => {
    await browser?.close();
    await stop();
    rmSync(dataDir, { recursive: true, force: true });
  });

  browser = await launchBrowser();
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
    const request = await until('the pairing request', async () => (await invoke('phone_status')).ok?.pairing?.request);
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

  // A message over the size limit ends the connection with the close frame
  // 1009 (not a cut), before the login and in the session; one exactly at
  // the limit is still read as a message.
  const sized = (t, bytes) => {
    const text = JSON.stringify({ t, pad: 'x'.repeat(bytes - JSON.stringify({ t, pad: '' }).length) });
    assert.equal(Buffer.byteLength(text), bytes);
    return text;
  };
  const LOGIN_MAX = 65536;
  const SESSION_MAX = 524288;
  for (const [local, bytes, expected] of [
    ['127.0.0.21', LOGIN_MAX, { ended: 'closed', closeCode: 1000, code: 'bad-request' }],
    ['127.0.0.22', LOGIN_MAX + 1, { ended: 'closed', closeCode: 1009, code: undefined }],
    // Big enough that most of it is still on its way when the limit is seen.
    ['127.0.0.23', 16 * SESSION_MAX, { ended: 'closed', closeCode: 1009, code: undefined }],
  ]) {
    const run = await connect(code, local, async ({ next, send }) => {
      await next();
      send(sized('ping', bytes));
      while (await next());
    });
    assert.deepEqual({ ended: run.ended, closeCode: run.closeCode, code: run.received[1]?.code }, expected, `${bytes} bytes`);
  }
  for (const [bytes, expected] of [
    [SESSION_MAX, { pong: true, ended: 'closed', cut: false }],
    [SESSION_MAX + 1, { pong: false, ended: 'closed', cut: 1009 }],
    [3 * SESSION_MAX, { pong: false, ended: 'closed', cut: 1009 }],
    [40 * SESSION_MAX, { pong: false, ended: 'closed', cut: 1009 }],
  ]) {
    const run = await connect(code, '127.0.0.1', async ({ ws, next, send }) => {
      const hello = await next();
      send({ t: 'auth', device: deviceId, sig: phone.sign(authText(hello.nonce, code.f)) });
      for (let m = await next(); m && m.t !== 'ready'; m = await next());
      send(sized('nothing', bytes));
      send({ t: 'ping' });
      for (let m = await next(); m && m.t !== 'pong'; m = await next());
      ws.close(4000);
    });
    const seen = {
      pong: run.received.some((m) => m.t === 'pong'),
      ended: run.ended,
      cut: run.closeCode === 4000 ? false : run.closeCode,
    };
    assert.deepEqual(seen, expected, `${bytes} bytes`);
  }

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
  await until('the pairing request', async () => (await invoke('phone_status')).ok?.pairing?.request);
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
  await until('the pairing request', async () => (await invoke('phone_status')).ok?.pairing?.request);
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

test('a paired phone follows a session, reads its chat, answers its prompt and fetches the app', { timeout: 180000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-phone-session-'));
  const dataDir = join(root, 'data');
  const claudeDir = join(root, 'claude');
  const project = join(root, 'shop');
  mkdirSync(project, { recursive: true });
  // Everything the test starts is stopped here, last started first, before
  // the folder (and the tmux socket in it) goes: also when the test fails.
  const stops = [];
  t.after(async () => {
    for (const stop of stops.reverse()) await stop();
    rmSync(root, { recursive: true, force: true });
  });

  // A device already in the list, with its action key.
  const phone = newDevice();
  const action = newDevice();
  const deviceId = '0011223344556677';
  handOver(
    join(dataDir, 'phone', 'devices.json'),
    JSON.stringify([{ id: deviceId, name: 'Test phone', key: phone.key, pairedAtMs: 1, actionKey: action.key }]),
  );
  // A session from the spool, its conversation, and a prompt of its waiting.
  const SESSION = '7a7a7a7a-1111-4222-8333-444455556666';
  const said = (role, content) => JSON.stringify({ type: role, cwd: project, message: { role, content } });
  handOver(
    join(claudeDir, 'projects', '-w-shop', `${SESSION}.jsonl`),
    `${said('user', 'Make the totals add up')}\n${said('assistant', [{ type: 'text', text: 'The totals add up now.' }])}\n`,
  );
  // The session's process: a stand-in `claude` that is the only process of a
  // pane of a private tmux server, which the program reaches through TMUX.
  const claudeExe = join(root, 'bin', 'claude');
  mkdirSync(dirname(claudeExe), { recursive: true });
  copyFileSync('/bin/sleep', claudeExe);
  chmodSync(claudeExe, 0o755);
  const socket = join(root, 'tmux.sock');
  const tmux = (...args) =>
    execFileSync('tmux', ['-S', socket, '-f', '/dev/null', ...args], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  tmux('new-session', '-d', '-s', 'work', '-x', '160', '-y', '30', `exec '${claudeExe}' 600`);
  // The server and the pane's process are no children of this test: they are
  // ended by their process ids, whatever became of the socket.
  const tmuxPid = Number(tmux('display-message', '-p', '#{pid}').trim());
  const claude = { pid: Number(tmux('list-panes', '-a', '-F', '#{pane_pid}').trim()) };
  stops.push(async () => {
    try {
      tmux('kill-server');
    } catch {
      // already gone
    }
    signal(tmuxPid, 'SIGKILL');
    signal(claude.pid, 'SIGKILL');
  });
  const tmuxEnv = `${socket},${tmuxPid},0`;
  handOver(join(dataDir, 'spool', '1-start.json'), JSON.stringify({
    event: 'SessionStart', payload: { session_id: SESSION, cwd: project, source: 'startup' },
    extra: { claudePid: claude.pid },
  }));
  handOver(join(dataDir, 'spool', '2-prompt.json'), JSON.stringify({
    event: 'UserPromptSubmit', payload: { session_id: SESSION, cwd: project, prompt: 'Make the totals add up' },
    extra: { claudePid: claude.pid },
  }));
  handOver(join(dataDir, 'perms', 'perm-phone-1.json'), JSON.stringify({
    session_id: SESSION, tool_name: 'Bash', tool_input: JSON.stringify({ command: 'npm test' }), cwd: project,
  }));
  // A synthetic app package of three frames; the manifest's hash in capitals.
  const resources = join(root, 'resources');
  const apk = randomBytes(600 * 1024);
  const apkPath = join(resources, 'mobile', 'dist', 'tallyhand-phone.apk');
  handOver(apkPath, apk);
  handOver(join(resources, 'mobile', 'dist', 'remote.json'), JSON.stringify({
    versionCode: 7, versionName: '1.7.0', file: 'tallyhand-phone.apk', size: apk.length,
    sha256: createHash('sha256').update(apk).digest('hex').toUpperCase(),
  }));

  const port = await freePort();
  const run = startTallyhand(dataDir, {
    TALLYHAND_PHONE_LISTEN: `127.0.0.1:${port}`,
    TALLYHAND_CLAUDE_DIR: claudeDir,
    TALLYHAND_RESOURCE_DIR: resources,
    TALLYHAND_FAKE_NOTIFIER: '1',
    TMUX: tmuxEnv,
  });
  stops.push(run.stop);
  await run.url;
  await listening(port);
  const link = { p: port };

  let seq = 0;
  const session = await connect(link, '127.0.0.1', async ({ ws, next, send }) => {
    const hello = await next();
    send({ t: 'auth', device: deviceId, sig: phone.sign(authText(hello.nonce, link.f)) });
    const ready = await next();
    assert.equal(ready.t, 'ready');
    assert.equal(ready.actions, true);
    assert.deepEqual(ready.app, {
      sha256: createHash('sha256').update(apk).digest('hex').toUpperCase(),
      size: apk.length, versionCode: 7, versionName: '1.7.0',
    });
    const wait = async (what, pred) => {
      for (;;) {
        const m = await next();
        assert.ok(m, `the connection ended before ${what}`);
        if (pred(m)) return m;
      }
    };
    // The state names the session from the spool and its waiting prompt.
    const state = await wait('the state', (m) =>
      m.t === 'state' && (m.sessions ?? []).some((r) => r.id === SESSION) && (m.perms ?? []).some((p) => p.id === 'perm-phone-1'));
    assert.equal(state.perms.find((p) => p.id === 'perm-phone-1').toolName, 'Bash');

    // Its conversation, from the transcript in Claude Code's folder.
    send({ t: 'open', id: SESSION });
    const chat = await wait('the chat', (m) => m.t === 'chat');
    assert.equal(chat.id, SESSION);
    assert.match(JSON.stringify(chat.items), /Make the totals add up/);
    assert.match(JSON.stringify(chat.items), /The totals add up now\./);
    send({ t: 'close' });

    // A signed Allow: the decision file appears for the waiting hook.
    const act = (body, signer = action) => {
      seq += 1;
      const text = JSON.stringify(body);
      send({ t: 'act', seq, body: text, sig: signer.sign(actText(hello.nonce, link.f, seq, text)) });
      return seq;
    };
    assert.equal(existsSync(join(dataDir, 'perm-answers', 'perm-phone-1.json')), false);
    const allowed = act({ do: 'perm', permId: 'perm-phone-1', decision: 'allow' });
    // The prompt's hook, waiting as Claude Code's would, reads the decision and takes it away;
    // only then does the PC tell the phone that its answer was given.
    const decided = join(dataDir, 'perm-answers', 'perm-phone-1.json');
    await until('the decision for the waiting hook', () => existsSync(decided));
    assert.match(readFileSync(decided, 'utf8'), /"allow"/);
    unlinkSync(decided);
    assert.deepEqual(await wait('acted', (m) => m.t === 'acted'), { t: 'acted', seq: allowed, ok: true });

    // A reply is typed into the session's pane by the terminal services.
    const replied = act({ do: 'reply', id: SESSION, text: 'ship the totals fix' });
    assert.deepEqual(await wait('the reply acted', (m) => m.t === 'acted'), { t: 'acted', seq: replied, ok: true });
    const pane = await until('the reply in the pane', () => {
      const screen = tmux('capture-pane', '-p', '-t', 'work');
      return screen.includes('ship the totals fix') && screen;
    });
    assert.match(pane, /ship the totals fix/);

    // Shelves: to Later, then back to the list (pinned.json follows).
    const pinned = () => JSON.parse(readFileSync(join(dataDir, 'pinned.json'), 'utf8'));
    const later = act({ do: 'shelf', id: SESSION, shelf: 'later' });
    assert.deepEqual(await wait('the shelf acted', (m) => m.t === 'acted'), { t: 'acted', seq: later, ok: true });
    assert.deepEqual(pinned().map((p) => [p.id, p.later === true]), [[SESSION, true]]);
    const back = act({ do: 'shelf', id: SESSION, shelf: null });
    assert.deepEqual(await wait('the shelf acted', (m) => m.t === 'acted'), { t: 'acted', seq: back, ok: true });
    assert.deepEqual(pinned(), []);

    // The app package byte for byte.
    send({ t: 'getApp' });
    const appStart = await wait('appStart', (m) => m.t === 'appStart' || m.t === 'appUnavailable');
    assert.equal(appStart.t, 'appStart');
    await wait('appEnd', (m) => m.t === 'appEnd');
    ws.close();
  });
  assert.equal(session.ended, 'closed');
  assert.ok(Buffer.concat(session.binary).equals(apk), 'the package arrives byte for byte');
  assert.ok(session.binary.length >= 3, `${session.binary.length} frames`);

  // One byte changed on disk: the package is no longer handed out.
  const tampered = Buffer.from(apk);
  tampered[1000] ^= 0xff;
  writeFileSync(apkPath, tampered);
  const again = await connect(link, '127.0.0.1', async ({ ws, next, send }) => {
    const hello = await next();
    send({ t: 'auth', device: deviceId, sig: phone.sign(authText(hello.nonce, link.f)) });
    assert.equal((await next()).t, 'ready');
    send({ t: 'getApp' });
    for (;;) {
      const m = await next();
      if (!m || m.t === 'appUnavailable' || m.t === 'appStart') break;
    }
    // An act signed with the wrong key ends the connection.
    const body = JSON.stringify({ do: 'perm', permId: 'perm-phone-1', decision: 'deny' });
    send({ t: 'act', seq: 1, body, sig: phone.sign(actText(hello.nonce, link.f, 1, body)) });
    while (await next());
  });
  const kinds = again.received.map((m) => m.t);
  assert.ok(kinds.includes('appUnavailable'), kinds.join(', '));
  assert.ok(!kinds.includes('appStart'), kinds.join(', '));
  assert.equal(again.binary.length, 0);
  assert.deepEqual(again.received.at(-1), { t: 'error', code: 'bad-action-signature' });
  assert.equal(again.ended, 'closed');
});
