// The seat's MCP side for tests: a fresh McpServer per request (the seat is
// stateless), with the tools and the "server/discover" request the program
// forwards. `state` is the seat peer's shared state (config and counters).
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import * as z from 'zod';

export const NON_ASCII_TOOL = 'café';

const discoverRequest = z.object({
  method: z.literal('server/discover'),
  params: z.optional(z.looseObject({})),
});

// The SDK warns on every registration of a name outside its recommended
// characters; the seat must offer such a name, and a new server is made per
// request, so the warning is silenced for that one registration.
function registerQuietly(server, name, config, handler) {
  const warn = console.warn;
  console.warn = () => {};
  try {
    server.registerTool(name, config, handler);
  } finally {
    console.warn = warn;
  }
}

const sleep = (ms, signal) =>
  new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });

const text = (value) => ({ content: [{ type: 'text', text: value }] });

// Progress goes out when the caller asked for it with a token, or when a test
// scripted it; with JSON answers the transport drops it, as a real seat would.
async function sendProgress(state, extra) {
  const asked = extra._meta?.progressToken;
  const count = asked !== undefined ? Math.max(1, state.config.progress) : state.config.progress;
  for (let i = 1; i <= count; i += 1) {
    await extra.sendNotification({
      method: 'notifications/progress',
      params: { progressToken: asked ?? 'seat-scripted', progress: i, total: count },
    });
  }
}

export function makeSeatServer(state) {
  const server = new McpServer(
    { name: 'seat-peer', version: '1.0.0' },
    { capabilities: { tools: {} } },
  );
  server.registerTool(
    'echo',
    { description: 'Echoes its arguments as JSON text.', inputSchema: z.looseObject({}) },
    async (args) => text(JSON.stringify(args)),
  );
  server.registerTool(
    'wait',
    { description: 'Waits the given milliseconds, then answers.', inputSchema: { ms: z.number().int().min(0) } },
    async ({ ms }, extra) => {
      await sendProgress(state, extra);
      await sleep(ms, extra.signal);
      return text(`waited ${ms} ms`);
    },
  );
  registerQuietly(
    server,
    NON_ASCII_TOOL,
    { description: 'A tool whose name is not ASCII.', inputSchema: z.looseObject({}) },
    async () => text('☕'),
  );
  server.registerTool(
    'fail',
    { description: 'A tool run that fails.', inputSchema: z.looseObject({}) },
    async () => ({ ...text('the tool failed'), isError: true }),
  );
  server.registerTool(
    'structured',
    {
      description: 'Content with structured content.',
      inputSchema: z.looseObject({}),
      outputSchema: { answer: z.number() },
    },
    async () => ({ ...text('{"answer":42}'), structuredContent: { answer: 42 }, resultType: 'complete' }),
  );
  server.server.setRequestHandler(discoverRequest, async () => ({
    instructions: state.config.instructions,
  }));
  return server;
}
