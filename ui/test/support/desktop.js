// A real, private Linux desktop for the tests that look at the program as a person does: an X
// server (Xvfb) on a display number it picks itself, a session bus of its own, a window manager
// (xfwm4), the notification daemon (dunst), optionally the panel (xfce4-panel, whose systray is the
// StatusNotifierWatcher and host), and the desktop's opener (xdg-open) set to a browser wrapper that
// logs every call, can drop calls on purpose, and otherwise starts Debian's Chromium with a debugging
// port a test can attach to. Every process is a child of the test, stopped by its pid; HOME, the
// XDG folders, the runtime folder and TMUX_TMPDIR are the desktop's own, so nothing reaches the
// real home.
import { spawn, execFile } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { programWorld, startProgram } from './program.js';
import { until } from './until.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs a program to its end: its standard output (an error when it fails). */
function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: 20_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(' ')}: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

const PANEL_XML = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-3" type="string" value="systray"/>
  </property>
</channel>
`;

const DUNST_RC = `[global]
    font = Monospace 10
    geometry = "400x5-10+40"
    width = 400
    origin = top-right
    offset = 10x40
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
`;

/**
 * Starts the desktop. `panel`: start the panel now (else `startPanel` later, as at a login where the
 * program comes first). `dropOpens`: how many of the opener's first calls open nothing (exit 0).
 *
 * Returns `{ root, env, display, log, opens(), delayOpens(s), activeWindow(), startPanel(), trayItems(),
 * dunst(args), browser(), look(), press(key), blankTab(), tabs(), browserLog(), screenshot(file), stop() }`;
 * `env` is what a program on this desktop runs with.
 */
export async function startDesktop({ panel = false, dropOpens = 0 } = {}) {
  const root = await mkdtemp(join(tmpdir(), 'tallyhand-desktop-'));
  const children = [];
  const dirs = {
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    XDG_DATA_HOME: join(root, 'xdg-data'),
    XDG_CACHE_HOME: join(root, 'xdg-cache'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    TMUX_TMPDIR: join(root, 'tmux'),
  };
  for (const d of Object.values(dirs)) await mkdir(d, { recursive: true, mode: 0o700 });
  await chmod(dirs.XDG_RUNTIME_DIR, 0o700);

  // What the desktop's services say goes to one file, told back when the desktop fails to start.
  const servicesLog = join(root, 'services.log');
  const said = openSync(servicesLog, 'a', 0o600);
  const start = (file, args, env, stdio = ['ignore', said, said]) => {
    const child = spawn(file, args, { env, stdio });
    child.name = file;
    children.push(child);
    child.on('error', () => {});
    return child;
  };

  const profile = join(root, 'chromium');
  const base = { PATH: process.env.PATH ?? '/usr/bin:/bin', LANG: 'C.UTF-8', ...dirs };
  const env = { ...base };
  const stop = async () => {
    // The browsers the opener started are not our children: ended by the pids they left.
    const pids = existsSync(join(root, 'browser.pids'))
      ? readFileSync(join(root, 'browser.pids'), 'utf8').split('\n').filter(Boolean).map(Number)
      : [];
    for (const pid of pids) {
      // Most of them handed their page to the running browser and ended; a pid
      // taken since by another program is left alone.
      let cmdline = '';
      try {
        cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      } catch {
        continue;
      }
      if (!cmdline.includes(profile)) continue;
      const gone = () => {
        try {
          process.kill(pid, 0);
          return false;
        } catch {
          return true;
        }
      };
      try {
        process.kill(pid, 'SIGTERM');
        await until('the browser to end', gone, 10_000).catch(async () => {
          // Killed, it still writes its profile until the kernel has ended it.
          process.kill(pid, 'SIGKILL');
          await until('the killed browser to end', gone, 10_000);
        });
      } catch {
        // already gone
      }
    }
    // The last started first: the panel and the daemons before their bus and display.
    for (const child of children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const late = sleep(5_000).then(() => 'late');
      if ((await Promise.race([ended, late])) === 'late') {
        child.kill('SIGKILL');
        await ended;
      }
    }
    // A service's helpers (the panel's plugins, the bus's activations) may outlive
    // their parent by a moment and still write a file into the folder being removed.
    try {
      closeSync(said);
    } catch {
      // closed by an earlier stop
    }
    await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  };

  try {
    // 1. The X server, on the first free display it finds itself: no clash with other runs.
    const x = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], base, [
      'ignore',
      said,
      said,
      'pipe',
    ]);
    let shown = '';
    x.stdio[3].on('data', (c) => (shown += c));
    const number = await until('the X display', () => (shown.includes('\n') ? shown.trim() : undefined));
    env.DISPLAY = `:${number}`;

    // 2. A session bus of its own; the services it starts on demand (xfconfd) see this desktop.
    const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], env, ['ignore', 'pipe', said]);
    let address = '';
    bus.stdout.on('data', (c) => (address += c));
    env.DBUS_SESSION_BUS_ADDRESS = await until('the session bus', () =>
      address.includes('\n') ? address.trim() : undefined,
    );

    // 3. The opener's default browser: a wrapper that logs, drops, or starts Chromium.
    const bin = join(root, 'bin');
    await mkdir(bin);
    const log = join(root, 'opener.log');
    await writeFile(join(root, 'drops'), String(dropOpens));
    await writeFile(join(root, 'delay'), '0');
    const wrapper = join(bin, 'test-browser');
    await writeFile(
      wrapper,
      `#!/bin/sh
printf '%s\\n' "$*" >> ${JSON.stringify(log)}
drops=$(cat ${JSON.stringify(join(root, 'drops'))})
if [ "$drops" -gt 0 ]; then
  echo $((drops - 1)) > ${JSON.stringify(join(root, 'drops'))}
  exit 0
fi
# A slow machine: the browser starts only after this many seconds.
sleep "$(cat ${JSON.stringify(join(root, 'delay'))})"
echo $$ >> ${JSON.stringify(join(root, 'browser.pids'))}
exec /usr/bin/chromium --no-sandbox --no-first-run --disable-gpu --disable-sync --password-store=basic \\
  --disable-background-networking --remote-debugging-port=0 --user-data-dir=${JSON.stringify(profile)} "$@" \\
  2>>${JSON.stringify(join(root, 'browser.log'))}
`,
    );
    await chmod(wrapper, 0o755);
    const apps = join(dirs.XDG_DATA_HOME, 'applications');
    await mkdir(apps, { recursive: true });
    await writeFile(
      join(apps, 'test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${wrapper} %U\n` +
        'MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n',
    );
    await writeFile(
      join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
      '[Default Applications]\ntext/html=test-browser.desktop\nx-scheme-handler/http=test-browser.desktop\n' +
        'x-scheme-handler/https=test-browser.desktop\n',
    );

    // 4. The window manager, so windows can be raised and active.
    // A window manager that gave up while the machine was busy starting it is started again: it
    // is this desktop's furniture, not what the tests look at.
    let wm = start('xfwm4', ['--replace'], env);
    let wmStarts = 1;
    await until('the window manager', async () => {
      if ((wm.exitCode !== null || wm.signalCode !== null) && wmStarts < 3) {
        writeFileSync(servicesLog, `xfwm4 ended (${wm.exitCode ?? wm.signalCode}); starting it again\n`, { flag: 'a' });
        wm = start('xfwm4', ['--replace'], env);
        wmStarts += 1;
      }
      try {
        return (await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], env)).includes('window id');
      } catch {
        return false;
      }
    });

    // 5. The notification daemon, whose toasts stay until closed.
    const dunstrc = join(root, 'dunstrc');
    await writeFile(dunstrc, DUNST_RC);
    start('dunst', ['-config', dunstrc], env);
    await until('the notification daemon', () => owned(env, 'org.freedesktop.Notifications'));

    const panelXml = join(dirs.XDG_CONFIG_HOME, 'xfce4', 'xfconf', 'xfce-perchannel-xml');
    await mkdir(panelXml, { recursive: true });
    await writeFile(join(panelXml, 'xfce4-panel.xml'), PANEL_XML);
    const startPanel = async () => {
      start('xfce4-panel', [], env);
      await until('the panel', () => owned(env, 'org.kde.StatusNotifierWatcher'));
    };
    if (panel) await startPanel();

    let attached;
    const desktop = {
      root,
      env,
      display: env.DISPLAY,
      log,
      stop,
      startPanel,
      /** From now on the opener starts the browser only after `seconds`, as on a slow machine. */
      delayOpens: (seconds) => writeFile(join(root, 'delay'), String(seconds)),
      /** The title of the window the window manager has active ('' when none). */
      activeWindow: async () => {
        try {
          return (await run('xdotool', ['getactivewindow', 'getwindowname'], env)).trim();
        } catch {
          return '';
        }
      },
      /** The opener's calls so far, one line each. */
      opens: () => {
        const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
        // A line still being written is left for the next look.
        return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean);
      },
      /** The items registered with the panel's watcher. */
      trayItems: async () => {
        const out = await run(
          'dbus-send',
          [
            '--session',
            '--print-reply',
            '--dest=org.kde.StatusNotifierWatcher',
            '/StatusNotifierWatcher',
            'org.freedesktop.DBus.Properties.Get',
            'string:org.kde.StatusNotifierWatcher',
            'string:RegisteredStatusNotifierItems',
          ],
          env,
        );
        return [...out.matchAll(/string "([^"]+)"/g)].map((m) => m[1]);
      },
      /** dunstctl with these words: its output. */
      dunst: (args) => run('dunstctl', args, env),
      /** The Chromium the opener started, attached over its debugging port (none yet: undefined). */
      browser: async () => {
        if (attached?.isConnected()) return attached;
        const portFile = join(profile, 'DevToolsActivePort');
        if (!existsSync(portFile)) return undefined;
        const [port] = (await readFile(portFile, 'utf8')).split('\n');
        if (!port) return undefined;
        try {
          attached = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
          return attached;
        } catch {
          return undefined;
        }
      },
      /**
       * The person looks at the opener's browser: the pointer moves across its active window, as a
       * hand on the mouse does. A page that came up by itself takes keys and clicks that answer only
       * once the pointer has moved on it (or it has held the focus for a second). False while the
       * browser has no window on the screen.
       */
      look: async () => {
        try {
          const id = (await run('xdotool', ['getactivewindow'], env)).trim();
          const ids = (await run('xdotool', ['search', '--onlyvisible', '--class', 'chromium'], env)).split('\n');
          if (!ids.includes(id)) return false;
          await run('xdotool', ['mousemove', '--window', id, '200', '300'], env);
          await run('xdotool', ['mousemove_relative', '--', '7', '5'], env);
          await run('xdotool', ['mousemove_relative', '--', '-3', '4'], env);
          return true;
        } catch {
          return false;
        }
      },
      /**
       * Presses `key` (in xdotool's words) in the opener's browser as a person would: its window
       * made the active one first. False while the browser has no window on the screen.
       */
      press: async (key) => {
        let ids;
        try {
          ids = (await run('xdotool', ['search', '--onlyvisible', '--class', 'chromium'], env)).split('\n');
        } catch {
          return false;
        }
        for (const id of ids.filter(Boolean).reverse()) {
          try {
            await run('xdotool', ['windowactivate', '--sync', id], env);
            if ((await run('xdotool', ['getactivewindow'], env)).trim() !== id) continue;
            await run('xdotool', ['key', '--clearmodifiers', key], env);
            return true;
          } catch {
            // A window that went meanwhile, or one the window manager does not activate.
          }
        }
        return false;
      },
      /**
       * A blank tab in front in the opener's browser, as when the person opens one: the running
       * browser takes it from a second start, which ends at once. Not a call of the opener.
       */
      blankTab: () => run('/usr/bin/chromium', ['--no-sandbox', `--user-data-dir=${profile}`, 'about:blank'], env),
      /**
       * The tabs of the opener's browser, `{ url, type }` each, read from its debugging port's list
       * without attaching to any of them (an attached page counts itself in view and focused).
       */
      tabs: async () => {
        const portFile = join(profile, 'DevToolsActivePort');
        if (!existsSync(portFile)) return [];
        const [port] = (await readFile(portFile, 'utf8')).split('\n');
        if (!port) return [];
        try {
          const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
          return list.filter((target) => target.type === 'page').map(({ url, type, title }) => ({ url, type, title }));
        } catch {
          return [];
        }
      },
      /** The end of what the opener's browser wrote to its error output. */
      browserLog: () => {
        const file = join(root, 'browser.log');
        return existsSync(file) ? readFileSync(file, 'utf8').slice(-3000) : '';
      },
      /** A picture of the whole screen. */
      screenshot: (file) => run('import', ['-window', 'root', file], env),
    };
    return desktop;
  } catch (error) {
    // Which services ended and what they said, before the folder goes.
    const ended = children
      .filter((c) => c.exitCode !== null || c.signalCode !== null)
      .map((c) => `${c.name} ended (${c.exitCode ?? c.signalCode})`);
    const told = readFileSync(servicesLog, 'utf8').slice(-4000);
    error.message += `\n${ended.join('\n') || 'every service still runs'}\nservices said:\n${told}`;
    await stop();
    throw error;
  }
}

/** Whether a name is owned on the desktop's session bus. */
async function owned(env, name) {
  try {
    const out = await run(
      'dbus-send',
      [
        '--session',
        '--print-reply',
        '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner',
        `string:${name}`,
      ],
      env,
    );
    return out.includes('boolean true');
  } catch {
    return false;
  }
}

/**
 * The program on `desktop`, with its data and Claude folders under the desktop's own; stopped
 * before the desktop when the test ends; `world` reads what it leaves in its data folder. `env`
 * adds to the program's environment.
 */
export function startOnDesktop(desktop, t, { env: extra = {} } = {}) {
  const dataDir = join(desktop.root, 'data');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ onboardingDone: true }), { mode: 0o600 });
  const env = {
    ...desktop.env,
    TALLYHAND_DATA_DIR: dataDir,
    TALLYHAND_CLAUDE_DIR: join(desktop.root, 'claude'),
    ASAN_OPTIONS: 'detect_leaks=0',
    ...extra,
  };
  const program = startProgram({ dataDir, root: desktop.root, env });
  t.after(async () => {
    await program.stop();
    await desktop.stop();
  });
  return { program, env, dataDir, world: programWorld(dataDir) };
}

/**
 * A picture of the desktop's whole screen as `<name>.png` in the folder TALLYHAND_DESKTOP_SHOTS
 * names, for a person to look at: its path. Unset, nothing is taken (undefined).
 */
export async function shot(desktop, name) {
  const folder = process.env.TALLYHAND_DESKTOP_SHOTS;
  if (!folder) return undefined;
  mkdirSync(folder, { recursive: true });
  const file = join(folder, `${name}.png`);
  await desktop.screenshot(file);
  return file;
}

/** The pages of the browser the opener started whose address holds `part`. */
export async function pagesAt(desktop, part) {
  const browser = await desktop.browser();
  if (!browser) return [];
  return browser
    .contexts()
    .flatMap((c) => c.pages())
    .filter((p) => p.url().includes(part));
}

/**
 * The person looks at the question and presses `key` in the browser until the question takes it:
 * its page may be on the screen before its script has the question, and a key pressed then answers
 * nothing, as for a person, who presses again. The question's reply: `answered`'s text.
 */
export async function answerWithKey(desktop, key, answered) {
  let settled = false;
  answered.then(
    () => (settled = true),
    () => (settled = true),
  );
  await until(
    `the question to take ${key}`,
    async () => {
      if (settled) return true;
      // A key pressed before the person has looked at the question answers nothing: they look.
      if (await desktop.press(key)) await desktop.look();
      return settled;
    },
    120_000,
  );
  return answered;
}
