// Where the pages run decides some of what they say and offer. Inside Tallyhand on this computer
// every window is a browser tab: choices that only a desktop window could honour (staying above
// other windows, docking, the full screen height, the Windows resume shell) have no effect here and
// are not offered, and the words are this computer's. The preview keeps the Windows words and
// choices it models, unless its address asks for the tab (`?machine=tab`).

import { isPreview } from './ipc-client.js';

const previewsTab = () => new URLSearchParams(globalThis.location?.search ?? '').get('machine') === 'tab';

export const inBrowserTab = !isPreview || previewsTab();

/** The settings a browser tab cannot carry out. */
export const TAB_LESS_SETTINGS = new Set(['popupOnTop', 'popupFullHeight', 'popupDock', 'resumeShell']);

export const words = inBrowserTab
  ? {
      openFolder: 'Open folder',
      openFolderHint: (cwd) => `Open ${cwd} in the file manager.`,
      takeoverStep: 'Take over permission prompts (Allow/Deny from Tallyhand)',
      // Sessions run in tmux here: a resumed or new one gets a tmux window of its own.
      newTerminal: 'a new tmux window',
      terminal: 'tmux window',
      resume: 'Resume in tmux',
      resumedIn: 'a new tmux window',
      askWindow: 'Lets a Claude Code agent ask you a question in Tallyhand’s ask window.',
    }
  : {
      openFolder: 'Open in File Explorer',
      openFolderHint: (cwd) => `Open ${cwd} in File Explorer.`,
      takeoverStep: 'Take over permission prompts (Allow/Deny from the keelson)',
      newTerminal: 'a new terminal tab',
      terminal: 'terminal tab',
      resume: 'Resume in new tab',
      resumedIn: 'a new tab',
      askWindow: 'Lets a Claude Code agent ask you a question through an always-on-top window.',
    };
