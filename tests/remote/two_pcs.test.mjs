// Two copies of the real program on 127.0.0.1 with data folders of their own:
// PC A has phone access on; PC B pairs with it from A's pairing code through
// its remote window (opened from B's popup, driven in Chromium), follows A's
// sessions and conversation, answers A's permission prompt from the window
// (the decision file appears in A's folder; this computer has no presence
// check, so the reply lock reads off), follows the link through restarts of
// both, leaves A's devices when it unpairs, is told when A
// unpairs it, and refuses A once A's certificate changed. Every remote and
// phone pairing command goes through the windows' own page connections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { artifacts, binary, launchChromium, localCode, openWindow, standInClaude, start, freePort, until } from './programs.mjs';

// Keeps every message the remote window's screens receive, in `window.__seen`.
async function recordMessages(page) {
  await page.waitForFunction(() => typeof window.zkReceive === 'function', null, { timeout: 20000 });
  await page.evaluate(() => {
    window.__seen = [];
    const screens = window.zkReceive;
    window.zkReceive = (text) => {
      try {
        window.__seen.push(JSON.parse(text));
      } catch {
        window.__seen.push({ unreadable: text });
      }
      return screens(text);
    };
  });
}
const seenMessages = (page) => page.evaluate(() => window.__seen);

// Hands a file over whole, as the hook scripts do: the program's watchers
// read only ".json" names.
function handOver(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  const temp = `${path}.tmp`;
  writeFileSync(temp, text, { mode: 0o600 });
  renameSync(temp, path);
}
const handOverJson = (path, value) => handOver(path, JSON.stringify(value));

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
  let b = start(dirB, 'Laptop-B');
  const browser = await launchChromium();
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
  const code = localCode(started.ok.pairing.code, port);
  let popupB = await openWindow(browser, await b.url, 'popup');
  const before = JSON.parse((await popupB.invoke('remote_status')).ok);
  assert.equal(before.phase, 'unpaired');
  assert.deepEqual(await popupB.invoke('remote_open'), { ok: null });
  let remote = await openWindow(browser, await b.url, 'remote');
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
    platform: 'desktop', presence: false, replyLock: 'off', stay: true, t: 'link',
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

  const status = async () => JSON.parse((await remote.invoke('remote_status')).ok);
  const acted = (ref) =>
    until(`the answer to ${ref}`, async () => {
      const m = (await seenMessages(remote.page)).find((x) => x.t === 'acted' && x.ref === ref);
      return { done: !!m, value: m };
    });
  // Pairs B again from a fresh code of A's, through both windows.
  const pairAgain = async () => {
    const fresh = (await popupA.invoke('phone_pair_start')).ok;
    assert.deepEqual(await remote.invoke('remote_pair', { code: localCode(fresh.pairing.code, port) }), { ok: true });
    await until('the pairing request at A', async () => {
      const r = (await popupA.invoke('phone_status')).ok?.pairing?.request;
      return { done: !!r, value: r };
    });
    assert.ok((await popupA.invoke('phone_pair_decide', { accept: true })).ok);
    return until('B online', async () => {
      const s = await status();
      return { done: s.phase === 'online', value: s };
    });
  };
  await recordMessages(remote.page);

  // A's sessions reach B: one reported through A's spool with its
  // conversation in A's Claude Code folder, and a permission prompt of A's.
  const SESSION = '5e55a0a0-1111-4222-8333-444455556666';
  const PERM = 'perm-from-a-1';
  const project = join(root, 'shop');
  mkdirSync(project, { recursive: true });
  const said = (role, content) => JSON.stringify({ type: role, cwd: project, message: { role, content } });
  handOver(
    join(dirA, 'claude', 'projects', '-w-shop', `${SESSION}.jsonl`),
    `${said('user', 'Tidy the cart page')}\n${said('assistant', [{ type: 'text', text: 'The cart page is tidy now.' }])}\n`,
  );
  const claude = standInClaude(join(root, 'bin'));
  t.after(() => claude.kill('SIGKILL'));
  handOverJson(join(dirA, 'spool', '1-start.json'), {
    event: 'SessionStart',
    payload: { session_id: SESSION, cwd: project, source: 'startup' },
    extra: { claudePid: claude.pid },
  });
  handOverJson(join(dirA, 'spool', '2-prompt.json'), {
    event: 'UserPromptSubmit',
    payload: { session_id: SESSION, cwd: project, prompt: 'Tidy the cart page' },
    extra: { claudePid: claude.pid },
  });
  const permFile = (id, command) =>
    handOverJson(join(dirA, 'perms', `${id}.json`), {
      session_id: SESSION,
      tool_name: 'Bash',
      tool_input: JSON.stringify({ command }),
      cwd: project,
    });
  permFile(PERM, 'rm -rf build');
  const followed = await until("A's session and prompt at B", async () => {
    const text = (await remote.invoke('remote_last_state')).ok;
    const st = text ? JSON.parse(text) : null;
    const done = !!st && (st.sessions ?? []).some((r) => r.id === SESSION) && (st.perms ?? []).some((p) => p.id === PERM);
    return { done, value: st };
  });
  assert.equal(followed.t, 'state');
  assert.equal(followed.perms.find((p) => p.id === PERM).toolName, 'Bash');
  await remote.page.locator(`.row[data-id="${SESSION}"]`).first().waitFor({ timeout: 20000 });
  await remote.page.locator(`.card.perm[data-id="${PERM}"]`).waitFor({ timeout: 20000 });
  assert.match(await remote.page.locator(`.card.perm[data-id="${PERM}"]`).innerText(), /rm -rf build/);
  await remote.page.screenshot({ path: join(artifacts, 'remote-two-pcs-list.png') });
  // Nothing in the program asks the window to focus a session.
  assert.deepEqual(await remote.invoke('remote_take_focus'), { ok: '' });

  // The conversation: "open" goes to A, which answers with the transcript's tail.
  assert.deepEqual(await remote.invoke('remote_send', { json: JSON.stringify({ t: 'open', id: SESSION }) }), { ok: null });
  const chat = await until('the conversation from A', async () => {
    const m = (await seenMessages(remote.page)).find((x) => x.t === 'chat' && x.id === SESSION);
    return { done: !!m, value: m };
  });
  assert.ok(!chat.missing, JSON.stringify(chat));
  assert.match(JSON.stringify(chat.items), /Tidy the cart page/);
  assert.match(JSON.stringify(chat.items), /The cart page is tidy now\./);
  assert.deepEqual(await remote.invoke('remote_send', { json: '{"t":"close"}' }), { ok: null });
  // The same conversation from the window: a tap on the row.
  await remote.page.locator(`.row[data-id="${SESSION}"]`).first().click();
  await remote.page.locator('main.chat').getByText('The cart page is tidy now.').waitFor({ timeout: 20000 });
  await remote.page.screenshot({ path: join(artifacts, 'remote-two-pcs-conversation.png') });
  await remote.page.evaluate(() => window.zkBack());
  await remote.page.locator(`.card.perm[data-id="${PERM}"]`).waitFor({ timeout: 20000 });

  // This computer has no presence check: the reply lock reads off, and Allow
  // in B's window answers A's prompt (the decision file appears in A's
  // folder) without anything asking.
  const allowBody = (id) => JSON.stringify({ do: 'perm', permId: id, decision: 'allow' });
  const allowIn = (id) => `.card.perm[data-id="${id}"] .btn.primary`;
  await remote.page.waitForFunction((sel) => document.querySelector(sel)?.disabled === false, allowIn(PERM), { timeout: 20000 });
  await remote.page.locator(allowIn(PERM)).click();
  const decided = join(dirA, 'perm-answers', `${PERM}.json`);
  await until("the decision file in A's folder", async () => ({ done: existsSync(decided), value: null }));
  assert.match(readFileSync(decided, 'utf8'), /"allow"/);
  // A's prompt hook, waiting as Claude Code's would, takes the decision: only then is it answered.
  unlinkSync(decided);
  const answered = await until('the act answered', async () => {
    const answers = (await seenMessages(remote.page)).filter((m) => m.t === 'acted');
    return { done: answers.length > 0, value: answers };
  });
  assert.deepEqual(answered.map((m) => m.ok), [true]);
  // Every change of the setting is taken without a check; the lock still reads off.
  for (const [policy, ref] of [['30m', 'r-30m'], ['off', 'r-off'], ['2m', 'r-2m']]) {
    assert.deepEqual(await remote.invoke('remote_set_reply_lock', { policy, reference: ref }), { ok: null });
    assert.deepEqual(await acted(ref), { t: 'acted', ref, ok: true });
    assert.equal(JSON.parse(readFileSync(saved, 'utf8')).policy, policy);
    assert.equal((await status()).replyLock, 'off');
  }
  assert.deepEqual(await remote.invoke('remote_set_reply_lock', { policy: 'never', reference: 'r-odd' }), { ok: null });
  assert.deepEqual(await acted('r-odd'), { t: 'acted', ref: 'r-odd', ok: false, error: 'Unknown choice.' });

  // A restarts on the same port: B reports the loss and comes back.
  await a.stop();
  await until('B notices the loss', async () => {
    const s = JSON.parse((await remote.invoke('remote_status')).ok);
    return { done: s.phase !== 'online', value: s };
  });
  a = start(dirA, 'Desk-A', envA);
  popupA = await openWindow(browser, await a.url, 'popup');
  const back = await until('B online again', async () => {
    const s = JSON.parse((await remote.invoke('remote_status')).ok);
    return { done: s.phase === 'online', value: s };
  }, 60000);
  assert.equal(back.error, null);

  // B restarts, and Allow in its remote window answers a new prompt of A's.
  await b.stop();
  const PERM2 = 'perm-from-a-2';
  permFile(PERM2, 'npm test');
  b = start(dirB, 'Laptop-B');
  popupB = await openWindow(browser, await b.url, 'popup');
  assert.deepEqual(await popupB.invoke('remote_open'), { ok: null });
  remote = await openWindow(browser, await b.url, 'remote');
  await recordMessages(remote.page);
  const unlockedOnline = await until('B online after its restart', async () => {
    const s = await status();
    return { done: s.phase === 'online', value: s };
  }, 60000);
  assert.equal(unlockedOnline.replyLock, 'off');
  const allow = allowIn(PERM2);
  await remote.page.locator(allow).waitFor({ timeout: 30000 });
  await remote.page.waitForFunction((sel) => document.querySelector(sel)?.disabled === false, allow, { timeout: 20000 });
  await remote.page.screenshot({ path: join(artifacts, 'remote-two-pcs-permission.png') });
  await remote.page.locator(allow).click();
  const decision = join(dirA, 'perm-answers', `${PERM2}.json`);
  await until('the decision file in A\'s folder', async () => ({ done: existsSync(decision), value: null }));
  assert.match(readFileSync(decision, 'utf8'), /"allow"/);
  unlinkSync(decision);
  // The PC's answer reaches the window after the file is written.
  await until('the act answered', async () => {
    const answers = (await seenMessages(remote.page)).filter((m) => m.t === 'acted');
    return { done: answers.some((m) => m.ok === true), value: answers };
  });
  await remote.page.locator(`.card.perm[data-id="${PERM2}"]`).waitFor({ state: 'detached', timeout: 20000 });
  // A change of the setting needs no check here.
  assert.deepEqual(await remote.invoke('remote_set_reply_lock', { policy: '2m', reference: 'r-on' }), { ok: null });
  assert.deepEqual(await acted('r-on'), { t: 'acted', ref: 'r-on', ok: true });
  assert.equal(JSON.parse(readFileSync(saved, 'utf8')).policy, '2m');

  // B unpairs while online: A hears "forget" and drops B from its devices.
  assert.deepEqual(await remote.invoke('remote_unpair'), { ok: null });
  await until('A forgets B', async () => {
    const d = (await popupA.invoke('phone_status')).ok.devices;
    return { done: d.length === 0, value: d };
  });
  assert.equal((await status()).phase, 'unpaired');
  assert.equal(existsSync(saved), false);
  // Without a pairing every act is answered at once.
  assert.deepEqual(await remote.invoke('remote_act', { body: allowBody(PERM), reference: 'r-alone' }), { ok: null });
  assert.deepEqual(await acted('r-alone'), { t: 'acted', ref: 'r-alone', ok: false, error: 'Not connected to the PC.' });

  // A cancelled pairing code is refused; a fresh one pairs B again.
  const dropped = (await popupA.invoke('phone_pair_start')).ok;
  const cancelled = await popupA.invoke('phone_pair_cancel');
  assert.ok(cancelled.ok, JSON.stringify(cancelled));
  assert.equal(cancelled.ok.pairing, undefined);
  assert.deepEqual(await remote.invoke('remote_pair', { code: localCode(dropped.pairing.code, port) }), { ok: true });
  const stale = await until('B refused', async () => {
    const s = await status();
    return { done: s.phase !== 'pairing', value: s };
  });
  assert.equal(stale.phase, 'unpaired');
  assert.equal(stale.error, 'That pairing code has expired. Copy a new one on the PC.');
  await pairAgain();
  // A has no firewall of its own to open here, and says so.
  assert.deepEqual(await popupA.invoke('phone_firewall'), {
    error: 'This computer has no firewall rule to manage, so the phone link needs none.',
  });

  // A unpairs B: B is told at once and keeps no pairing.
  const paired = JSON.parse(readFileSync(saved, 'utf8')).deviceId;
  const afterUnpair = await popupA.invoke('phone_unpair', { id: paired });
  assert.deepEqual(afterUnpair.ok.devices, []);
  const told = await until('B told it was unpaired', async () => {
    const s = await status();
    return { done: s.phase === 'unpaired', value: s };
  });
  assert.equal(told.error, 'This computer was unpaired on the PC. Pair it again to reconnect.');
  assert.equal(existsSync(saved), false);
  await pairAgain();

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
