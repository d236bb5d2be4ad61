// The built binary against peers that misbehave on the wire: connections that
// close after a request arrived, and answers that never end. No request that
// carries a proof, a code or a tool call may reach a peer twice, and an answer
// without end may cost neither unbounded memory nor the rest of the session.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { clearSignIn, halvaneBinary, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';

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
});

async function connect() {
  const transport = new StdioClientTransport({
    command: halvaneBinary(),
    args: ['serve', ...box.serveArgs()],
    env: { ...process.env },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, pid: transport.pid, close: () => client.close() };
}

// What reached the peer for this method and path since the last reset.
const received = (method, path) => box.peer.log.filter((e) => e.method === method && e.path === path);

const script = (route, answers) => box.admin('script', { route, answers });

// Peak resident memory of a running process, in bytes.
function peakMemory(pid) {
  const kib = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1];
  return Number(kib) * 1024;
}

async function callFails(client, text, code, message) {
  await assert.rejects(client.callTool({ name: 'echo', arguments: { text } }), (e) => {
    assert.equal(e.code, code);
    assert.equal(e.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

describe('serve', () => {
  beforeEach(() => box.savePasswordSignIn());

  test('a tools/call whose kept-alive connection closes before the answer is sent once', async () => {
    const { client, close } = await connect();
    try {
      await client.callTool({ name: 'echo', arguments: { text: 'warm' } });
      await script('POST /mcp', [{ hangUp: 'before' }]);
      await callFails(client, 'once', 1503, 'The seat could not be reached: the connection closed before any answer came');
      assert.equal(received('POST', '/mcp').filter((e) => e.body.includes('"once"')).length, 1);

      await script('POST /mcp', []);
      const after = await client.callTool({ name: 'echo', arguments: { text: 'later' } });
      assert.match(JSON.stringify(after.content), /later/);
    } finally {
      await close();
    }
  });

  test('a token request whose kept-alive connection closes before the answer is sent once', async () => {
    const { client, close } = await connect();
    try {
      await client.callTool({ name: 'echo', arguments: { text: 'warm' } });
      const before = received('POST', '/token').length;
      // The seat refuses the token, so a new one is asked for on the issuer's warm connection.
      await box.admin('seat-refuse', { answers: [{ status: 401, headers: [['WWW-Authenticate', 'DPoP error="invalid_token"']] }] });
      await script('POST /token', [{ hangUp: 'before' }]);
      await callFails(client, 'refused', 1503, 'The issuer could not be reached: the connection closed before any answer came');
      assert.equal(received('POST', '/token').length - before, 1);
    } finally {
      await close();
    }
  });

  test('a seat answer without end is cut off at 64 MiB, and serve goes on', async () => {
    const { client, pid, close } = await connect();
    try {
      await client.callTool({ name: 'echo', arguments: { text: 'warm' } });
      await script('POST /mcp', [{ status: 200, headers: [['Content-Type', 'text/event-stream']], endless: true }]);
      await callFails(client, 'endless', 1503, "The seat's answer could not be read: the answer is larger than 64 MiB");
      // The answer's 64 MiB, the buffers it grew out of and the program itself
      // (some 150 MiB here, more in a sanitizer build: ThreadSanitizer keeps
      // shadow memory several times the size of every byte touched); an
      // answer without a limit passes this within seconds.
      const allowance = process.env.HALVANE_SANITIZE === 'thread' ? 1536 : 512;
      assert.ok(peakMemory(pid) < allowance * 1024 * 1024, `peak ${peakMemory(pid)} bytes`);

      await script('POST /mcp', []);
      const after = await client.callTool({ name: 'echo', arguments: { text: 'after' } });
      assert.match(JSON.stringify(after.content), /after/);
    } finally {
      await close();
    }
  });
});

describe('login --device and logout', () => {
  function run(args) {
    return new Promise((resolve) => {
      const child = spawn(halvaneBinary(), args, { stdio: 'pipe' });
      let err = '';
      child.stderr.on('data', (c) => { err += c; });
      child.on('close', (code) => resolve({ code, err }));
      child.stdin.end();
    });
  }
  const deviceLogin = () =>
    run(['login', '--device', '--issuer', box.issuerUrl, '--client', 'e2e-agent', '--issuer-cert', box.caPath]);

  test('a poll whose kept-alive connection closes before the answer is not sent again', async () => {
    await clearSignIn();
    await script('POST /token', [
      { status: 400, body: { error: 'authorization_pending' } },
      { hangUp: 'before' },
      { status: 200, body: { refresh_token: 'rt-after-a-lost-poll', resource: box.seatUrl } },
    ]);
    const login = await deviceLogin();
    assert.equal(login.code, 0, login.err);
    const polls = received('POST', '/token');
    assert.equal(polls.length, 3);
    // A copy of a poll would carry the same proof, and so the same jti.
    assert.equal(new Set(polls.map((e) => e.headers.dpop)).size, polls.length);
    assert.equal(JSON.parse(await lookupSignIn()).refresh_token, 'rt-after-a-lost-poll');
  });

  test('a revocation answered without end still signs out: its status is all that counts', async () => {
    await clearSignIn();
    const login = await deviceLogin();
    assert.equal(login.code, 0, login.err);
    await script('POST /revoke', [{ status: 200, endless: true }]);
    const logout = await run(['logout', '--issuer-cert', box.caPath]);
    assert.equal(logout.code, 0, logout.err);
    assert.equal(logout.err, 'Signed out: the session is ended and the saved sign-in is removed from the Secret Service keyring.\n');
    assert.equal(received('POST', '/revoke').length, 1);
    assert.equal(await lookupSignIn(), null);
  });
});
