// The real program on a real, private desktop (support/desktop.js): the person types in a window of
// their own over the whole screen, "1" and "a" again and again, when an agent's question and then a
// permission prompt arrive. Neither takes a key of theirs: nothing is answered, their window keeps
// the keyboard, and the prompts' toasts tell them. A click on a toast opens the prompt it names in
// front, where the person, having looked, answers with the same keys.
// Nothing attaches to the opener's browser: what the person sees is read from the window manager,
// the notification daemon and the browser's tab list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { callTool } from './support/mcp.js';
import { handOver } from './support/program.js';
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

const WORK = 'Work in progress';
const ASK_TITLE = 'Tallyhand — question';
const SHOWN = 'show_ask_window (§51)';

test('prompts that arrive while the person types in another window take none of their keys', { timeout: 500_000 }, async (t) => {
  const desktop = await startDesktop({ panel: true });
  const { program, dataDir, world } = startOnDesktop(desktop, t, { env: { TALLYHAND_DEBUG: '1' } });
  await program.address;
  await until('the popup in the browser', async () => (await desktop.tabs()).some((tab) => tab.url.includes('/popup.html')));
  const displayed = async () => Number((await desktop.dunst(['count', 'displayed'])).trim());
  const shownCount = () => world.log().split('\n').filter((l) => l.includes(SHOWN)).length;
  const decided = () => {
    const folder = join(dataDir, 'perm-answers');
    return existsSync(folder) ? readdirSync(folder).map((n) => readFileSync(join(folder, n), 'utf8')) : [];
  };

  // The person's window over the whole screen, with the keyboard.
  const cover = spawn('xmessage', ['-geometry', '1600x1000+0+0', '-title', WORK, 'The person types here.'], {
    env: desktop.env,
    stdio: 'ignore',
  });
  t.after(() => cover.kill('SIGKILL'));
  const coverId = await until('the person’s window', async () => {
    try {
      return (await run('xdotool', ['search', '--name', `^${WORK}$`], desktop.env)).trim().split('\n')[0] || undefined;
    } catch {
      return undefined;
    }
  });
  await run('xdotool', ['windowactivate', '--sync', coverId], desktop.env);
  await until('the person’s window active', async () => (await desktop.activeWindow()) === WORK);

  // They type on: "1" and "a" into whatever has the keyboard, every 0.7 s.
  let typed = 0;
  let typing = true;
  const typist = (async () => {
    while (typing) {
      await run('xdotool', ['key', '--clearmodifiers', typed % 2 ? 'a' : '1'], desktop.env).catch(() => {});
      typed += 1;
      await new Promise((r) => setTimeout(r, 700));
    }
  })();
  t.after(async () => {
    typing = false;
    await typist;
  });

  const opened = desktop.opens().length;
  const theirs = async (when) => {
    const active = await desktop.activeWindow();
    if (active === WORK && desktop.opens().length === opened) return;
    await shot(desktop, `desktop-prompt-over-work-${when}`);
    throw new Error(`the program came up over the person's work: active window “${active}”, opener calls:\n${desktop.opens().join('\n')}`);
  };

  // An agent's question, then a permission prompt: each comes with its toast.
  let settled = false;
  const answered = callTool(world, 'ask_user', {
    question: 'Drop the staging database?',
    options: ['Drop it', 'Keep it'],
    context: join(dataDir, 'reg'),
  });
  answered.then(
    () => (settled = true),
    () => (settled = true),
  );
  await until('the question’s toast', async () => (await displayed()) === 1);
  handOver(
    join(dataDir, 'perms', 'perm-over-work.json'),
    JSON.stringify({ tool_name: 'Bash', tool_input: JSON.stringify({ command: 'rm -rf build' }), cwd: join(dataDir, 'reg') }),
  );
  await until('the permission prompt’s toast', async () => (await displayed()) === 2);

  // The program shows the ask window again and again while they type: nothing comes up over their
  // window, and no key of theirs answers anything.
  const showings = shownCount();
  const keys = typed;
  await until(
    'the ask window shown five times more while the person typed',
    async () => {
      await theirs('while-typing');
      return shownCount() >= showings + 5 && typed >= keys + 5;
    },
    90_000,
  );
  assert.equal(settled, false, 'the question was not answered');
  assert.deepEqual(decided(), [], 'the permission prompt was not answered');
  await shot(desktop, 'desktop-prompt-over-work-told');
  assert.equal(await displayed(), 2, 'the toasts stay');

  // The person stops typing, puts the question's toast away (the older, shown first) and clicks the
  // permission prompt's: it opens in front, on that prompt, though the question came first.
  typing = false;
  await typist;
  await desktop.dunst(['close']);
  await until('the question’s toast put away', async () => (await displayed()) === 1);
  await desktop.dunst(['action', '0']);
  await until('the toast’s click to open the ask window', () => desktop.opens().length === opened + 1);
  assert.match(desktop.opens().at(-1), /open-ask\.html$/);
  await until('the prompt in front', async () => (await desktop.activeWindow()).includes(ASK_TITLE));
  await shot(desktop, 'desktop-prompt-over-work-opened');
  // Looked at, "a" allows the prompt the toast named; then the question is on screen, and "1" answers it.
  let decision;
  await until(
    'the prompt to take a',
    async () => {
      decision = decided()[0];
      if (decision) return true;
      if (await desktop.press('a')) await desktop.look();
      return false;
    },
    120_000,
  );
  assert.match(decision, /"allow"/);
  assert.match(await answerWithKey(desktop, '1', answered), /Drop it/);
});
