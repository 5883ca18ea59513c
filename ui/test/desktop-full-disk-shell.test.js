// The real program on a real, private desktop (support/desktop.js), its data folder a small tmpfs of
// its own (mounted in a mount namespace of the program's, so it goes with the program however the
// test ends) that the test fills for real. With that disk full, the person starts Tallyhand again
// from wherever they are (a desktop menu, a link): the popup still opens in front, since the pages
// that open windows are kept off that disk. Where a window still cannot open (its page cannot be
// had), the later start says why instead of nothing.
// Nothing attaches to the opener's browser: what the person sees is read from the window manager and
// the browser's tab list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readdirSync, renameSync, symlinkSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, tallyhandBinary } from './support/program.js';
import { shot, startDesktop } from './support/desktop.js';
import { until } from './support/until.js';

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

/** A later start of Tallyhand in the running copy's mounts, as the person makes it: what it printed. */
function laterStart(pid, env) {
  return new Promise((resolve, reject) => {
    execFile('nsenter', ['--target', String(pid), '--mount', '--', tallyhandBinary], { env, timeout: 60_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`the later start failed: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

test('with the data folder’s disk full, a later start still opens the popup, or says why not', { timeout: 400_000 }, async (t) => {
  if (process.getuid() !== 0) {
    t.skip('mounting a small disk for the data folder needs root');
    return;
  }
  const desktop = await startDesktop();
  const dataDir = join(desktop.root, 'data');
  mkdirSync(dataDir, { mode: 0o700 });
  const env = {
    ...desktop.env,
    TALLYHAND_DATA_DIR: dataDir,
    TALLYHAND_CLAUDE_DIR: join(desktop.root, 'claude'),
    XDG_DATA_HOME: join(desktop.root, 'xdg-data'),
    XDG_CONFIG_HOME: join(desktop.root, 'xdg-config'),
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  const quoted = `'${dataDir.replaceAll("'", "'\\''")}'`;
  const program = startProgram({
    dataDir,
    root: desktop.root,
    env,
    shell: `exec unshare -m --propagation private /bin/sh -c 'mount -t tmpfs -o size=4m,mode=0700 tmpfs "$1" && exec "$0"' "$0" ${quoted}`,
  });
  t.after(async () => {
    await program.stop();
    await desktop.stop();
  });
  const address = await program.address;
  const inside = join(`/proc/${program.child.pid}/root`, dataDir);
  const popupTabs = async () => (await desktop.tabs()).filter((tab) => tab.url.includes('/popup.html')).length;

  // The popup opened at start; the person turns to another tab, and the disk fills.
  await until('the popup in the browser', async () => (await popupTabs()) === 1);
  await desktop.blankTab();
  await until('another tab in front', async () => (await desktop.tabs()).some((tab) => tab.url === 'about:blank'));
  assert.ok(fill(join(inside, 'filler')) > 0, 'the disk took the filler');
  const opened = desktop.opens().length;

  // They start Tallyhand again: the popup opens in front, in place of the tab behind.
  assert.equal(await laterStart(program.child.pid, env), `Tallyhand is already running. Open ${address} in a browser to use it.\n`);
  await until('the popup’s opening', () => desktop.opens().length === opened + 1);
  assert.match(desktop.opens().at(-1), /\/open\.html$/);
  assert.ok(!desktop.opens().at(-1).startsWith(dataDir), 'the opening page is not on the full disk');
  await until('the popup in front', async () => (await desktop.activeWindow()).startsWith('Tallyhand — sessions'));
  await shot(desktop, 'desktop-full-disk-popup');

  // Its opening pages cannot be had any more (a link stands where their folder was, and the data
  // folder is full): the later start says so, and what the person can do.
  const runtime = desktop.env.XDG_RUNTIME_DIR;
  const pages = readdirSync(runtime).find((n) => n.startsWith('tallyhand-pages-'));
  assert.ok(pages, `the pages' folder in ${readdirSync(runtime).join(', ')}`);
  renameSync(join(runtime, pages), join(runtime, 'moved-away'));
  symlinkSync(join(desktop.root, 'elsewhere'), join(runtime, pages));
  await desktop.blankTab();
  const said = await laterStart(program.child.pid, env);
  assert.match(said, /^Tallyhand is already running, but its window could not be opened\. The page that opens Tallyhand could not be written: .+\. Open http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{64} in a browser to use it\.\n$/);
});
