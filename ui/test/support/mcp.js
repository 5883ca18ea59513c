// An agent reaching the real program through its MCP server, as Claude Code does: one session per
// call, initialised, then the tool call. The server's address and token come from the data folder.
import { until } from './until.js';

/**
 * One request and its whole reply: `{ headers, text }`. A connection that fails or ends before the
 * reply is whole (the program died or cut it) rejects with a sentence that says what was waited for,
 * not the bare "fetch failed" or "terminated" of the fetch underneath.
 */
async function post(config, session, body, waitingFor) {
  try {
    const res = await fetch(`http://127.0.0.1:${config.port}/mcp`, {
      method: 'POST',
      headers: {
        'content-type': 'application/json',
        accept: 'application/json, text/event-stream',
        authorization: `Bearer ${config.token}`,
        ...(session ? { 'mcp-session-id': session } : {}),
      },
      body: JSON.stringify(body),
    });
    return { headers: res.headers, text: await res.text() };
  } catch (e) {
    const why = e.cause?.message ?? e.message;
    throw new Error(`the connection to the program's MCP server failed while waiting for ${waitingFor}: ${why}`, { cause: e });
  }
}

/** Calls `tool` with `args` through the program whose data folder `world` reads: the reply's text. */
export async function callTool(world, tool, args) {
  const config = await until('mcp.json', () => world.json('mcp.json'));
  const init = await post(
    config,
    undefined,
    {
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'page-test', version: '1' } },
    },
    'the answer to `initialize`',
  );
  const session = init.headers.get('mcp-session-id') ?? undefined;
  await post(config, session, { jsonrpc: '2.0', method: 'notifications/initialized' }, 'the initialised notice to be taken');
  const call = await post(
    config,
    session,
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: tool, arguments: args } },
    `the answer to \`${tool}\``,
  );
  return call.text;
}
