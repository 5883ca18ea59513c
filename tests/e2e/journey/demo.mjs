// `make demo`: the journey of the test, shown to a person. It waits for Enter
// before each step, prints where to look (the popup's address, the tmux server
// to attach to), and at the end leaves the tmux server, the folders and the
// browser open until Enter is pressed once more.
import { createInterface } from 'node:readline';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../../../ui/test/support/browser.js';
import { Journey, ensureClaudeInstalled, repo, runJourney } from './journey.mjs';

const binary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/release/app/tallyhand'), join(repo, 'build/debug/app/tallyhand')].find((p) => existsSync(p));
if (!binary) {
  console.error('Build Tallyhand first (make demo does).');
  process.exit(2);
}
// The browser the journey's test starts, shown on a display when there is one.
const visible = Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
const launch = () => launchBrowser({ visible });

const prompt = createInterface({ input: process.stdin, output: process.stdout });
// Standard input is read only while the demo waits for Enter: input that never runs dry (`yes '' |
// make demo`) would otherwise keep this process busy reading lines nobody waits for, and the browser
// it drives would crawl. Without input to read (closed), the demo goes on without waiting.
prompt.pause();
let inputClosed = false;
prompt.on('close', () => (inputClosed = true));
const enter = (text) =>
  new Promise((resolve) => {
    process.stdout.write(text);
    if (inputClosed) return resolve(process.stdout.write('\n'));
    const done = () => {
      prompt.off('line', done);
      prompt.off('close', done);
      prompt.pause();
      // A terminal echoes the Enter; piped input does not, so the next line starts on its own.
      if (!process.stdin.isTTY) process.stdout.write('\n');
      resolve();
    };
    prompt.on('line', done);
    prompt.on('close', done);
    prompt.resume();
  });
const artifacts = join(repo, 'build', 'demo-artifacts', 'journey');
// Only this run's screenshots: a failed step's picture from an earlier run would mislead.
rmSync(artifacts, { recursive: true, force: true });
const j = new Journey({ binary, artifacts, browserFactory: launch, keep: true });
let cleaned = false;
const cleanUp = async () => {
  if (cleaned) return;
  cleaned = true;
  await j.close();
};
process.on('SIGINT', () => cleanUp().then(() => process.exit(130)));

console.log(`Tallyhand's journey with two real Claude Code sessions (program: ${binary}).`);
if (!visible) console.log('No display: Chromium runs headless; every step saves a screenshot instead.');
console.log(`Screenshots: ${artifacts}\n`);
ensureClaudeInstalled({ say: (line) => console.log(line) });
try {
  await runJourney(j, {
    before: async (step) => {
      if (j.address) console.log(`  popup address: ${j.address}`);
      if (j.windows) console.log(`  terminals:     tmux -L ${j.socket} attach -t journey`);
      await enter(`\nNext: step ${step.name}. Press Enter… `);
    },
  });
  console.log('\nThe journey is done: every step happened.');
} catch (error) {
  console.error(`\n${error.message}`);
  process.exitCode = 1;
}
console.log(`Screenshots: ${j.artifacts}`);
console.log(`Data folder and Claude Code folder: ${j.root}`);
console.log(`Terminals (still running): tmux -L ${j.socket} attach -t journey`);
await enter('Press Enter to close the browser and the tmux server and remove the folders… ');
j.keep = false;
await cleanUp();
prompt.close();
