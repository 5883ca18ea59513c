// Another local program holds and refills 300 idle connections to the page server and to the MCP
// server while the person works: MCP calls with the token must still be answered, and the popup must
// still load, reload and connect. Once the other program lets go, the server burns no processor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.js';
import { programWorld, startProgram } from './support/program.js';
import { until } from './support/until.js';

const HELD = 300;
// The hostile program's loops are bounded in count as well as in time.
const MOST_REFILLS = 2_000_000;
const CALLS = 50;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Processor time (user + system) of a process, in clock ticks.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Holds `HELD` connections to each port that say nothing, and opens a new one whenever the server
// drops one, until stopped or out of refills.
function hostile(ports) {
  const sockets = new Set();
  let running = true;
  let refills = 0;
  const open = (port) => {
    const s = connect(port, '127.0.0.1');
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => {
      sockets.delete(s);
      if (running && refills < MOST_REFILLS) {
        refills += 1;
        setImmediate(() => open(port));
      }
    });
  };
  for (const port of ports) for (let i = 0; i < HELD; i++) open(port);
  return {
    refills: () => refills,
    stop() {
      running = false;
      for (const s of sockets) s.destroy();
    },
  };
}

// One MCP call on a connection of its own, as a client without a kept connection makes it.
function mcpPing(port, token, id) {
  const body = JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
  return new Promise((ok) => {
    const req = request({
      host: '127.0.0.1', port, path: '/mcp', method: 'POST', agent: false,
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => ok(res.statusCode === 200 && text === `{"id":${id},"jsonrpc":"2.0","result":{}}`));
      res.on('error', () => ok(false));
    });
    req.setTimeout(20000, () => req.destroy());
    req.on('error', () => ok(false));
    req.end(body);
  });
}

// What the page's own shell library makes of its connection: one call's outcome.
const probe = (page) =>
  page.evaluate(async () => {
    const href = document.querySelector('link[rel="modulepreload"][href*="event-"]').href;
    const shell = await import(href);
    try {
      return { label: shell.currentLabel(), echo: await shell.invoke('shell_echo', { n: 1 }) };
    } catch (e) {
      return { label: shell.currentLabel(), error: String(e) };
    }
  });

test('idle connections of another program take no place the person needs', { timeout: 300000 }, async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'tallyhand-fair-'));
  const program = startProgram({ dataDir });
  let browser;
  let attack;
  t.after(async () => {
    attack?.stop();
    await browser?.close();
    await program.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  const { child } = program;
  const address = await program.address;
  const pagePort = Number(new URL(address).port);
  const world = programWorld(dataDir);
  await world.logged('the MCP server', 'MCP server ready');
  const { port: mcpPort, token } = world.json('mcp.json');
  assert.ok(await mcpPing(mcpPort, token, 0), 'the MCP server answers before the other program starts');
  browser = await launchBrowser();
  const context = await browser.newContext();
  const popup = await context.newPage();

  attack = hostile([pagePort, mcpPort]);
  // Both servers are full before the person's turn.
  await until('the other program to fill both servers', () => attack.refills() >= 2 * HELD);

  let answered = 0;
  for (let id = 1; id <= CALLS; id++) if (await mcpPing(mcpPort, token, id)) answered += 1;

  const loads = [];
  for (let i = 0; i < 3; i++) {
    try {
      if (i === 0) await popup.goto(address, { timeout: 30000 });
      else await popup.reload({ timeout: 30000 });
      await popup.waitForURL(/\/popup\.html$/, { timeout: 30000 });
      await popup.locator('#zk-content > *').first().waitFor({ timeout: 30000 });
      loads.push(await probe(popup));
    } catch (e) {
      loads.push({ error: String(e).split('\n')[0] });
    }
  }
  const refills = attack.refills();
  attack.stop();
  t.diagnostic(`answered ${answered} of ${CALLS} calls; page loads ${JSON.stringify(loads)}; the other program refilled ${refills} times`);
  assert.ok(refills >= 2 * HELD, `the other program held its connections (${refills} refills)`);
  assert.ok(answered >= CALLS - 1, `${answered} of ${CALLS} MCP calls answered`);
  for (const load of loads) assert.deepEqual(load, { label: 'popup', echo: { n: 1 } });

  // Idle again: the best of a few windows counts, so that the last of the other program's
  // connections going away cannot fail a server that has settled; a spinning one is busy in each.
  // 40 ticks in 2 s is a fifth of a core: the sanitizer build's watchers stay well below it, and an
  // accept loop that kept churning would take a whole core.
  const windows = [];
  for (let i = 0; i < 10; i++) {
    assert.equal(child.exitCode ?? child.signalCode, null, `tallyhand ended: ${program.errors().slice(-2000)}`);
    const before = cpuTicks(child.pid);
    await sleep(2000);
    windows.push(cpuTicks(child.pid) - before);
    if (windows.at(-1) <= 40) break;
  }
  t.diagnostic(`processor ticks in each 2 s window after: ${windows.join(', ')}`);
  assert.ok(windows.some((spent) => spent <= 40), `the program stayed busy: ${windows.join(', ')} ticks per 2 s`);
});
