// What the phone screens do to text around speech, and the list and log rules that need no
// page: run in Node.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  speakableText,
  speechChunks,
  tableToSentences,
  detectLanguage,
  normalizeHeard,
  voiceCommand,
  shortenPath,
} from '../src/mobile/speech.js';
import {
  sortSessions,
  statusText,
  layoutLog,
  groupLabel,
  dropSentEchoes,
  isLongMessage,
  matches,
  queryWords,
  resetIn,
} from '../src/mobile/logic.js';

describe('speakable text', () => {
  const cases = [
    ['fenced block with info line', 'Run this:\n```bash\nnpm ci\n\nnpm test\n```\nThen wait.', 'Run this:\n(code block, 2 lines, on the screen)\nThen wait.'],
    ['unclosed fence runs to the end', 'See:\n```\none line', 'See:\n(code block, 1 line, on the screen)'],
    ['link and image keep their text', 'Read [the guide](https://x.test/g) and ![chart](c.png).', 'Read the guide and chart.'],
    ['bare web address', 'It is at https://example.test/a?b=1 now.', 'It is at a link now.'],
    ['inline code shortened as a path', 'Edit `src/webhooks/sender.ts` and `npm ci`.', 'Edit sender.ts and npm ci.'],
    ['windows path', 'Open C:\\Users\\dev\\notes.md please.', 'Open notes.md please.'],
    ['two-segment path stays', 'See /etc/hosts.', 'See /etc/hosts.'],
    ['heading and quote marks', '## Summary\n> quoted line', 'Summary\nquoted line'],
    ['list items end as sentences', '- first\n* second!\n1. third:\n2) fourth', 'first.\nsecond!\nthird:\nfourth.'],
    ['bold and italic lose their marks', 'This is **bold**, __strong__, *soft* and (_inner_).', 'This is bold, strong, soft and (inner).'],
    ['snake_case is not italic', 'Call my_var_name now.', 'Call my_var_name now.'],
    ['arrows and dashes', 'a -> b => c → d — e – f', 'a to b to c to d, e, f'],
    ['stray marks become blanks', 'x ~ y ^ z # w', 'x y z w'],
    ['line feeds squeezed and trimmed', '  one  \r\n\r\n\r\n\r\n  two  ', 'one\n\ntwo'],
  ];
  for (const [name, input, expected] of cases) {
    it(name, () => assert.equal(speakableText(input), expected));
  }

  it('reads a table with a header one sentence per row, each cell led by its header', () => {
    const table = '| Name | Size |\n|:---|---:|\n| a.txt | 3 KB |\n| b.txt |  |';
    assert.equal(tableToSentences(table.split('\n')), 'Name: a.txt, Size: 3 KB.\nName: b.txt.');
    assert.equal(speakableText(`Files:\n${table}\nDone.`), 'Files:\nName: a.txt, Size: 3 KB.\nName: b.txt.\n\nDone.');
  });

  it('reads a table without a separator as rows of cells', () => {
    assert.equal(tableToSentences(['| a | b |', '| c |  |']), 'a, b.\nc.');
    // A separator that is not the second row does not make a header.
    assert.equal(tableToSentences(['| a | b |', '| c | d |', '|---|---|', '| e | f |']), 'a, b.\nc, d.\ne, f.');
  });

  it('shortens only paths of more than two pieces', () => {
    assert.deepEqual(['a/b', '/a/b/c', 'C:\\x\\y\\z.txt', 'plain'].map(shortenPath), ['a/b', 'c', 'z.txt', 'plain']);
  });
});

describe('speech chunks', () => {
  it('cuts 4,000 characters without line breaks or stops into three chunks of at most 1,500', () => {
    const chunks = speechChunks('x'.repeat(4000));
    assert.deepEqual(chunks.map((c) => c.length), [1500, 1500, 1000]);
  });

  it('cuts a 4,000-character paragraph of sentences at sentence ends', () => {
    const text = `${'x'.repeat(48)}. `.repeat(80).trim();
    assert.equal(text.length, 3999);
    const chunks = speechChunks(text);
    assert.equal(chunks.length, 3);
    for (const c of chunks) {
      assert.ok(c.length <= 1500, `chunk of ${c.length}`);
      assert.ok(c.endsWith('x.'), 'every chunk ends at a sentence end');
    }
    assert.equal(chunks.join(' '), text);
  });

  it('never merges paragraphs and drops empty ones', () => {
    assert.deepEqual(speechChunks('one\n\ntwo\n\n\n\n  \n\nthree'), ['one', 'two', 'three']);
    assert.deepEqual(speechChunks(''), []);
  });
});

describe('language and voice commands', () => {
  const languages = [
    ['Je pense que le test est cassé dans la branche.', 'fr'],
    ['I think the test is broken in that branch.', 'en'],
    ['', 'en'],
    ['Le build and the test', 'en'], // a tie reads as English
    ['Très bien, c’est fait : les tests passent avec être.', 'fr'],
  ];
  for (const [text, lang] of languages) it(`"${text}" reads as ${lang}`, () => assert.equal(detectLanguage(text), lang));

  const heard = [
    ['Envoie-ça !', 'send'],
    ['SEND IT', 'send'],
    ['send it now', null],
    ['Scratch that.', 'cancel'],
    ['efface   tout', 'cancel'],
    ['Répète', 'repeat'],
    ['what did I say?', 'readBack'],
    ['Relis-moi', 'readBack'],
    ['Arrête', 'stop'],
    ['stop talk mode', 'stop'],
    ['please stop', null],
    ['', null],
  ];
  for (const [said, command] of heard) it(`"${said}" is ${command ?? 'text'}`, () => assert.equal(voiceCommand(said), command));

  it('normalises case, accents and punctuation', () => {
    assert.equal(normalizeHeard('  Ça, ÉTÉ — très…bien!  '), 'ca ete tres bien');
  });
});

describe('list rules', () => {
  const now = 10_000_000;
  const s = (id, status, extra = {}) => ({ id, status, ...extra });
  const sessions = [
    s('idle-old', 'idle', { statusSinceMs: now - 900, finishedAtMs: now - 900, visitedAtMs: now - 50 }),
    s('dead', 'dead', { statusSinceMs: now - 10 }),
    s('work', 'working', { statusSinceMs: now - 300 }),
    s('wait', 'waiting', { statusSinceMs: now - 100 }),
    s('idle-unseen', 'idle', { unseen: true, statusSinceMs: now - 2000, finishedAtMs: now - 2000 }),
    s('attn', 'attention', { statusSinceMs: now - 5 }),
    s('here', 'idle', { here: true, statusSinceMs: now - 1 }),
    s('odd', 'mystery'),
  ];
  const order = (mode) => sortSessions(sessions, mode).map((x) => x.id);

  it('sorts by status, unseen idle first, newest change first', () => {
    assert.deepEqual(order('status'), ['attn', 'wait', 'work', 'idle-unseen', 'here', 'idle-old', 'dead', 'odd']);
  });
  it('sorts by done: urgent, busy, then most recently finished', () => {
    assert.deepEqual(order('done'), ['attn', 'work', 'wait', 'idle-old', 'idle-unseen', 'dead', 'here', 'odd']);
  });
  it('sorts by seen: the current session, then the latest visit', () => {
    assert.deepEqual(order('seen'), ['here', 'idle-old', 'dead', 'work', 'wait', 'idle-unseen', 'attn', 'odd']);
  });

  it('words the status by sort mode', () => {
    const cases = [
      [s('a', 'working', { statusSinceMs: now - 65_000 }), 'status', 'Working 1m 05s'],
      [s('a', 'idle'), 'status', 'Idle '],
      [s('a', 'attention', { statusSinceMs: now - 5 }), 'status', 'Needs you'],
      [s('a', 'idle', { unseen: true, statusSinceMs: now }), 'status', 'Finished'],
      [s('a', 'idle', { finishedAtMs: now - 3_600_000 }), 'done', 'Done 1h 00m ago'],
      [s('a', 'working', { statusSinceMs: now }), 'done', 'Working 0m 00s'],
      [s('a', 'idle', { here: true, visitedAtMs: now - 9000 }), 'seen', 'Idle · here'],
      [s('a', 'dead', { visitedAtMs: now - 61_000 }), 'seen', 'Not running · seen 1m 01s ago'],
      [s('a', 'waiting'), 'seen', 'Waiting on agents · not seen yet'],
    ];
    for (const [session, mode, words] of cases) assert.equal(statusText(session, mode, now), words);
  });

  it('matches every word of a query in the present fields', () => {
    assert.equal(matches(queryWords('  Bill  HOOK '), ['Billing webhooks', undefined, 'ledger']), true);
    assert.equal(matches(queryWords('bill csv'), ['Billing webhooks', 'ledger']), false);
    assert.equal(matches(queryWords(''), []), true);
  });

  it('words the time to the weekly reset', () => {
    assert.deepEqual([-5, 59_000, 3_600_000, 90_061_000].map(resetIn), ['0m', '1m', '1h 0m', '1d 1h']);
  });
});

describe('log layout', () => {
  const u = (text) => ({ kind: 'user', text });
  const a = (text) => ({ kind: 'assistant', text });
  const t = (text) => ({ kind: 'tool', text });
  const shape = (blocks) => blocks.map((b) => (b.type === 'msg' ? b.index : b.indexes));

  it('folds tool steps between answers into groups', () => {
    const items = [u('go'), t('Read: a'), t('Grep: b'), a('found it'), t('Edit: c'), u('thanks')];
    assert.deepEqual(shape(layoutLog(items, false)), [0, [1, 2], 3, [4], 5]);
  });

  it('keeps the last two non-question items of a live tail out of the fold, until work stops', () => {
    const items = [u('go'), t('Read: a'), t('Read: b'), t('❓ Which one?'), t('Bash: c'), t('Edit: d')];
    assert.deepEqual(shape(layoutLog(items, true)), [0, [1, 2], 3, 4, 5]);
    assert.deepEqual(shape(layoutLog(items, false)), [0, [1, 2], 3, [4, 5]]);
  });

  it('labels a group with its step count and at most four tool names', () => {
    const names = ['Read: a', 'Grep: b', 'Read: c', 'Edit: d', 'Bash: e', 'Write: f'].map(t);
    assert.equal(groupLabel(names), '6 steps · Read, Grep, Edit, Bash…');
    assert.equal(groupLabel([t('Read: x')]), '1 step · Read');
  });

  it('clamps user messages of more than six lines or 288 characters', () => {
    assert.equal(isLongMessage('a\nb\nc\nd\ne\nf\ng'), true);
    assert.equal(isLongMessage('a\nb\nc\nd\ne\nf'), false);
    assert.equal(isLongMessage('x'.repeat(288)), false);
    assert.equal(isLongMessage('x'.repeat(289)), true);
    assert.equal(isLongMessage('🙂'.repeat(288)), false, 'characters, not UTF-16 units');
  });

  it('drops one sent echo per matching user item, whitespace aside', () => {
    const sent = ['fix  the\ntests', 'fix the tests', 'other'];
    assert.equal(dropSentEchoes(sent, [u(' fix the tests '), a('fix the tests')]), true);
    assert.deepEqual(sent, ['fix the tests', 'other']);
    assert.equal(dropSentEchoes(sent, [u('nothing like it')]), false);
    assert.deepEqual(sent, ['fix the tests', 'other']);
  });
});
