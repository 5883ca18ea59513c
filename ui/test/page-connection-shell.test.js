// The pages' connections to the real program in Chromium, over time: pages left alone past the
// program's silence limit (shortened here) stay on their connection, because the program pings them
// and Chromium answers; a page whose connection is cut while the program runs (its browser's network
// stopped answering) says "Reconnecting…", connects again by itself and goes on working, with no word
// of a quit; when the program ends it tells the pages, which then say it has quit; a program killed
// outright is taken to have quit once it cannot be reached.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPrinted, personClick, startPageOf } from './support/browser.js';
import { callTool } from './support/mcp.js';
import { handOver, programWorld, startProgram } from './support/program.js';
import { until } from './support/until.js';

const SILENCE_MS = 3000;
const QUIT = 'Tallyhand has quit. You can close this tab.';

/** The process ids below `pid`. */
function children(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === String(pid)) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** The network service of the browser this test started: where its pages' sockets live. */
function networkService() {
  const found = [];
  const walk = (pid) => {
    for (const child of children(pid)) {
      let cmdline = '';
      try {
        cmdline = readFileSync(`/proc/${child}/cmdline`, 'utf8');
      } catch {
        continue;
      }
      if (cmdline.includes('network.mojom.NetworkService')) found.push(child);
      walk(child);
    }
  };
  walk(process.pid);
  assert.equal(found.length, 1, 'one browser, one network service');
  return found[0];
}

/**
 * The program with a shortened silence limit, a browser, and the popup, ask and quick pages opened
 * as a person opens them. Each page records its connections, the frames it got and every
 * "Reconnecting…" it showed.
 */
async function startWithPages(t, prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const dataDir = join(root, 'data');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const program = startProgram({
    dataDir,
    root,
    env: { TALLYHAND_CLAUDE_DIR: join(root, 'claude'), TALLYHAND_PAGE_SILENCE_MS: String(SILENCE_MS), TALLYHAND_DEBUG: '1' },
  });
  const world = programWorld(dataDir);
  let browser;
  t.after(async () => {
    await browser?.close();
    await program.stop('SIGKILL');
    rmSync(root, { recursive: true, force: true });
  });
  const address = await program.address;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 400, height: 600 } });
  // Every time the page shows that it is reconnecting, kept where the test can read it.
  await context.addInitScript(() => {
    window.__reconnecting = 0;
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const node of c.addedNodes) if (node.classList?.contains('zk-reconnecting')) window.__reconnecting += 1;
    }).observe(document, { childList: true, subtree: true });
  });
  const errors = [];
  const pages = {};
  const watch = (label, page) => {
    const seen = { label, page, sockets: 0, received: [] };
    page.on('pageerror', (e) => errors.push(`${label}: ${e}`));
    page.on('websocket', (ws) => {
      // The window's own connections, not the printed address's trade of its secret for the link.
      if (!new URL(page.url()).pathname.endsWith('.html')) return;
      seen.sockets += 1;
      ws.on('framereceived', (f) => {
        try {
          seen.received.push(JSON.parse(String(f.payload)));
        } catch {
          // not ours
        }
      });
    });
    pages[label] = seen;
    return seen;
  };
  const popup = watch('popup', await context.newPage());
  await openPrinted(popup.page, address);
  await popup.page.locator('.zk-empty').waitFor();
  const start = await context.newPage();
  await start.goto(startPageOf(address));
  for (const label of ['ask', 'quick']) {
    const href = await start.locator('#windows a', { hasText: label }).getAttribute('href');
    const seen = watch(label, await context.newPage());
    await seen.page.goto(new URL(href, address).href);
    await seen.page.locator('main').waitFor();
  }
  await start.close();
  await until('every page connected', () => Object.values(pages).every((p) => p.sockets === 1));
  return { root, dataDir, program, world, pages, errors };
}

/** A session's start as its hook hands it over: the popup lists it once the program took it in. */
function sessionStarts(dataDir, id, project) {
  handOver(join(dataDir, 'spool', `${id}.json`), JSON.stringify({ event: 'SessionStart', payload: { session_id: id, cwd: project, source: 'startup' } }));
}

const notice = (page) => page.locator('.zk-notice').allInnerTexts();

test('pages left alone past the silence limit stay live; a cut connection comes back; the quit is said', { timeout: 300_000 }, async (t) => {
  const { dataDir, program, world, pages, errors } = await startWithPages(t, 'tallyhand-connection-');
  const { popup, ask, quick } = pages;
  // Each window's tab says which window it is.
  assert.deepEqual(
    [await popup.page.title(), await ask.page.title(), await quick.page.title()],
    ['Tallyhand — sessions', 'Tallyhand — question', 'Tallyhand — quick menu'],
  );

  // A question waits in the ask page, and nothing is sent for three silence limits.
  const answered = callTool(world, 'ask_user', { question: 'Ship the release?', options: ['Ship it', 'Wait'], context: join(dataDir, 'nowhere') });
  await ask.page.locator('.zk-ask-option', { hasText: 'Ship it' }).waitFor();
  const quietSince = Date.now();
  await until('three silence limits to pass', () => Date.now() - quietSince > 3 * SILENCE_MS, 4 * SILENCE_MS + 30_000);

  // Still on their first connections: the next state reaches the popup, and clicks are answered.
  assert.deepEqual(Object.values(pages).map((p) => p.sockets), [1, 1, 1]);
  sessionStarts(dataDir, 'a1a1a1a1-0000-4000-8000-000000000001', '/work/harbor-ledger');
  await popup.page.locator('[data-key="s:a1a1a1a1-0000-4000-8000-000000000001"]').first().waitFor();
  await personClick(ask.page.locator('.zk-ask-option', { hasText: 'Ship it' }));
  assert.match(await answered, /Ship it/);
  assert.deepEqual(Object.values(pages).map((p) => p.sockets), [1, 1, 1]);

  // The popup's browser stops answering (as a sleeping machine's would): the program lets its
  // connections go once they have been silent for the limit, and the browser, back, hears of it.
  const service = networkService();
  process.kill(service, 'SIGSTOP');
  const cut = (label) => world.log().split('\n').some((l) => l.includes("a page's connection was cut") && l.includes(`label=${label}`));
  try {
    await until('the program to let the silent pages go', () => ['popup', 'ask', 'quick'].every(cut), 4 * SILENCE_MS + 30_000);
  } finally {
    process.kill(service, 'SIGCONT');
  }
  for (const p of Object.values(pages)) await until(`the ${p.label} page to connect again`, () => p.sockets === 2);
  for (const p of Object.values(pages)) {
    assert.ok(await p.page.evaluate(() => window.__reconnecting) >= 1, `${p.label} said it was reconnecting`);
    assert.ok(!(await notice(p.page)).includes(QUIT), `${p.label} said nothing of a quit`);
    await p.page.locator('.zk-reconnecting').waitFor({ state: 'detached' });
  }
  // The same windows with the same views, live again: a new state, a new question, its answer.
  sessionStarts(dataDir, 'b2b2b2b2-0000-4000-8000-000000000002', '/work/tide-tables');
  await popup.page.locator('[data-key="s:b2b2b2b2-0000-4000-8000-000000000002"]').first().waitFor();
  assert.equal(await popup.page.locator('[data-key="s:a1a1a1a1-0000-4000-8000-000000000001"]').count(), 1);
  const again = callTool(world, 'ask_user', { question: 'Deploy it?', options: ['Deploy', 'Hold'], context: join(dataDir, 'nowhere') });
  await personClick(ask.page.locator('.zk-ask-option', { hasText: 'Hold' }));
  assert.match(await again, /Hold/);

  // The Quit in the popup's header: every page hears that the program ends, and says so.
  await popup.page.locator('#zk-quit').click();
  const ended = await program.exited;
  assert.equal(ended.code, 0, program.errors().slice(-4000));
  for (const p of Object.values(pages)) {
    await until(`the ${p.label} page to say Tallyhand has quit`, async () => (await notice(p.page)).includes(QUIT));
    assert.ok(p.received.some((m) => m?.t === 'quit'), `${p.label} was told`);
    assert.equal(p.sockets, 2, `${p.label} did not try again`);
  }
  assert.match(world.log(), /quit requested from the popup's quit button/);
  assert.deepEqual(errors, []);
});

test('a program that cannot be reached any more is taken to have quit', { timeout: 240_000 }, async (t) => {
  const { program, pages, errors } = await startWithPages(t, 'tallyhand-killed-');
  await program.stop('SIGKILL');
  for (const p of Object.values(pages)) {
    await until(`the ${p.label} page to say Tallyhand has quit`, async () => (await notice(p.page)).includes(QUIT));
    assert.ok(await p.page.evaluate(() => window.__reconnecting) >= 1, `${p.label} tried to reconnect first`);
    assert.equal(await p.page.locator('.zk-reconnecting').count(), 0);
    assert.ok(!p.received.some((m) => m?.t === 'quit'), 'nobody told it');
  }
  assert.deepEqual(errors, []);
});
