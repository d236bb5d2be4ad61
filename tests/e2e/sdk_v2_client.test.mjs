// halvane-mcp serve driven by the official v2 SDK client over stdio, in each
// of its ways of choosing the protocol: the older revisions' initialize
// ('legacy'), a server/discover probe that falls back if need be ('auto'),
// and the per-request revision alone (pinned to 2026-07-28). Each connects,
// lists the sandbox seat's tools, calls every one of them and pings where its
// revision has a ping.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import { clearSignIn, halvaneBinary, startSandbox } from '../peers/sandbox.mjs';

let box;

before(async () => {
  box = await startSandbox();
});
after(async () => {
  await clearSignIn();
  await box?.close();
});
beforeEach(async () => {
  await box.admin('reset');
  await box.admin('issuer-script', { seats: [box.seatUrl] });
  await box.savePasswordSignIn();
});

// What each sandbox tool is called with, and what its reply must show.
const calls = {
  echo: { args: { text: 'hi' }, text: '{"text":"hi"}' },
  wait: { args: { ms: 10 }, text: 'waited 10 ms' },
  fail: { args: {}, text: 'the tool failed', isError: true },
  structured: { args: {}, text: '{"answer":42}' },
};

const modes = [
  { label: 'legacy', mode: 'legacy', era: 'legacy' },
  { label: 'auto', mode: 'auto', era: 'modern' },
  { label: 'pinned to 2026-07-28', mode: { pin: '2026-07-28' }, era: 'modern' },
];

describe('the v2 SDK client', () => {
  for (const { label, mode, era } of modes) {
    test(`${label}: connects, lists and calls every tool, pings`, async () => {
      const transport = new StdioClientTransport({
        command: halvaneBinary(),
        args: ['serve', ...box.serveArgs()],
        env: { ...process.env },
        stderr: 'pipe',
      });
      const stderr = [];
      transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
      const client = new Client({ name: 'e2e-v2', version: '1.0.0' }, { versionNegotiation: { mode } });
      try {
        await client.connect(transport);
        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        for (const name of Object.keys(calls)) assert.ok(names.includes(name), `${label}: ${name} listed`);
        for (const name of names) {
          const call = calls[name] ?? { args: {} };
          const result = await client.callTool({ name, arguments: call.args });
          assert.equal(Boolean(result.isError), Boolean(call.isError), `${label}: ${name}`);
          if (call.text) assert.equal(result.content[0].text, call.text, `${label}: ${name}`);
        }
        if (era === 'legacy') {
          assert.deepEqual(await client.ping(), {}, label);
        } else {
          // The 2026-07-28 revision has no ping: the client refuses to send it.
          await assert.rejects(client.ping(), { code: 'METHOD_NOT_SUPPORTED_BY_PROTOCOL_VERSION' }, label);
        }
      } catch (error) {
        error.message += `\nserve's standard error: ${stderr.join('')}`;
        throw error;
      } finally {
        await client.close();
      }
    });
  }
});
