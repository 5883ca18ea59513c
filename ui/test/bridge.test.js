// The bridge in a plain browser: the preview model stands in for the application, and the
// built pages load from the front-end build the shell embeds.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { startServer, launchBrowser, openPage, borrowContext, previewLoaded, uiRoot } from './support/browser.js';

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

async function bridgePage(query) {
  const view = await openPage(browser, `${server.url}/ask.html${query}`);
  await view.page.waitForFunction(() => window.__zkMock !== undefined);
  return view;
}

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

describe('preview bridge', () => {
  it('falls back to the default sample without a scenario or with an unknown one', async () => {
    for (const query of ['', '?scenario=nonsense', '?scenario=default']) {
      const view = await bridgePage(query);
      const ids = await view.page.evaluate(() => window.__zkMock.state().sessions.map((s) => s.id));
      assert.deepEqual(ids, ['s1', 's2', 's3', 's4', 's5'], query);
      await done(view);
    }
  });

  it('onState delivers at once and on every push until unsubscribed', async () => {
    const view = await bridgePage('?scenario=default&story=off');
    const seen = await view.page.evaluate(async () => {
      const bridge = await import('/src/shared/ipc-client.js');
      const got = [];
      const stop = bridge.onState((s) => got.push(s.asks.length));
      await bridge.invoke('answer_ask', { askId: 'a1', answer: 'Add a nullable column', kind: 'option' });
      stop();
      await bridge.invoke('answer_ask', { askId: 'a2', answer: '', kind: 'dismissed' });
      return { got, isPreview: bridge.isPreview };
    });
    assert.deepEqual(seen, { got: [2, 1], isPreview: true });
    await done(view);
  });

  it('rejects with an error object whose message the page shows', async () => {
    const view = await bridgePage('?scenario=default&story=off');
    const results = await view.page.evaluate(async () => {
      const bridge = await import('/src/shared/ipc-client.js');
      const outcome = async (cmd, args) => {
        try {
          return ['ok', await bridge.invoke(cmd, args)];
        } catch (error) {
          return ['error', error instanceof Error, bridge.errorText(error)];
        }
      };
      return [
        await outcome('jump_session', { sessionId: 's3' }),
        await outcome('jump_session', { sessionId: 'gone' }),
        await outcome('close_session', { sessionId: 's3' }),
        await outcome('phone_pair_start'),
        await outcome('nope'),
        await outcome('open_licenses'),
        window.__zkLicensesOpened,
      ];
    });
    assert.deepEqual(results, [
      ['ok', 'focused'],
      ['error', true, 'That session is no longer listed'],
      ['ok', 'window'],
      ['error', true, 'Turn on phone access first.'],
      ['error', true, 'tallyhand mock: unknown command nope'],
      ['ok', undefined],
      1,
    ]);
    await done(view);
  });

  it('story timers retire passed deadlines, and story=off keeps them', async () => {
    const runs = [
      ['?scenario=ask-unknown', 0],
      ['?scenario=ask-unknown&story=off', 1],
    ];
    for (const [query, left] of runs) {
      // The page's clock stands still until the test moves it, so one turn of the story's
      // one-second timer has run, however busy the machine is.
      const { page, release } = await borrowContext(browser, { viewport: { width: 420, height: 640 }, colorScheme: 'dark' });
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.clock.install({ time: new Date('2026-03-02T09:50:00Z') });
      await page.clock.pauseAt(new Date('2026-03-02T10:00:00Z'));
      await page.goto(`${server.url}/ask.html${query}`);
      await previewLoaded(page);
      await page.evaluate(() => {
        window.__zkMock.model.asks[0].timeoutAt = Date.now() - 1;
        window.__zkMock.push();
      });
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => window.__zkMock.state().asks.length), left, query);
      await done({ errors, release });
    }
  });
});

describe('built pages', () => {
  let out;
  let dist;
  before(async () => {
    out = await mkdtemp(join(tmpdir(), 'tallyhand-ui-'));
    await build({ root: uiRoot, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
    dist = await startServer(out);
  });
  after(async () => {
    await dist?.close();
    if (out) await rm(out, { recursive: true, force: true });
  });

  it('the ask window and the quick menu run from the build output', async () => {
    const ask = await openPage(browser, `${dist.url}/ask.html?scenario=perm&story=off`);
    await ask.page.waitForSelector('.zk-ask-title');
    assert.equal(await ask.page.locator('.zk-ask-title').innerText(), 'Run Bash?');
    const color = await ask.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(color, 'rgb(13, 17, 23)', 'the shared theme is bundled');
    await done(ask);

    const quick = await openPage(browser, `${dist.url}/quick.html?scenario=default&story=off`, { width: 400 });
    await quick.page.evaluate(() => window.__zkMock.quickMenu());
    assert.equal(await quick.page.locator('.zk-qm-item').count(), 5);
    await done(quick);
  });

  it('the build puts the icon that browsers ask for at its root', async () => {
    // The program serves every file of the build at its own path: this one at /favicon.ico.
    const icon = await readFile(join(out, 'favicon.ico'));
    assert.deepEqual([...icon.subarray(0, 4)], [0, 0, 1, 0], 'an icon file');
    assert.equal(icon.readUInt16LE(4), 1, 'one image');
    const size = icon.readUInt32LE(14);
    const offset = icon.readUInt32LE(18);
    assert.equal(offset + size, icon.length);
    assert.deepEqual([...icon.subarray(offset, offset + 4)], [0x89, 0x50, 0x4e, 0x47], 'a PNG image inside');
  });

  it('the built phone screens carry no sample data and, without a host, say where they belong', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const view = { context, page: await context.newPage(), errors: [], release: () => context.close() };
    view.page.on('pageerror', (error) => view.errors.push(error.message));
    await view.page.goto(`${dist.url}/mobile.html`);
    await view.page.getByRole('alert').waitFor();
    assert.equal(await view.page.getByRole('alert').innerText(),
      'These are the phone app’s screens: open them in the Tallyhand phone app, or in the remote window on another PC.');
    assert.equal(await view.page.evaluate(() => typeof window.ZKNative), 'undefined');
    await done(view);
    const html = await readFile(join(out, 'mobile.html'), 'utf8');
    const files = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
    assert.ok(files.length > 0);
    for (const file of files) {
      const text = await readFile(join(out, file), 'utf8');
      assert.equal(text.includes('STUDIO-PC'), false, file);
    }
  });

  it('the pages the shell serves load no sample data until a plain browser asks for it', async () => {
    // Everything a page loads before its own code runs: its module script and the modules the
    // build lists for preloading, which are exactly its static imports.
    for (const name of ['popup', 'ask', 'quick', 'remote']) {
      const html = await readFile(join(out, `${name}.html`), 'utf8');
      const files = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
      assert.ok(files.length > 0, name);
      for (const file of files) {
        const text = await readFile(join(out, file), 'utf8');
        assert.equal(text.includes('Port the invoice exporter to streams'), false, `${name}: ${file}`);
      }
    }
  });
});
