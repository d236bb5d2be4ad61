// The official TypeScript SDK clients over stdio, each started with the
// command and args of the README's entry and the environment the SDK itself
// passes (its default: HOME, LOGNAME, PATH, SHELL, TERM, USER): v1
// (@modelcontextprotocol/sdk), and v2 (@modelcontextprotocol/client) in each
// of its version negotiation modes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  hostRequire, hostVersion, readmeEntry, report, startHostSession,
} from './support/host_session.mjs';

let session;
let entry;

before(async () => {
  session = await startHostSession();
  entry = JSON.parse(readmeEntry('MCP Inspector', session.box)).mcpServers.seat;
  // The SDKs take PATH from this process to find `halvane-mcp`.
  process.env.PATH = session.env.PATH;
});
after(async () => {
  await session?.box.close();
});

// Connects, pings (where the era has ping: 2026-07-28 has not), lists the
// tools and calls every one; gives what passed.
async function exercise({ Client, StdioClientTransport }, options = {}, { ping = true } = {}) {
  const transport = new StdioClientTransport({ command: entry.command, args: entry.args, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'hosts-check', version: '1.0.0' }, options);
  await client.connect(transport).catch((error) => assert.fail(`connect: ${error.message}; stderr: ${stderr}`));
  try {
    if (ping) await client.ping();
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const name of ['echo', 'fail', 'structured', 'café', 'wait']) assert.ok(names.includes(name), names.join());
    for (const tool of tools) {
      const args = { echo: { text: 'from the sdk' }, wait: { ms: 1 } }[tool.name] ?? {};
      const result = await client.callTool({ name: tool.name, arguments: args });
      assert.equal(result.isError === true, tool.name === 'fail', `${tool.name}: ${JSON.stringify(result)}`);
      if (tool.name === 'echo') assert.match(result.content[0].text, /from the sdk/);
      if (tool.name === 'structured') assert.ok(result.structuredContent, JSON.stringify(result));
    }
    return [`${ping ? 'ping, ' : ''}tools/list (${names.length} tools), tools/call ${names.join(' ')}`];
  } finally {
    await client.close();
  }
}

test('the v1 SDK client', async () => {
  const sdk = {
    ...hostRequire('@modelcontextprotocol/sdk/client/index.js'),
    ...hostRequire('@modelcontextprotocol/sdk/client/stdio.js'),
  };
  const passed = await exercise(sdk);
  report('MCP SDK client v1 (@modelcontextprotocol/sdk)', hostVersion('@modelcontextprotocol/sdk'), passed);
});

test('the v2 SDK client, legacy, auto and pinned to 2026-07-28', async () => {
  const sdk = {
    ...hostRequire('@modelcontextprotocol/client'),
    ...hostRequire('@modelcontextprotocol/client/stdio'),
  };
  const passed = [];
  for (const [label, mode] of [['legacy', 'legacy'], ['auto', 'auto'], ['pinned 2026-07-28', { pin: '2026-07-28' }]]) {
    await test(label, async () => {
      const [what] = await exercise(sdk, { versionNegotiation: { mode } }, { ping: mode === 'legacy' });
      passed.push(`${label}: ${what}`);
    });
  }
  report('MCP SDK client v2 (@modelcontextprotocol/client)', hostVersion('@modelcontextprotocol/client'),
    passed.length ? passed : ['nothing']);
});
