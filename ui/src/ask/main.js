// The ask window: shows the oldest waiting permission prompt or agent question, takes the answer
// by click or key, and sizes the window to what it drew.

import { invoke, onState, hideWindow, onConnectionEnd, onLinkChange, errorText } from '../shared/ipc-client.js';
import { showEnded, showLink } from '../shared/ended.js';
import { inBrowserTab } from '../shared/machine.js';
import { element, clearChildren, formatCountdown } from '../shared/dom.js';
import { askerName } from '../shared/asker.js';
import { createInputGuard } from '../shared/input-guard.js';
import { toolInputView, ownToolRequest, ownToolOptions, ASK_TOOL_ONCE } from './tool-input.js';

const URGENT_MS = 10_000;

const ignore = () => {};

const page = {
  state: null,
  answered: new Set(),
  perm: null,
  askId: null,
  countdown: null, // { el, deadline }
  freeInput: null,
  form: null, // { askId, selected: Set<number>[], texts: string[] }
  lastHeight: null,
  failed: null, // { id, text }: why the last answer to that item was not taken
  shownKey: null, // "p:<id>" or "a:<id>" of the item on screen
};

// The window comes up by itself when a prompt arrives: keys and clicks that answer wait until the
// person has seen it.
const guard = createInputGuard();

const badge = element('span', { className: 'zk-ask-badge', hidden: true });
const closeButton = element(
  'button',
  { className: 'zk-ask-close', type: 'button', 'aria-label': 'Close', onclick: () => close() },
  [element('span', { className: 'zk-ask-close-x' }), element('span', { className: 'zk-ask-close-x' })],
);
// Said when the browser keeps the tab the close button asked it to close.
const stays = element('div', { className: 'zk-ask-stays', role: 'status', hidden: true });
const header = element('header', { className: 'zk-header', 'data-drag-region': true }, [
  element('span', { className: 'zk-wordmark' }, ['Tallyhand']),
  badge,
  closeButton,
]);
const content = element('section', { className: 'zk-ask-content' });
const main = element('main', { id: 'app', className: 'zk-ask' }, [header, stays, content]);
document.body.appendChild(main);

function hide() {
  hideWindow().catch(ignore);
}

/** Where the questions wait once this tab is gone, or while the browser keeps it. */
const KEPT_TAB_TEXT = 'Your browser keeps this tab open: close it with Ctrl+W.';
const WAITS_TEXT = 'It still waits in Tallyhand’s popup, and a click on its toast opens it again in a new tab.';

/**
 * The close button. A window hides; a browser tab closes, where the browser lets a page close its
 * own tab (one opened for Tallyhand with nothing before it), and otherwise says how to close it and
 * where the question waits. Nothing is answered either way.
 */
function close() {
  if (!inBrowserTab) {
    hide();
    return;
  }
  try {
    window.close();
  } catch {
    // Not a tab a script may close.
  }
  if (window.closed) return;
  const waiting = (page.state?.perms?.length ?? 0) + (page.state?.asks?.length ?? 0) > 0;
  stays.textContent = waiting ? `${KEPT_TAB_TEXT} ${WAITS_TEXT}` : KEPT_TAB_TEXT;
  stays.hidden = false;
  fit();
}

/**
 * Sends an answer at most once per id. A failed send releases the id so the user can retry, and
 * the item says why (an answer the disk could not take leaves the agent waiting).
 */
function answerOnce(id, command, args) {
  if (page.answered.has(id)) return;
  page.answered.add(id);
  if (page.failed?.id === id) {
    page.failed = null;
    content.querySelector('.zk-ask-failed')?.remove();
  }
  let sent;
  try {
    sent = invoke(command, args);
  } catch (error) {
    sent = Promise.reject(error);
  }
  Promise.resolve(sent).catch((error) => {
    page.answered.delete(id);
    page.failed = { id, text: errorText(error) };
    if (page.state) render(page.state);
  });
}

/** Why the last answer to the item on screen was not taken, under it. */
function failedLine(id) {
  if (page.failed?.id !== id) return null;
  return element('div', { className: 'zk-ask-failed', role: 'alert' }, [page.failed.text]);
}

const answerPerm = (perm, decision) => answerOnce(perm.id, 'answer_perm', { permId: perm.id, decision });
const answerAsk = (ask, answer, kind) => answerOnce(ask.id, 'answer_ask', { askId: ask.id, answer, kind });

const isExpired = (perm) => perm.expiresAt !== undefined && perm.expiresAt !== null && Date.now() >= perm.expiresAt;
const isQuestion = (perm) => perm.toolName === 'AskUserQuestion';
const isForm = (ask) => Array.isArray(ask.questions) && ask.questions.length > 0;

/** A button that answers: its click waits, like a key, until the person has seen the prompt. */
function button(label, className, onclick, extra = {}) {
  return element('button', { type: 'button', className: `zk-btn ${className}`.trim(), onclick: guard.click(onclick), ...extra }, [
    label,
  ]);
}

const sessionOf = (item) =>
  item.sessionId ? (page.state?.sessions ?? []).find((s) => s.id === item.sessionId) : undefined;

const agentName = (item) => askerName(item, sessionOf(item));

function identity(item, isPerm, trailing) {
  const session = sessionOf(item);
  const status = session ? session.status : isPerm ? 'attention' : 'dead';
  return element('div', { className: 'zk-ask-identity' }, [
    element('span', { className: 'zk-row-dot', 'data-status': status }),
    element('span', { className: 'zk-ask-name' }, [agentName(item)]),
    trailing,
  ]);
}

const tag = (text) => element('span', { className: 'zk-ask-tag' }, [text]);

function countdownFor(ask) {
  if (ask.orphaned || ask.timeoutAt === undefined || ask.timeoutAt === null) return null;
  const el = element('span', { className: 'zk-ask-countdown mono' });
  page.countdown = { el, deadline: ask.timeoutAt };
  refreshCountdown();
  return el;
}

function refreshCountdown() {
  const c = page.countdown;
  if (!c) return;
  const left = c.deadline - Date.now();
  c.el.textContent = `Times out in ${formatCountdown(left)}`;
  c.el.classList.toggle('urgent', left <= URGENT_MS);
}

function drawPerm(perm) {
  const expired = isExpired(perm);
  const question = isQuestion(perm);
  const allow = button('Allow', 'zk-btn-primary', () => answerPerm(perm, 'allow'), { disabled: expired });
  const deny = button('Deny', 'zk-btn-deny', () => answerPerm(perm, 'deny'), { disabled: expired });
  const terminal = button('In terminal', 'zk-btn-ghost', () => answerPerm(perm, 'defer'));
  const own = ownToolRequest(perm.toolName, perm.toolInput);
  if (own) {
    return element('div', { className: 'zk-perm zk-perm-own' }, [
      identity(perm, true, tag(expired ? 'expired' : 'requests permission')),
      element('div', { className: 'zk-ask-title' }, [`${agentName(perm)} ${own.what}`]),
      own.detail ? element('div', { className: 'zk-perm-desc' }, [own.detail]) : null,
      ownToolOptions(own.options),
      element('div', { className: 'zk-ask-hint' }, [ASK_TOOL_ONCE]),
      element('div', { className: 'zk-ask-actions' }, [allow, deny, terminal]),
    ]);
  }
  return element('div', { className: 'zk-perm' }, [
    identity(perm, true, tag(expired ? 'expired' : question ? 'asking you' : 'requests permission')),
    element('div', { className: 'zk-ask-title' }, [question ? 'Claude is asking a question' : `Run ${perm.toolName}?`]),
    toolInputView(perm.toolName, perm.toolInput),
    question
      ? element('div', { className: 'zk-ask-hint' }, [
          'Answer in the terminal — or have Claude ask via the ask_user tool.',
        ])
      : null,
    element('div', { className: 'zk-ask-actions' }, question ? [terminal, deny] : [allow, deny, terminal]),
  ]);
}

function detail(ask) {
  return ask.detail ? element('div', { className: 'zk-ask-detail' }, [ask.detail]) : null;
}

function laterRow(ask) {
  return element('div', { className: 'zk-ask-later' }, [
    button('In terminal', 'zk-btn-ghost', () => answerAsk(ask, '', 'terminal'), {
      title: 'Answer this in the terminal instead',
    }),
    button('Dismiss', 'zk-btn-ghost', () => answerAsk(ask, '', 'dismissed')),
  ]);
}

function drawOrphaned(ask) {
  return element('div', { className: 'zk-ask-view' }, [
    identity(ask, false, tag('expired')),
    element('div', { className: 'zk-ask-question' }, [ask.question]),
    element('div', { className: 'zk-ask-note' }, [
      'This question expired while Tallyhand was closed. It can no longer be answered.',
    ]),
    element('div', { className: 'zk-ask-actions' }, [
      button('Dismiss', 'zk-btn-primary', () => answerAsk(ask, '', 'dismissed')),
    ]),
  ]);
}

function drawPlain(ask) {
  const options = Array.isArray(ask.options) ? ask.options : [];
  const sendText = () => {
    const text = input.value.trim();
    if (text !== '') answerAsk(ask, text, 'text');
  };
  const input = element('input', {
    type: 'text',
    className: 'zk-ask-input',
    placeholder: 'Type an answer…',
    'aria-label': 'Type an answer…',
    onkeydown: (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        if (guard.allows(event)) sendText();
      }
    },
  });
  page.freeInput = input;
  return element('div', { className: 'zk-ask-view' }, [
    identity(ask, false, countdownFor(ask)),
    element('div', { className: 'zk-ask-question' }, [ask.question]),
    detail(ask),
    options.length
      ? element(
          'div',
          { className: 'zk-ask-options' },
          options.map((option, i) =>
            element('button', { type: 'button', className: 'zk-btn zk-ask-option', onclick: guard.click(() => answerAsk(ask, option, 'option')) }, [
              element('span', { className: 'zk-key mono' }, [String(i + 1)]),
              element('span', { className: 'zk-ask-option-text' }, [option]),
            ]),
          ),
        )
      : null,
    element('div', { className: 'zk-ask-free' }, [input, button('Send answer', 'zk-btn-primary', sendText)]),
    laterRow(ask),
  ]);
}

function formState(ask) {
  if (page.form?.askId !== ask.id) {
    page.form = {
      askId: ask.id,
      selected: ask.questions.map(() => new Set()),
      texts: ask.questions.map(() => ''),
    };
  }
  return page.form;
}

function drawForm(ask) {
  const form = formState(ask);
  const error = element('div', { className: 'zk-ask-error', hidden: true, role: 'alert' }, [
    'Please answer every required question.',
  ]);
  const blocks = ask.questions.map((q, qi) => {
    const options = Array.isArray(q.options) ? q.options : [];
    const multi = Boolean(q.multiSelect);
    const buttons = [];
    const refresh = () =>
      buttons.forEach((b, oi) => {
        const on = form.selected[qi].has(oi);
        b.classList.toggle('selected', on);
        b.setAttribute('aria-checked', on ? 'true' : 'false');
      });
    options.forEach((option, oi) => {
      buttons.push(
        element(
          'button',
          {
            type: 'button',
            className: 'zk-btn zk-form-option',
            role: multi ? 'checkbox' : 'radio',
            'aria-checked': 'false',
            onclick: () => {
              const set = form.selected[qi];
              if (multi) {
                if (set.has(oi)) set.delete(oi);
                else set.add(oi);
              } else {
                set.clear();
                set.add(oi);
              }
              error.hidden = true;
              refresh();
            },
          },
          [element('span', { className: multi ? 'zk-mark zk-mark-square' : 'zk-mark zk-mark-round' }), element('span', {}, [option])],
        ),
      );
    });
    refresh();
    const text = element('input', {
      type: 'text',
      className: 'zk-form-input',
      'data-question': String(qi),
      placeholder: options.length ? 'Or type an answer…' : 'Type an answer…',
      'aria-label': q.question,
      oninput: () => {
        form.texts[qi] = text.value;
      },
    });
    text.value = form.texts[qi];
    return element('div', { className: 'zk-form-question' }, [
      typeof q.header === 'string' && q.header !== '' ? element('div', { className: 'zk-small-label' }, [q.header]) : null,
      element('div', { className: 'zk-form-question-text' }, [q.question]),
      buttons.length ? element('div', { className: 'zk-form-options', role: multi ? 'group' : 'radiogroup' }, buttons) : null,
      text,
    ]);
  });

  const submit = () => {
    const missing = ask.questions.some(
      (q, qi) => !q.multiSelect && Array.isArray(q.options) && q.options.length > 0 && form.selected[qi].size === 0,
    );
    if (missing) {
      error.hidden = false;
      return;
    }
    const answers = ask.questions.map((q, qi) => {
      const entry = {
        question: q.question,
        selected: [...form.selected[qi]].sort((a, b) => a - b).map((oi) => q.options[oi]),
      };
      if (typeof q.header === 'string' && q.header !== '') entry.header = q.header;
      const typed = form.texts[qi].trim();
      if (typed !== '') entry.text = typed;
      return entry;
    });
    answerAsk(ask, JSON.stringify({ answers }), 'form');
  };

  return element('div', { className: 'zk-ask-view' }, [
    identity(ask, false, countdownFor(ask)),
    detail(ask),
    element('div', { className: 'zk-form' }, blocks),
    error,
    element('div', { className: 'zk-form-actions' }, [
      laterRow(ask),
      button('Submit', 'zk-btn-primary', submit),
    ]),
  ]);
}

function rememberInputs() {
  const memory = { askId: page.askId, free: null, formFocus: null };
  if (page.askId === null) return memory;
  const free = page.freeInput;
  if (free) {
    memory.free = {
      value: free.value,
      focused: document.activeElement === free,
      start: free.selectionStart,
      end: free.selectionEnd,
    };
  }
  const active = document.activeElement;
  if (active?.classList?.contains('zk-form-input') && content.contains(active)) {
    memory.formFocus = { question: active.dataset.question, start: active.selectionStart, end: active.selectionEnd };
  }
  return memory;
}

function restoreInputs(memory, ask) {
  if (memory.askId !== ask.id) return;
  if (memory.formFocus) {
    const input = content.querySelector(`.zk-form-input[data-question="${memory.formFocus.question}"]`);
    if (input) {
      input.focus();
      const end = input.value.length;
      input.setSelectionRange(memory.formFocus.start ?? end, memory.formFocus.end ?? end);
    }
  }
  const free = page.freeInput;
  if (memory.free && free) {
    free.value = memory.free.value;
    if (memory.free.focused) {
      free.focus();
      free.setSelectionRange(memory.free.start, memory.free.end);
    }
  }
}

/**
 * The prompt on screen, as `[perm, undefined]` or `[undefined, ask]`: the one a person asked to see
 * (a click on its toast) while it waits, else the oldest, a permission prompt on a tie, since its
 * hook is blocking Claude Code right now.
 */
function frontItems(state, perms, asks) {
  const front = state?.askFront;
  if (typeof front === 'string') {
    const perm = front.startsWith('p:') && perms.find((p) => p.id === front.slice(2));
    if (perm) return [perm, undefined];
    const ask = front.startsWith('a:') && asks.find((a) => a.id === front.slice(2));
    if (ask) return [undefined, ask];
  }
  const perm = perms[0];
  const ask = asks[0];
  return perm && (!ask || perm.queuedAt <= ask.queuedAt) ? [perm, undefined] : [undefined, ask];
}

function render(state) {
  page.state = state;
  const memory = rememberInputs();
  const perms = state?.perms ?? [];
  const asks = state?.asks ?? [];
  const total = perms.length + asks.length;
  clearChildren(content);
  page.countdown = null;
  page.freeInput = null;

  if (total === 0) {
    badge.hidden = true;
    page.perm = null;
    page.askId = null;
    page.shownKey = null;
    content.appendChild(element('div', { className: 'zk-ask-empty' }, ['No pending questions.']));
    fit();
    return;
  }
  badge.hidden = total <= 1;
  badge.textContent = total > 1 ? `${total - 1} more waiting` : '';

  const [perm, ask] = frontItems(state, perms, asks);
  const shownKey = perm ? `p:${perm.id}` : `a:${ask.id}`;
  if (shownKey !== page.shownKey) {
    page.shownKey = shownKey;
    guard.shown();
  }
  if (perm) {
    page.perm = perm;
    page.askId = null;
    content.appendChild(drawPerm(perm));
    const failed = failedLine(perm.id);
    if (failed) content.appendChild(failed);
  } else {
    page.perm = null;
    page.askId = ask.id;
    let view;
    if (ask.orphaned) view = drawOrphaned(ask);
    else if (isForm(ask)) view = drawForm(ask);
    else {
      page.form = null;
      view = drawPlain(ask);
    }
    content.appendChild(view);
    const failed = failedLine(ask.id);
    if (failed) content.appendChild(failed);
    restoreInputs(memory, ask);
  }
  fit();
}

function fit() {
  const height = main.style.height;
  const maxHeight = main.style.maxHeight;
  main.style.height = 'auto';
  main.style.maxHeight = 'none';
  const natural = header.offsetHeight + stays.offsetHeight + content.scrollHeight;
  main.style.height = height;
  main.style.maxHeight = maxHeight;
  if (page.lastHeight === null || Math.abs(natural - page.lastHeight) >= 1) {
    page.lastHeight = natural;
    Promise.resolve()
      .then(() => invoke('resize_ask', { contentHeight: natural }))
      .catch(ignore);
  }
}

/** What a key does on the prompt on screen, or nothing. */
function keyAction(event) {
  const key = event.key;
  const perm = page.perm;
  if (perm) {
    if (key === 'a' || key === 'A') return () => !isExpired(perm) && !isQuestion(perm) && answerPerm(perm, 'allow');
    if (key === 'd' || key === 'D') return () => !isExpired(perm) && answerPerm(perm, 'deny');
    if (key === 'Escape') return () => answerPerm(perm, 'defer');
    return null;
  }
  if (key === 'Escape') return hide;
  if (!/^[1-9]$/.test(key)) return null;
  const ask = page.state?.asks?.find((a) => a.id === page.askId);
  if (!ask || ask.orphaned || isForm(ask)) return null;
  if (page.freeInput && document.activeElement === page.freeInput) return null;
  const option = (Array.isArray(ask.options) ? ask.options : [])[Number(key) - 1];
  if (option === undefined) return null;
  return () => answerAsk(ask, option, 'option');
}

function onKey(event) {
  const act = keyAction(event);
  if (!act) return;
  event.preventDefault();
  if (guard.allows(event)) act();
}

function isEditable(target) {
  return Boolean(target?.closest?.('input, textarea, [contenteditable]:not([contenteditable="false"])'));
}

document.addEventListener('keydown', onKey);
document.addEventListener('contextmenu', (event) => {
  if (!isEditable(event.target)) event.preventDefault();
});
const ticker = setInterval(refreshCountdown, 1000);
onState(render);
// An answer given now would reach nobody: the page says so, like the popup.
onConnectionEnd((end) => {
  clearInterval(ticker);
  showEnded(main, end);
});
onLinkChange(showLink);
