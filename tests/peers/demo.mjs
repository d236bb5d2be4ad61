// ./dev demo: a short agent session through halvane-mcp serve against a local
// sandbox (test CA, seat, issuer and sign-in service on loopback, a private
// keyring). It lists the seat's tools, calls two, and shows what went over
// the wire between the agent and the bridge. Leaves nothing running.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { clearSignIn, halvaneBinary, startSandbox } from './sandbox.mjs';

const dim = (s) => (process.stdout.isTTY ? `\x1b[2m${s}\x1b[0m` : s);
const bold = (s) => (process.stdout.isTTY ? `\x1b[1m${s}\x1b[0m` : s);
const clip = (s, n = 160) => (s.length > n ? `${s.slice(0, n)}…` : s);

function say(text) {
  console.log(`\n${bold(text)}`);
}

// Shows each JSON-RPC message as it crosses the bridge's standard input/output.
function tap(transport) {
  const send = transport.send.bind(transport);
  transport.send = async (message) => {
    console.log(`  agent → bridge  ${clip(JSON.stringify(message))}`);
    return send(message);
  };
  const started = transport.start.bind(transport);
  transport.start = async () => {
    await started();
    const deliver = transport.onmessage;
    transport.onmessage = (message) => {
      console.log(`  bridge → agent  ${clip(JSON.stringify(message))}`);
      deliver?.(message);
    };
  };
  return transport;
}

const box = await startSandbox();
try {
  say('1. A local sandbox: issuer, sign-in service and seat on loopback, with a test CA');
  console.log(`  issuer  ${box.issuerUrl}\n  sign-in ${box.signinUrl}/auth/v1\n  seat    ${box.seatUrl}`);

  say('2. A sign-in in the sandbox keyring (a private Secret Service, not yours)');
  await box.savePasswordSignIn();
  console.log('  saved under service=halvane-mcp user=sign-in');

  say('3. The agent starts `halvane-mcp serve` and speaks MCP to it');
  const args = ['serve', ...box.serveArgs()];
  console.log(dim(`  $ halvane-mcp ${args.map((a) => (a.includes('/tmp/') ? '…/' + a.split('/').pop() : a)).join(' ')}`));
  const transport = tap(new StdioClientTransport({
    command: halvaneBinary(), args, env: { ...process.env }, stderr: 'pipe',
  }));
  transport.stderr?.on('data', (chunk) => process.stdout.write(dim(`  [stderr] ${chunk}`)));
  const client = new Client({ name: 'demo-agent', version: '1.0.0' });
  await client.connect(transport);

  say('4. tools/list');
  const { tools } = await client.listTools();
  for (const tool of tools) console.log(`  - ${tool.name}: ${tool.description ?? ''}`);

  say('5. tools/call echo');
  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hello from the agent' } });
  console.log(`  result: ${echoed.content.map((c) => c.text).join(' ')}`);

  say('6. tools/call structured');
  const structured = await client.callTool({ name: 'structured', arguments: {} });
  console.log(`  result: ${JSON.stringify(structured.structuredContent ?? structured.content)}`);

  await client.close();
  const counts = await box.admin('issuer-counts');
  say('7. What the issuer saw');
  console.log(`  metadata requests ${counts.metadata}, token exchanges ${counts.exchange}: one seat token served every call`);
} finally {
  await clearSignIn();
  await box.close();
}
