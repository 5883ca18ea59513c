// The stored settings the pages show, each with the value a fresh data folder gives it: the one
// place the pages spell them. The program sends every one of them in each state; these stand in
// only before its first state arrives and in the preview. The command-table page test holds them
// to the program's own.
export const SETTING_DEFAULTS = Object.freeze({
  notifyIdle: true,
  notifyAttention: true,
  notifyReminder: false,
  launchAtLogin: false,
  onboardingDone: false,
  popupPinned: false,
  popupOnTop: false,
  popupFullHeight: false,
  popupDock: 'none',
  takeoverPermissions: true,
  showTokenStats: true,
  notifyCache: true,
  autoWakeCache: true,
  autoWakeHours: 3,
  rowSort: 'status',
  ctxStyle: 'line',
  finishedStyle: 'ember',
  resumeShell: 'powershell',
  historySearch: false,
  quickMenu: true,
  pinnedInList: true,
  quickMenuAt: 'mouse',
  closedKeepDays: 7,
  closedMaxCount: 0,
  statuslineCapture: false,
  mcpEnabled: false,
});

/** The settings `set_setting` takes as text and the state carries as numbers. */
export const NUMERIC_SETTINGS = new Set(
  Object.keys(SETTING_DEFAULTS).filter((key) => typeof SETTING_DEFAULTS[key] === 'number'),
);
