// The ask window in a plain browser, driven through the preview model and its scenarios.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, borrowContext, previewLoaded, screenshot } from './support/browser.js';

let server;
let browser;
const opened = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * The person looks at the page: the pointer moves on it. A page that came up by itself takes keys
 * and clicks that answer only then (or once it has held the focus for a second).
 */
async function look(page) {
  await page.mouse.move(5, 5);
  await page.mouse.move(9, 9);
}

async function ask(scenario, options = {}) {
  const story = options.story ?? 'off';
  const view = await openPage(browser, `${server.url}/ask.html?scenario=${scenario}&story=${story}`, options);
  opened.push(view);
  await view.page.waitForSelector('.zk-ask-content > *');
  if (options.look !== false) await look(view.page);
  return view;
}

/** The ask page on a paused clock: the second a new prompt waits passes only as the test lets it. */
async function askOnClock(scenario) {
  const { page, release } = await borrowContext(browser, { viewport: { width: 420, height: 640 }, colorScheme: 'dark' }, { fresh: true });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.clock.install({ time: new Date('2026-03-02T09:50:00Z') });
  await page.clock.pauseAt(new Date('2026-03-02T10:00:00Z'));
  await page.goto(`${server.url}/ask.html?scenario=${scenario}&story=off`);
  await previewLoaded(page);
  await page.waitForSelector('.zk-ask-content > *');
  return { page, errors, release };
}

async function done(view) {
  assert.deepEqual(view.errors, []);
  await view.release();
}

const calls = (page) => page.evaluate(() => structuredClone(window.__zkMock.calls));
/** Changes the preview model in the page, then pushes the state as the application would. */
const reshape = (page, fn, arg) =>
  page.evaluate(
    ([body, a]) => {
      new Function('m', 'arg', body)(window.__zkMock.model, a);
      window.__zkMock.push();
    },
    [fn, arg],
  );
const text = (page, selector) => page.locator(selector).first().innerText();

describe('which item the window shows', () => {
  it('shows the oldest item, a prompt on a tie, and counts the rest in the badge', async () => {
    const cases = [
      // scenario, tweak, expected title or question, badge
      ['perm', null, 'Run Bash?', '1 more waiting'],
      ['perm-after-ask', null, 'Should the clean build also clear the dependency cache?', '1 more waiting'],
      ['perm-after-ask', 'm.perms[0].createdAt = m.asks[0].createdAt;', 'Run Bash?', '1 more waiting'],
      ['default', null, 'Which migration strategy should I use for the ledger table?', '1 more waiting'],
      ['perm-unknown', null, 'Run Write?', null],
    ];
    for (const [scenario, tweak, headline, badge] of cases) {
      const view = await ask(scenario);
      if (tweak) await reshape(view.page, tweak);
      const shown = await text(view.page, '.zk-ask-title, .zk-ask-question');
      assert.equal(shown, headline, scenario);
      const badgeEl = view.page.locator('.zk-ask-badge');
      if (badge === null) assert.equal(await badgeEl.isHidden(), true, `${scenario}: badge hidden`);
      else assert.equal(await badgeEl.innerText(), badge, scenario);
      await done(view);
    }
  });

  it('shows a single line and no badge when nothing is pending', async () => {
    const view = await ask('empty');
    assert.equal(await text(view.page, '.zk-ask-content'), 'No pending questions.');
    assert.equal(await view.page.locator('.zk-ask-badge').isHidden(), true);
    await done(view);
  });

  it('names the session, else the project, else the asking agent by its folder, as its toast does', async () => {
    const cases = [
      ['perm', 'orchard-api', 'attention'],
      ['ask-unknown', 'snapshot-cleanup', 'dead'],
      ['perm-unknown', 'notes', 'attention'],
    ];
    for (const [scenario, name, status] of cases) {
      const view = await ask(scenario);
      assert.equal(await text(view.page, '.zk-ask-name'), name, scenario);
      assert.equal(await view.page.locator('.zk-ask-identity .zk-row-dot').getAttribute('data-status'), status);
      await done(view);
    }
    const view = await ask('ask-unknown');
    for (const [context, name] of [
      ['/home/me/reg/', 'reg'],
      ['/', 'Agent'],
      [undefined, 'Agent'],
    ]) {
      await reshape(view.page, 'm.asks[0].context = arg; m.asks[0].project = "";', context);
      assert.equal(await text(view.page, '.zk-ask-name'), name, String(context));
    }
    await done(view);
  });
});

describe('permission prompts', () => {
  it('A allows, D denies, Escape defers, each sent once', async () => {
    for (const [key, decision] of [
      ['a', 'allow'],
      ['D', 'deny'],
      ['Escape', 'defer'],
    ]) {
      const view = await ask('perm');
      await view.page.keyboard.press(key === 'D' ? 'Shift+D' : key);
      await view.page.keyboard.press(key === 'D' ? 'Shift+D' : key);
      assert.deepEqual((await calls(view.page)).decisions, [{ permId: 'p1', decision }], key);
      await done(view);
    }
  });

  it('a failed answer says why and releases the prompt so the same key can send again', async () => {
    const view = await ask('perm');
    const why =
      "Your decision was not saved because the disk that holds Tallyhand's data folder is full, so Claude Code is still waiting for it. Free some space and decide again.";
    await view.page.evaluate((w) => window.__zkMock.failNext('answer_perm', w), why);
    await view.page.keyboard.press('a');
    await view.page.locator('.zk-ask-failed').waitFor();
    assert.equal(await text(view.page, '.zk-ask-failed'), why);
    assert.equal(await text(view.page, '.zk-ask-title'), 'Run Bash?', 'the prompt stays on screen');
    await view.page.evaluate(() => window.__zkMock.push());
    assert.equal(await text(view.page, '.zk-ask-failed'), why, 'a new state keeps the sentence');
    await view.page.keyboard.press('a');
    assert.deepEqual((await calls(view.page)).decisions, [{ permId: 'p1', decision: 'allow' }]);
    assert.equal(await view.page.locator('.zk-ask-failed').count(), 0, 'the sentence goes with the next try');
    await done(view);
  });

  it('an expired prompt disables Allow and Deny but still defers', async () => {
    const view = await ask('perm-expired');
    assert.equal(await text(view.page, '.zk-ask-tag'), 'expired');
    const button = (name) => view.page.getByRole('button', { name, exact: true });
    assert.equal(await button('Allow').isDisabled(), true);
    assert.equal(await button('Deny').isDisabled(), true);
    await view.page.keyboard.press('a');
    await view.page.keyboard.press('d');
    assert.deepEqual((await calls(view.page)).decisions, []);
    await button('In terminal').click();
    assert.deepEqual((await calls(view.page)).decisions, [{ permId: 'pe1', decision: 'defer' }]);
    await done(view);
  });

  it('an AskUserQuestion prompt has no Allow, ignores A, denies with D', async () => {
    const view = await ask('perm-question');
    const buttons = await view.page.locator('.zk-ask-actions button').allInnerTexts();
    assert.deepEqual(buttons, ['In terminal', 'Deny']);
    assert.equal(await text(view.page, '.zk-ask-tag'), 'asking you');
    assert.equal(await text(view.page, '.zk-ask-title'), 'Claude is asking a question');
    assert.equal(await text(view.page, '.zk-ask-hint'), 'Answer in the terminal — or have Claude ask via the ask_user tool.');
    assert.deepEqual(await view.page.locator('.zk-perm-options li').allInnerTexts(), [
      '1\nOne page per platform',
      '2\nOne long page',
    ]);
    await view.page.keyboard.press('a');
    assert.deepEqual((await calls(view.page)).decisions, []);
    await view.page.keyboard.press('d');
    assert.deepEqual((await calls(view.page)).decisions, [{ permId: 'pq1', decision: 'deny' }]);
    await done(view);
  });

  it("words a prompt for Tallyhand's own question tool as the question, its options listed, no JSON", async () => {
    const view = await ask('perm-own-ask');
    assert.equal(await text(view.page, '.zk-ask-title'), 'orchard-api wants to ask you: Ship the rate limiter to production?');
    assert.deepEqual(await view.page.locator('.zk-perm-options li').allInnerTexts(), ['1\nShip it today', '2\nWait for the load test']);
    assert.equal(await view.page.locator('.zk-perm-input, .zk-perm-label').count(), 0);
    assert.match(await text(view.page, '.zk-ask-hint'), /allow it for good in Claude Code’s own prompt/);
    await reshape(view.page, 'm.perms[0].toolInput = arg;', JSON.stringify({ question: 'Go?', detail: 'The load test ran clean.' }));
    assert.equal(await text(view.page, '.zk-perm-desc'), 'The load test ran clean.');
    await screenshot(view.page, 'ask-own-tool-prompt');
    assert.deepEqual(await view.page.locator('.zk-ask-actions button').allInnerTexts(), ['Allow', 'Deny', 'In terminal']);
    await view.page.keyboard.press('a');
    assert.deepEqual((await calls(view.page)).decisions, [{ permId: 'po1', decision: 'allow' }]);
    await done(view);
  });

  it('draws tool input by tool, and raw text when it is not a JSON object', async () => {
    const edit = (edits) => JSON.stringify({ file_path: 'src/a.js', edits });
    const cases = [
      // toolName, toolInput, labels expected, blocks expected
      ['Bash', '{\n  "command": "ls \\"a', [], ['{\n  "command": "ls \\"a']],
      ['Bash', '[1, 2]', [], ['[1, 2]']],
      ['Bash', '', [], []],
      ['MultiEdit', edit([{ old_string: 'a', new_string: 'b' }]), ['File', 'Replace', 'With'], ['a', 'b']],
      [
        'MultiEdit',
        edit([{ old_string: 'a', new_string: '' }, 7]),
        ['File', 'Edit 1', 'Replace', 'With', 'Edit 2', 'Replace', 'With'],
        ['a', '(empty)', '(empty)', '(empty)'],
      ],
      ['Grep', JSON.stringify({ pattern: 'TODO', path: 'src' }), ['Path', 'Pattern'], []],
      ['WebFetch', JSON.stringify({ url: 'https://x.test', n: 2, z: null }), ['url', 'n', 'z'], []],
      ['Write', JSON.stringify({ file_path: 'a.txt', content: 'é'.repeat(2500) }), ['File', 'Content'], ['é'.repeat(1999) + '…']],
    ];
    const view = await ask('perm');
    for (const [toolName, toolInput, labels, blocks] of cases) {
      await reshape(view.page, 'm.perms[0].toolName = arg[0]; m.perms[0].toolInput = arg[1];', [toolName, toolInput]);
      const input = view.page.locator('.zk-perm-input');
      const got = await input
        .locator('.zk-perm-label, .zk-perm-group-label')
        .evaluateAll((els) => els.map((e) => e.textContent));
      assert.deepEqual(got, labels, `${toolName} ${toolInput.slice(0, 30)}`);
      assert.deepEqual(
        await input.locator('.zk-perm-block').evaluateAll((els) => els.map((e) => e.textContent)),
        blocks,
        `${toolName} blocks`,
      );
      if (toolInput === '') assert.equal(await input.innerText(), '(no input)');
    }
    await reshape(view.page, 'm.perms[0].toolName = "WebFetch"; m.perms[0].toolInput = arg;', JSON.stringify({ n: 2, z: null }));
    assert.deepEqual(await view.page.locator('.zk-perm-path').allInnerTexts(), ['2', '(empty)']);
    await done(view);
  });
});

describe('agent questions', () => {
  it('answers by option click or digit key, once, and digits stop at 9', async () => {
    const view = await ask('ask-detail');
    const options = Array.from({ length: 12 }, (_, i) => `Option ${i + 1}`);
    await reshape(view.page, 'm.asks[0].options = arg;', options);
    const keys = await view.page.locator('.zk-ask-option .zk-key').allInnerTexts();
    assert.deepEqual(keys, options.map((_, i) => String(i + 1)));
    await view.page.locator('.zk-ask-input').focus();
    await view.page.keyboard.press('2');
    assert.deepEqual((await calls(view.page)).answers, [], 'digits type into the free text');
    await view.page.locator('.zk-ask-input').evaluate((el) => el.blur());
    await view.page.keyboard.press('9');
    assert.deepEqual((await calls(view.page)).answers, [{ askId: 'ad1', answer: 'Option 9', kind: 'option' }]);
    await done(view);
  });

  it('two clicks send one answer; a failed answer lets the next click send again', async () => {
    const view = await ask('ask-detail');
    await view.page.evaluate(() => {
      const button = document.querySelector('.zk-ask-option');
      button.click();
      button.click();
    });
    assert.equal((await calls(view.page)).answers.length, 1);
    await done(view);

    const retry = await ask('ask-detail');
    const why =
      "Your answer was not saved because the disk that holds Tallyhand's data folder is full, so the agent is still waiting for it. Free some space and answer again.";
    await retry.page.evaluate((w) => window.__zkMock.failNext('answer_ask', w), why);
    await retry.page.locator('.zk-ask-option').first().click();
    await retry.page.locator('.zk-ask-failed').waitFor();
    assert.equal(await text(retry.page, '.zk-ask-failed'), why, 'the page says the answer was not saved');
    await retry.page.locator('.zk-ask-option').first().click();
    assert.deepEqual((await calls(retry.page)).answers.map((a) => a.answer), ['Version in the path (/v2/…)']);
    await done(retry);
  });

  it('sends typed text trimmed, and keeps typing, focus and caret across a state', async () => {
    const view = await ask('default');
    const input = view.page.locator('.zk-ask-input');
    await input.type('  Backfill later');
    await input.evaluate((el) => el.setSelectionRange(3, 6));
    await view.page.evaluate(() => window.__zkMock.push());
    const after = await view.page.evaluate(() => {
      const el = document.querySelector('.zk-ask-input');
      return [el.value, document.activeElement === el, el.selectionStart, el.selectionEnd];
    });
    assert.deepEqual(after, ['  Backfill later', true, 3, 6]);
    await view.page.keyboard.press('End');
    await view.page.keyboard.press('Enter');
    assert.deepEqual((await calls(view.page)).answers, [{ askId: 'a1', answer: 'Backfill later', kind: 'text' }]);
    await done(view);
  });

  it('in terminal, dismiss, Escape and the close button', async () => {
    const view = await ask('default');
    await view.page.getByRole('button', { name: 'In terminal' }).click();
    // The next question takes the first's place: the person looks at it before they answer.
    await look(view.page);
    await view.page.getByRole('button', { name: 'Dismiss' }).click();
    assert.deepEqual(
      (await calls(view.page)).answers.map((a) => [a.askId, a.answer, a.kind]),
      [
        ['a1', '', 'terminal'],
        ['a2', '', 'dismissed'],
      ],
    );
    await view.page.keyboard.press('Escape');
    await view.page.getByRole('button', { name: 'Close' }).click();
    assert.equal((await calls(view.page)).counts.hideWindow, 2);
    await done(view);
  });

  it('an orphaned question can only be dismissed', async () => {
    const view = await ask('ask-orphaned');
    assert.equal(await text(view.page, '.zk-ask-tag'), 'expired');
    assert.equal(
      await text(view.page, '.zk-ask-note'),
      'This question expired while Tallyhand was closed. It can no longer be answered.',
    );
    await view.page.keyboard.press('1');
    assert.deepEqual((await calls(view.page)).answers, []);
    await view.page.getByRole('button', { name: 'Dismiss' }).click();
    assert.deepEqual((await calls(view.page)).answers, [{ askId: 'or1', answer: '', kind: 'dismissed' }]);
    await done(view);
  });

  it('counts down, turns urgent in the last ten seconds and stops at 0:00', async () => {
    const view = await ask('default');
    const countdown = view.page.locator('.zk-ask-countdown');
    const cases = [
      [60_500, /^Times out in 1:0[01]$/, false],
      [8_000, /^Times out in 0:0[78]$/, true],
      [-5_000, /^Times out in 0:00$/, true],
    ];
    for (const [left, pattern, urgent] of cases) {
      await reshape(view.page, 'm.asks[0].timeoutAt = Date.now() + arg;', left);
      assert.match(await countdown.innerText(), pattern);
      assert.equal(await countdown.evaluate((el) => el.classList.contains('urgent')), urgent, `urgent at ${left}`);
    }
    await reshape(view.page, 'm.asks[0].timeoutAt = Date.now() + 3500;');
    const first = await countdown.innerText();
    await view.page.waitForFunction((t) => document.querySelector('.zk-ask-countdown').textContent !== t, first);
    await done(view);
  });
});

describe('a prompt that comes up by itself', () => {
  const waits = (page) => page.evaluate(() => [document.documentElement.dataset.keys, Boolean(document.querySelector('.zk-keys-wait'))]);
  const sent = async (page) => {
    const c = await calls(page);
    return [...c.decisions.map((d) => d.decision), ...c.answers.map((a) => `${a.kind}:${a.answer}`), ...Array(c.counts.hideWindow ?? 0).fill('hide')];
  };

  it('takes no key pressed as it shows, says keys wait, and takes them a second later', async () => {
    const cases = [
      // scenario, key (or text then Enter), what it sends once the second has passed
      ['perm', 'a', 'allow'],
      ['perm', 'Shift+D', 'deny'],
      ['perm', 'Escape', 'defer'],
      ['default', '1', 'option:Add a nullable column'],
      ['default', 'Escape', 'hide'],
      ['default', 'yes', 'text:yes'],
    ];
    for (const [scenario, key, answer] of cases) {
      const view = await askOnClock(scenario);
      const press = async () => {
        if (key.length > 1 && /^[a-z]+$/.test(key)) {
          await view.page.locator('.zk-ask-input').focus();
          await view.page.keyboard.type(key);
          await view.page.keyboard.press('Enter');
        } else {
          await view.page.keyboard.press(key);
        }
      };
      await view.page.clock.runFor(50);
      await press();
      assert.deepEqual(await sent(view.page), [], `${scenario} ${key}: nothing within 100 ms`);
      assert.deepEqual(await waits(view.page), ['wait', true], `${scenario} ${key}: the page says keys wait`);
      if (key === 'yes') await view.page.locator('.zk-ask-input').fill('');
      await view.page.clock.runFor(1100);
      assert.deepEqual(await waits(view.page), ['ready', false], `${scenario} ${key}: ready`);
      await press();
      assert.deepEqual(await sent(view.page), [answer], `${scenario} ${key}`);
      assert.deepEqual(view.errors, []);
      await view.release();
    }
  });

  it('waits again for a prompt that takes the place of an answered one', async () => {
    const view = await askOnClock('perm');
    await view.page.clock.runFor(1100);
    await view.page.keyboard.press('a');
    assert.deepEqual(await sent(view.page), ['allow']);
    // The question queued after it comes up in its place: the same key again answers nothing.
    await view.page.keyboard.press('1');
    assert.deepEqual(await sent(view.page), ['allow']);
    assert.deepEqual(await waits(view.page), ['wait', true]);
    await view.release();
  });

  it('takes a click on an answer once the person has seen the prompt: a second on it, or the pointer moved', async () => {
    const view = await askOnClock('perm');
    const allow = view.page.getByRole('button', { name: 'Allow', exact: true });
    await allow.click();
    assert.deepEqual(await sent(view.page), [], 'a click as it shows');
    assert.deepEqual(await waits(view.page), ['wait', true]);
    await view.page.clock.runFor(1100);
    await allow.click();
    assert.deepEqual(await sent(view.page), ['allow']);
    await view.release();

    const moved = await askOnClock('perm');
    await moved.page.mouse.move(20, 20);
    await moved.page.mouse.move(60, 90);
    assert.deepEqual(await waits(moved.page), ['ready', false]);
    await moved.page.getByRole('button', { name: 'Deny', exact: true }).click();
    assert.deepEqual(await sent(moved.page), ['deny'], 'no wait once the pointer moved on it');
    await moved.release();
  });

  it('takes nothing of a key held down across the showing, even after the second', async () => {
    const view = await askOnClock('empty');
    await view.page.keyboard.down('a');
    await reshape(view.page, 'm.perms = [{ id: "held", toolName: "Bash", toolInput: \'{"command":"ls"}\', createdAt: Date.now() }];');
    await view.page.locator('.zk-perm').waitFor();
    for (let i = 0; i < 3; i += 1) {
      await view.page.clock.runFor(800);
      await view.page.keyboard.down('a'); // the key repeats while held
    }
    await view.page.keyboard.up('a');
    assert.deepEqual(await sent(view.page), []);
    assert.deepEqual(await waits(view.page), ['wait', true]);
    // Let go, the second counts from then.
    await view.page.clock.runFor(1100);
    await view.page.keyboard.press('d');
    assert.deepEqual(await sent(view.page), ['deny']);
    await view.release();
  });

  it('shows first the prompt a toast’s click named, while it waits', async () => {
    const view = await ask('perm');
    assert.equal(await text(view.page, '.zk-ask-title'), 'Run Bash?');
    await reshape(view.page, 'm.askFront = "a:" + m.asks[0].id;');
    assert.equal(await view.page.locator('.zk-ask-question').count(), 1, 'the question, though the prompt came first');
    assert.equal(await text(view.page, '.zk-ask-badge'), '1 more waiting');
    await look(view.page);
    await view.page.keyboard.press('1');
    const answered = (await calls(view.page)).answers;
    assert.equal(answered.length, 1);
    assert.equal(answered[0].kind, 'option');
    // Answered, it is gone: the window shows the oldest again.
    assert.equal(await text(view.page, '.zk-ask-title'), 'Run Bash?');
    await done(view);
  });
});

describe('once the connection has ended', () => {
  it('says why for good and greys the prompt, which takes no more clicks', async () => {
    const cases = [
      [undefined, 'Tallyhand has quit. You can close this tab.'],
      [{ replaced: true }, 'Tallyhand opened this window again in another tab. You can close this one.'],
    ];
    for (const [how, said] of cases) {
      const view = await ask('default');
      await view.page.evaluate((h) => window.__zkMock.end(h), how);
      assert.equal(await view.page.locator('.zk-notice').innerText(), said);
      const main = await view.page.evaluate(() => {
        const el = document.getElementById('app');
        return { inert: el.inert, filter: getComputedStyle(el).filter };
      });
      assert.deepEqual(main, { inert: true, filter: 'grayscale(1)' });
      await view.page.locator('.zk-ask-option').first().click({ force: true, timeout: 2000 }).catch(() => {});
      assert.deepEqual((await calls(view.page)).answers, []);
      await done(view);
    }
  });
});

describe('form questions', () => {
  it('refuses an unanswered single choice, then sends the answers in order', async () => {
    const view = await ask('ask-form');
    const error = view.page.locator('.zk-ask-error');
    await view.page.keyboard.press('1');
    await view.page.getByRole('button', { name: 'Submit' }).click();
    assert.equal(await error.isVisible(), true);
    assert.equal(await error.innerText(), 'Please answer every required question.');
    assert.deepEqual((await calls(view.page)).answers, []);

    await view.page.getByRole('radio', { name: 'Stable' }).click();
    assert.equal(await error.isHidden(), true, 'a click hides the error');
    await view.page.getByRole('radio', { name: 'Beta' }).click();
    await view.page.getByRole('checkbox', { name: 'Bundle size' }).click();
    await view.page.getByRole('checkbox', { name: 'Unit tests' }).click();
    await view.page.getByRole('checkbox', { name: 'Lint' }).click();
    await view.page.getByRole('checkbox', { name: 'Lint' }).click();
    await view.page.locator('.zk-form-input').nth(1).fill('  also e2e ');
    await view.page.evaluate(() => window.__zkMock.push());
    assert.equal(
      await view.page.getByRole('radio', { name: 'Beta' }).getAttribute('aria-checked'),
      'true',
      'selections outlive a state',
    );
    await view.page.getByRole('button', { name: 'Submit' }).click();
    const [answer] = (await calls(view.page)).answers;
    assert.equal(answer.kind, 'form');
    assert.equal(
      answer.answer,
      JSON.stringify({
        answers: [
          { question: 'Where should the release be published?', selected: ['Beta'], header: 'Channel' },
          { question: 'Which checks should gate the release?', selected: ['Unit tests', 'Bundle size'], text: 'also e2e' },
        ],
      }),
    );
    await done(view);
  });

  it('a form with only a multi-select question submits an empty selection', async () => {
    const view = await ask('ask-form');
    await reshape(view.page, 'm.asks[0].questions.shift();');
    await view.page.getByRole('button', { name: 'Submit' }).click();
    assert.deepEqual(JSON.parse((await calls(view.page)).answers[0].answer), {
      answers: [{ question: 'Which checks should gate the release?', selected: [] }],
    });
    await done(view);
  });

  it('keeps the focus and caret of a form text input across a state', async () => {
    const view = await ask('ask-form');
    const input = view.page.locator('.zk-form-input').nth(1);
    await input.fill('abcdef');
    await input.evaluate((el) => el.setSelectionRange(2, 2));
    await view.page.evaluate(() => window.__zkMock.push());
    const after = await view.page.evaluate(() => {
      const el = document.activeElement;
      return [el.dataset.question, el.value, el.selectionStart];
    });
    assert.deepEqual(after, ['1', 'abcdef', 2]);
    await done(view);
  });
});

describe('window size', () => {
  it('sends its natural height once per change and only after a state', async () => {
    const view = await ask('perm');
    const heights = async () => (await calls(view.page)).askHeights;
    const [first] = await heights();
    const natural = await view.page.evaluate(() => {
      const main = document.querySelector('.zk-ask');
      main.style.height = 'auto';
      main.style.maxHeight = 'none';
      const h = document.querySelector('.zk-header').offsetHeight + document.querySelector('.zk-ask-content').scrollHeight;
      main.style.height = '';
      main.style.maxHeight = '';
      return h;
    });
    assert.equal(first, natural);
    await view.page.evaluate(() => window.__zkMock.push());
    assert.equal((await heights()).length, 1, 'same content, no new request');
    await reshape(view.page, 'm.perms = []; m.asks = [];');
    const after = await heights();
    assert.equal(after.length, 2);
    assert.ok(after[1] < first, `a shorter view asks for less (${after})`);
    await view.page.keyboard.press('Escape');
    assert.equal((await heights()).length, 2, 'the user’s own actions do not resize');
    await done(view);
  });

  it('a very long prompt asks for more than the window may grow and scrolls inside', async () => {
    const view = await ask('ask-detail', { height: 640 });
    await reshape(view.page, 'm.asks[0].options = Array.from({ length: 30 }, (_, i) => "Choice " + i);');
    const last = (await calls(view.page)).askHeights.at(-1);
    assert.ok(last > 640, `natural height ${last}`);
    const scrolls = await view.page.evaluate(() => {
      const c = document.querySelector('.zk-ask-content');
      return c.scrollHeight > c.clientHeight && document.scrollingElement.scrollHeight <= window.innerHeight;
    });
    assert.equal(scrolls, true);
    await done(view);
  });
});

describe('in a browser tab', () => {
  const inTab = (scenario) => `${server.url}/ask.html?scenario=${scenario}&story=off&machine=tab`;

  it('the close button closes a tab the page may close', async () => {
    // A tab opened for the page alone, as the desktop's opener opens it: one a page may close.
    const { context, page: opener, release } = await borrowContext(
      browser,
      { viewport: { width: 420, height: 640 } },
      { fresh: true },
    );
    try {
      const [page] = await Promise.all([
        context.waitForEvent('page'),
        opener.evaluate((url) => void window.open(url), inTab('default')),
      ]);
      await previewLoaded(page);
      await page.waitForSelector('.zk-ask-content > *');
      const closed = page.waitForEvent('close', { timeout: 10_000 });
      await page.getByRole('button', { name: 'Close' }).click();
      await closed;
      assert.equal(page.isClosed(), true);
    } finally {
      await release();
    }
  });

  it('where the browser keeps the tab, says how to close it and where the question waits', async () => {
    const cases = [
      // scenario, what the page says
      ['default', 'Your browser keeps this tab open: close it with Ctrl+W. It still waits in Tallyhand’s popup, and a click on its toast opens it again in a new tab.'],
      ['empty', 'Your browser keeps this tab open: close it with Ctrl+W.'],
    ];
    for (const [scenario, said] of cases) {
      const view = await openPage(browser, `${server.url}/ask.html?scenario=empty&story=off`);
      // A page with another before it in the tab's history: no script may close that tab.
      await view.page.goto(inTab(scenario));
      await previewLoaded(view.page);
      await view.page.waitForSelector('.zk-ask-content > *');
      assert.equal(await view.page.locator('.zk-ask-stays').isVisible(), false);
      await view.page.getByRole('button', { name: 'Close' }).click();
      await view.page.locator('.zk-ask-stays').waitFor();
      assert.equal(await view.page.locator('.zk-ask-stays').textContent(), said, scenario);
      assert.equal(view.page.isClosed(), false);
      const sent = await calls(view.page);
      assert.equal(sent.counts.hideWindow ?? 0, 0, 'a tab is not hidden');
      assert.deepEqual([sent.answers.length, sent.decisions.length], [0, 0], 'nothing answered');
      await done(view);
    }
  });

  it('stands centred in a tab wider and taller than the window, filling a tab of its own size', async () => {
    const cases = [
      // viewport, the box's centre, width, and height (null: its content's, at most 640)
      [{ width: 1600, height: 1000 }, [800, 500], 420, null],
      [{ width: 420, height: 640 }, [210, 320], 420, 640],
      [{ width: 1000, height: 500 }, [500, 250], 420, 500],
    ];
    for (const [viewport, centre, width, height] of cases) {
      const view = await openPage(browser, inTab('default'), viewport);
      await view.page.waitForSelector('.zk-ask-content > *');
      const b = await view.page.locator('#app').boundingBox();
      const where = JSON.stringify(viewport);
      assert.deepEqual([b.x + b.width / 2, b.y + b.height / 2, b.width].map(Math.round), [...centre, width], where);
      if (height !== null) assert.equal(Math.round(b.height), height, where);
      else assert.ok(b.height > 200 && b.height < 640, `${where}: ${b.height}`);
      if (viewport.width === 1600) await screenshot(view.page, 'ask-in-tab');
      await done(view);
    }
  });
});

describe('screenshots', () => {
  it('saves the ask window in both themes', async () => {
    for (const colorScheme of ['dark', 'light']) {
      for (const scenario of ['perm', 'ask-form']) {
        const view = await ask(scenario, { colorScheme, height: 420 });
        await screenshot(view.page, `ask-${scenario}-${colorScheme}`);
        await done(view);
      }
    }
  });
});
