// A stand-in for the model API on 127.0.0.1: every message request gets one
// short streamed reply with token usage. Prints the port it listens on, then
// logs one line per request to stderr.
//
// A prompt that says "PLEASE_RUN: <command>" is answered with a Bash tool call
// for that command, so Claude Code asks for permission; the request that
// carries the tool's result is answered with "Tool result: <text>", and the
// result is logged as a line "TOOL_RESULT <json>".
//
// "PLEASE_CALL: <tool> <json input>" does the same for any tool the request
// offers by that name (an MCP tool, for example), with that input (the rest
// of the line). An MCP tool whose server is still connecting is waited for
// first, through Claude Code's own tool for that; a tool that is still not
// offered gets the usual greeting and a word that it is not, and that call
// is not made later. Every request logs the names of the tools it offers as
// "TOOLS <json>".
//
// "PLEASE_AGENTS: <json array of commands>" starts one agent per command, all
// in one message (Claude Code runs them in the background); each agent is
// told "PLEASE_RUN: <command>", so each asks for permission in turn.
//
// Claude Code refuses a command that starts with a long `sleep`; a command
// that runs a while is asked for with something else that waits, such as
// "PLEASE_RUN: timeout 40 tail -f /dev/null".
//
// "PLEASE_WAIT: <ms>" in the last user message holds the answer back that
// long, so a test can watch a session while its prompt runs.
//
// A test may also script the reply to a prompt without writing the directive
// into it, through a control endpoint on the same server:
//   POST /__script {"match": "<text in the prompt>", "text": "<reply>"}
//   POST /__script {"match": "<text in the prompt>", "tool": {"name": "<tool>", "input": {…}}}
// with an optional "delayMs" that holds the reply back like PLEASE_WAIT.
// The latest prompt a rule matches is answered by that rule once (a tool call
// only where the request offers the tool); what follows it in the conversation
// gets the usual answers. GET /__results lists every tool result received.
//
// "PLEASE_USAGE: <n>" in the last user message reports <n> input tokens for
// the answer, so a test can tell a context share apart from the default one.
import http from 'node:http';

const reply = 'Hello from the stand-in model.';
const notOffered = `${reply} The tool asked for is not offered.`;
const usage = { input_tokens: 42, cache_creation_input_tokens: 7, cache_read_input_tokens: 0, output_tokens: 9 };

function message(model, text = reply, used = usage) {
  return {
    id: 'msg_standin', type: 'message', role: 'assistant', model,
    content: [{ type: 'text', text }],
    stop_reason: 'end_turn', stop_sequence: null, usage: used,
  };
}

// The usage the request's last user message asks for.
function usageFor(request) {
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const last = messages.filter((m) => m.role === 'user').pop();
  const blocks = typeof last?.content === 'string' ? [{ type: 'text', text: last.content }] : last?.content ?? [];
  for (const b of blocks) {
    const m = typeof b.text === 'string' && b.text.match(/PLEASE_USAGE: (\d+)/);
    if (m) return { ...usage, input_tokens: Number(m[1]) };
  }
  return usage;
}

// Replies a test scripted per prompt, and the tool results received.
const rules = [];
const results = [];

const blocksOf = (m) => (typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content ?? []);

// The scripted reply for the conversation's latest prompt that a rule matches,
// unless the model has answered that prompt already.
function scripted(request) {
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const offered = (request.tools ?? []).map((t) => t.name);
  // Claude Code's side requests (titles, summaries) offer no tools.
  if (rules.length === 0 || offered.length === 0) return null;
  let at = -1;
  let rule = null;
  messages.forEach((m, i) => {
    if (m.role !== 'user') return;
    for (const b of blocksOf(m)) {
      if (typeof b.text !== 'string') continue;
      const r = rules.findLast((x) => b.text.includes(x.match));
      if (r) {
        at = i;
        rule = r;
      }
    }
  });
  if (!rule) return null;
  const since = messages.slice(at + 1).filter((m) => m.role === 'assistant').flatMap(blocksOf);
  if (since.some((b) => !isWait(b))) return null;
  if (rule.tool) {
    if (offered.includes(rule.tool.name)) return { tool: rule.tool, delayMs: rule.delayMs };
    return waitFor(request, rule.tool.name, messages.filter((m) => m.role === 'assistant').flatMap(blocksOf).filter(isWait));
  }
  return { text: rule.text, delayMs: rule.delayMs };
}

// Claude Code sends a turn without waiting for MCP servers still connecting
// (on a busy machine that can take many seconds) and offers a tool that
// waits for them. Asked for a tool of such a server, the stand-in calls it,
// as a model would, again while its result says the server is still
// connecting (each call waits a few seconds), at most `kMaxWaits` times in
// a conversation.
const kWaitTool = 'WaitForMcpServers';
const kMaxWaits = 30;
const isWait = (b) => b.type === 'tool_use' && b.name === kWaitTool;

// The wait for the server of the MCP tool `name`, or null when there is
// nothing to wait for: not an MCP tool, no wait tool on offer, or the last
// wait's result says the server is ready or will never be.
function waitFor(request, name, waits) {
  const server = name.match(/^mcp__(.+?)__/);
  if (!server || !(request.tools ?? []).some((t) => t.name === kWaitTool) || waits.length >= kMaxWaits) return null;
  if (waits.length > 0) {
    const id = waits[waits.length - 1].id;
    const result = (request.messages ?? []).filter((m) => m.role === 'user').flatMap(blocksOf)
      .find((b) => b.type === 'tool_result' && b.tool_use_id === id);
    const text = typeof result?.content === 'string' ? result.content
      : (result?.content ?? []).map((c) => c.text ?? '').join('');
    if (!/still connecting/i.test(text)) return null;
  }
  return { tool: { name: kWaitTool, input: { servers: [server[1]] } } };
}

// What to answer: the last user message decides. Only requests that offer
// the Bash tool get a tool call (Claude Code's side requests offer none).
function plan(request) {
  const messages = Array.isArray(request.messages) ? request.messages : [];
  // Claude Code may put a system message after the user's turn.
  const last = messages.filter((m) => m.role !== 'system').pop();
  const parts = typeof last?.content === 'string' ? [{ type: 'text', text: last.content }] : last?.content ?? [];
  // Claude Code folds earlier tool results and a new prompt into one message
  // (and the stand-in's replies into one, all having one id), so the whole
  // conversation decides: a prompt asking for a tool call that no call has
  // answered yet gets one (a wait for MCP servers is no answer); otherwise
  // the latest result is reported.
  const blocks = blocksOf;
  const asks = messages.filter((m) => m.role === 'user').flatMap(blocks)
    .filter((b) => typeof b.text === 'string' && /PLEASE_(RUN|CALL): /.test(b.text));
  const uses = messages.filter((m) => m.role === 'assistant').flatMap(blocks).filter((b) => b.type === 'tool_use');
  // The agents started for PLEASE_AGENTS answer no PLEASE_RUN of this conversation.
  const calls = uses.filter((b) => b.name !== 'Agent' && !isWait(b));
  const offers = (name) => (request.tools ?? []).some((t) => t.name === name);
  const script = scripted(request);
  if (script) return script;
  const agents = messages.filter((m) => m.role === 'user').flatMap(blocks)
    .map((b) => typeof b.text === 'string' && b.text.match(/PLEASE_AGENTS: (\[.*\])/)).filter(Boolean);
  if (agents.length > 0 && !uses.some((b) => b.name === 'Agent') && offers('Agent')) {
    const commands = JSON.parse(agents[agents.length - 1][1]);
    return {
      tools: commands.map((command, i) => ({
        name: 'Agent',
        input: { description: `Agent ${i + 1} runs a command`, prompt: `PLEASE_RUN: ${command}`, subagent_type: 'general-purpose' },
      })),
    };
  }
  // A call asked for before Claude Code offered its tool (its MCP server not
  // connected yet) was answered with words, and is not asked for again.
  const declined = messages.filter((m) => m.role === 'assistant').flatMap(blocks)
    .filter((b) => b.type === 'text' && b.text === notOffered).length;
  if (asks.length > calls.length + declined) {
    const text = asks[asks.length - 1].text;
    // The directive's own line: Claude Code may add text of its own after it.
    const run = text.match(/PLEASE_RUN: ([^\n]+)/);
    if (run && offers('Bash')) {
      return { tool: { name: 'Bash', input: { command: run[1].trim(), description: 'Run the command the test asked for' } } };
    }
    const call = text.match(/PLEASE_CALL: (\S+) ([^\n]+)/);
    if (call && offers(call[1])) {
      try {
        return { tool: { name: call[1], input: JSON.parse(call[2].trim()) } };
      } catch {
        return { text: `The input for ${call[1]} is not JSON: ${call[2]}` };
      }
    }
    const wait = call && waitFor(request, call[1], uses.filter(isWait));
    if (wait) return wait;
    if (call && (request.tools ?? []).length > 0) return { text: notOffered };
  }
  const resultAt = parts.findLastIndex((p) => p.type === 'tool_result');
  if (resultAt >= 0) {
    const result = parts[resultAt];
    const content = typeof result.content === 'string' ? result.content
      : (result.content ?? []).map((c) => c.text ?? '').join('');
    return { result: { content, is_error: !!result.is_error }, text: `Tool result: ${content}` };
  }
  return {};
}

let toolCalls = 0;
// One message of tool calls, one content block each.
function streamToolCalls(res, model, tools) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  const start = message(model, '');
  send('message_start', { type: 'message_start', message: { ...start, content: [], stop_reason: null, usage: { ...usage, output_tokens: 1 } } });
  tools.forEach((tool, index) => {
    const id = `toolu_standin_${++toolCalls}`;
    send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id, name: tool.name, input: {} } });
    send('content_block_delta', { type: 'content_block_delta', index,
      delta: { type: 'input_json_delta', partial_json: JSON.stringify(tool.input) } });
    send('content_block_stop', { type: 'content_block_stop', index });
  });
  send('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  send('message_stop', { type: 'message_stop' });
  res.end();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    process.stderr.write(`${req.method} ${req.url} ${body.length}\n`);
    const url = req.url.split('?')[0];
    if (url === '/__script' || url === '/__results') {
      control(req.method, url, body, res);
      return;
    }
    if (req.method !== 'POST' || !url.endsWith('/v1/messages')) {
      if (url.endsWith('/count_tokens')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ input_tokens: 42 }));
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
      return;
    }
    let parsed = {};
    try { parsed = JSON.parse(body); } catch { /* answered all the same */ }
    const model = parsed.model || 'claude-standin';
    const wait = holdBack(parsed);
    if (wait > 0) {
      setTimeout(() => answer(res, parsed, model), wait);
      return;
    }
    answer(res, parsed, model);
  });
});

function control(method, url, body, res) {
  const json = (status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  if (url === '/__results' && method === 'GET') return json(200, results);
  if (url !== '/__script' || method !== 'POST') return json(405, { error: 'not allowed' });
  let rule;
  try {
    rule = JSON.parse(body);
  } catch {
    return json(400, { error: 'the rule is not JSON' });
  }
  const tool = rule?.tool;
  const valid = typeof rule?.match === 'string' && rule.match !== '' &&
    (typeof rule.text === 'string' || (typeof tool?.name === 'string' && typeof tool.input === 'object' && tool.input !== null));
  if (!valid) return json(400, { error: 'a rule needs "match" and either "text" or "tool" {name, input}' });
  const delayMs = Math.min(Math.max(Number(rule.delayMs) || 0, 0), 60000);
  rules.push(tool ? { match: rule.match, tool: { name: tool.name, input: tool.input }, delayMs } : { match: rule.match, text: rule.text, delayMs });
  return json(200, { rules: rules.length });
}

// How long the request's last user message asks the answer to wait.
function holdBack(request) {
  const script = scripted(request);
  if (script?.delayMs) return script.delayMs;
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const last = messages.filter((m) => m.role === 'user').pop();
  const blocks = typeof last?.content === 'string' ? [{ type: 'text', text: last.content }] : last?.content ?? [];
  for (const b of blocks) {
    const m = typeof b.text === 'string' && b.text.match(/PLEASE_WAIT: (\d+)/);
    if (m) return Math.min(Number(m[1]), 60000);
  }
  return 0;
}

function answer(res, parsed, model) {
  const turn = plan(parsed);
  if (Array.isArray(parsed.tools)) process.stderr.write(`TOOLS ${JSON.stringify(parsed.tools.map((t) => t.name))}\n`);
  if (turn.result !== undefined) {
    process.stderr.write(`TOOL_RESULT ${JSON.stringify(turn.result)}\n`);
    results.push(turn.result);
  }
  if (turn.tool || turn.tools) {
    streamToolCalls(res, model, turn.tools ?? [turn.tool]);
    return;
  }
  const text = turn.text ?? reply;
  const used = usageFor(parsed);
  if (!parsed.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(message(model, text, used)));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  const start = message(model, text, used);
  send('message_start', { type: 'message_start', message: { ...start, content: [], stop_reason: null, usage: { ...used, output_tokens: 1 } } });
  send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } });
  send('content_block_stop', { type: 'content_block_stop', index: 0 });
  send('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  send('message_stop', { type: 'message_stop' });
  res.end();
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
