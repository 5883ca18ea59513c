// The pure formatters and cache-chip rules that every page words its numbers and times with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatTokens,
  formatDuration,
  formatAgo,
  formatCountdown,
  countsSummary,
  clip,
} from '../src/shared/dom.js';
import {
  formatSpan,
  cacheBand,
  cacheChipView,
  isShelfOpen,
  setShelfOpen,
  HOT_CACHE_MS,
} from '../src/shared/shelves.js';

const MIN = 60_000;

function table(fn, cases) {
  for (const [input, expected] of cases) {
    const args = Array.isArray(input) ? input : [input];
    assert.equal(fn(...args), expected, `${fn.name}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
}

test('formatTokens switches units at a thousand and a million', () => {
  table(formatTokens, [
    [0, '0'],
    [999, '999'],
    [1000, '1k'],
    [12_400, '12k'],
    [999_500, '1000k'],
    [1_000_000, '1M'],
    [1_400_000, '1.4M'],
    [12_345_678, '12.3M'],
  ]);
});

test('formatDuration shows minutes and seconds, or hours and minutes', () => {
  table(formatDuration, [
    [-5, '0m 00s'],
    [0, '0m 00s'],
    [999, '0m 00s'],
    [249_000, '4m 09s'],
    [3_599_999, '59m 59s'],
    [3_600_000, '1h 00m'],
    [3_900_000, '1h 05m'],
    [100 * 3_600_000, '100h 00m'],
  ]);
});

test('formatAgo rounds down to minutes and says "just now" below one', () => {
  table(formatAgo, [
    [-1, 'just now'],
    [59_999, 'just now'],
    [60_000, '1m'],
    [12 * MIN + 59_000, '12m'],
    [3_660_000, '1h 01m'],
  ]);
});

test('formatCountdown rounds up so 0:00 only shows at the deadline', () => {
  table(formatCountdown, [
    [-3000, '0:00'],
    [0, '0:00'],
    [1, '0:01'],
    [90_000, '1:30'],
    [89_001, '1:30'],
    [3_600_000, '60:00'],
  ]);
});

test('countsSummary lists non-zero statuses in fixed order', () => {
  table(countsSummary, [
    [{ attention: 2, working: 1, waiting: 0, idle: 3, dead: 0 }, '2 needs you · 1 working · 3 idle'],
    [{ idle: 1, dead: 4, attention: 0, working: 0, waiting: 1 }, '1 waiting · 1 idle · 4 dead'],
    [{ attention: 0, working: 0, waiting: 0, idle: 0, dead: 0 }, ''],
  ]);
});

test('clip counts code points and never exceeds its limit', () => {
  table(clip, [
    [['abc de', 5], 'abc…'],
    [['abcde', 5], 'abcde'],
    [['abcdef', 5], 'abcd…'],
    [['🔥🔥🔥🔥🔥', 5], '🔥🔥🔥🔥🔥'],
    [['🔥🔥🔥🔥🔥🔥', 5], '🔥🔥🔥🔥…'],
    [['abc', 1], '…'],
    [['abc', 0], '…'],
    [['', 3], ''],
  ]);
  // A split surrogate pair would render as a replacement glyph.
  assert.equal(Array.from(clip('x'.repeat(3) + '😀'.repeat(10), 6)).length, 6);
});

test('formatSpan rounds seconds and minutes by flag, hours and days always down', () => {
  table(formatSpan, [
    [[59_001, true], '60s'],
    [[59_001, false], '59s'],
    [[60_000, false], '1m'],
    [[61_000, true], '2m'],
    [[3_599_000, false], '59m'],
    [[3_600_000 * 5.9, true], '5h'],
    [[86_400_000 * 2.5, true], '2d'],
  ]);
});

test('cache chip bands and signs follow the thresholds exactly', () => {
  const cases = [
    // left, band, text
    [HOT_CACHE_MS, null, '🔥 55m'],
    [HOT_CACHE_MS - 1000, null, '◷ 55m'],
    [30 * MIN + 1, null, '◷ 31m'],
    [30 * MIN, 'warn', '◷ 30m'],
    [15 * MIN + 1, 'warn', '◷ 16m'],
    [15 * MIN, 'crit', '◷ 15m'],
    [1, 'crit', '◷ 1s'],
    [0, 'cold', '◷ 0s'],
    [-90 * MIN, 'cold', '◷ 1h'],
  ];
  for (const [left, band, text] of cases) {
    assert.equal(cacheBand(left), band, `band at ${left}`);
    assert.equal(cacheChipView(left, '').text, text, `text at ${left}`);
  }
});

test('cache chip tooltips name the TTL only when one is known', () => {
  assert.equal(
    cacheChipView(4 * MIN, '1h').title,
    'Prompt cache (1h TTL) warm for 4m more: send something before it goes cold to avoid re-reading the whole context',
  );
  assert.equal(
    cacheChipView(-2 * MIN, '').title,
    'Prompt cache went cold 2m ago: the next message re-reads the whole context',
  );
});

test('shelf open state falls back to memory when the storage is empty or refuses', () => {
  const stored = new Map();
  let refuse = false;
  globalThis.localStorage = {
    getItem: (k) => (refuse ? null : (stored.get(k) ?? null)),
    setItem: (k, v) => {
      if (refuse) throw new Error('QuotaExceededError');
      stored.set(k, v);
    },
  };
  try {
    assert.equal(isShelfOpen('pinned'), true);
    assert.equal(isShelfOpen('later'), false);
    stored.set('zk.laterOpen', '1');
    stored.set('zk.pinnedOpen', 'yes');
    assert.equal(isShelfOpen('later'), true);
    assert.equal(isShelfOpen('pinned'), false, 'only "1" means open');
    stored.clear();
    refuse = true;
    setShelfOpen('later', true);
    setShelfOpen('pinned', false);
    assert.equal(isShelfOpen('later'), true);
    assert.equal(isShelfOpen('pinned'), false);
  } finally {
    delete globalThis.localStorage;
  }
});
