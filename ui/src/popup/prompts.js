// Pending permission prompts and agent questions at the top of the list, answered in place.

import { element } from '../shared/dom.js';
import { askerName } from '../shared/asker.js';
import { page, call, fire, has, notice, errorText } from './state.js';
import { reuse, build, revive } from './rowcache.js';
import { toolLine, ownToolRequest, ownToolOptions } from '../ask/tool-input.js';

const isQuestionTool = (perm) => perm.toolName === 'AskUserQuestion';
const isForm = (ask) => Array.isArray(ask.questions) && ask.questions.length > 0;

/** Who is asking, named as on the prompt's toast and in the ask window. */
export const agentLabel = (entry) => askerName(entry);

/**
 * Sends an answer once per id; a failure releases the id so the user can answer again, and says
 * why (an answer the disk could not take leaves the agent waiting).
 */
function once(set, id, cmd, args) {
  if (set.has(id)) return;
  set.add(id);
  call(cmd, args).catch((error) => {
    set.delete(id);
    notice(errorText(error), true);
  });
}

const answerPerm = (perm, decision) =>
  once(page.permsInFlight, perm.id, 'answer_perm', { permId: perm.id, decision });
const answerAsk = (ask, answer, kind) => once(page.asksInFlight, ask.id, 'answer_ask', { askId: ask.id, answer, kind });

function button(label, className, onclick, extra = {}) {
  return element('button', { type: 'button', className: `zk-btn ${className}`.trim(), onclick, ...extra }, [label]);
}

const showAskWindow = () => fire('show_ask_window');

/** A click on the row itself (not a button or field) brings up the ask window. */
function rowClick(event) {
  if (event.target.closest('button, input, textarea, [contenteditable="true"]')) return;
  showAskWindow();
}

function rowKey(event) {
  if (event.target !== event.currentTarget) return;
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    event.stopPropagation();
    showAskWindow();
  }
}

function head(label, muted) {
  return element('div', { className: 'zk-ask-row-head' }, [
    element('span', { className: 'zk-ask-row-agent' }, [label]),
    element('span', { className: 'zk-ask-row-muted' }, [muted]),
  ]);
}

/** A prompt's row is kept while what it shows is the same; its listeners belong to the same prompt. */
function cached(key, sig, make) {
  const { slot, hit } = reuse(key, sig);
  return hit ? revive(hit) : build(slot, sig, make);
}

function inputLine(perm) {
  const line = toolLine(perm.toolName, perm.toolInput);
  return line ? element('div', { className: 'zk-perm-row-input mono', title: line }, [line]) : null;
}

export function permRow(perm) {
  const expired = has(perm.expiresAt) && Date.now() >= perm.expiresAt;
  return cached(`p:${perm.id}`, [perm.id, perm.project, perm.context, perm.toolName, perm.toolInput, expired], () =>
    buildPermRow(perm, expired),
  );
}

function buildPermRow(perm, expired) {
  const question = isQuestionTool(perm);
  const label = agentLabel(perm, true);
  // One of our own tools: what the agent wants of the person, not a tool name and its JSON.
  const own = ownToolRequest(perm.toolName, perm.toolInput);
  const headline = own ? `${label} ${own.what}` : question ? 'Claude is asking a question' : `Run ${perm.toolName}?`;
  return element(
    'div',
    {
      className: own ? 'zk-ask-row zk-perm-row zk-perm-row-own' : 'zk-ask-row zk-perm-row',
      'data-key': `p:${perm.id}`,
      'data-fk': 'row',
      tabindex: '0',
      role: 'group',
      'aria-label': own ? headline : `${label}: ${headline}`,
      onclick: rowClick,
      onkeydown: rowKey,
    },
    [
      head(label, expired ? 'expired' : question ? 'asking you' : 'requests permission'),
      element('div', { className: own ? 'zk-ask-row-q' : 'zk-ask-row-q mono' }, [headline]),
      own ? ownToolOptions(own.options, 'zk-perm-options zk-perm-row-options') : null,
      // What Allow would let run, so nobody approves blind; the whole line is in the title.
      question || own ? null : inputLine(perm),
      element('div', { className: 'zk-ask-row-actions' }, [
        button('Allow', 'zk-btn-primary zk-perm-row-allow', () => answerPerm(perm, 'allow'), {
          disabled: expired,
          'data-fk': 'allow',
        }),
        button('Deny', 'zk-perm-row-deny', () => answerPerm(perm, 'deny'), { disabled: expired, 'data-fk': 'deny' }),
        button('In terminal', 'zk-btn-ghost zk-ask-row-terminal', () => answerPerm(perm, 'defer'), {
          title: 'Answer in the terminal instead',
          'data-fk': 'terminal',
        }),
      ]),
    ],
  );
}

function terminalButton(ask) {
  return button('In terminal', 'zk-btn-ghost zk-ask-row-terminal', () => answerAsk(ask, '', 'terminal'), {
    title: 'Answer in the terminal instead',
    'data-fk': 'terminal',
  });
}

function dismissButton(ask) {
  return button('Dismiss', 'zk-btn-ghost zk-ask-row-dismiss', () => answerAsk(ask, '', 'dismissed'), {
    title: 'Dismiss',
    'data-fk': 'dismiss',
  });
}

export function askRow(ask) {
  const sig = JSON.stringify([ask.id, ask.project, ask.context, ask.question, ask.options, ask.questions, ask.detail, ask.orphaned]);
  return cached(`a:${ask.id}`, sig, () => buildAskRow(ask));
}

function buildAskRow(ask) {
  const label = agentLabel(ask, false);
  const attrs = {
    'data-key': `a:${ask.id}`,
    'data-fk': 'row',
    tabindex: '0',
    role: 'group',
    'aria-label': `${label} asks: ${ask.question ?? ''}`,
    onclick: rowClick,
    onkeydown: rowKey,
  };
  const questionLine = element('div', { className: 'zk-ask-row-question' }, [ask.question ?? '']);

  if (ask.orphaned) {
    return element('div', { ...attrs, className: 'zk-ask-row zk-ask-row-expired' }, [
      head(label, '· expired'),
      questionLine,
      element('div', { className: 'zk-ask-row-actions' }, [
        element('span', { className: 'zk-ask-row-note' }, ['Expired while Tallyhand was closed.']),
        dismissButton(ask),
      ]),
    ]);
  }

  if (isForm(ask)) {
    const n = ask.questions.length;
    return element('div', { ...attrs, className: 'zk-ask-row zk-ask-row-form' }, [
      head(label, `asks · ${n} ${n === 1 ? 'question' : 'questions'}`),
      questionLine,
      element('div', { className: 'zk-ask-row-actions' }, [
        button('Answer in window', 'zk-btn-primary', showAskWindow, { 'data-fk': 'window' }),
        terminalButton(ask),
        dismissButton(ask),
      ]),
    ]);
  }

  const options = Array.isArray(ask.options) ? ask.options : [];
  const field = answerField({
    type: 'text',
    className: 'zk-ask-row-input',
    'data-ask-id': ask.id,
    placeholder: 'Type an answer…',
    'aria-label': 'Type an answer',
    spellcheck: 'false',
    onkeydown: (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      event.stopPropagation();
      const text = field.value.trim();
      if (text !== '') answerAsk(ask, text, 'text');
    },
  });
  return element('div', { ...attrs, className: 'zk-ask-row' }, [
    head(label, 'asks:'),
    questionLine,
    has(ask.detail) && ask.detail !== '' ? element('div', { className: 'zk-ask-row-detail' }, [ask.detail]) : null,
    options.length
      ? element(
          'div',
          { className: 'zk-ask-row-opts' },
          options.map((option, i) =>
            element(
              'button',
              {
                type: 'button',
                className: 'zk-ask-row-opt',
                'data-fk': `opt${i}`,
                onclick: () => answerAsk(ask, option, 'option'),
              },
              [option],
            ),
          ),
        )
      : null,
    field,
    element('div', { className: 'zk-ask-row-actions' }, [terminalButton(ask), dismissButton(ask)]),
  ]);
}

// The answer fields built and not yet found gone. A render looks them up here: searching the
// content for them walks every session row, thousands of them in a long list, twice a render.
const answerFields = new Set();

function answerField(props) {
  const field = element('input', props);
  answerFields.add(field);
  return field;
}

/** The answer fields that stand in `content`; the ones gone from it are forgotten. */
function fieldsIn(content) {
  const found = [];
  for (const field of answerFields) {
    if (content.contains(field)) found.push(field);
    else if (!field.isConnected) answerFields.delete(field);
  }
  return found;
}

/** Typed answers survive the rebuild: text, focus and selection per ask id. */
export function saveAnswerFields(content) {
  const saved = new Map();
  const focused = document.activeElement;
  for (const field of fieldsIn(content)) {
    saved.set(field.dataset.askId, {
      text: field.value,
      focused: field === focused,
      start: field.selectionStart,
      end: field.selectionEnd,
    });
  }
  return saved;
}

export function restoreAnswerFields(content, saved) {
  if (saved.size === 0) return;
  for (const field of fieldsIn(content)) {
    const s = saved.get(field.dataset.askId);
    if (!s) continue;
    field.value = s.text;
    if (!s.focused) continue;
    field.focus({ preventScroll: true });
    try {
      field.setSelectionRange(s.start ?? s.text.length, s.end ?? s.text.length);
    } catch {
      // The caret stays where the browser put it.
    }
  }
}
