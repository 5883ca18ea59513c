// An agent reaching the real program through its MCP server, as Claude Code does: one session per
// call, initialised, then the tool call. The server's address and token come from the data folder.
import { until } from './until.js';

async function post(config, session, body) {
  return fetch(`http://127.0.0.1:${config.port}/mcp`, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      authorization: `Bearer ${config.token}`,
      ...(session ? { 'mcp-session-id': session } : {}),
    },
    body: JSON.stringify(body),
  });
}

/** Calls `tool` with `args` through the program whose data folder `world` reads: the reply's text. */
export async function callTool(world, tool, args) {
  const config = await until('mcp.json', () => world.json('mcp.json'));
  const init = await post(config, undefined, {
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'page-test', version: '1' } },
  });
  const session = init.headers.get('mcp-session-id') ?? undefined;
  await init.text();
  await (await post(config, session, { jsonrpc: '2.0', method: 'notifications/initialized' })).text();
  const call = await post(config, session, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: tool, arguments: args } });
  return call.text();
}
