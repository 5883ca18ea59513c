// Sample states for the preview mode. Every name, folder and question here is made up; each
// scenario exercises one thing the pages must draw (see the list in `SCENARIOS`).

import { SETTING_DEFAULTS } from './setting-defaults.js';

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

export const SAMPLE_SETTINGS = Object.freeze({
  ...SETTING_DEFAULTS,
  onboardingDone: true,
  mcpEnabled: true,
  mcpCliAvailable: true,
  mcpCommand:
    'claude mcp add --transport http --scope user tallyhand http://127.0.0.1:47800/mcp --header "Authorization: Bearer <token>"',
  dataDir: 'C:\\Users\\dana\\AppData\\Roaming\\tallyhand',
  version: '0.1.0',
});

const dir = (name) => `C:\\Users\\dana\\code\\${name}`;

/** One sample session; `ago` is how long before load its status last changed. */
function session(id, status, ago, project, title, extra = {}) {
  return { id, status, ago, project, title, cwd: dir(project), inferred: false, ...extra };
}

export function historySamples(t0) {
  return [
    {
      id: 'h-7f3a91c2',
      title: 'Port the invoice exporter to streams',
      project: 'harbor-ledger',
      cwd: dir('harbor-ledger'),
      lastMs: t0 - 3 * DAY,
      prompts: 'make the csv export stream rows instead of buffering the whole file',
    },
    {
      id: 'h-2b64e0d5',
      title: 'Flaky login test on CI',
      project: 'orchard-api',
      cwd: dir('orchard-api'),
      lastMs: t0 - 12 * DAY,
      prompts: 'the session cookie test fails one run in ten, find out why',
    },
    {
      id: 'h-c90d17aa',
      title: 'Dark theme for the settings page',
      project: 'quillmate',
      cwd: dir('quillmate'),
      lastMs: t0 - 40 * DAY,
      prompts: 'add a dark theme that follows the system setting',
    },
  ];
}

const bashInput = (command, description) =>
  JSON.stringify({ command, ...(description ? { description } : {}) }, null, 2);

function defaultScenario(t0) {
  return {
    sessions: [
      session('s1', 'attention', 40 * SEC, 'harbor-ledger', 'Reconcile the March imports', {
        branch: 'main',
        ageMs: 72 * MIN,
        preAskStatus: 'working',
        pid: 14220,
      }),
      session('s2', 'working', 3 * MIN, 'quillmate', 'Tighten the tokenizer tests', {
        branch: 'feat/tokenizer',
        ageMs: 25 * MIN,
        pid: 9184,
      }),
      session('s3', 'working', 11 * MIN, 'orchard-api', 'Add rate limiting to the upload route', {
        branch: 'rate-limit',
        ageMs: 2 * HOUR,
        subagents: 1,
        pid: 10452,
      }),
      session('s4', 'idle', 25 * MIN, 'lantern-docs', 'Rewrite the install guide', {
        lastWorkMs: 7 * MIN + 12 * SEC,
        ageMs: 3 * HOUR,
        pid: 7720,
      }),
      session('s5', 'dead', 2 * HOUR, 'pebble-cli', 'Bump the argument parser', { inferred: true }),
    ],
    asks: [
      {
        id: 'a1',
        sessionId: 's1',
        project: 'harbor-ledger',
        question: 'Which migration strategy should I use for the ledger table?',
        options: ['Add a nullable column', 'Backfill in one transaction', 'Create a new table and swap'],
        timeoutAt: t0 + 90 * SEC,
        createdAt: t0 - 30 * SEC,
      },
      {
        id: 'a2',
        sessionId: 's1',
        project: 'harbor-ledger',
        question: 'Should I also update the seed data?',
        createdAt: t0 - 20 * SEC,
      },
    ],
  };
}

function manySessions() {
  const sessions = [];
  for (let i = 1; i <= 50; i += 1) {
    sessions.push(
      session(`m${String(i).padStart(2, '0')}`, 'idle', i * MIN, `project-${i}`, `Sample session number ${i}`),
    );
  }
  return { sessions };
}

function tokenRow(id, ago, project, title, pct, tokens, spend, extra = {}) {
  return session(id, 'idle', ago, project, title, {
    ctxPercent: pct,
    ctxTokens: tokens,
    ctxSize: 200_000,
    spend,
    spendApprox: false,
    ...extra,
  });
}

const SCENARIO_BUILDERS = {
  default: defaultScenario,
  empty: () => ({}),
  'many-sessions': manySessions,
  'background-busy': () => ({
    sessions: [
      session('b1', 'working', 6 * MIN, 'orchard-api', 'Migrate the job queue', {
        subagents: 3,
        ageMs: 2 * HOUR + 14 * MIN,
      }),
      session('b2', 'idle', 18 * MIN, 'lantern-docs', 'Proofread the changelog', { inferred: true }),
    ],
  }),
  'waiting-workflow': () => ({
    sessions: [
      session('w1', 'waiting', 2 * MIN, 'harbor-ledger', 'Plan the ledger split', { subagents: 2 }),
      session('w2', 'idle', 9 * MIN, 'quillmate', 'Clean up the fixtures'),
    ],
  }),
  'token-stats': () => ({
    sessions: [
      tokenRow('t1', 2 * MIN, 'harbor-ledger', 'Reconcile the March imports', 60, 120_000, '84k'),
      tokenRow('t2', 5 * MIN, 'orchard-api', 'Refactor the auth middleware', 93, 186_000, '1.2M', {
        subagentSpend: '310k',
      }),
      tokenRow('t3', 9 * MIN, 'quillmate', 'Tighten the tokenizer tests', 80, 160_000, '240k', {
        spendApprox: true,
      }),
    ],
  }),
  'token-stats-off': () => ({
    sessions: [tokenRow('t1', 2 * MIN, 'harbor-ledger', 'Reconcile the March imports', 60, 120_000, '84k')],
    settings: { showTokenStats: false },
  }),
  nohooks: () => ({
    hooksInstalled: false,
    sessions: [
      session('n1', 'working', 4 * MIN, 'quillmate', 'Tighten the tokenizer tests'),
      session('n2', 'idle', 30 * MIN, 'lantern-docs', 'Rewrite the install guide'),
    ],
  }),
  onboarding: () => ({
    hooksInstalled: false,
    settings: { onboardingDone: false, mcpEnabled: false, mcpCommand: undefined },
  }),
  'onboarding-with-sessions': () => ({
    settings: { onboardingDone: false },
    sessions: [session('o1', 'working', MIN, 'quillmate', 'First session with the hooks')],
  }),
  cyrillic: (t0) => ({
    sessions: [
      session('c1', 'attention', 20 * SEC, 'склад-учёт', 'Сверить остатки за март', {
        branch: 'исправление/остатки',
        cwd: 'C:\\Users\\dana\\код\\склад-учёт',
        preAskStatus: 'working',
      }),
      session('c2', 'working', 3 * MIN, '订单服务', '修复支付回调的重试逻辑', {
        branch: '功能/重试',
        cwd: 'C:\\Users\\dana\\code\\订单服务',
      }),
      session('c3', 'idle', 12 * MIN, 'garden-🌱', 'Water the plant sensors', {
        cwd: 'C:\\Users\\dana\\code\\garden-🌱',
      }),
    ],
    asks: [
      {
        id: 'ca1',
        sessionId: 'c1',
        project: 'склад-учёт',
        question: 'Какой формат отчёта использовать?',
        options: ['CSV', 'Excel', '表格 (JSON)'],
        timeoutAt: t0 + 45 * SEC,
        createdAt: t0 - 10 * SEC,
      },
    ],
  }),
  'ask-unknown': (t0) => ({
    asks: [
      {
        id: 'u1',
        question: 'May I delete the generated snapshots in this folder?',
        options: ['Yes, delete them', 'No, keep them'],
        context: 'D:\\scratch\\snapshot-cleanup',
        timeoutAt: t0 + 30 * SEC,
        createdAt: t0 - 5 * SEC,
      },
    ],
  }),
  'ask-orphaned': (t0) => ({
    sessions: [
      session('r1', 'attention', 10 * MIN, 'harbor-ledger', 'Reconcile the March imports', {
        preAskStatus: 'idle',
      }),
    ],
    asks: [
      {
        id: 'or1',
        sessionId: 'r1',
        project: 'harbor-ledger',
        question: 'Should the nightly job keep running during the migration?',
        options: ['Keep it', 'Pause it'],
        orphaned: true,
        createdAt: t0 - 10 * MIN,
      },
    ],
  }),
  'ask-detail': (t0) => ({
    sessions: [
      session('d1', 'attention', MIN, 'orchard-api', 'Plan the v2 routes', { preAskStatus: 'working' }),
    ],
    asks: [
      {
        id: 'ad1',
        sessionId: 'd1',
        project: 'orchard-api',
        question: 'Which versioning scheme should the public API use?',
        detail: Array.from(
          { length: 12 },
          (_, i) =>
            `Point ${i + 1}: path versioning keeps caches simple, while header versioning keeps the URLs stable for clients that bookmark them.`,
        ).join('\n'),
        options: ['Version in the path (/v2/…)', 'Version in a header'],
        createdAt: t0 - 40 * SEC,
      },
    ],
  }),
  'ask-form': (t0) => ({
    sessions: [
      session('f1', 'attention', MIN, 'quillmate', 'Set up the release workflow', { preAskStatus: 'working' }),
    ],
    asks: [
      {
        id: 'af1',
        sessionId: 'f1',
        project: 'quillmate',
        question: '',
        questions: [
          {
            header: 'Channel',
            question: 'Where should the release be published?',
            multiSelect: false,
            options: ['Stable', 'Beta', 'Nightly'],
          },
          {
            question: 'Which checks should gate the release?',
            multiSelect: true,
            options: ['Unit tests', 'Lint', 'Bundle size'],
          },
        ],
        timeoutAt: t0 + 120 * SEC,
        createdAt: t0 - 15 * SEC,
      },
      {
        id: 'af2',
        sessionId: 'f1',
        project: 'quillmate',
        question: 'Anything else before I open the pull request?',
        createdAt: t0 - 5 * SEC,
      },
    ],
  }),
  perm: (t0) => permAndAsk(t0, 5 * SEC, 3 * SEC),
  'perm-after-ask': (t0) => permAndAsk(t0, 3 * SEC, 5 * SEC),
  'perm-expired': (t0) => ({
    sessions: [session('p1', 'attention', 95 * SEC, 'orchard-api', 'Clean the build cache')],
    perms: [
      {
        id: 'pe1',
        sessionId: 'p1',
        project: 'orchard-api',
        toolName: 'Bash',
        toolInput: bashInput('rm -rf ./build/cache', 'Remove the stale build cache'),
        createdAt: t0 - 95 * SEC,
        expiresAt: t0 - 5 * SEC,
      },
    ],
  }),
  'perm-unknown': () => ({
    perms: [
      {
        id: 'pu1',
        toolName: 'Write',
        toolInput: JSON.stringify(
          { file_path: 'D:\\scratch\\notes\\todo.md', content: '# Today\n\n- reply to the review\n- ship 0.4.2\n' },
          null,
          2,
        ),
        context: 'D:\\scratch\\notes',
      },
    ],
  }),
  'perm-question': (t0) => ({
    sessions: [session('q1', 'attention', 8 * SEC, 'lantern-docs', 'Restructure the guide')],
    perms: [
      {
        id: 'pq1',
        sessionId: 'q1',
        project: 'lantern-docs',
        toolName: 'AskUserQuestion',
        toolInput: JSON.stringify(
          {
            questions: [
              {
                header: 'Layout',
                question: 'How should the guide be split?',
                multiSelect: false,
                options: [
                  { label: 'One page per platform', description: 'Windows, macOS and Linux each get a page' },
                  { label: 'One long page', description: 'Sections with a table of contents' },
                ],
              },
            ],
          },
          null,
          2,
        ),
        createdAt: t0 - 8 * SEC,
        expiresAt: t0 + 82 * SEC,
      },
    ],
  }),
  // Claude Code asks before an agent first uses Tallyhand's own question tool.
  'perm-own-ask': (t0) => ({
    sessions: [session('oa1', 'attention', 6 * SEC, 'orchard-api', 'Ship the rate limiter')],
    perms: [
      {
        id: 'po1',
        sessionId: 'oa1',
        project: 'orchard-api',
        toolName: 'mcp__tallyhand__ask_user',
        toolInput: JSON.stringify(
          {
            context: dir('orchard-api'),
            options: ['Ship it today', 'Wait for the load test'],
            question: 'Ship the rate limiter to production?',
          },
          null,
          2,
        ),
        createdAt: t0 - 6 * SEC,
        expiresAt: t0 + 84 * SEC,
      },
    ],
  }),
  'perm-unknown-tool': (t0) => ({
    sessions: [session('wf1', 'attention', 6 * SEC, 'orchard-api', 'Check the upstream docs')],
    perms: [
      {
        id: 'pw1',
        sessionId: 'wf1',
        project: 'orchard-api',
        toolName: 'WebFetch',
        toolInput: JSON.stringify(
          { url: 'https://docs.example.org/rate-limits', prompt: 'Summarise the limits per plan', retries: 2 },
          null,
          2,
        ),
        createdAt: t0 - 6 * SEC,
        expiresAt: t0 + 84 * SEC,
      },
    ],
  }),
  'perm-bad-json': (t0) => ({
    sessions: [session('bj1', 'attention', 4 * SEC, 'pebble-cli', 'Regenerate the completions')],
    perms: [
      {
        id: 'pb1',
        sessionId: 'bj1',
        project: 'pebble-cli',
        toolName: 'Bash',
        toolInput: '{\n  "command": "for f in completions/*.sh; do shellcheck \\"$f\\"; do',
        createdAt: t0 - 4 * SEC,
        expiresAt: t0 + 86 * SEC,
      },
    ],
  }),
  statusline: (t0) => ({
    settings: { statuslineCapture: true },
    sessions: [
      session('sl1', 'idle', 6 * MIN, 'harbor-ledger', 'Reconcile the March imports', {
        ctxSize: 200_000,
        ctxTokens: 91_000,
        ctxPercent: 46,
        totalTokens: 2_450_000,
        costUsd: 3.42,
        cacheExpiresMs: t0 + 4 * MIN,
        cacheTtl: '1h',
        lastWorkMs: 3 * MIN + 40 * SEC,
      }),
    ],
    week: {
      usedPct: 42,
      resetsAtMs: t0 + 2 * DAY + 5 * HOUR,
      paceDelta: -5.4,
      costUsd: 61.8,
      cost24hUsd: 9.15,
      costByModel: [
        { model: 'claude-opus', usd: 48.2 },
        { model: 'claude-sonnet', usd: 13.6 },
      ],
    },
  }),
  sorts: (t0) => ({
    sessions: [
      session('so1', 'idle', 40 * MIN, 'harbor-ledger', 'Reconcile the March imports', { visitedAt: t0 - 5 * MIN }),
      session('so2', 'idle', 10 * MIN, 'quillmate', 'Tighten the tokenizer tests', { visitedAt: t0 - 50 * MIN }),
      session('so3', 'working', 2 * MIN, 'orchard-api', 'Add rate limiting', { here: true, focused: true }),
      session('so4', 'idle', 90 * MIN, 'lantern-docs', 'Rewrite the install guide'),
    ],
  }),
  marks: () => ({
    sessions: [
      session('mk1', 'idle', 3 * MIN, 'harbor-ledger', 'Reconcile the March imports', {
        unseen: true,
        lastPrompt: 'now rerun the importer against the March files and compare the totals',
      }),
      session('mk2', 'working', 6 * MIN, 'quillmate', 'Tighten the tokenizer tests', {
        focused: true,
        lastPrompt: 'add a test for the empty input',
      }),
      session('mk3', 'idle', 20 * MIN, 'orchard-api', 'Add rate limiting', {
        desktop: true,
        lastPrompt: 'use a sliding window, not a fixed one',
      }),
    ],
  }),
  closed: (t0) => ({
    sessions: [
      session('cl1', 'working', 4 * MIN, 'harbor-ledger', 'Reconcile the March imports'),
      session('cl2', 'idle', 14 * MIN, 'quillmate', 'Tighten the tokenizer tests'),
    ],
    closed: [
      closedEntry('x1', 'orchard-api', 'Refactor the auth middleware', t0 - 20 * MIN, {
        lastPrompt: 'keep the old header name working for a release',
      }),
      closedEntry('x2', 'lantern-docs', 'Proofread the changelog', t0 - 2 * HOUR),
      closedEntry('x3', 'pebble-cli', 'Bump the argument parser', t0 - DAY),
    ],
  }),
  pinned: (t0) => ({
    sessions: [
      session('pn1', 'working', 5 * MIN, 'harbor-ledger', 'Reconcile the March imports'),
      session('pn2', 'idle', 16 * MIN, 'quillmate', 'Tighten the tokenizer tests'),
    ],
    closed: [closedEntry('pn3', 'orchard-api', 'Refactor the auth middleware', t0 - 3 * HOUR)],
    pinned: [
      pinnedEntry('pn1', 'harbor-ledger', 'Reconcile the March imports', t0 - DAY),
      pinnedEntry('pn3', 'orchard-api', 'Refactor the auth middleware', t0 - 2 * DAY),
    ],
  }),
  restart: (t0) => ({
    sessions: [session('rs0', 'working', 2 * MIN, 'quillmate', 'Tighten the tokenizer tests')],
    closed: [
      closedEntry('rs1', 'harbor-ledger', 'Reconcile the March imports', t0 - 10 * MIN, {
        restart: true,
        group: 'morning',
        cacheExpiresMs: t0 + 40 * MIN,
        lastPrompt: 'pick up where we left off with the importer',
      }),
      closedEntry('rs2', 'harbor-ledger', 'Write the reconciliation report', t0 - 10 * MIN, {
        restart: true,
        group: 'morning',
        cacheExpiresMs: t0 - 20 * MIN,
      }),
      closedEntry('rs3', 'lantern-docs', 'Rewrite the install guide', t0 - 10 * MIN, { restart: true }),
      closedEntry('rs4', 'orchard-api', 'Add rate limiting', t0 - 45 * MIN, {
        windowClosed: true,
        group: 'api window',
        cacheExpiresMs: t0 + 8 * MIN,
      }),
      closedEntry('rs5', 'orchard-api', 'Refactor the auth middleware', t0 - 45 * MIN, {
        windowClosed: true,
        group: 'api window',
      }),
      closedEntry('rs6', 'pebble-cli', 'Bump the argument parser', t0 - 3 * DAY, {
        cacheExpiresMs: t0 - 3 * DAY + HOUR,
      }),
    ],
  }),
  error: () => ({
    hooksInstalled: false,
    sessions: [session('e1', 'idle', 7 * MIN, 'quillmate', 'Tighten the tokenizer tests')],
  }),
};

function permAndAsk(t0, permAgo, askAgo) {
  return {
    sessions: [
      session('pa1', 'attention', 5 * SEC, 'orchard-api', 'Clean the build cache', { preAskStatus: 'working' }),
    ],
    perms: [
      {
        id: 'p1',
        sessionId: 'pa1',
        project: 'orchard-api',
        toolName: 'Bash',
        toolInput: bashInput('npm run build -- --clean', 'Rebuild from scratch'),
        context: dir('orchard-api'),
        createdAt: t0 - permAgo,
        expiresAt: t0 - permAgo + 90 * SEC,
      },
    ],
    asks: [
      {
        id: 'k1',
        sessionId: 'pa1',
        project: 'orchard-api',
        question: 'Should the clean build also clear the dependency cache?',
        options: ['Yes', 'No'],
        createdAt: t0 - askAgo,
      },
    ],
  };
}

function closedEntry(id, project, title, closedAtMs, extra = {}) {
  return { id, project, title, cwd: dir(project), closedAtMs, ...extra };
}

function pinnedEntry(id, project, title, pinnedAtMs, extra = {}) {
  return { id, project, title, cwd: dir(project), pinnedAtMs, ...extra };
}

export const SCENARIOS = Object.freeze(Object.keys(SCENARIO_BUILDERS));

/** The named scenario's sample, or the default one when the name is unknown or missing. */
export function buildScenario(name, t0) {
  const builder = Object.hasOwn(SCENARIO_BUILDERS, name ?? '') ? SCENARIO_BUILDERS[name] : defaultScenario;
  const sample = builder(t0);
  const settings = { ...SAMPLE_SETTINGS, ...(sample.settings ?? {}) };
  for (const key of Object.keys(settings)) if (settings[key] === undefined) delete settings[key];
  return {
    sessions: (sample.sessions ?? []).map(({ ago, ...rest }) => ({ ...rest, statusChangedAt: t0 - ago })),
    asks: sample.asks ?? [],
    perms: sample.perms ?? [],
    closed: sample.closed ?? [],
    pinned: sample.pinned ?? [],
    week: sample.week ?? null,
    hooksInstalled: sample.hooksInstalled ?? true,
    settings,
    update: null,
    error: name === 'error',
  };
}
