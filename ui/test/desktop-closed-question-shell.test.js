// The real program on a real, private desktop (support/desktop.js): a question that comes while the
// person works in another window opens nothing over it (the window manager's active window stays
// theirs while the program shows the ask window again and again); its toast tells them, and their
// click on it opens the question in front. What the person closes then stays closed: they close the
// question's tab (Ctrl+W), or the whole browser (Ctrl+Shift+W), and go back to their window; the
// program never brings the browser back over it by itself, it tells them where the question waits
// (the question's toast comes back), and their click on that toast opens the question in exactly
// one tab.
// Nothing attaches to the opener's browser: what the person sees is read from the window manager,
// the notification daemon and the browser's tab list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { callTool } from './support/mcp.js';
import { answerWithKey, shot, startDesktop, startOnDesktop } from './support/desktop.js';
import { until } from './support/until.js';

/** Runs a program on the desktop to its end: its output. */
function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: 60_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(' ')}: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// The ask window's title in the browser, and the line the program logs each time it shows it.
const ASK_TITLE = 'Tallyhand — question';
const SHOWN = 'show_ask_window (§51)';

/** The person's own window over the whole screen: its window id. */
async function coverWindow(desktop, t) {
  const cover = spawn('xmessage', ['-geometry', '1600x1000+0+0', '-title', 'Work in progress', 'The person works here.'], {
    env: desktop.env,
    stdio: 'ignore',
  });
  t.after(() => cover.kill('SIGKILL'));
  return until('the covering window', async () => {
    try {
      return (await run('xdotool', ['search', '--name', '^Work in progress$'], desktop.env)).trim().split('\n')[0] || undefined;
    } catch {
      return undefined;
    }
  });
}

/**
 * One way of closing the question while it waits, on a desktop of its own: `key` is what the person
 * presses in the browser; `browserGoes` says the whole browser goes with it, whose pages the program
 * may first wait for, as for a connection cut a moment.
 */
async function closedQuestion(t, { key, browserGoes }) {
  const desktop = await startDesktop({ panel: true });
  const { program, dataDir, world } = startOnDesktop(desktop, t, { env: { TALLYHAND_DEBUG: '1' } });
  await program.address;
  const displayed = async () => Number((await desktop.dunst(['count', 'displayed'])).trim());
  const askTabs = async () => (await desktop.tabs()).filter((tab) => tab.url.includes('/ask.html')).length;
  const shownCount = () => world.log().split('\n').filter((l) => l.includes(SHOWN)).length;
  const coverId = await coverWindow(desktop, t);
  await until('the popup in the browser', async () => (await desktop.tabs()).some((tab) => tab.url.includes('/popup.html')));
  const backToWork = async () => {
    await run('xdotool', ['windowactivate', '--sync', coverId], desktop.env);
    await until('the person’s window active', async () => (await desktop.activeWindow()) === 'Work in progress');
  };
  await backToWork();
  let opened = desktop.opens().length;
  const stillTheirs = async (when) => {
    const active = await desktop.activeWindow();
    if (active === 'Work in progress' && desktop.opens().length === opened) return;
    await shot(desktop, `desktop-closed-question-${browserGoes ? 'browser' : 'tab'}-${when}`);
    throw new Error(
      `the program came up over the person's work: active window “${active}”, opener calls:\n${desktop.opens().join('\n')}`,
    );
  };

  // A question comes while they work: nothing comes up over their window, the toast tells them.
  const answered = callTool(world, 'ask_user', {
    question: 'Run the nightly migration now?',
    options: ['Run it', 'Later'],
    context: `${dataDir}/ledger`,
  });
  answered.catch(() => {});
  await until('the question’s toast', async () => (await displayed()) === 1);
  const arrived = shownCount();
  await until(
    'the ask window shown again three times, over nothing',
    async () => {
      await stillTheirs('on-arrival');
      return shownCount() >= arrived + 3;
    },
    60_000,
  );
  // Their click on the toast opens it in front.
  await desktop.dunst(['action', '0']);
  await until('the toast’s click to open the question', () => desktop.opens().length === opened + 1);
  assert.match(desktop.opens().at(-1), /open-ask\.html$/);
  await until('the question in front', async () => (await desktop.activeWindow()).includes(ASK_TITLE));
  // Seen: the toast goes.
  await desktop.dunst(['close-all']);
  await until('the toast gone', async () => (await displayed()) === 0);
  opened = desktop.opens().length;

  // The person closes it, and goes back to their work.
  await until(`the browser to take ${key}`, () => desktop.press(key));
  if (browserGoes) await until('the browser gone', async () => (await desktop.tabs()).length === 0);
  else await until('the question’s tab closed', async () => (await askTabs()) === 0);
  await backToWork();

  // The program shows the ask window again every two seconds while the question waits; each of
  // those, and the wait for a cut page to come back, passes with the person's window still active.
  const showings = shownCount();
  await until(
    'the person told, and the ask window shown again five times',
    async () => {
      await stillTheirs('over-their-work');
      return (await displayed()) === 1 && shownCount() >= showings + 5;
    },
    browserGoes ? 120_000 : 60_000,
  );
  if (browserGoes)
    await until('the program to give up waiting for the browser', async () => {
      await stillTheirs('over-their-work');
      return world.log().includes('a window\'s pages went away while it was shown; it opens again when the person asks');
    });
  await stillTheirs('over-their-work');
  await shot(desktop, `desktop-closed-question-${browserGoes ? 'browser' : 'tab'}-told`);

  // Their click on the toast opens the question, in one tab, in front.
  await desktop.dunst(['action', '0']);
  await until('the toast’s click to open the question', () => desktop.opens().length === opened + 1);
  assert.match(desktop.opens().at(-1), /open-ask\.html$/);
  await until('the question in front again', async () => (await desktop.activeWindow()).includes(ASK_TITLE));
  await until('one tab of the question', async () => (await askTabs()) === 1);
  await shot(desktop, `desktop-closed-question-${browserGoes ? 'browser' : 'tab'}-back`);
  assert.match(await answerWithKey(desktop, '1', answered), /Run it/);
  assert.equal(await askTabs(), 1);
}

test('a question tab the person closes stays closed until they ask for it', { timeout: 500_000 }, (t) =>
  closedQuestion(t, { key: 'ctrl+w', browserGoes: false }),
);

test('a browser the person closes is not started again over their work', { timeout: 500_000 }, (t) =>
  closedQuestion(t, { key: 'ctrl+shift+w', browserGoes: true }),
);

test('a browser slower to start than the opening limit gets one tab of the question', { timeout: 500_000 }, async (t) => {
  // No browser runs when the question comes: the popup's opening at start opens nothing.
  const desktop = await startDesktop({ dropOpens: 1 });
  const { program, dataDir, world } = startOnDesktop(desktop, t, { env: { TALLYHAND_DEBUG: '1' } });
  await program.address;
  await until('the popup’s opening', () => desktop.opens().length === 1);
  const shownCount = () => world.log().split('\n').filter((l) => l.includes(SHOWN)).length;
  // The browser takes longer to start than the program waits for an opening's page (15 s).
  await desktop.delayOpens(25);
  const answered = callTool(world, 'ask_user', {
    question: 'Publish the release notes?',
    options: ['Publish', 'Hold'],
    context: `${dataDir}/ledger`,
  });
  answered.catch(() => {});
  await until('the question’s opening', () => desktop.opens().length === 2);
  const asked = Date.now();
  const showings = shownCount();
  await until(
    'the question’s tab',
    async () => (await desktop.tabs()).some((tab) => tab.url.includes('/ask.html')),
    120_000,
  );
  // Meanwhile the program showed the ask window again and again, its page not there yet.
  assert.ok(Date.now() - asked >= 15_000, 'the browser came later than the opening limit');
  assert.ok(shownCount() >= showings + 5, `shown again ${shownCount() - showings} times`);
  await shot(desktop, 'desktop-slow-browser-question');
  // The opener writes down each call as it starts: a second opening would stand here by now.
  assert.equal(desktop.opens().length, 2, desktop.opens().join('\n'));
  assert.equal((await desktop.tabs()).filter((tab) => tab.url.includes('/ask.html')).length, 1);
  assert.match(await answerWithKey(desktop, '2', answered), /Hold/);
});
