// What the screens do to text before and after speech: an answer written for the eye becomes
// something a voice can read (no code, no tables, no markup), cut into chunks the speech engine
// takes; the language of a text is guessed from its small words; and what the recognizer heard
// is matched against the spoken commands of talk mode. Plain functions, no page needed.

export const CHUNK_LIMIT = 1500;

/** Splits a path at its separators and keeps only its last piece when it has more than two. */
export function shortenPath(path) {
  const pieces = path.split(/[/\\]+/).filter((p) => p !== '');
  return pieces.length > 2 ? pieces[pieces.length - 1] : path;
}

const SEPARATOR_CELL = /^:?-{2,}:?$/;

function tableCells(line) {
  let row = line.trim();
  if (row.startsWith('|')) row = row.slice(1);
  if (row.endsWith('|')) row = row.slice(0, -1);
  return row.split('|').map((c) => c.trim());
}

const isSeparator = (cells) => cells.length > 0 && cells.every((c) => SEPARATOR_CELL.test(c));

/** A markdown table read as sentences: one per data row, each cell led by its column's header. */
export function tableToSentences(lines) {
  const rows = lines.filter((l) => l.trimStart().startsWith('|')).map(tableCells);
  const firstSeparator = rows.findIndex(isSeparator);
  const sentences = [];
  const say = (cells) => {
    const kept = cells.filter((c) => c !== '');
    if (kept.length > 0) sentences.push(`${kept.join(', ')}.`);
  };
  if (firstSeparator === 1) {
    const header = rows[0];
    for (const cells of rows.slice(2)) {
      if (isSeparator(cells)) continue;
      say(cells.map((cell, i) => (cell !== '' && header[i] ? `${header[i]}: ${cell}` : cell)));
    }
  } else {
    for (const cells of rows) if (!isSeparator(cells)) say(cells);
  }
  return sentences.join('\n');
}

const isTableLine = (line) => {
  const t = line.trim();
  return t.startsWith('|') && t.endsWith('|');
};

function replaceTables(text) {
  const out = [];
  let run = [];
  const flush = () => {
    if (run.length > 0) out.push(`${tableToSentences(run)}\n`);
    run = [];
  };
  for (const line of text.split('\n')) {
    if (isTableLine(line)) {
      run.push(line);
    } else {
      flush();
      out.push(line);
    }
  }
  flush();
  return out.join('\n');
}

const countLines = (n) => `${n} ${n === 1 ? 'line' : 'lines'}`;

/** An assistant answer as a voice should read it. */
export function speakableText(answer) {
  let t = String(answer ?? '').replace(/\r\n?/g, '\n');
  // A fenced block, closed or running to the end, is announced rather than read.
  t = t.replace(/```[^\n]*(?:\n([\s\S]*?))?(?:```|$)/g, (match, body = '', offset, whole) => {
    const n = body.split('\n').filter((l) => l.trim() !== '').length;
    const before = offset > 0 && whole[offset - 1] !== '\n' ? '\n' : '';
    const next = whole[offset + match.length];
    const after = next !== undefined && next !== '\n' ? '\n' : '';
    return `${before}(code block, ${countLines(n)}, on the screen)${after}`;
  });
  t = replaceTables(t);
  t = t.replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, '$1');
  t = t.replace(/https?:\/\/[^\s]+/g, 'a link');
  t = t.replace(/`([^`\n]+)`/g, (_, code) => shortenPath(code));
  t = t.replace(/(?:[A-Za-z]:)?(?:[/\\][\w.@~-]+){2,}[/\\]?/g, (p) => shortenPath(p));
  t = t.replace(/^ {0,3}#{1,6}(?=[ \t]|$)[ \t]*/gm, '');
  t = t.replace(/^[ \t]*(?:>[ \t]?)+/gm, '');
  t = t.replace(/^[ \t]*(?:[-*+]|\d+[.)])[ \t]+(.*)$/gm, (_, item) => {
    const body = item.trimEnd();
    if (body === '') return '';
    return /[.!?:;,]$/.test(body) ? body : `${body}.`;
  });
  t = t.replace(/\*\*(.+?)\*\*/g, '$1').replace(/__(.+?)__/g, '$1');
  t = t.replace(/(^|[\s(])[*_]([^*_\n]+?)[*_](?=$|[\s).,;:!?])/gm, '$1$2');
  t = t.replace(/[ \t]*(?:→|->|=>)[ \t]*/g, ' to ');
  t = t.replace(/[ \t]*[—–][ \t]*/g, ', ');
  t = t.replace(/[|*#~^]/g, ' ');
  t = t.replace(/[ \t]+/g, ' ').replace(/ ?\n ?/g, '\n').replace(/\n{3,}/g, '\n\n');
  return t.trim();
}

/** Sentences of a long paragraph; a line feed on its own is a piece too. */
function sentences(paragraph) {
  const pieces = [];
  let i = 0;
  while (i < paragraph.length) {
    if (paragraph[i] === '\n') {
      pieces.push('\n');
      i += 1;
      continue;
    }
    let j = i;
    while (j < paragraph.length && !'.!?\n'.includes(paragraph[j])) j += 1;
    while (j < paragraph.length && '.!?'.includes(paragraph[j])) j += 1;
    while (j < paragraph.length && (paragraph[j] === ' ' || paragraph[j] === '\t')) j += 1;
    pieces.push(paragraph.slice(i, j));
    i = j;
  }
  return pieces;
}

/** Cuts a speakable text into chunks of at most CHUNK_LIMIT characters, never merging paragraphs. */
export function speechChunks(text, limit = CHUNK_LIMIT) {
  const chunks = [];
  let current = '';
  const close = () => {
    chunks.push(current);
    current = '';
  };
  const add = (piece) => {
    if (current.length + piece.length + 2 > limit) close();
    current = current === '' ? piece : `${current} ${piece}`;
  };
  for (const paragraph of String(text ?? '').split(/\n{2,}/)) {
    close();
    const pieces = paragraph.length <= limit ? [paragraph] : sentences(paragraph);
    // A sentence keeps its closing blanks only up to the join, which puts one back.
    for (const piece of pieces.map((p) => (p === '\n' ? p : p.trimEnd()))) {
      if (piece.length <= limit) {
        add(piece);
      } else {
        for (let k = 0; k < piece.length; k += limit) add(piece.slice(k, k + limit));
      }
    }
  }
  close();
  return chunks.map((c) => c.trim()).filter((c) => c !== '');
}

const FRENCH = new Set(
  'le la les des du un une et est sont je tu il elle nous vous ils pas que qui pour dans avec sur ce cette ces mais ou donc au aux en fait être avoir très aussi'.split(
    ' ',
  ),
);
const ENGLISH = new Set(
  'the a an and is are i you he she we they not that which for in with on this these but or so to of be have very also it'.split(
    ' ',
  ),
);

/** 'fr' when a text holds more French than English small words, else 'en'. */
export function detectLanguage(text) {
  const words = String(text ?? '').toLowerCase().match(/[a-zàâçéèêëîïôûùüÿœ']+/g) ?? [];
  let fr = 0;
  let en = 0;
  for (const w of words) {
    if (FRENCH.has(w)) fr += 1;
    if (ENGLISH.has(w)) en += 1;
  }
  return fr > en ? 'fr' : 'en';
}

/** Lower case, accents gone, every run of other than letters and digits one blank. */
export function normalizeHeard(text) {
  return String(text ?? '')
    .toLowerCase()
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

const COMMANDS = [
  ['send', ['send', 'send it', 'send that', 'envoie', 'envoyer', 'envoie le', 'envoie ca']],
  ['cancel', ['cancel', 'scratch that', 'clear', 'clear it', 'start over', 'annule', 'annuler', 'efface', 'efface tout']],
  ['repeat', ['repeat', 'say again', 'say that again', 'read it again', 'repete', 'repete ca']],
  ['readBack', ['read back', 'read it back', 'read me back', 'what did i say', 'relis', 'relis moi']],
  ['stop', ['stop', 'stop talking', 'stop talk mode', 'end talk', 'talk off', 'arrete', 'arreter', 'fin']],
];
const PHRASES = new Map(COMMANDS.flatMap(([command, phrases]) => phrases.map((p) => [p, command])));

/** The talk-mode command a whole utterance names, or null when it is text for the reply. */
export function voiceCommand(heard) {
  return PHRASES.get(normalizeHeard(heard)) ?? null;
}
