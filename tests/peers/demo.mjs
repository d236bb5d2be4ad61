// ./dev demo: a new user's whole journey against a local sandbox (test CA,
// seat, issuer and sign-in service on loopback, a private keyring):
// `login --device` (the sandbox's person confirms by itself), `doctor`, an
// agent session through `serve` that lists the seat's tools and calls two
// while showing what goes over the wire, and `logout`. Leaves nothing running.
import { spawn } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { clearSignIn, halvaneBinary, startSandbox } from './sandbox.mjs';

// Runs the program as a person would in a terminal, showing what it prints.
function command(args) {
  const shown = args.map((a) => (a.includes('/tmp/') ? `…/${a.split('/').pop()}` : a)).join(' ');
  console.log(dim(`  $ halvane-mcp ${shown}`));
  return new Promise((resolve, reject) => {
    const child = spawn(halvaneBinary(), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const indent = (chunk) => chunk.toString().replace(/^(?=.)/gm, '  ');
    child.stdout.on('data', (c) => process.stdout.write(indent(c)));
    child.stderr.on('data', (c) => process.stdout.write(indent(c)));
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`halvane-mcp ${args[0]} ended with ${code}`))));
  });
}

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

  say('2. Sign this agent in with a link and a code (the sandbox confirms by itself)');
  await command(['login', '--device', '--issuer', box.issuerUrl, '--client', 'demo-agent', '--issuer-cert', box.caPath]);

  say('3. Check the sign-in, the token and the seat');
  await command(['doctor', '--seat-cert', box.caPath, '--issuer-cert', box.caPath]);

  say('4. The agent starts `halvane-mcp serve` and speaks MCP to it');
  const args = ['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath];
  console.log(dim(`  $ halvane-mcp ${args.map((a) => (a.includes('/tmp/') ? '…/' + a.split('/').pop() : a)).join(' ')}`));
  const transport = tap(new StdioClientTransport({
    command: halvaneBinary(), args, env: { ...process.env }, stderr: 'pipe',
  }));
  transport.stderr?.on('data', (chunk) => process.stdout.write(dim(`  [stderr] ${chunk}`)));
  const client = new Client({ name: 'demo-agent', version: '1.0.0' });
  await client.connect(transport);

  say('5. tools/list');
  const { tools } = await client.listTools();
  for (const tool of tools) console.log(`  - ${tool.name}: ${tool.description ?? ''}`);

  say('6. tools/call echo');
  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hello from the agent' } });
  console.log(`  result: ${echoed.content.map((c) => c.text).join(' ')}`);

  say('7. tools/call structured');
  const structured = await client.callTool({ name: 'structured', arguments: {} });
  console.log(`  result: ${JSON.stringify(structured.structuredContent ?? structured.content)}`);

  await client.close();
  const counts = await box.admin('issuer-counts');
  console.log(dim(`  (the issuer granted ${counts.granted} seat tokens by refresh grant for the whole session and the doctor)`));

  say('8. Sign out');
  await command(['logout', '--issuer-cert', box.caPath]);
} finally {
  await clearSignIn();
  await box.close();
}
