// The real program on a real, private desktop (support/desktop.js): every way the person asks to see
// Tallyhand while its page sits in a browser tab out of view (the person opened another tab) opens
// the page in front through the desktop's opener, and the tab it replaces closes, so asking again
// and again leaves one tab; with the page in view nothing more opens. At the end the program's
// toasts leave the screen with it.
// Nothing attaches to the opener's browser: a page driven over the debugging port counts itself in
// view and focused whatever tab is in front, so what the person sees is read from the program's
// start page in a browser of the test's own, and the tabs from the debugging port's plain list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { launchBrowser, startPageOf } from './support/browser.js';
import { callTool } from './support/mcp.js';
import { tallyhandBinary } from './support/program.js';
import { shot, startDesktop, startOnDesktop } from './support/desktop.js';
import { until } from './support/until.js';

/** Runs a program on the desktop to its end. */
function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: 60_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(' ')}: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

/** The start page's table of windows: label → whether its page is in view and whether one is open. */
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

/**
 * An agent's notification through the program's MCP server, as Claude Code sends it; `context` (the
 * agent's folder) keys it, and one key gets one toast in ten seconds.
 */
const notifyUser = (world, message, context) => callTool(world, 'notify_user', { message, context });

test('asking for Tallyhand brings its page in front from a tab out of view, once', { timeout: 600_000 }, async (t) => {
  const desktop = await startDesktop({ panel: true });
  const { program, env, world } = startOnDesktop(desktop, t, { env: { TALLYHAND_DEBUG: '1' } });
  const address = await program.address;
  const watcher = await launchBrowser();
  t.after(() => watcher.close());
  const start = await watcher.newPage();
  await start.goto(startPageOf(address));
  const windows = async () => windowsOn(start);
  const displayed = async () => Number((await desktop.dunst(['count', 'displayed'])).trim());
  const tabsOf = async (label) => (await desktop.tabs()).filter((tab) => tab.url.includes(`/${label}.html`)).length;
  await until('the popup in view', async () => (await windows()).popup?.shown);
  assert.equal(desktop.opens().length, 1);

  const secondStart = async () => {
    const again = spawn(tallyhandBinary, [], { env, stdio: 'ignore' });
    await new Promise((r) => again.on('exit', r).on('error', r));
  };
  const trayClick = async () => {
    const items = await desktop.trayItems();
    const item = items.map((i) => i.match(/org\.kde\.StatusNotifierItem-\d+-\w+/)?.[0]).find(Boolean);
    assert.ok(item, `the program's tray item among ${items.join(', ')}`);
    // What the panel sends for a click on the icon.
    await run('dbus-send', ['--session', '--print-reply', `--dest=${item}`, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', 'int32:10', 'int32:10'], desktop.env);
  };
  // Through the desktop's own URL handler lookup (GIO's, as the desktop's file manager and mail
  // programs use), which starts the program the link scheme's registration names.
  const linkHandedOver = () => run('gio', ['open', 'tallyhand://open'], env);
  const toastClick = async () => {
    const before = await displayed();
    const said = await notifyUser(world, 'The migration is done; have a look.', '/work/ledger');
    await until(`the toast (${said})`, async () => (await displayed()) > before);
    await desktop.dunst(['action', '0']);
  };
  const quickButton = () => start.getByRole('button', { name: 'Open or close the quick menu' }).click();

  // The popup in front: a second start asks it forward and opens nothing.
  const inView = 'a page of the window is in front: asked forward, none opened';
  await secondStart();
  await world.logged('the running program to take the second start', inView);
  assert.equal(desktop.opens().length, 1, desktop.opens().join('\n'));
  assert.equal(await tabsOf('popup'), 1);

  // What the person would see, and what the program and the browser said, added to a failed wait.
  const explained = async (error) => {
    const said = world.log().split('\n').filter((l) => /tray|surface|page|quick|toast|window/i.test(l));
    error.message += `\nopener calls:\n${desktop.opens().join('\n')}\nwindows: ${JSON.stringify(await windows())}`;
    error.message += `\ntabs: ${JSON.stringify(await desktop.tabs())}\nthe log:\n${said.slice(-40).join('\n')}`;
    error.message += `\nthe browser said:\n${desktop.browserLog()}`;
    await shot(desktop, 'desktop-brought-forward-failed').catch(() => {});
    throw error;
  };

  // The quick menu opens its page in a tab of its own the first time.
  await quickButton();
  await until('the quick menu in view', async () => desktop.opens().length === 2 && (await windows()).quick?.shown).catch(
    explained,
  );

  const gestures = [
    ['a tray click', 'popup', trayClick],
    ['a second start', 'popup', secondStart],
    ['a link handed over', 'popup', linkHandedOver],
    ['a toast’s click', 'popup', toastClick],
    ['the quick menu’s button', 'quick', quickButton],
  ];
  for (const [gesture, label, act] of gestures) {
    await desktop.blankTab();
    await until(`the ${label} page out of view`, async () => {
      const w = (await windows())[label];
      return w?.open && !w.shown;
    });
    const before = desktop.opens().length;
    await act();
    await until(`${gesture} to open the ${label} page in front`, async () => {
      return desktop.opens().length === before + 1 && (await windows())[label]?.shown;
    }).catch(explained);
    assert.equal(desktop.opens().length, before + 1, gesture);
    assert.match(desktop.opens().at(-1), label === 'popup' ? /\/open\.html$/ : /\/open-quick\.html$/, gesture);
    await until(`the ${label} tab it replaced to close after ${gesture}`, async () => (await tabsOf(label)) === 1);
    await shot(desktop, `desktop-brought-forward-${gestures.findIndex((g) => g[0] === gesture)}`);
  }

  // The program's toasts go with it: a click on one left behind would reach nobody.
  const before = await displayed();
  const said = await notifyUser(world, 'One more thing.', '/work/billing');
  await until(`the toast (${said})`, async () => (await displayed()) > before);
  await program.stop();
  await until('the toast to leave with the program', async () => (await displayed()) === 0);
});
