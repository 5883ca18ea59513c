// Text contrast, computed in Chromium: every visible text of the popup (dark and light theme)
// and of the phone screens against what is painted behind it, the opacity of its ancestors
// included, is at least 4.5:1.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openScreens } from './support/browser.js';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * The texts of the page whose contrast is under `min`, as "selector: text ratio". Colours are
 * composed the way they are painted: the text's colour at its alpha times its ancestors' opacity,
 * over the nearest backgrounds (translucent ones composed over what is under them), over white or
 * the page's canvas.
 */
function lowContrast(min) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const lum = ({ r, g, b }) => {
    const ch = (v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [lum(x), lum(y)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  };
  const canvas = () => {
    const c = parse(getComputedStyle(document.documentElement).backgroundColor);
    const b = parse(getComputedStyle(document.body).backgroundColor);
    if (b && b.a > 0) return over(b, c && c.a > 0 ? c : { r: 255, g: 255, b: 255, a: 1 });
    if (c && c.a > 0) return c;
    return matchMedia('(prefers-color-scheme: dark)').matches ? { r: 18, g: 18, b: 18, a: 1 } : { r: 255, g: 255, b: 255, a: 1 };
  };
  const backdrop = (el) => {
    const layers = [];
    for (let n = el; n && n !== document.documentElement && n !== document.body; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg && bg.a > 0) {
        layers.push(bg);
        if (bg.a >= 1) break;
      }
    }
    let under = canvas();
    for (const layer of layers.reverse()) under = over(layer, under);
    return under;
  };
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim()) continue;
    const el = t.parentElement;
    if (!el || seen.has(el)) continue;
    seen.add(el);
    const style = getComputedStyle(el);
    const rect = el.getBoundingClientRect();
    if (style.visibility !== 'visible' || rect.width === 0 || rect.height === 0) continue;
    if (el.closest('[aria-hidden="true"]')) continue;
    let opacity = 1;
    let hidden = false;
    for (let n = el; n; n = n.parentElement) {
      const o = Number(getComputedStyle(n).opacity);
      if (o === 0) hidden = true;
      opacity *= o;
    }
    if (hidden) continue;
    const color = parse(style.color);
    if (!color) continue;
    const under = backdrop(el);
    const fg = over({ ...color, a: color.a * opacity }, under);
    const r = ratio(fg, under);
    if (r < min) out.push(`${el.className || el.tagName}: "${t.textContent.trim().slice(0, 30)}" ${r.toFixed(2)}`);
  }
  return out;
}

describe('text contrast', () => {
  for (const colorScheme of ['dark', 'light']) {
    // Dead rows, the Later shelf and Recently closed (opened) among live rows.
    for (const scenario of ['default', 'closed', 'pinned']) {
      it(`the popup (${scenario}, ${colorScheme}) has no text under 4.5:1`, async () => {
        const view = await openPage(browser, `${server.url}/popup.html?scenario=${scenario}&story=off`, { colorScheme, height: 1200 });
        const { page } = view;
        await page.locator('.zk-row, .zk-closed-row').first().waitFor();
        const recent = page.locator('.zk-recent [aria-expanded="false"]');
        if (await recent.count()) await recent.first().click();
        await page.waitForTimeout(300);
        assert.deepEqual(await page.evaluate(lowContrast, 4.5), []);
        assert.deepEqual(view.errors, []);
        await view.release();
      });
    }
  }

  it('the phone screens’ list (a cold cache among them) has no text under 4.5:1', async () => {
    const view = await openScreens(browser, `${server.url}/mobile.html`);
    const { page } = view;
    await page.locator('main.list .row').first().waitFor();
    await page.clock.runFor(1000);
    assert.ok(await page.locator('.zk-row-cache.cold').count() > 0, 'a cold cache is shown');
    assert.deepEqual(await page.evaluate(lowContrast, 4.5), []);
    await view.release();
  });
});
