// The settings panel with its phone and remote PC sections, in preview mode.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup, T0 } from './support/popup.js';
import { screenshot } from './support/browser.js';

useBrowser();

async function settingsPage(scenario = 'default', options = {}) {
  const v = await openPopup(scenario, { clock: true, reducedMotion: 'reduce', ...options });
  await v.page.locator('#zk-gear').click();
  await v.page.clock.runFor(10);
  return v;
}

const sw = (v, key) => v.page.locator(`[data-fk="sw:${key}"]`);
const chosen = (v, label) => v.page.locator(`.zk-seg[aria-label="${label}"] [aria-checked="true"]`).innerText();
const phoneText = (v) => v.page.locator('.zk-phone').innerText();

describe('switches and choices', () => {
  it('sends two quick clicks as two calls and shows the last choice until both have returned', async () => {
    const v = await settingsPage();
    await v.mock(() => window.__zkMock.delay('set_setting', 300));
    await sw(v, 'notifyIdle').click();
    await v.page.clock.runFor(150);
    await sw(v, 'notifyIdle').click();
    assert.equal(await sw(v, 'notifyIdle').getAttribute('aria-checked'), 'true');
    await v.page.clock.runFor(160);
    // The first call has returned and its state (off) has arrived; the second is still running.
    assert.equal(await v.mock(() => window.__zkMock.model.settings.notifyIdle), false);
    assert.equal(await sw(v, 'notifyIdle').getAttribute('aria-checked'), 'true');
    await v.page.clock.runFor(200);
    assert.deepEqual((await v.calls()).settings, [
      { key: 'notifyIdle', value: false },
      { key: 'notifyIdle', value: true },
    ]);
    await v.tweak(`m.settings.notifyIdle = false;`);
    assert.equal(await sw(v, 'notifyIdle').getAttribute('aria-checked'), 'false', 'then it follows the state again');
    await v.close();
  });

  it('takes a click that a state about the sessions interrupts between press and release', async () => {
    const v = await settingsPage();
    const box = await sw(v, 'notifyIdle').boundingBox();
    await v.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await v.page.mouse.down();
    await v.tweak(`m.sessions[0].status = m.sessions[0].status === 'working' ? 'idle' : 'working';`);
    await v.page.mouse.up();
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).settings, [{ key: 'notifyIdle', value: false }]);
    // A state that changes a setting still redraws the panel.
    await v.tweak(`m.settings.notifyAttention = false;`);
    assert.equal(await sw(v, 'notifyAttention').getAttribute('aria-checked'), 'false');
    await v.close();
  });

  // The answer to another setting's click, still running, redraws the panel: a press on the next
  // control must still reach it once released.
  for (const [what, control, sent] of [
    ['the agent questions button', '[data-fk="btn:mcp"]', { key: 'mcpEnabled', value: false }],
    ['a switch', '[data-fk="sw:notifyIdle"]', { key: 'notifyIdle', value: false }],
  ]) {
    it(`takes a press on ${what} that a state changing another setting interrupts`, async () => {
      const v = await settingsPage();
      await v.page.locator(control).scrollIntoViewIfNeeded();
      const box = await v.page.locator(control).boundingBox();
      await v.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await v.page.mouse.down();
      await v.tweak(`m.settings.takeoverPermissions = !m.settings.takeoverPermissions;`);
      await v.page.mouse.up();
      await v.page.clock.runFor(10);
      assert.deepEqual((await v.calls()).settings, [sent]);
      // The state that came during the press is drawn once it is over.
      assert.equal(await sw(v, 'takeoverPermissions').getAttribute('aria-checked'), 'false');
      await v.close();
    });
  }

  it('shows unknown values as the default choice and sends numbers as text', async () => {
    const v = await settingsPage();
    await v.tweak(`m.settings.finishedStyle = 'glow'; m.settings.quickMenuAt = 'corner';`);
    assert.equal(await chosen(v, 'Finished sessions'), 'Green ember');
    assert.equal(await chosen(v, 'Quick menu opens'), 'At the mouse');
    await v.page.locator('.zk-seg[aria-label="Keep warm for"] button', { hasText: 'Always' }).click();
    await v.page.locator('.zk-seg[aria-label="Keep for"] button', { hasText: '1 month' }).click();
    await v.page.locator('.zk-seg[aria-label="Finished sessions"] button', { hasText: 'Sonar ping' }).click();
    assert.equal(await v.page.evaluate(() => document.documentElement.className), 'zk-fin-ping');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).settings, [
      { key: 'autoWakeHours', value: '0' },
      { key: 'closedKeepDays', value: '30' },
      { key: 'finishedStyle', value: 'ping' },
    ]);
    await v.close();
  });

  it('says what this desktop cannot do: no shortcut to offer, no start-at-login entry for its own data folder', async () => {
    const v = await settingsPage('default');
    const general = v.page.locator('.zk-settings-section', { hasText: 'General' });
    assert.equal(await v.page.locator('[data-fk="sw:quickMenu"]').count(), 1);
    assert.equal(await v.page.locator('#zk-quick').getAttribute('title'), 'Quick menu (Ctrl+Alt+Q)');
    await v.tweak('m.settings.quickHotkeyMissing = true; m.settings.launchAtLoginSkipped = true;');
    await v.page.locator('[data-fk="sw:quickMenu"]').waitFor({ state: 'detached' });
    assert.deepEqual(await general.locator('.zk-settings-hint').allInnerTexts(), [
      'Tallyhand adds no start-at-login entry while TALLYHAND_DATA_DIR names its data folder.',
      'The Ctrl+Alt+Q shortcut isn’t available on this desktop: open the quick menu with the menu button in the header.',
    ]);
    assert.equal(
      await v.page.locator('#zk-quick').getAttribute('title'),
      'Quick menu (the Ctrl+Alt+Q shortcut isn’t available on this desktop)',
    );
    await screenshot(v.page, 'settings-no-shortcut');
    await v.close();
  });

  it('offers the hook buttons that fit, and the MCP command only when the claude CLI is missing', async () => {
    const v = await settingsPage('nohooks');
    const hookButtons = () => v.page.locator('.zk-settings-section', { hasText: 'Hooks' }).locator('.zk-button-row').evaluateAll((rows) =>
      rows.map((r) => `${r.firstChild.textContent}: ${r.querySelector('button').textContent}${r.querySelector('button').disabled ? ' (disabled)' : ''}`),
    );
    assert.deepEqual(await hookButtons(), ['Hooks are not installed: Install hooks', 'Remove the Tallyhand hook entries: Uninstall hooks (disabled)']);
    await v.tweak(`m.hooksInstalled = true;`);
    assert.deepEqual(await hookButtons(), ['Hooks are installed: Repair hooks', 'Remove the Tallyhand hook entries: Uninstall hooks']);
    assert.equal(await v.page.locator('.zk-mcp-command').count(), 0);
    assert.equal(
      await v.page.locator('.zk-settings-section', { hasText: 'Agent questions' }).locator('.zk-settings-hint', { hasText: 'once' }).innerText(),
      'Claude Code asks you once to allow the question tool; allow it for good in Claude Code’s own prompt and later questions come straight through.',
    );
    await v.tweak(`m.settings.mcpCliAvailable = false;`);
    assert.equal(await v.page.locator('.zk-mcp-command').innerText(), await v.mock(() => window.__zkMock.model.settings.mcpCommand));
    await v.tweak(`m.settings.mcpEnabled = false;`);
    assert.equal(await v.page.locator('.zk-mcp-command').count(), 0);
    assert.equal(await v.page.locator('button', { hasText: 'Enable agent questions' }).count(), 1);
    await v.close();
  });

  it('tells a failed registration or removal of the agent questions, and offers to try again', async () => {
    const v = await settingsPage();
    const alert = v.page.locator('.zk-mcp-error');
    assert.equal(await alert.count(), 0);
    await v.tweak(`m.settings.mcpEnabled = true; m.settings.mcpRegistrationError = 'Registering failed.';`);
    assert.equal(await alert.innerText(), 'Registering failed.');
    assert.equal(await alert.getAttribute('role'), 'alert');
    await v.page.locator('[data-fk="btn:mcp-retry"]').click();
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).settings, [{ key: 'mcpEnabled', value: true }]);
    // Turned off while Claude Code's entry could not be taken out: said, and tried again as off.
    await v.tweak(`m.settings.mcpEnabled = false; m.settings.mcpRegistrationError = 'Removing failed.';`);
    assert.equal(await alert.innerText(), 'Removing failed.');
    await v.page.locator('[data-fk="btn:mcp-retry"]').click();
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).settings, [{ key: 'mcpEnabled', value: true }, { key: 'mcpEnabled', value: false }]);
    await v.tweak(`delete m.settings.mcpRegistrationError;`);
    assert.equal(await alert.count(), 0);
    assert.equal(await v.page.locator('[data-fk="btn:mcp-retry"]').count(), 0);
    await v.close();
  });

  it('tells that the agent questions moved off the port earlier sessions still use, while they are on', async () => {
    const v = await settingsPage();
    const notice = v.page.locator('.zk-mcp-port');
    await v.tweak(`m.settings.mcpEnabled = true;`);
    assert.equal(await notice.count(), 0);
    const sentence = 'Agent questions moved from port 47800 to port 51234: another user of this computer (nobody) holds port 47800.';
    await v.tweak(`m.settings.mcpPortNotice = ${JSON.stringify(sentence)};`);
    assert.equal(await notice.innerText(), sentence);
    assert.equal(await notice.getAttribute('role'), 'alert');
    await v.tweak(`m.settings.mcpEnabled = false;`);
    assert.equal(await notice.count(), 0);
    await v.close();
  });

  it('keeps its scroll position and the focused control across rebuilds', async () => {
    const v = await settingsPage();
    const body = v.page.locator('.zk-settings-body');
    const half = await body.evaluate((b) => {
      b.scrollTop = (b.scrollHeight - b.clientHeight) / 2;
      return b.scrollTop;
    });
    await sw(v, 'popupOnTop').focus();
    await v.mock(() => window.__zkMock.push());
    assert.equal(await body.evaluate((b) => b.scrollTop), half);
    assert.equal(await v.page.evaluate(() => document.activeElement.dataset.fk), 'sw:popupOnTop');
    await v.close();
  });

  it('cuts a long data folder at its start, so its end stays in view', async () => {
    const v = await settingsPage();
    await v.tweak(`m.settings.dataDir = 'C:\\\\Users\\\\dana-with-a-long-name\\\\AppData\\\\Roaming\\\\tallyhand';`);
    const box = await v.page.locator('.zk-path').evaluate((cell) => {
      const outer = cell.getBoundingClientRect();
      const text = cell.firstElementChild.getBoundingClientRect();
      return { cut: text.left < outer.left, endShown: Math.abs(text.right - outer.right) < 1 };
    });
    assert.deepEqual(box, { cut: true, endShown: true });
    await v.close();
  });

  it('falls back to its own defaults when the state carries no settings', async () => {
    const v = await settingsPage();
    await v.tweak(`m.settings = undefined;`);
    assert.equal(await v.mock(() => 'settings' in window.__zkMock.state()), false);
    assert.equal(await sw(v, 'notifyIdle').getAttribute('aria-checked'), 'true');
    assert.equal(await v.page.locator('.zk-button-row', { hasText: 'Agent questions are disabled' }).count(), 1);
    await v.close();
  });
});

describe('phone section', () => {
  it('shows only the switch and the devices while phone access is off', async () => {
    const status = {
      enabled: false,
      allow: '',
      actions: true,
      running: false,
      port: 0,
      hosts: ['192.168.1.24'],
      firewall: false,
      devices: [
        { id: 'd1', name: 'Pixel 8', pairedAtMs: T0 - 86_400_000, lastSeenMs: T0 - 5 * 60_000, lastIp: '192.168.1.20', connected: false, canAct: false },
        { id: 'd2', name: 'Work laptop', pairedAtMs: T0 - 86_400_000, connected: true, canAct: true },
      ],
    };
    const v = await openPopup('default', { clock: true, reducedMotion: 'reduce' });
    await v.mock((s) => window.__zkMock.answerNext('phone_status', s), status);
    await v.page.locator('#zk-gear').click();
    await v.page.clock.runFor(10);
    const rows = await v.page.locator('.zk-phone .zk-device').evaluateAll((els) => els.map((e) => e.querySelector('.zk-device-text').textContent));
    assert.deepEqual(rows, [
      'Pixel 8 · Last seen 5m ago · 192.168.1.20 · watch only (pair again to reply)',
      'Work laptop · Connected now',
    ]);
    assert.equal(await v.page.locator('.zk-phone .zk-allow-input, .zk-phone .zk-pair, .zk-phone .zk-info-row').count(), 0);
    assert.ok(!(await phoneText(v)).includes('Firewall'));
    await v.close();
  });

  it('turns on, keeps a known firewall answer, sends an unchanged allow-list never, and runs a pairing countdown', async () => {
    const v = await settingsPage();
    await v.page.locator('[data-fk="phone:enabled"]').click();
    await v.page.clock.runFor(10);
    assert.ok((await phoneText(v)).includes('Listening on 192.168.1.24 : 47821'));
    assert.equal(await v.page.locator('.zk-phone .zk-button-row', { hasText: 'Windows Firewall has no rule for it yet' }).count(), 1);
    // A status that did not look the rule up keeps the earlier answer.
    await v.page.evaluate(() => window.__zkMock.answerNext('phone_status', { enabled: true, running: true, port: 47821, hosts: [], allow: '', actions: true, devices: [] }));
    await v.page.locator('[data-fk="phone:actions"]').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-phone .zk-button-row', { hasText: 'Windows Firewall' }).count(), 1);
    assert.ok((await phoneText(v)).includes('Listening on this PC : 47821'));

    const before = (await v.calls()).settings.length;
    await v.page.locator('.zk-allow-input').focus();
    await v.page.keyboard.press('Enter');
    await v.page.clock.runFor(10);
    assert.equal((await v.calls()).settings.length, before, 'an unchanged list sends nothing');

    await v.page.locator('[data-fk="phone:pair"]').click();
    await v.page.clock.runFor(10);
    const countdown = v.page.locator('.zk-pair-countdown');
    assert.equal(await countdown.innerText(), 'Expires in 3:00');
    assert.equal(await v.page.locator('.zk-pair-qr img').getAttribute('src').then((s) => s.startsWith('data:image/svg+xml')), true);
    await v.page.clock.runFor(1000);
    assert.equal(await countdown.innerText(), 'Expires in 2:59');
    const asked = await v.count('phone_status');
    await v.page.clock.runFor(180_000);
    await v.page.clock.runFor(3000);
    assert.ok((await v.count('phone_status')) - asked >= 3, 'after expiry it asks for the status every second');
    await v.page.locator('[data-fk="phone:cancel"]').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-pair').count(), 0);
    await v.close();
  });

  it('lets a pairing request through with Allow, and shows a failed action’s error until the next success', async () => {
    const v = await settingsPage();
    await v.page.locator('[data-fk="phone:enabled"]').click();
    await v.page.clock.runFor(10);
    await v.mock(() => window.__zkMock.phoneRequest('Pixel 8', '192.168.1.40'));
    assert.equal(await v.page.locator('.zk-pair-request > span').first().innerText(), '“Pixel 8” (192.168.1.40) wants to pair');
    await v.page.locator('[data-fk="phone:accept"]').click();
    await v.page.clock.runFor(10);
    assert.deepEqual(await v.page.locator('.zk-phone .zk-device-name').allInnerTexts(), ['Pixel 8']);
    await v.mock(() => window.__zkMock.failNext('phone_firewall', 'The firewall rule wasn\u2019t added (the Windows prompt was declined?).'));
    await v.page.locator('[data-fk="phone:firewall"]').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-phone .zk-banner-error').innerText(), 'The firewall rule wasn’t added (the Windows prompt was declined?).');
    await v.page.locator('[data-fk="phone:firewall"]').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-phone .zk-banner-error').count(), 0);
    await v.close();
  });

  it('shows the services’ answers while the phone link and remote mode are not available', async () => {
    const v = await openPopup('default', { clock: true, reducedMotion: 'reduce' });
    await v.mock(() => {
      window.__zkMock.failNext('phone_status', 'The phone link isn\u2019t available.');
      window.__zkMock.failNext('remote_status', 'Remote mode isn\u2019t available.');
    });
    await v.page.locator('#zk-gear').click();
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-phone .zk-settings-hint').innerText(), 'The phone link isn’t available.');
    assert.equal(await v.page.locator('.zk-remote .zk-unavailable').innerText(), 'Remote mode isn’t available.');
    assert.equal(await v.page.locator('.zk-remote button').count(), 0);
    await v.close();
  });
});

describe('remote PC section', () => {
  it('shows a paired PC with its phase, or its error, and opens the remote window', async () => {
    const v = await openPopup('default', { clock: true, reducedMotion: 'reduce', query: '&remote=paired' });
    await v.page.locator('#zk-gear').click();
    await v.page.clock.runFor(10);
    const line = () => v.page.locator('.zk-remote .zk-device-text').innerText();
    assert.equal(await line(), 'Studio-PC · Connected');
    await v.page.locator('.zk-remote button', { hasText: 'Open Studio-PC' }).click();
    await v.page.clock.runFor(10);
    assert.equal(await v.count('remote_open'), 1);
    await v.mock(() =>
      window.__zkMock.answerNext('remote_status', JSON.stringify({ t: 'link', phase: 'offline', paired: true, pc: 'Studio-PC', error: 'The connection dropped.' })),
    );
    await v.page.locator('.zk-settings-back').click();
    await v.page.locator('#zk-gear').click();
    await v.page.clock.runFor(10);
    assert.equal(await line(), 'Studio-PC · The connection dropped.');
    await v.close();

    const u = await settingsPage();
    assert.equal(await u.page.locator('.zk-remote .zk-button-row').innerText(), 'No PC paired\nConnect to a PC');
    await u.close();
  });
});

describe('Claude Code’s settings file', () => {
  it('names the file the program edits and says when the program runs from its build folder', async () => {
    const v = await settingsPage();
    const hint = () => v.page.locator('.zk-settings-hint', { hasText: 'status-line command' }).innerText();
    // A state without the path keeps the usual place; without a build folder there is no note.
    await v.tweak(`delete m.settings.claudeSettings; delete m.settings.buildFolder;`);
    assert.match(await hint(), / in ~\/\.claude\/settings\.json;/);
    assert.equal(await v.page.locator('.zk-build-folder').count(), 0);
    await v.tweak(`m.settings.claudeSettings = '/srv/claude/settings.json'; m.settings.buildFolder = '/src/build/debug';`);
    assert.match(await hint(), / in \/srv\/claude\/settings\.json;/);
    assert.match(await v.page.locator('.zk-build-folder').innerText(), /running from the build folder \/src\/build\/debug, so the status line/);
    // The note sits with the status-line switch, in its section.
    const section = v.page.locator('.zk-build-folder').locator('xpath=..');
    assert.equal(await section.locator('[data-fk="sw:statuslineCapture"]').count(), 1);
    await v.close();
  });

  it('names it on the first-run panel too', async () => {
    const v = await openPopup('onboarding', { clock: true });
    await v.tweak(`m.settings.claudeSettings = '/srv/claude/settings.json';`);
    await v.page.clock.runFor(10);
    assert.equal(await v.page.locator('.zk-onboarding-text code').innerText(), '/srv/claude/settings.json');
    await v.close();
  });
});
