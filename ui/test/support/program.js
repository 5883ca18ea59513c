// The real program for the page tests that run it: started on the test's own folders, its printed
// address read from its output, and stopped (by its process id) when the test is done.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './until.js';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

/** The built program: TALLYHAND_BIN, else the debug build, else the release build. */
export const tallyhandBinary =
  process.env.TALLYHAND_BIN ??
  [join(repo, 'build/debug/app/tallyhand'), join(repo, 'build/release/app/tallyhand')].find((p) => existsSync(p));

// A debug build under the sanitizers on a loaded two-core machine is slow to get going.
const START_LIMIT_MS = 90_000;
const STOP_LIMIT_MS = 30_000;
const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]+/;

/** Writes a file whole, as a hook hands it over: under another name, then renamed into place. */
export function handOver(path, text) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(`${path}.part`, text, { mode: 0o600 });
  renameSync(`${path}.part`, path);
}

/**
 * Starts the program with `dataDir` as its data folder and the desktop entries its link-scheme
 * registration writes kept under `root` (the data folder unless given). `env` adds to or overrides
 * the environment (a value of `undefined` removes a variable); `shell` is a line the shell runs
 * before it becomes the program (a resource limit, say).
 *
 * Returns:
 * - `child`: the process;
 * - `address`: resolves with the printed address, rejects when the program ends or stays silent;
 * - `output()` / `errors()`: what it has written to standard output / standard error so far;
 * - `exited`: resolves with `{ code, signal }` once it has ended;
 * - `stop(signal)`: sends `signal` (SIGTERM by default) unless it has ended, and waits for the end
 *   (killing it outright if a stop takes too long).
 */
export function startProgram({ dataDir, root = dataDir, env = {}, shell } = {}) {
  if (!tallyhandBinary) throw new Error('build tallyhand first (make test does)');
  const merged = {
    ...process.env,
    TALLYHAND_DATA_DIR: dataDir,
    XDG_DATA_HOME: join(root, 'xdg-data'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    ASAN_OPTIONS: 'detect_leaks=0',
    ...env,
  };
  for (const [k, v] of Object.entries(merged)) if (v === undefined) delete merged[k];
  const [file, args] = shell ? ['/bin/sh', ['-c', `${shell} && exec "$0"`, tallyhandBinary]] : [tallyhandBinary, []];
  const child = spawn(file, args, { env: merged, stdio: ['ignore', 'pipe', 'pipe'] });

  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const ended = () => child.exitCode !== null || child.signalCode !== null;

  const address = new Promise((res, rej) => {
    const tail = () => `output so far: ${out}\n${err.slice(-4000)}`;
    const timer = setTimeout(() => rej(new Error(`no address printed within ${START_LIMIT_MS / 1000} s; ${tail()}`)), START_LIMIT_MS);
    const scan = () => {
      const m = out.match(ADDRESS);
      if (!m) return;
      clearTimeout(timer);
      res(m[0]);
    };
    child.stdout.on('data', scan);
    child.on('error', (e) => {
      clearTimeout(timer);
      rej(e);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      rej(new Error(`tallyhand ended (${signal ?? code}) before printing its address; ${tail()}`));
    });
  });
  // A test that never asks for the address must not fail on its rejection.
  address.catch(() => {});

  const stop = async (signal = 'SIGTERM') => {
    if (ended()) return exited;
    child.kill(signal);
    let timer;
    const late = new Promise((r) => {
      timer = setTimeout(r, STOP_LIMIT_MS);
    });
    await Promise.race([exited, late]);
    clearTimeout(timer);
    if (!ended()) child.kill('SIGKILL');
    return exited;
  };

  return { child, address, output: () => out, errors: () => err, exited, stop };
}

// A file's text, or '' while it does not exist.
function textOf(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return '';
    throw e;
  }
}

/**
 * What the program leaves in its data folder `dataDir`, read only as far as it has finished
 * writing it:
 * - `log()`: its log so far ('' before there is one);
 * - `logged(what, pattern, ms)`: resolves once the log holds `pattern` (a string or a RegExp); the
 *   log is written by a thread of its own, a moment after the event it tells of;
 * - `json(name)`: a file it replaces whole, parsed; undefined while there is none;
 * - `lines(name)`: the records of a JSON-lines file it appends to (the stand-in notifier's
 *   calls, say), parsed; a last line still being written is left for the next look.
 */
export function programWorld(dataDir) {
  const log = () => textOf(join(dataDir, 'logs', 'tallyhand.log'));
  return {
    log,
    logged: (what, pattern, ms) =>
      until(what, () => (typeof pattern === 'string' ? log().includes(pattern) : pattern.test(log())), ms),
    json: (name) => {
      const text = textOf(join(dataDir, name));
      return text === '' ? undefined : JSON.parse(text);
    },
    lines: (name) => {
      const text = textOf(join(dataDir, name));
      return text
        .slice(0, text.lastIndexOf('\n') + 1)
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
  };
}
