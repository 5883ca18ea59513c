// Draws a permission prompt's tool input. The text is normally the tool's input as JSON, but the
// application cuts it at 16,384 characters, so anything that does not parse is shown raw.

import { element, clip } from '../shared/dom.js';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function valueText(value) {
  if (typeof value === 'string') return value;
  if (value === undefined || value === null) return '';
  return JSON.stringify(value);
}

const shown = (text) => (text === '' ? '(empty)' : text);

/** A labelled value: `block` draws a monospaced box, `path` a one-line path. */
function field(label, value, kind, limit) {
  const text = shown(limit ? clip(valueText(value), limit) : valueText(value));
  return element('div', { className: 'zk-perm-field' }, [
    label ? element('div', { className: 'zk-perm-label' }, [label]) : null,
    element('div', { className: kind === 'block' ? 'zk-perm-block mono' : 'zk-perm-path mono' }, [text]),
  ]);
}

const noInput = () => element('div', { className: 'zk-perm-note' }, ['(no input)']);

function genericView(input) {
  const keys = Object.keys(input);
  if (keys.length === 0) return [noInput()];
  return keys.map((key) => field(key, input[key], 'path', 400));
}

function bashView(input) {
  const nodes = [field('Command', input.command, 'block')];
  if (typeof input.description === 'string' && input.description !== '') {
    nodes.push(element('div', { className: 'zk-perm-desc' }, [input.description]));
  }
  return nodes;
}

function editGroup(edit, label) {
  return element('div', { className: 'zk-perm-group' }, [
    label ? element('div', { className: 'zk-perm-group-label' }, [label]) : null,
    field('Replace', edit.old_string, 'block', 600),
    field('With', edit.new_string, 'block', 600),
  ]);
}

function editView(input) {
  const nodes = [field('File', input.file_path, 'path')];
  if (Array.isArray(input.edits)) {
    const many = input.edits.length >= 2;
    input.edits.forEach((edit, i) => nodes.push(editGroup(isObject(edit) ? edit : {}, many ? `Edit ${i + 1}` : null)));
  } else {
    nodes.push(editGroup(input, null));
  }
  return nodes;
}

const PATH_KEYS = [
  ['file_path', 'Path'],
  ['path', 'Path'],
  ['pattern', 'Pattern'],
  ['glob', 'Glob'],
];

function pathsView(input) {
  const present = PATH_KEYS.filter(([key]) => input[key] !== undefined);
  if (present.length === 0) return genericView(input);
  return present.map(([key, label]) => field(label, input[key], 'path', 400));
}

function optionText(option) {
  if (isObject(option)) {
    if (option.label !== undefined) return valueText(option.label);
    if (option.option !== undefined) return valueText(option.option);
  }
  return valueText(option);
}

function questionBlock(q) {
  const options = Array.isArray(q.options) ? q.options : [];
  return element('div', { className: 'zk-perm-question' }, [
    typeof q.header === 'string' ? element('div', { className: 'zk-small-label' }, [q.header]) : null,
    element('div', { className: 'zk-perm-question-text' }, [clip(valueText(q.question), 400)]),
    options.length
      ? element(
          'ol',
          { className: 'zk-perm-options' },
          options.map((option, i) =>
            element('li', {}, [
              element('span', { className: 'zk-key mono' }, [String(i + 1)]),
              element('span', {}, [clip(optionText(option), 400)]),
            ]),
          ),
        )
      : null,
  ]);
}

function questionView(input) {
  if (Array.isArray(input.questions) && input.questions.length > 0) {
    return input.questions.map((q) => questionBlock(isObject(q) ? q : {}));
  }
  if (typeof input.question === 'string') return [questionBlock(input)];
  return genericView(input);
}

const VIEWS = {
  Bash: bashView,
  Write: (input) => [field('File', input.file_path, 'path'), field('Content', input.content, 'block', 2000)],
  Edit: editView,
  MultiEdit: editView,
  Read: pathsView,
  Glob: pathsView,
  Grep: pathsView,
  LS: pathsView,
  AskUserQuestion: questionView,
};

export function toolInputView(toolName, text) {
  let input;
  try {
    input = JSON.parse(text);
  } catch {
    input = undefined;
  }
  let nodes;
  if (!isObject(input)) {
    nodes = text === '' || text === undefined || text === null ? [noInput()] : [field(null, text, 'block')];
  } else {
    const view = Object.hasOwn(VIEWS, toolName) ? VIEWS[toolName] : genericView;
    nodes = view(input);
  }
  return element('div', { className: 'zk-perm-input' }, nodes);
}

// The field that says what Allow would let a tool do: what runs, what is touched, what is fetched.
const SUMMARY_FIELDS = {
  Bash: 'command',
  Edit: 'file_path',
  MultiEdit: 'file_path',
  Write: 'file_path',
  Read: 'file_path',
  WebFetch: 'url',
};

/** The most characters a one-line summary keeps before its ellipsis. */
export const TOOL_LINE_MAX = 160;

/**
 * A tool input in one line of plain text for a prompt's row: the command of Bash, the file of Edit,
 * Write and Read, the address of WebFetch, else the input's first field; text that is not a JSON
 * object (an input cut short) as it is. Every run of white space or control characters (line breaks
 * included) becomes one space, so nothing hides on a second line; longer lines end in "…".
 */
export function toolLine(toolName, text) {
  if (typeof text !== 'string' || text === '') return '';
  let input;
  try {
    input = JSON.parse(text);
  } catch {
    input = text;
  }
  let value = input;
  if (isObject(input)) {
    const keys = Object.keys(input);
    const named = Object.hasOwn(SUMMARY_FIELDS, toolName) ? SUMMARY_FIELDS[toolName] : null;
    value = named !== null && Object.hasOwn(input, named) ? input[named] : keys.length ? input[keys[0]] : '';
  }
  const line = valueText(value)
    .replace(/[\s\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ')
    .trim();
  const chars = Array.from(line);
  return chars.length <= TOOL_LINE_MAX ? line : `${chars.slice(0, TOOL_LINE_MAX - 1).join('').trimEnd()}…`;
}

// Claude Code's names for the tools of Tallyhand's own MCP server, which is registered as
// "tallyhand". Claude Code asks before it first runs one, and its raw name and input mean nothing
// to the person, who should read what the agent wants to ask or tell them.
const OWN_TOOL_PREFIX = 'mcp__tallyhand__';

/** Why a permission prompt stands before an agent's first question, and how to let later ones through. */
export const ASK_TOOL_ONCE =
  'Claude Code asks you once to allow the question tool; allow it for good in Claude Code’s own prompt and later questions come straight through.';

const plainText = (value) => (typeof value === 'string' ? value.trim() : '');

function firstQuestionBlock(input) {
  if (!Array.isArray(input.questions)) return null;
  return input.questions.find((q) => isObject(q) && plainText(q.question) !== '') ?? null;
}

/**
 * A permission prompt for one of Tallyhand's own tools in the person's words: `what` follows the
 * agent's name ("wants to ask you: …"), `options` are the question's choices and `detail` its
 * explanation. Null for every other tool, and for an own tool this build does not know.
 */
export function ownToolRequest(toolName, text) {
  if (typeof toolName !== 'string' || !toolName.startsWith(OWN_TOOL_PREFIX)) return null;
  let input;
  try {
    input = JSON.parse(text);
  } catch {
    input = null;
  }
  if (!isObject(input)) input = {};
  switch (toolName.slice(OWN_TOOL_PREFIX.length)) {
    case 'ask_user': {
      const block = firstQuestionBlock(input);
      const question = clip(plainText(block ? block.question : input.question), 400);
      const choices = block ? block.options : input.options;
      const options = (Array.isArray(choices) ? choices : [])
        .map((option) => clip(optionText(option).trim(), 400))
        .filter((option) => option !== '');
      return {
        what: question === '' ? 'wants to ask you a question' : `wants to ask you: ${question}`,
        options,
        detail: clip(plainText(input.detail), 600),
      };
    }
    case 'notify_user': {
      const message = clip(plainText(input.message), 400);
      return { what: message === '' ? 'wants to tell you something' : `wants to tell you: ${message}`, options: [], detail: '' };
    }
    case 'update_ask':
      return { what: 'wants to change a question it asked you', options: [], detail: '' };
    case 'cancel_ask':
      return { what: 'wants to withdraw a question it asked you', options: [], detail: '' };
    default:
      return null;
  }
}

/** The choices of an own tool's question as a numbered list, as the ask window lists them. */
export function ownToolOptions(options, className = 'zk-perm-options') {
  if (options.length === 0) return null;
  return element(
    'ol',
    { className },
    options.map((option, i) =>
      element('li', {}, [element('span', { className: 'zk-key mono' }, [String(i + 1)]), element('span', {}, [option])]),
    ),
  );
}
