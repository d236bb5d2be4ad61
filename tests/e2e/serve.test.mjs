// halvane-mcp serve driven by the official MCP SDK client over stdio, against
// the sandbox seat, issuer and sign-in service on loopback, with the sign-in
// in the real Secret Service of this test's private D-Bus session.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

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

async function connect() {
  const transport = new StdioClientTransport({
    command: halvaneBinary(),
    args: ['serve', ...box.serveArgs()],
    env: { ...process.env },
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr, close: () => client.close() };
}

// Raw lines in, reply lines out, for what the SDK client would not send.
function runRaw(lines, { closeAfterMs = 0 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(halvaneBinary(), ['serve', ...box.serveArgs()], { stdio: 'pipe' });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const started = Date.now();
    child.on('close', (code) => resolve({
      code, err, ms: Date.now() - started,
      replies: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)),
      raw: out,
    }));
    child.stdin.write(lines.join(''));
    setTimeout(() => child.stdin.end(), closeAfterMs);
  });
}

const line = (value) => `${JSON.stringify(value)}\n`;
const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};

describe('serve through the SDK client', () => {
  test('initializes, lists and calls the seat tools, with the seat instructions', async () => {
    const { client, stderr, close } = await connect();
    try {
      assert.equal(client.getServerVersion().name, 'halvane-mcp');
      assert.match(client.getInstructions(), /^This server is halvane-mcp, a bridge .* This seat offers echo/);
      const { tools } = await client.listTools();
      const names = tools.map((t) => t.name);
      for (const name of ['echo', 'wait', 'fail', 'structured']) assert.ok(names.includes(name), name);
      assert.ok(names.some((n) => /[^\x00-\x7f]/.test(n)), 'a tool whose name is not ASCII');
      const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hello' } });
      assert.match(JSON.stringify(echoed.content), /hello/);
      const failed = await client.callTool({ name: 'fail', arguments: {} });
      assert.equal(failed.isError, true);
      assert.match(stderr.join(''), /halvane-mcp: serving MCP on standard input and output, for the seat at https:\/\/127\.0\.0\.1:\d+\/mcp\n/);
    } finally {
      await close();
    }
    const counts = await box.admin('issuer-counts');
    assert.equal(counts.metadata, 1);
    assert.equal(counts.exchange, 1, 'one seat token serves every call');
  });

  test('many calls in flight are answered in the order the seat answers', async () => {
    const { client, close } = await connect();
    try {
      const order = [];
      const calls = [900, 600, 300, 0].map((ms) => client
        .callTool({ name: 'wait', arguments: { ms } })
        .then(() => order.push(ms)));
      await Promise.all(calls);
      assert.deepEqual(order, [0, 300, 600, 900]);
    } finally {
      await close();
    }
  });

  test('a call cancelled through an AbortSignal gets no reply and the bridge goes on', async () => {
    const { client, close } = await connect();
    try {
      const abort = new AbortController();
      const pending = client.callTool({ name: 'wait', arguments: { ms: 5000 } }, undefined, { signal: abort.signal });
      setTimeout(() => abort.abort('changed my mind'), 300);
      await assert.rejects(pending);
      const later = await client.callTool({ name: 'echo', arguments: { text: 'still here' } });
      assert.match(JSON.stringify(later.content), /still here/);
      const state = await box.admin('seat-state');
      assert.ok(state.aborted >= 1, 'the seat request was abandoned');
    } finally {
      await close();
    }
  });

  test('seat, issuer and sign-in refusals reach the agent as JSON-RPC errors', async () => {
    const cases = [
      { label: 'seat quota', seat: [{ status: 429, headers: [['Retry-After', '12']] }], code: 1429,
        data: { error: 'rate_limited', http_status: 429, retry_after: 12, source: 'seat' } },
      { label: 'seat wrong tier', seat: [{ status: 403, body: { error: 'wrong_tier', error_description: 'gold only' } }],
        code: 1403, message: 'The seat refused this token: gold only.' },
      { label: 'seat JSON-RPC error passes through', seat: [{ status: 200, body: { jsonrpc: '2.0', id: 1, error: { code: -32040, message: 'Upgrade', data: { error: 'entitlement_required', tool: 'echo', plan: 'free' } } } }],
        code: -32040, message: 'Upgrade. echo is not in your plan (free).' },
      // The initialize asks the seat for its instructions first, which takes
      // a token too: issuer and sign-in refusals are scripted for both.
      { label: 'issuer refuses the target', issuer: { refusals: Array(2).fill({ status: 400, body: { error: 'invalid_target' } }) },
        code: 1403, data: { error: 'invalid_target', http_status: 400, source: 'issuer' } },
      { label: 'sign-in service down', signin: { refusals: Array(2).fill({ status: 503, body: 'down' }) },
        code: 1503, message: 'the sign-in service could not be reached: it answered HTTP 503' },
    ];
    for (const c of cases) {
      await box.admin('reset');
      await box.admin('issuer-script', { seats: [box.seatUrl], ...(c.issuer ?? {}) });
      await box.savePasswordSignIn();
      if (c.signin) await box.admin('signin-script', c.signin);
      const { client, close } = await connect();
      try {
        if (c.seat) await box.admin('seat-refuse', { answers: c.seat });
        await assert.rejects(client.callTool({ name: 'echo', arguments: { text: 'x' } }), (e) => {
          assert.equal(e.code, c.code, c.label);
          if (c.message) assert.equal(e.message, `MCP error ${c.code}: ${c.message}`, c.label);
          if (c.data) assert.deepEqual(e.data, c.data, c.label);
          return true;
        });
      } finally {
        await close();
      }
    }
  });

  test('a nonce demanded by the seat and a refused token are each retried once', async () => {
    await box.admin('seat-config', { nonce: 'n-1' });
    const { client, close } = await connect();
    try {
      const result = await client.callTool({ name: 'echo', arguments: { text: 'nonce' } });
      assert.match(JSON.stringify(result.content), /nonce/);
      await box.admin('seat-refuse', { answers: [{ status: 401, headers: [['WWW-Authenticate', 'DPoP error="invalid_token"']] }] });
      const again = await client.callTool({ name: 'echo', arguments: { text: 'retried' } });
      assert.match(JSON.stringify(again.content), /retried/);
    } finally {
      await close();
    }
    const counts = await box.admin('issuer-counts');
    assert.equal(counts.exchange, 2, 'the refused token was replaced');
  });
});

describe('serve on raw lines', () => {
  test('shapes results per agreed version, and answers per-request clients whole', async () => {
    const call = { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'structured', arguments: {} } };
    for (const [version, keeps] of [['2024-11-05', false], ['2025-03-26', false], ['2025-06-18', true], ['2025-11-25', true]]) {
      const run = await runRaw([
        line({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } } }),
        line(call),
      ], { closeAfterMs: 1500 });
      assert.equal(run.code, 0, run.err);
      assert.equal(run.replies[0].result.protocolVersion, version);
      const result = run.replies.find((r) => r.id === 2).result;
      assert.equal('structuredContent' in result, keeps, version);
      assert.equal('resultType' in result, false, version);
    }
    const per = await runRaw([line({ ...call, params: { ...call.params, _meta: perRequestMeta } })], { closeAfterMs: 1500 });
    const result = per.replies.find((r) => r.id === 2).result;
    assert.ok('structuredContent' in result && 'resultType' in result);
  });

  test('per-request discover and the framing errors', async () => {
    const run = await runRaw([
      '\r\n', '   \n',
      '{"id":1}{"id":2}\n',
      '[]\n',
      line({ id: 'd', method: 'server/discover', params: { _meta: perRequestMeta } }),
      line({ id: 3, method: 'tools/list' }),
      line({ id: 4, method: 'tools/list', params: { _meta: { ...perRequestMeta, 'io.modelcontextprotocol/protocolVersion': '2025-06-18' } } }),
      '{"id":5,"method":"ping"}',
    ], { closeAfterMs: 1500 });
    assert.equal(run.code, 0, run.err);
    const byId = (id) => run.replies.find((r) => JSON.stringify(r.id) === JSON.stringify(id));
    assert.match(run.raw, /^\{"error":\{"code":-32700,"message":"Parse error"\},"id":null,"jsonrpc":"2.0"\}\n\{"error":\{"code":-32600,"message":"Invalid request"\},"id":null,"jsonrpc":"2.0"\}\n/);
    assert.equal(byId(3).error.code, -32600);
    assert.deepEqual(byId(4).error, { code: -32022, data: { requested: '2025-06-18', supported: ['2026-07-28', '2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'] }, message: 'Unsupported protocol version' });
    assert.deepEqual(byId(5), { id: 5, jsonrpc: '2.0', result: {} });
    assert.equal(byId('d').result.resultType, 'complete');
    assert.equal(byId('d').result.cacheScope, 'private');
    assert.equal(byId('d').result.ttlMs, 0);
    assert.match(byId('d').result.instructions, /This seat offers echo/);
  });

  test('end of input leaves a running call 2 seconds to answer', async () => {
    const init = line({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } });
    const quick = await runRaw([init, line({ id: 2, method: 'tools/call', params: { name: 'wait', arguments: { ms: 500 } } })]);
    assert.equal(quick.code, 0, quick.err);
    assert.ok(quick.replies.some((r) => r.id === 2), 'answered within the grace');
    const slow = await runRaw([init, line({ id: 2, method: 'tools/call', params: { name: 'wait', arguments: { ms: 8000 } } })]);
    assert.equal(slow.code, 0, slow.err);
    assert.ok(!slow.replies.some((r) => r.id === 2), 'abandoned after the grace');
  });

  test('nothing saved: a call fails with not_signed_in and serve keeps going', async () => {
    await clearSignIn();
    const run = await runRaw([
      line({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } }),
      line({ id: 2, method: 'tools/list' }),
      line({ id: 3, method: 'ping' }),
    ], { closeAfterMs: 1500 });
    assert.equal(run.code, 0);
    assert.deepEqual(run.replies.find((r) => r.id === 2).error, {
      code: 1401, data: { error: 'not_signed_in', source: 'shim' },
      message: 'Not signed in: run `halvane-mcp login` on this machine, then try again.',
    });
    assert.deepEqual(run.replies.find((r) => r.id === 3).result, {});
  });
});
