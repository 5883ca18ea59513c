// The real program on a real, private desktop (support/desktop.js) whose browser drops the first
// page it is asked to open: the window opens its page again once that opening has had its time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { pagesAt, shot, startDesktop, startOnDesktop } from './support/desktop.js';
import { tallyhandBinary } from './support/program.js';
import { until } from './support/until.js';

// How long the program waits for the page of an opening before it opens the window again.
const OPENING_LIMIT_MS = 15_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a window whose opening brought no page opens it again', { timeout: 300_000 }, async (t) => {
  const desktop = await startDesktop({ dropOpens: 1 });
  const { program, env } = startOnDesktop(desktop, t);
  await program.address;
  // The popup's first opening is dropped by the browser: the opener ends well and no page comes.
  await until('the first opening', () => desktop.opens().length === 1);
  const firstSeen = Date.now();
  // The program forgets an opening that brought no page once it has had its time (15 s); a later
  // start, handed over to the running program, surfaces the popup again. Each start is a whole
  // sanitizer build getting going, so the first comes only once that time has passed and any
  // further one no sooner than ten seconds after the last.
  await sleep(Math.max(0, firstSeen + OPENING_LIMIT_MS + 1_000 - Date.now()));
  let last = 0;
  await until(
    'a second opening',
    async () => {
      if (desktop.opens().length >= 2) return true;
      if (Date.now() - last < 10_000) return false;
      const again = spawn(tallyhandBinary, [], { env, stdio: 'ignore' });
      await new Promise((r) => again.on('exit', r).on('error', r));
      last = Date.now();
      return desktop.opens().length >= 2;
    },
    120_000,
  );
  const [popup] = await until('the popup in the browser', async () => {
    const found = await pagesAt(desktop, '/popup.html');
    return found.length ? found : undefined;
  });
  await popup.locator('#zk-content > *').first().waitFor({ timeout: 60_000 });
  await shot(desktop, 'desktop-popup-opened-again');
  assert.equal(desktop.opens().length, 2);
});
