// How long a `chatAppend` takes on a long conversation in the phone screens, in headless
// Chromium at the phone's size: the script and layout of one append (the screens' handler plus
// the forced layout the next frame needs), and the frame it ends in. A full rebuild of the same
// log is printed beside it for comparison. Figures only; nothing is asserted.
//
//   cd ui && npm run bench
import { startServer, launchBrowser, PHONE } from '../test/support/browser.js';

const SIZES = [2000, 5000];
const APPENDS = 60;

function transcript(n) {
  const items = [];
  for (let i = 0; i < n; i += 1) {
    const r = i % 6;
    if (r === 0) items.push({ kind: 'user', text: `Question ${i}: what does the ${i}th step change in the parser?`, at: `t${i}` });
    else if (r === 5) items.push({ kind: 'assistant', text: `Answer ${i}. The change moves the check before the loop.\n\nIt also adds a test for the empty input.`, at: `t${i}` });
    else items.push({ kind: 'tool', text: `${['Read', 'Grep', 'Edit', 'Bash'][r % 4]}: src/parser/step_${i}.ts`, at: `t${i}` });
  }
  return items;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${s[s.length - 1].toFixed(2)} ms`;
};

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const n of SIZES) {
    const context = await browser.newContext({ viewport: PHONE });
    const page = await context.newPage();
    await page.goto(`${server.url}/mobile.html`);
    await page.evaluate(() => window.zkReceive(JSON.stringify({ t: 'focus', id: 'p-idle' })));
    await page.waitForTimeout(50);
    await page.evaluate((items) => {
      window.zkReceive(JSON.stringify({ t: 'chat', id: 'p-idle', items, start: 0 }));
    }, transcript(n));
    await page.waitForTimeout(200);
    const result = await page.evaluate(async ({ count, base }) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const sync = [];
      const framed = [];
      for (let i = 0; i < count; i += 1) {
        await frame();
        const k = base + i;
        const items = i % 3 === 2
          ? [{ kind: 'assistant', text: `Appended answer ${k}.`, at: `a${k}` }]
          : [{ kind: 'tool', text: `Bash: npm test -- step ${k}`, at: `a${k}` }];
        const t0 = performance.now();
        window.zkReceive(JSON.stringify({ t: 'chatAppend', id: 'p-idle', items }));
        void document.documentElement.scrollHeight; // the layout the next frame would do
        const t1 = performance.now();
        await frame();
        sync.push(t1 - t0);
        framed.push(performance.now() - t0);
      }
      const nodes = document.querySelectorAll('.log-page > *').length;
      // For comparison: the same log built whole (what a render does).
      const rebuild = [];
      for (let i = 0; i < 5; i += 1) {
        const t0 = performance.now();
        window.zkReceive(JSON.stringify({ t: 'link', ...JSON.parse(window.ZKNative.status()), error: `r${i}` }));
        void document.documentElement.scrollHeight;
        rebuild.push(performance.now() - t0);
      }
      return { sync, framed, nodes, rebuild };
    }, { count: APPENDS, base: n });
    console.log(`chatAppend on ${n} items (${result.nodes} log blocks, ${PHONE.width}×${PHONE.height}):`);
    console.log(`  handler + layout: ${stats(result.sync)}`);
    console.log(`  until the next frame (waits for the 60 Hz frame slot): ${stats(result.framed)}`);
    console.log(`  full rebuild of the log, for comparison: ${stats(result.rebuild)}`);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
