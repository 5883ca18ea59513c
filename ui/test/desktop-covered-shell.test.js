// The real program on a real, private desktop (support/desktop.js), the person working in another
// window that covers the browser: the popup's tab is still the browser's tab in view, but the browser
// is not in front, and a page cannot bring its window up by itself. Every way the person asks to see
// Tallyhand (the tray icon, a second start, a toast's click, a `tallyhand://` link through xdg-open
// where no desktop is detected) goes through the desktop's opener, which raises the browser with the
// popup in front; the tab it replaced goes, leaving one.
// Nothing attaches to the opener's browser: what the person sees is read from the program's start
// page in a browser of the test's own, from the window manager, and from the browser's tab list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { launchBrowser, startPageOf } from './support/browser.js';
import { callTool } from './support/mcp.js';
import { tallyhandBinary } from './support/program.js';
import { shot, startDesktop, startOnDesktop } from './support/desktop.js';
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

/** The start page's table of windows: label → in view, in front, open. */
function windowsOn(start) {
  return start.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('#windows tr')].map((r) => [
        r.cells[0].textContent,
        { shown: r.cells[1].textContent === 'yes', front: r.cells[2].textContent === 'yes', open: r.cells[3].textContent === 'yes' },
      ]),
    ),
  );
}

test('with another window over the browser, every gesture brings the browser up with Tallyhand', { timeout: 600_000 }, async (t) => {
  const desktop = await startDesktop({ panel: true });
  const { program, env, dataDir, world } = startOnDesktop(desktop, t, { env: { TALLYHAND_DEBUG: '1' } });
  const address = await program.address;
  const watcher = await launchBrowser();
  t.after(() => watcher.close());
  const start = await watcher.newPage();
  await start.goto(startPageOf(address));
  const popup = async () => (await windowsOn(start)).popup ?? {};
  const popupTabs = async () => (await desktop.tabs()).filter((tab) => tab.url.includes('/popup.html')).length;
  const activeWindow = async () => {
    try {
      return (await run('xdotool', ['getactivewindow', 'getwindowname'], desktop.env)).trim();
    } catch {
      return '';
    }
  };
  const displayed = async () => Number((await desktop.dunst(['count', 'displayed'])).trim());
  await until('the popup in front', async () => (await popup()).front);
  assert.equal(desktop.opens().length, 1);

  // The person's own window, the size of the screen, over the browser.
  const cover = spawn('xmessage', ['-geometry', '1600x1000+0+0', '-title', 'Work in progress', 'The person works here.'], {
    env: desktop.env,
    stdio: 'ignore',
  });
  t.after(() => cover.kill('SIGKILL'));
  const coverId = (await until('the covering window', async () => {
    try {
      return (await run('xdotool', ['search', '--name', '^Work in progress$'], desktop.env)).trim().split('\n')[0];
    } catch {
      return undefined;
    }
  })).trim();

  const gestures = [
    [
      'a tray click',
      async () => {
        const items = await desktop.trayItems();
        const item = items.map((i) => i.match(/org\.kde\.StatusNotifierItem-\d+-\w+/)?.[0]).find(Boolean);
        assert.ok(item, `the program's tray item among ${items.join(', ')}`);
        await run('dbus-send', ['--session', '--print-reply', `--dest=${item}`, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', 'int32:10', 'int32:10'], desktop.env);
      },
    ],
    [
      'a second start',
      async () => {
        const again = spawn(tallyhandBinary, [], { env, stdio: 'ignore' });
        await new Promise((r) => again.on('exit', r).on('error', r));
      },
    ],
    [
      'a toast’s click',
      async () => {
        const before = await displayed();
        const said = await callTool(world, 'notify_user', { message: 'The migration is done; have a look.', context: `${dataDir}/ledger` });
        await until(`the toast (${said})`, async () => (await displayed()) > before);
        await desktop.dunst(['action', '0']);
      },
    ],
    [
      'a link through xdg-open with no desktop detected',
      // The opener xdg-utils 1.1.3 falls back to on a bare window manager: it runs the link
      // handler's command line split at blanks.
      () => run('xdg-open', ['tallyhand://open'], { ...env, XDG_CURRENT_DESKTOP: 'X-Generic' }),
    ],
  ];
  for (const [index, [gesture, act]] of gestures.entries()) {
    await run('xdotool', ['windowactivate', '--sync', coverId], desktop.env);
    await until(`the popup behind the person's window before ${gesture}`, async () => {
      const p = await popup();
      return p.open && !p.front && (await activeWindow()) === 'Work in progress';
    });
    // What the browser reports of a covered tab: still in view.
    assert.equal((await popup()).shown, true, 'a covered tab counts as in view');
    const before = desktop.opens().length;
    await act();
    await until(`${gesture} to bring the browser up with the popup`, async () => {
      return desktop.opens().length === before + 1 && (await popup()).front && (await activeWindow()).includes('Tallyhand — sessions');
    }).catch(async (error) => {
      const said = world.log().split('\n').filter((l) => /tray|surface|page|toast|window|link/i.test(l));
      error.message += `\nopener calls:\n${desktop.opens().join('\n')}\nactive window: ${await activeWindow()}`;
      error.message += `\nwindows: ${JSON.stringify(await windowsOn(start))}\ntabs: ${JSON.stringify(await desktop.tabs())}`;
      error.message += `\nthe log:\n${said.slice(-40).join('\n')}`;
      throw error;
    });
    assert.match(desktop.opens().at(-1), /\/open\.html$/, gesture);
    await until(`the tab it replaced to close after ${gesture}`, async () => (await popupTabs()) === 1);
    await shot(desktop, `desktop-covered-${index}`);
  }
});
