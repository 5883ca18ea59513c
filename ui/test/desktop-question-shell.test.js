// The real program on a real, private desktop (support/desktop.js): a question's toast reaches the
// notification daemon and goes once the question is answered; while the ask page sits in a tab out
// of view a question's toast is let through, and its click opens the ask window again in front.
// Nothing attaches to the opener's browser: a page driven over the debugging port counts itself in
// view and focused whatever tab is in front, so what the person sees is read from the program's
// start page in a browser of the test's own, and the answers are typed on the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, startPageOf } from './support/browser.js';
import { callTool } from './support/mcp.js';
import { answerWithKey, shot, startDesktop, startOnDesktop } from './support/desktop.js';
import { until } from './support/until.js';

/** An agent's question through the MCP server, as Claude Code asks it; resolves once answered. */
const askQuestion = (world, dataDir, question, options) =>
  callTool(world, 'ask_user', { question, options, context: join(dataDir, 'nowhere') });

/** The start page's table of windows: label → what it says of the window's pages. */
function windowsOn(start) {
  return start.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('#windows tr')].map((r) => [
        r.cells[0].textContent,
        { shown: r.cells[1].textContent === 'yes', open: r.cells[3].textContent === 'yes' },
      ]),
    ),
  );
}

test('a question reaches the person while its ask page sits in a tab out of view', { timeout: 400_000 }, async (t) => {
  const desktop = await startDesktop({ panel: true });
  const { program, dataDir, world } = startOnDesktop(desktop, t);
  const address = await program.address;
  const displayed = async () => Number((await desktop.dunst(['count', 'displayed'])).trim());
  const watcher = await launchBrowser();
  t.after(() => watcher.close());
  const start = await watcher.newPage();
  await start.goto(startPageOf(address));
  const ask = async (want) => (await windowsOn(start)).ask?.[want];
  await until('the popup in the browser', async () => (await windowsOn(start)).popup?.open);

  // The first question opens the ask window in a tab of its own, with a toast.
  const first = askQuestion(world, dataDir, 'Ship the release?', ['Ship it', 'Wait']);
  await until('the ask page in view', () => ask('shown'));
  await until('the question’s toast', async () => (await displayed()) === 1);

  // Answered with its first option's key, the question's toast goes.
  assert.match(await answerWithKey(desktop, '1', first), /Ship it/);
  await until('the answered question’s toast to go', async () => (await displayed()) === 0);

  // The person opens another tab over the ask page, which stays connected out of view.
  await desktop.blankTab();
  await until('the ask page out of view', async () => (await ask('open')) && !(await ask('shown')));
  const before = desktop.opens().length;

  // A second question: its toast reaches the daemon, and its click opens the ask window again.
  const second = askQuestion(world, dataDir, 'Deploy to production?', ['Deploy', 'Hold']);
  await until('the second question’s toast', async () => (await displayed()) === 1);
  await shot(desktop, 'desktop-second-question-toast');
  await desktop.dunst(['action', '0']);
  await until('the toast’s click to open the ask window', () => desktop.opens().length === before + 1);
  assert.match(desktop.opens().at(-1), /open-ask\.html$/, desktop.opens().join('\n'));
  await until('the ask page in view again', () => ask('shown'));
  await shot(desktop, 'desktop-ask-opened-by-toast');
  assert.match(await answerWithKey(desktop, '2', second), /Hold/);
  // Gone from the screen, by its click or withdrawn once answered, the toast is in the daemon's
  // history: the one shown was the second question's.
  await until('the second question’s toast to go', async () => (await displayed()) === 0);
  const history = JSON.parse(await desktop.dunst(['history']));
  const texts = history.data.flat().map((n) => `${n.summary?.data ?? ''} ${n.body?.data ?? ''}`);
  assert.ok(texts.some((x) => x.includes('Deploy to production?')), texts.join('\n'));
});
