// Permission prompts and agent questions answered in the popup, in preview mode.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPopup } from './support/popup.js';
import { screenshot } from './support/browser.js';

useBrowser();

const head = (v, key) =>
  v.page.locator(`[data-key="${key}"] .zk-ask-row-head`).evaluate((h) => Array.from(h.children, (c) => c.textContent).join(' '));

describe('permission prompts', () => {
  it('reads the tool and the state of each prompt; an expired one only goes to the terminal', async () => {
    const v = await openPopup('perm-expired', { clock: true });
    const row = v.page.locator('[data-key="p:pe1"]');
    assert.equal(await head(v, 'p:pe1'), 'orchard-api expired');
    assert.equal(await row.locator('.zk-ask-row-q').innerText(), 'Run Bash?');
    assert.equal(await row.locator('.zk-perm-row-allow').isDisabled(), true);
    assert.equal(await row.locator('.zk-perm-row-deny').isDisabled(), true);
    await row.locator('.zk-ask-row-terminal').click();
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).decisions, [{ permId: 'pe1', decision: 'defer' }]);
    await v.close();

    const q = await openPopup('perm-question');
    assert.equal(await head(q, 'p:pq1'), 'lantern-docs asking you');
    assert.equal(await q.page.locator('[data-key="p:pq1"] .zk-ask-row-q').innerText(), 'Claude is asking a question');
    await q.close();
  });

  it('shows what Allow would run under the tool, as plain text on one cut line', async () => {
    const v = await openPopup('perm');
    const line = v.page.locator('[data-key="p:p1"] .zk-perm-row-input');
    assert.equal(await line.innerText(), 'npm run build -- --clean');
    const long = `echo <b>bold</b> ${'x'.repeat(300)}`;
    const cases = [
      // tool, input as the state carries it (re-indented JSON, or raw when cut short), line shown
      ['Bash', JSON.stringify({ command: 'rm -rf build\n  && ls\t-l', description: 'Tidy' }, null, 2), 'rm -rf build && ls -l'],
      ['Edit', JSON.stringify({ file_path: '/w/a.c', new_string: 'b', old_string: 'a' }), '/w/a.c'],
      ['Write', JSON.stringify({ content: 'x\ny', file_path: '/w/c.txt' }), '/w/c.txt'],
      ['Read', JSON.stringify({ file_path: '/w/d.md', limit: 5 }), '/w/d.md'],
      ['WebFetch', JSON.stringify({ prompt: 'sum it up', url: 'https://example.com/a' }), 'https://example.com/a'],
      ['mcp__db__query', JSON.stringify({ limit: 10, sql: 'select 1' }), '10'],
      ['Grep', JSON.stringify({ path: { nested: [1, 2] } }), '{"nested":[1,2]}'],
      ['Bash', JSON.stringify({ timeout: 5 }), '5'],
      ['Bash', '{\n  "command": "make \\u003c all', '{ "command": "make \\u003c all'],
      ['Bash', JSON.stringify({ command: long }), `${Array.from(long).slice(0, 159).join('')}…`],
    ];
    for (const [tool, input, shown] of cases) {
      await v.tweak('m.perms[0].toolName = arg[0]; m.perms[0].toolInput = arg[1];', [tool, input]);
      await v.page.waitForFunction(
        (t) => document.querySelector('[data-key="p:p1"] .zk-perm-row-input')?.textContent === t,
        shown,
      );
      assert.equal(await line.getAttribute('title'), shown, `${tool} ${input.slice(0, 30)}`);
    }
    // Markup stays text; a long line is also cut to the row's width.
    const drawn = await line.evaluate((el) => ({
      elements: el.children.length,
      oneLine: el.getBoundingClientRect().height < 20,
      cut: el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis',
    }));
    assert.deepEqual(drawn, { elements: 0, oneLine: true, cut: true });
    // No line for a tool without input, nor for a question.
    await v.tweak('m.perms[0].toolInput = "";');
    await v.page.waitForFunction(() => !document.querySelector('[data-key="p:p1"] .zk-perm-row-input'));
    await v.close();
    const q = await openPopup('perm-question');
    await q.page.locator('[data-key="p:pq1"] .zk-ask-row-q').waitFor();
    assert.equal(await q.page.locator('[data-key="p:pq1"] .zk-perm-row-input').count(), 0);
    await q.close();
  });

  it("words a prompt for one of Tallyhand's own tools as what the agent wants, with the options listed", async () => {
    const v = await openPopup('perm-own-ask');
    const row = v.page.locator('[data-key="p:po1"]');
    assert.equal(await row.locator('.zk-ask-row-q').innerText(), 'orchard-api wants to ask you: Ship the rate limiter to production?');
    assert.deepEqual(await v.texts('[data-key="p:po1"] .zk-perm-row-options li'), ['1Ship it today', '2Wait for the load test']);
    assert.equal(await row.locator('.zk-perm-row-input').count(), 0);
    await screenshot(v.page, 'popup-own-tool-prompt');
    const question = { question: 'Merge now?', options: ['Yes'] };
    const cases = [
      // tool, input, headline, options
      ['mcp__tallyhand__ask_user', JSON.stringify({ question: '  Merge now?\n', context: '/w' }), 'orchard-api wants to ask you: Merge now?', []],
      [
        'mcp__tallyhand__ask_user',
        JSON.stringify({ question: 'ignored', questions: [{ question: '' }, { question: 'Which layout?', options: ['Tabs', { label: 'Pages' }, ' '] }] }),
        'orchard-api wants to ask you: Which layout?',
        ['1Tabs', '2Pages'],
      ],
      // Cut short by the application: not JSON any more.
      ['mcp__tallyhand__ask_user', '{\n  "question": "Merge no', 'orchard-api wants to ask you a question', []],
      ['mcp__tallyhand__notify_user', JSON.stringify({ message: 'Build is green' }), 'orchard-api wants to tell you: Build is green', []],
      ['mcp__tallyhand__cancel_ask', JSON.stringify({ ask_id: 'ask-1-0' }), 'orchard-api wants to withdraw a question it asked you', []],
      // Another server's tool, and a tool of ours this page does not know, stay as they were.
      ['mcp__other__ask_user', JSON.stringify(question), 'Run mcp__other__ask_user?', []],
      ['mcp__tallyhand__later_tool', JSON.stringify(question), 'Run mcp__tallyhand__later_tool?', []],
    ];
    for (const [tool, input, headline, options] of cases) {
      await v.tweak('m.perms[0].toolName = arg[0]; m.perms[0].toolInput = arg[1];', [tool, input]);
      await v.page.waitForFunction((t) => document.querySelector('[data-key="p:po1"] .zk-ask-row-q')?.textContent === t, headline);
      assert.deepEqual(await v.texts('[data-key="p:po1"] .zk-perm-row-options li'), options, `${tool} ${input}`);
    }
    await v.close();
  });

  it('names an agent of no session by its folder, as its toast and the ask window do', async () => {
    const folder = 'D:\\scratch\\a-rather-long-folder-name-for-the-agent\\';
    const v = await openPopup('empty');
    await v.tweak(
      `m.perms = [{ id: 'pu', toolName: 'Write', toolInput: '{}', context: arg, createdAt: Date.now() }];
       m.asks = [{ id: 'au', question: 'Go?', context: '/home/me/reg', createdAt: Date.now() }, { id: 'an', question: 'And?', project: '', createdAt: Date.now() }];`,
      folder,
    );
    assert.equal(await v.page.locator('[data-key="p:pu"] .zk-ask-row-agent').innerText(), 'a-rather-long-folder-name-for-the-agent');
    assert.equal(await v.page.locator('[data-key="a:au"] .zk-ask-row-agent').innerText(), 'reg');
    assert.equal(await v.page.locator('[data-key="a:an"] .zk-ask-row-agent').innerText(), 'Agent');
    await v.close();
  });

  it('sends one answer for a double click on Allow, and lets the user answer again when it fails', async () => {
    const v = await openPopup('perm', { clock: true });
    await v.mock(() => window.__zkMock.delay('answer_perm', 200));
    await v.page.locator('.zk-perm-row-allow').dblclick();
    await v.page.clock.runFor(300);
    assert.deepEqual((await v.calls()).decisions, [{ permId: 'p1', decision: 'allow' }]);
    await v.close();

    const f = await openPopup('perm', { clock: true });
    const why =
      "Your decision was not saved because the disk that holds Tallyhand's data folder is full, so Claude Code is still waiting for it. Free some space and decide again.";
    await f.mock((w) => window.__zkMock.failNext('answer_perm', w), why);
    await f.page.locator('.zk-perm-row-deny').click();
    await f.page.clock.runFor(10);
    assert.deepEqual(await f.notice(), { text: why, error: true }, 'a failed answer says why');
    await f.page.locator('.zk-perm-row-deny').click();
    await f.page.clock.runFor(10);
    assert.deepEqual((await f.calls()).decisions, [{ permId: 'p1', decision: 'deny' }]);
    assert.equal(await f.page.locator('[data-key="p:p1"]').count(), 0, 'the answered prompt leaves with the next state');
    await f.close();
  });
});

describe('agent questions', () => {
  it('answers by option, by typed text, in the terminal or dismissed; a blank answer sends nothing', async () => {
    const v = await openPopup('default', { clock: true });
    const field = v.page.locator('input[data-ask-id="a2"]');
    await field.fill('   ');
    await field.press('Enter');
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).answers, []);
    await field.fill('  only the seed data  ');
    await field.press('Enter');
    await v.page.locator('[data-key="a:a1"] .zk-ask-row-opt', { hasText: 'Backfill in one transaction' }).click();
    await v.page.clock.runFor(10);
    assert.deepEqual((await v.calls()).answers, [
      { askId: 'a2', answer: 'only the seed data', kind: 'text' },
      { askId: 'a1', answer: 'Backfill in one transaction', kind: 'option' },
    ]);
    assert.equal(await v.count('show_ask_window'), 0, 'an option answers without opening the ask window');
    await v.close();

    const t = await openPopup('default', { clock: true });
    await t.page.locator('[data-key="a:a1"] .zk-ask-row-terminal').click();
    await t.page.locator('[data-key="a:a2"] .zk-ask-row-dismiss').click();
    await t.page.clock.runFor(10);
    assert.deepEqual((await t.calls()).answers, [
      { askId: 'a1', answer: '', kind: 'terminal' },
      { askId: 'a2', answer: '', kind: 'dismissed' },
    ]);
    await t.close();
  });

  it('opens the ask window from the question text and for forms, which show no options or field', async () => {
    const v = await openPopup('ask-form');
    const form = v.page.locator('[data-key="a:af1"]');
    assert.equal(await head(v, 'a:af1'), 'quillmate asks · 2 questions');
    assert.equal(await form.locator('.zk-ask-row-opt, input').count(), 0);
    await form.locator('.zk-btn', { hasText: 'Answer in window' }).click();
    await v.page.locator('[data-key="a:af2"] .zk-ask-row-question').click();
    assert.equal(await v.count('show_ask_window'), 2);
    await v.close();

    const o = await openPopup('ask-orphaned');
    const row = o.page.locator('[data-key="a:or1"]');
    assert.equal(await head(o, 'a:or1'), 'harbor-ledger · expired');
    assert.deepEqual(await row.locator('.zk-ask-row-actions > *').allTextContents(), ['Expired while Tallyhand was closed.', 'Dismiss']);
    await o.close();
  });

  it('keeps a typed answer, its focus and caret when a state arrives', async () => {
    const v = await openPopup('default');
    const field = v.page.locator('input[data-ask-id="a1"]');
    await field.click();
    await v.page.keyboard.type('use the nullable column');
    await field.evaluate((f) => f.setSelectionRange(4, 7));
    await v.mock(() => window.__zkMock.push());
    const again = v.page.locator('input[data-ask-id="a1"]');
    assert.deepEqual(await again.evaluate((f) => [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f]), [
      'use the nullable column',
      4,
      7,
      true,
    ]);
    await v.close();
  });
});

describe('agent notifications', () => {
  it('keeps what an agent said while the popup was in front until the person dismisses it', async () => {
    const v = await openPopup('default');
    const say = (payload) => v.mock((p) => window.__zkMock.notice(p), payload);
    const lines = () => v.texts('.zk-agent-notice');
    await say({ name: 'orchard-api', message: 'Build is <b>green</b>.' });
    assert.deepEqual(await lines(), ['orchard-apiBuild is <b>green</b>.×']);
    assert.equal(await v.page.locator('.zk-agent-notice b').count(), 0);
    await screenshot(v.page, 'popup-agent-notice');
    // Nothing to show, or a payload of another shape, adds nothing; no name reads as an agent.
    for (const bad of [null, 'text', { name: 'x' }, { name: 'x', message: '' }, { message: 7 }]) await say(bad);
    await say({ message: 'Second' });
    assert.deepEqual(await lines(), ['orchard-apiBuild is <b>green</b>.×', 'AgentSecond×']);
    // A state push leaves them be.
    await v.tweak('m.sessions[0].title = "Renamed";');
    assert.equal((await lines()).length, 2);
    await v.page.locator('.zk-agent-notice', { hasText: 'Second' }).getByRole('button', { name: 'Dismiss' }).click();
    assert.deepEqual(await lines(), ['orchard-apiBuild is <b>green</b>.×']);
    for (const n of [3, 4, 5]) await say({ name: 'a', message: `N${n}` });
    assert.deepEqual(await lines(), ['aN3×', 'aN4×', 'aN5×']);
    await v.close();
  });
});
