// The footer with the week's usage, the update banner, onboarding and the hooks banner, in preview mode.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup, T0 } from './support/popup.js';

useBrowser();

const MIN = 60_000;
const DAY = 1440 * MIN;

async function withWeek(week, options = {}) {
  const v = await openPopup('statusline', { clock: true, ...options });
  await v.mock(
    ([w, t0]) => window.__zkMock.setWeek({ ...w, resetsAtMs: t0 + w.resetsIn }),
    [week, T0],
  );
  return v;
}

const alert = (v) => v.page.locator('.zk-week-alert');
const bar = (v) =>
  v.page.locator('.zk-week-bar').evaluate((b) => ({
    fill: b.querySelector('.zk-week-fill').style.width,
    overLeft: b.querySelector('.zk-week-over').style.left,
    overWidth: b.querySelector('.zk-week-over').style.width,
    crit: b.querySelector('.zk-week-over').classList.contains('crit'),
    mark: b.querySelector('.zk-week-mark').style.left,
    label: b.getAttribute('aria-label'),
  }));

describe('week usage', () => {
  it('raises the alert at 90.0 but not at 89.6, and drops it when the week resets', async () => {
    const below = await withWeek({ usedPct: 89.6, paceDelta: 0, resetsIn: 2 * DAY });
    assert.equal(await alert(below).count(), 0);
    assert.equal(await below.page.locator('#zk-footer').evaluate((f) => f.classList.contains('zk-footer-alert')), false);
    await below.close();

    const at = await withWeek({ usedPct: 90.0, paceDelta: 0, resetsIn: 2 * MIN });
    assert.equal(await alert(at).innerText(), '90%');
    assert.equal(await alert(at).getAttribute('title'), "90% of this week's usage is gone; it resets in 2m.");
    assert.equal(await alert(at).getAttribute('aria-label'), 'Weekly usage at 90%, resets in 2m');
    assert.equal(await at.page.locator('#zk-footer').evaluate((f) => f.classList.contains('zk-footer-alert')), true);
    await at.page.clock.runFor(2 * MIN + 1000);
    assert.equal(await alert(at).count(), 0, 'the ticker removes it once the week has reset');
    assert.equal(await at.page.locator('.zk-week-pace').innerText(), 'on pace · resets 0m');
    await at.close();
  });

  it('shows no alert when the reset has passed, and reads resets 0m', async () => {
    const v = await withWeek({ usedPct: 95, paceDelta: 0, resetsIn: -MIN });
    assert.equal(await alert(v).count(), 0);
    assert.equal(await v.page.locator('.zk-week-pace').innerText(), 'on pace · resets 0m');
    await v.close();
  });

  it('draws the bar and the pace word from usage and pace', async () => {
    const under = await withWeek({ usedPct: 42, paceDelta: -5.4, resetsIn: 2 * DAY + 4 * 60 * MIN + 10 * MIN, costUsd: 61.8 });
    assert.deepEqual(await bar(under), {
      fill: '42%',
      overLeft: '47.4%',
      overWidth: '0%',
      crit: false,
      mark: '47.4%',
      label: '7-day window 42% used, even pace 47%',
    });
    assert.equal(await under.page.locator('.zk-week-used').innerText(), '7-day 42% · $62');
    assert.equal(await under.page.locator('.zk-week-pace').innerText(), '5% under · resets 2d 4h');
    assert.equal(await under.page.locator('.zk-week').evaluate((w) => w.className), 'zk-week mono under');
    await under.close();

    const over = await withWeek({ usedPct: 92, paceDelta: 12, resetsIn: 70 * MIN });
    assert.deepEqual(await bar(over), {
      fill: '80%',
      overLeft: '80%',
      overWidth: '12%',
      crit: true,
      mark: '80%',
      label: '7-day window 92% used, even pace 80%',
    });
    assert.equal(await over.page.locator('.zk-week-pace').innerText(), '12% over · resets 1h 10m');
    await over.close();
  });

  it('explains the figures in the tooltip of the text row', async () => {
    const v = await openPopup('statusline', { clock: true });
    assert.equal(
      await v.page.locator('.zk-week').getAttribute('title'),
      [
        '7-day window: 42% used, 5% under pace, resets in 2d 5h',
        '',
        '$61.80 spent this window at API prices',
        '$9.15 in the last 24 hours',
        '  claude-opus: $48.20',
        '  claude-sonnet: $13.60',
        '',
        'Pace compares what you used with an even spread over the week.',
        'Dollars are priced from your transcripts, as ccusage does.',
      ].join('\n'),
    );
    assert.equal(await v.page.locator('.zk-footer-counts').innerText(), '1 idle');
    await v.close();
  });
});

describe('update banner', () => {
  const update = (extra) => ({ version: '0.2.0', notes: 'Faster lists', size: 700_000, state: 'available', progress: 0, ...extra });

  it('reads each state and sizes the download in whole megabytes', async () => {
    const table = [
      [update(), 'Tallyhand 0.2.0 is available', 'Update', 'Download (1 MB), check and install it. Tallyhand closes for a few seconds and starts again.'],
      [update({ version: '0.2.1', size: 52_428_800 }), 'Tallyhand 0.2.1 is available', 'Update', 'Download (50 MB), check and install it. Tallyhand closes for a few seconds and starts again.'],
      [update({ state: 'downloading', progress: 40 }), 'Downloading 0.2.0… 40%', null, null],
      [update({ state: 'installing' }), 'Installing 0.2.0. Tallyhand restarts in a moment.', null, null],
      [update({ state: 'failed', error: 'the signature did not match' }), 'The update failed: the signature did not match', 'Try again', null],
      [update({ state: 'failed' }), 'The update failed: unknown error', 'Try again', null],
    ];
    const v = await openPopup('default');
    for (const [u, text, button, tip] of table) {
      await v.mock((x) => window.__zkMock.setUpdate(x), u);
      const banner = v.page.locator('.zk-update');
      assert.equal(await banner.locator('.zk-update-text').innerText(), text);
      assert.equal(await banner.evaluate((b) => b.textContent), text + (button ?? ''), 'nothing else in the banner');
      assert.equal(await banner.locator('.zk-update-text').getAttribute('title'), "What's new: Faster lists");
      const b = banner.locator('button');
      assert.equal((await b.count()) ? await b.innerText() : null, button, text);
      if (tip) assert.equal(await b.getAttribute('title'), tip);
      assert.equal(await banner.evaluate((e) => e.classList.contains('failed')), u.state === 'failed');
      assert.equal(await banner.locator('progress').count(), u.state === 'downloading' ? 1 : 0);
    }
    await v.mock(() => window.__zkMock.setUpdate(null));
    assert.equal(await v.page.locator('.zk-update').isHidden(), true);
    await v.close();
  });

  it('starts the download from the banner and checks for updates from the settings', async () => {
    const v = await openPopup('default', { clock: true, reducedMotion: 'reduce' });
    await v.mock((x) => window.__zkMock.setUpdate(x), update());
    await v.page.locator('.zk-update button').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-update-text').innerText(), 'Downloading 0.2.0… 40%');
    await v.page.locator('#zk-gear').click();
    await v.page.locator('button', { hasText: 'Check for updates' }).click();
    await v.page.clock.runFor(10);
    assert.equal((await v.notice()).text, 'Tallyhand 0.2.0 is available: Update is under the list.');
    await v.mock(() => window.__zkMock.setUpdate(null));
    await v.page.locator('button', { hasText: 'Check for updates' }).click();
    await v.page.clock.runFor(10);
    assert.equal((await v.notice()).text, 'Tallyhand is up to date.');
    await v.mock(() => window.__zkMock.failNext('update_check', 'the feed did not answer'));
    await v.page.locator('button', { hasText: 'Check for updates' }).click();
    await v.page.clock.runFor(10);
    assert.deepEqual(await v.notice(), { text: "Couldn't check for updates: the feed did not answer", error: true });
    await v.close();
  });
});

describe('onboarding and the hooks banner', () => {
  const steps = (v) =>
    v.page.locator('.zk-onboarding-step').evaluateAll((els) =>
      els.map((s) => [
        s.querySelector('.zk-onboarding-step-title').textContent,
        Array.from(s.querySelectorAll('button'), (b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}${b.classList.contains('zk-btn-primary') ? ' (filled)' : ''}`),
      ]),
    );

  it('walks a first start through the steps: install, status line, login, agent questions, takeover', async () => {
    const v = await openPopup('onboarding', { clock: true });
    assert.equal(await v.page.locator('#zk-content > *').count(), 1);
    assert.equal(await v.page.locator('.zk-banner').count(), 0);
    assert.equal(await v.page.locator('#zk-footer').isHidden(), true);
    assert.deepEqual(await steps(v), [
      ['Install hooks so sessions show up here', ['Install hooks']],
      ['Show cost, cache timers and 7-day usage', ['Turn on']],
      ['Launch Tallyhand at login?', ['Yes', 'No']],
      ['Let agents ask you questions (MCP)', ['Enable agent questions']],
      ['Take over permission prompts (Allow/Deny from the keelson)', ['On (filled)']],
    ]);
    // Sessions already running need no restart: they are found, or the installed hooks reach them.
    assert.equal(
      await v.page.locator('.zk-onboarding-step').first().locator('.zk-onboarding-hint').innerText(),
      'Required. Claude sessions already open show up too, no restart needed.',
    );
    // Claude Code's own prompt before the first question is expected, and the way past it named.
    assert.equal(
      await v.page.locator('.zk-onboarding-mcp .zk-onboarding-hint').innerText(),
      'Claude Code asks you once to allow the question tool; allow it for good in Claude Code’s own prompt and later questions come straight through.',
    );
    await v.page.locator('button', { hasText: 'Install hooks' }).click();
    assert.deepEqual((await steps(v))[0][1], ['Installing… (disabled)']);
    await v.page.clock.runFor(400);
    assert.deepEqual((await steps(v))[0][1], ['Installed (disabled) (filled)']);
    await v.page.locator('button', { hasText: 'Turn on' }).click();
    await v.page.locator('button', { hasText: 'Yes' }).click();
    await v.page.locator('button', { hasText: 'Enable agent questions' }).click();
    await v.page.locator('.zk-onboarding-takeover button').click();
    await v.page.clock.runFor(10);
    assert.deepEqual((await steps(v)).slice(1), [
      ['Show cost, cache timers and 7-day usage', ['On (disabled) (filled)']],
      ['Launch Tallyhand at login?', ['Yes (filled)', 'No']],
      ['Let agents ask you questions (MCP)', ['Enabled (disabled) (filled)']],
      ['Take over permission prompts (Allow/Deny from the keelson)', ['Off']],
    ]);
    await v.page.locator('.zk-onboarding-continue').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-empty-sub').innerText(), 'Hooks installed — waiting for a session.');
    await v.close();
  });

  it('takes a step button’s click when a state push lands between the press and the release', async () => {
    const cases = [
      // [button, its step, push while it is held, the step's buttons after the click]
      ['Install hooks', 0, '', ['Installing… (disabled)']],
      ['Install hooks', 0, 'm.sessions = [];', ['Installing… (disabled)']],
      ['No', 2, '', ['Yes', 'No (filled)']],
    ];
    for (const [name, index, push, after] of cases) {
      const v = await openPopup('onboarding', { clock: true });
      const button = v.page.locator('.zk-onboarding button', { hasText: new RegExp(`^${name}$`) });
      const box = await button.boundingBox();
      await v.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await v.page.mouse.down();
      await v.tweak(push);
      await v.page.mouse.up();
      assert.deepEqual((await steps(v))[index][1], after, `${name}: the click took`);
      await v.close();
    }
  });

  it('shows no launch choice at first even when the setting is on, and the install error under the panel', async () => {
    const v = await openPopup('onboarding', { clock: true });
    await v.tweak(`m.settings.launchAtLogin = true; m.error = true;`);
    assert.deepEqual(
      await v.page.locator('.zk-onboarding-step', { hasText: 'Launch' }).locator('.zk-btn-primary').count(),
      0,
    );
    await v.page.locator('button', { hasText: 'Install hooks' }).click();
    await v.page.clock.runFor(400);
    assert.equal(
      await v.page.locator('.zk-onboarding + .zk-banner-error').innerText(),
      'Could not read ~/.claude/settings.json: unexpected token at line 12. Fix the JSON and try again.',
    );
    assert.deepEqual((await steps(v))[0][1], ['Install hooks']);
    await v.close();
  });

  it('shows a refused registration of agent questions in their step, and tries again', async () => {
    const v = await openPopup('onboarding', { clock: true });
    const refused = "Tallyhand couldn't register agent questions with Claude Code: claude ended with exit code 3. " +
      "Agents can't ask you anything until it is registered again.";
    await v.tweak(`m.settings.mcpEnabled = true; m.settings.mcpRegistrationError = arg;`, refused);
    assert.deepEqual((await steps(v))[3], ['Let agents ask you questions (MCP)', ['Try again']]);
    assert.equal(await v.page.locator('.zk-onboarding-mcp .zk-onboarding-hint').innerText(), refused);
    await v.page.locator('.zk-onboarding-mcp button', { hasText: 'Try again' }).click();
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).settings, [{ key: 'mcpEnabled', value: true }]);
    // Registered: the step is done and the hint is the usual one again.
    await v.tweak(`m.settings.mcpRegistrationError = '';`);
    assert.deepEqual((await steps(v))[3], ['Let agents ask you questions (MCP)', ['Enabled (disabled) (filled)']]);
    assert.match(await v.page.locator('.zk-onboarding-mcp .zk-onboarding-hint').innerText(), /^Claude Code asks you once/);
    await v.close();
  });

  it('gives way to the list with the hooks banner when a session starts before Continue', async () => {
    const v = await openPopup('onboarding', { clock: true });
    await v.tweak(`m.sessions.push({ id: 'first', project: 'p', title: 'First one', cwd: 'c', status: 'working', statusChangedAt: Date.now() });`);
    assert.equal(await v.page.locator('.zk-onboarding').count(), 0);
    assert.equal(await v.page.locator('.zk-banner-text').innerText(), 'Hooks not installed — Tallyhand can’t see your Claude sessions.');
    assert.deepEqual(await v.page.locator('.zk-rows [data-key]').evaluateAll((e) => e.map((x) => x.dataset.key)), ['s:first']);
    assert.equal(await v.page.locator('#zk-gear').evaluate((g) => g.classList.contains('has-issue')), true);
    await v.page.locator('.zk-banner button').click();
    assert.equal(await v.page.locator('.zk-banner button').innerText(), 'Installing…');
    await v.page.clock.runFor(400);
    assert.equal(await v.page.locator('.zk-banner').count(), 0);
    assert.equal(await v.page.locator('#zk-gear').evaluate((g) => g.classList.contains('has-issue')), false);
    await v.close();
  });
});
