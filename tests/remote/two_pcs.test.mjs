// Two copies of the real program on 127.0.0.1 with data folders of their own:
// PC A has phone access on; PC B pairs with it from A's pairing code through
// its remote window (opened from B's popup, driven in Chromium), follows the
// link through a restart of A, and refuses A once A's certificate changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const require = createRequire(join(repo, 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));
const artifacts = join(repo, 'build', 'ui-artifacts');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

function start(dataDir, name, extraEnv = {}) {
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      TALLYHAND_DATA_DIR: dataDir,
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

// A page of one window of a running program, with the shell's `invoke`.
async function openWindow(browser, startUrl, label) {
  const page = await browser.newPage();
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

async function until(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last.done) return last.value;
    await sleep(100);
  }
  assert.fail(`${what}: ${JSON.stringify(last?.value)}`);
}

test('a second PC pairs with the first, follows it through a restart and refuses a new certificate', { timeout: 240000 }, async (t) => {
  assert.ok(binary, 'build tallyhand first (make test does)');
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-two-pcs-'));
  const dirA = join(root, 'a');
  const dirB = join(root, 'b');
  mkdirSync(dirA, { recursive: true });
  mkdirSync(dirB, { recursive: true });
  writeFileSync(join(dirA, 'settings.json'), JSON.stringify({ phoneEnabled: true }));
  const port = await freePort();
  const envA = { TALLYHAND_PHONE_LISTEN: `127.0.0.1:${port}` };
  let a = start(dirA, 'Desk-A', envA);
  const b = start(dirB, 'Laptop-B');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
  t.after(async () => {
    await browser.close();
    a.child.kill('SIGTERM');
    b.child.kill('SIGTERM');
    await Promise.all([a.exited, b.exited]);
    rmSync(root, { recursive: true, force: true });
  });

  // A shows its pairing code; B's popup opens the remote window.
  let popupA = await openWindow(browser, await a.url, 'popup');
  const started = await popupA.invoke('phone_pair_start');
  assert.ok(started.ok, JSON.stringify(started));
  assert.match(started.ok.pairing.code, /^zk1:/);
  // A's code names its LAN addresses; its listener here is on 127.0.0.1 only,
  // so the code B receives names that address instead, as a code made on a
  // PC listening there would.
  const blob = JSON.parse(Buffer.from(started.ok.pairing.code.slice(4), 'base64url').toString('utf8'));
  assert.equal(blob.p, port);
  const code = 'zk1:' + Buffer.from(JSON.stringify({ ...blob, h: ['127.0.0.1'] })).toString('base64url');
  const popupB = await openWindow(browser, await b.url, 'popup');
  const before = JSON.parse((await popupB.invoke('remote_status')).ok);
  assert.equal(before.phase, 'unpaired');
  assert.deepEqual(await popupB.invoke('remote_open'), { ok: null });
  const remote = await openWindow(browser, await b.url, 'remote');
  // The remote window may call only its own commands.
  assert.match((await remote.invoke('phone_status')).error, /not allowed/);

  // Pairing: refused codes first, then A's code with blanks around it.
  assert.deepEqual(await remote.invoke('remote_pair', { code: code.replace('zk1:', 'ZK1:') }), { ok: false });
  assert.deepEqual(await remote.invoke('remote_pair', { code: `  ${code}\n` }), { ok: true });
  const request = await until('the pairing request at A', async () => {
    const r = (await popupA.invoke('phone_status')).ok?.pairing?.request;
    return { done: !!r, value: r };
  });
  assert.deepEqual(request, { name: 'Laptop-B', ip: '127.0.0.1' });
  const pairing = JSON.parse((await remote.invoke('remote_status')).ok);
  assert.equal(pairing.phase, 'pairing');
  assert.equal(pairing.pc, 'Desk-A');
  assert.ok((await popupA.invoke('phone_pair_decide', { accept: true })).ok);

  const online = await until('B online', async () => {
    const s = JSON.parse((await remote.invoke('remote_status')).ok);
    return { done: s.phase === 'online', value: s };
  });
  assert.deepEqual(online, {
    actions: true, error: null, lock: true, paired: true, pc: 'Desk-A', phase: 'online',
    platform: 'desktop', replyLock: '2m', stay: true, t: 'link',
  });
  const saved = join(dirB, 'remote', 'remote.json');
  assert.equal(statSync(saved).mode & 0o777, 0o600);
  const config = JSON.parse(readFileSync(saved, 'utf8'));
  assert.deepEqual(Object.keys(config), ['pc', 'hosts', 'port', 'fingerprint', 'deviceId', 'deviceKey', 'actionKey', 'policy']);
  assert.equal(config.port, port);
  assert.deepEqual(config.hosts.filter((h) => h === '127.0.0.1'), ['127.0.0.1']);
  assert.equal(config.fingerprint, started.ok.fingerprint);
  const devices = (await popupA.invoke('phone_status')).ok.devices;
  assert.equal(devices.length, 1);
  assert.equal(devices[0].name, 'Laptop-B');
  assert.equal(devices[0].id, config.deviceId);
  assert.equal(devices[0].connected, true);
  // The popup of B sees the same link.
  assert.equal(JSON.parse((await popupB.invoke('remote_status')).ok).phase, 'online');
  mkdirSync(artifacts, { recursive: true });
  await remote.page.waitForTimeout(500);
  await remote.page.screenshot({ path: join(artifacts, 'remote-two-pcs-online.png') });

  // A restarts on the same port: B reports the loss and comes back.
  await a.stop();
  await until('B notices the loss', async () => {
    const s = JSON.parse((await remote.invoke('remote_status')).ok);
    return { done: s.phase !== 'online', value: s };
  });
  a = start(dirA, 'Desk-A', envA);
  await a.url;
  const back = await until('B online again', async () => {
    const s = JSON.parse((await remote.invoke('remote_status')).ok);
    return { done: s.phase === 'online', value: s };
  }, 60000);
  assert.equal(back.error, null);

  // A comes back with a new certificate: B refuses it.
  await a.stop();
  rmSync(join(dirA, 'phone', 'identity.json'));
  a = start(dirA, 'Desk-A', envA);
  await a.url;
  const refused = await until('B refuses the new certificate', async () => {
    const s = JSON.parse((await remote.invoke('remote_status')).ok);
    return { done: /certificate changed/.test(s.error ?? ''), value: s };
  }, 90000);
  assert.equal(refused.error, "Can't reach Desk-A (this isn't the paired PC (certificate changed))");
  assert.equal(refused.paired, true);
  await remote.page.screenshot({ path: join(artifacts, 'remote-two-pcs-refused.png') });
});
