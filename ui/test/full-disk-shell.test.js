// The data folder's disk full while an agent's question waits, in the real program: its data folder
// is a small tmpfs of its own (mounted in a mount namespace of the program's, so it goes with the
// program however the test ends), which the test fills for real. The click on an option says on the
// page that the answer was not saved, the person is told once that the disk is full and what stops
// working, and once there is room the same click reaches the agent.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, unlinkSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, personClick, startPageOf } from './support/browser.js';
import { callTool } from './support/mcp.js';
import { programWorld, startProgram } from './support/program.js';
import { PATIENCE_MS, until } from './support/until.js';

const NOT_SAVED =
  "Your answer was not saved because the disk that holds Tallyhand's data folder is full, so the agent is still waiting for it. Free some space and answer again.";

/** Writes into `file` until the disk refuses; the bytes it took. */
function fill(file) {
  const fd = openSync(file, 'w', 0o600);
  const chunk = Buffer.alloc(64 * 1024, 'f');
  let written = 0;
  try {
    for (;;) written += writeSync(fd, chunk);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    closeSync(fd);
  }
  return written;
}

it('an answer the full disk cannot take says so on the page, and the person is told once', { timeout: 240000 }, async (t) => {
  if (process.getuid() !== 0) {
    t.skip('mounting a small disk for the data folder needs root');
    return;
  }
  const root = mkdtempSync(join(tmpdir(), 'tallyhand-full-'));
  const dataDir = join(root, 'data');
  mkdirSync(dataDir, { mode: 0o700 });
  const quoted = `'${dataDir.replaceAll("'", "'\\''")}'`;
  const app = startProgram({
    dataDir,
    root,
    env: { TALLYHAND_FAKE_NOTIFIER: '1', HOME: root },
    shell: `exec unshare -m --propagation private /bin/sh -c 'mount -t tmpfs -o size=4m,mode=0700 tmpfs "$1" && exec "$0"' "$0" ${quoted}`,
  });
  let browser;
  try {
    const start = await app.address;
    // The data folder as the program sees it, from outside its namespace.
    const inside = join(`/proc/${app.child.pid}/root`, dataDir);
    const world = programWorld(inside);
    // The stand-in notifier writes its record into the data folder: its room is set aside now,
    // as a real toast needs none.
    const record = join(inside, 'notifier-calls.jsonl');
    closeSync(openSync(record, 'a', 0o600));
    execFileSync('fallocate', ['-n', '-l', '64K', record]);
    const fullToasts = () => world.lines('notifier-calls.jsonl').filter((c) => /data folder .* is full/.test(c.body));

    browser = await launchBrowser();
    const page = await (await browser.newContext({ viewport: { width: 420, height: 640 } })).newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(startPageOf(start));
    const link = page.locator('a[href*="ask.html"]').first();
    await link.waitFor({ timeout: PATIENCE_MS });
    await page.goto(new URL(await link.getAttribute('href'), page.url()).href);

    const answered = callTool(world, 'ask_user', { question: 'Ship the release?', options: ['Ship it', 'Wait'], context: join(root, 'nowhere') });
    // Awaited at the end: a failure before then stops the program, and the call's end must not hide it.
    answered.catch(() => {});
    const option = page.locator('.zk-ask-option', { hasText: 'Ship it' });
    await option.waitFor({ timeout: PATIENCE_MS });

    const filler = join(inside, 'filler');
    assert.ok(fill(filler) > 0, 'the disk took the filler');
    await personClick(option);
    await until('the page to say the answer was not saved', async () => (await page.locator('.zk-ask-failed').count()) > 0);
    assert.equal(await page.locator('.zk-ask-failed').innerText(), NOT_SAVED);
    assert.equal(await page.locator('.zk-ask-question').innerText(), 'Ship the release?', 'the question still waits');
    await until('the person to be told the disk is full', () => fullToasts().length > 0);
    assert.match(fullToasts()[0].body, /cannot learn of new sessions/);

    // A second try while it is still full: said again on the page, not told again.
    await personClick(option);
    await until('the second try to fail', async () => (await page.locator('.zk-ask-failed').count()) > 0);
    assert.equal(fullToasts().length, 1, 'told once');

    // Room again: the same click reaches the agent.
    unlinkSync(filler);
    await personClick(option);
    assert.match(await answered, /Ship it/);
    await page.locator('.zk-ask-empty').waitFor({ timeout: PATIENCE_MS });
    assert.equal(fullToasts().length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
