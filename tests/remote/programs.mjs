// What the remote tests share: copies of the real program on 127.0.0.1 with
// data folders of their own, their windows' pages in Chromium with the
// shell's `invoke`, and the pairing code pointed at a loopback listener.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { connect, createServer } from 'node:net';
import { chmodSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until as waitUntil } from '../../ui/test/support/until.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
export const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));
export const artifacts = join(repo, 'build', 'ui-artifacts');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

export function start(dataDir, name, extraEnv = {}) {
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      TALLYHAND_DATA_DIR: dataDir,
      TALLYHAND_CLAUDE_DIR: join(dataDir, 'claude'),
      TALLYHAND_FAKE_NOTIFIER: '1',
      COMPUTERNAME: name,
      XDG_DATA_HOME: join(dataDir, 'xdg-data'),
      XDG_CONFIG_HOME: join(dataDir, 'xdg-config'),
      ASAN_OPTIONS: 'detect_leaks=0',
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stderr.on('data', (c) => (out += c));
  const url = new Promise((resolveUrl, reject) => {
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
  const exited = new Promise((r) => child.on('exit', r));
  return { child, url, exited, stop: async () => { child.kill('SIGTERM'); await exited; } };
}

// A long sleep under the name `claude` (a copy of sleep), so the session's
// process is one the program sees alive and the test ends.
export function standInClaude(dir) {
  mkdirSync(dir, { recursive: true });
  const exe = join(dir, 'claude');
  copyFileSync('/bin/sleep', exe);
  chmodSync(exe, 0o755);
  return spawn(exe, ['600'], { stdio: 'ignore' });
}

// The browser every headless test starts.
export { launchBrowser as launchChromium } from '../../ui/test/support/browser.js';

// A page of one window of a running program, with the shell's `invoke`.
export async function openWindow(browser, startUrl, label) {
  // The remote window opens at 440 x 860.
  const page = await browser.newPage(label === 'remote' ? { viewport: { width: 440, height: 860 } } : {});
  // The start page, on its own path, links every window with its token.
  await page.goto(startUrl.replace('/#', '/__tallyhand/start#'));
  const link = page.locator(`a[href*="#${label}."]`);
  await link.first().waitFor({ timeout: 20000 });
  await page.goto(new URL(await link.first().getAttribute('href'), page.url()).href);
  await page.waitForFunction(() => document.querySelector('link[rel="modulepreload"][href*="event-"]'), null, {
    timeout: 20000,
  });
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
  return { page, invoke };
}

// A's pairing code with A's 127.0.0.1 listener as its only address, or with
// another loopback port standing in front of it (`via`).
export function localCode(code, port, via = port) {
  const blob = JSON.parse(Buffer.from(code.slice(4), 'base64url').toString('utf8'));
  assert.equal(blob.p, port);
  return 'zk1:' + Buffer.from(JSON.stringify({ ...blob, h: ['127.0.0.1'], p: via })).toString('base64url');
}

// The remote tests' probes say whether they are done and what they saw
// (`{ done, value }`), so that a wait that runs out can show the last sight.
export async function until(what, probe, ms) {
  let last;
  const seen = await waitUntil(
    what,
    async () => {
      last = await probe();
      return last.done && { value: last.value };
    },
    ms,
  ).catch(() => assert.fail(`${what}: ${JSON.stringify(last?.value)}`));
  return seen.value;
}

// A proxy on 127.0.0.1 in front of `target`. In "pass" it carries bytes both
// ways; in "swallow" it drops every byte both ways while the sockets stay
// open, and a connection made meanwhile reaches nothing; in "stall" a new
// connection reaches the target but no byte goes either way (a path that
// connects TCP and stalls the TLS exchange); connections made before drop
// every byte in both modes. A side that closes closes the other. `accepted` counts the
// connections, `stalled` those made while stalling.
export async function startProxy(target) {
  const proxy = { mode: 'pass', accepted: 0, stalled: 0, sockets: new Set() };
  const keep = (socket) => {
    proxy.sockets.add(socket);
    socket.on('close', () => proxy.sockets.delete(socket));
    socket.on('error', () => {});
  };
  const server = createServer((client) => {
    proxy.accepted += 1;
    keep(client);
    if (proxy.mode === 'swallow') {
      client.on('data', () => {});
      return;
    }
    const upstream = connect({ host: '127.0.0.1', port: target });
    keep(upstream);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
    if (proxy.mode === 'stall') {
      proxy.stalled += 1;
      client.on('data', () => {});
      upstream.on('data', () => {});
      return;
    }
    client.on('data', (bytes) => proxy.mode === 'pass' && upstream.write(bytes));
    upstream.on('data', (bytes) => proxy.mode === 'pass' && client.write(bytes));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  proxy.port = server.address().port;
  proxy.close = async () => {
    for (const s of proxy.sockets) s.destroy();
    await new Promise((ok) => server.close(ok));
  };
  return proxy;
}
