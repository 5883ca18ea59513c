// The real program on a real, private desktop (support/desktop.js) whose panel starts after it, as
// at a login: the icon goes into the panel's tray as soon as the panel is there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, startDesktop, startOnDesktop } from './support/desktop.js';
import { until } from './support/until.js';

test('a panel started after the program shows its tray icon', { timeout: 300_000 }, async (t) => {
  // No browser is needed: every opening is dropped.
  const desktop = await startDesktop({ dropOpens: 100 });
  const { program, world } = startOnDesktop(desktop, t);
  await program.address;
  await world.logged('the program to find no tray', 'no tray is available on this desktop');
  await desktop.startPanel();
  const items = await until('the icon in the tray', async () => {
    const now = await desktop.trayItems();
    return now.some((i) => i.includes(`StatusNotifierItem-${program.child.pid}-`)) ? now : undefined;
  });
  assert.equal(items.length, 1);
  await world.logged('the program to hear it', 'tray icon shown on the desktop');
  await shot(desktop, 'desktop-tray-after-panel');
});
