// A stand-in for the model API on 127.0.0.1: every message request gets one
// short streamed reply with token usage. Prints the port it listens on, then
// logs one line per request to stderr.
import http from 'node:http';

const reply = 'Hello from the stand-in model.';
const usage = { input_tokens: 42, cache_creation_input_tokens: 7, cache_read_input_tokens: 0, output_tokens: 9 };

function message(model) {
  return {
    id: 'msg_standin', type: 'message', role: 'assistant', model,
    content: [{ type: 'text', text: reply }],
    stop_reason: 'end_turn', stop_sequence: null, usage,
  };
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    process.stderr.write(`${req.method} ${req.url} ${body.length}\n`);
    const url = req.url.split('?')[0];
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
    if (!parsed.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(message(model)));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
    const start = message(model);
    send('message_start', { type: 'message_start', message: { ...start, content: [], stop_reason: null, usage: { ...usage, output_tokens: 1 } } });
    send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: reply } });
    send('content_block_stop', { type: 'content_block_stop', index: 0 });
    send('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
    send('message_stop', { type: 'message_stop' });
    res.end();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
