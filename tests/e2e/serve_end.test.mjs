// How serve ends when its input does: a request abandoned at the end of input
// leaves no trace, and input that cannot be read ends serve at once, with the
// replies still being written when it happens.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { clearSignIn, startSandbox } from '../peers/sandbox.mjs';
import { killStrays, line, perRequestMeta, startServe } from '../peers/serve_process.mjs';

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
afterEach(killStrays);

const servingLine = /^halvane-mcp: serving MCP on standard input and output, for the seat at \S+\n/;

describe('end of input', () => {
  test('a server/discover still waiting after the grace gets no reply and writes nothing', async () => {
    const cases = [
      { label: 'waiting for the seat', setup: () => box.admin('seat-config', { delayMs: 5000 }) },
      { label: 'waiting for the renewal of the sign-in', setup: () => box.admin('signin-script', { delayMs: 4000 }) },
    ];
    for (const c of cases) {
      await box.admin('reset');
      await box.admin('issuer-script', { seats: [box.seatUrl] });
      await box.savePasswordSignIn();
      await c.setup();
      const serve = startServe(box.serveArgs());
      serve.send(line({ jsonrpc: '2.0', id: 'd', method: 'server/discover', params: { _meta: perRequestMeta } }));
      serve.end();
      const { code, out, err } = await serve.exited;
      assert.equal(code, 0, `${c.label}: ${err}`);
      assert.equal(out, '', c.label);
      assert.match(err, servingLine, c.label);
      assert.equal(err.replace(servingLine, ''), '', c.label);
    }
  });
});

describe('unreadable input', () => {
  test('ends serve at once with status 1 while replies are still being written', async () => {
    // The writer is still busy when the read fails; a few rounds make it
    // likely that it is between two writes just as serve ends.
    let lines = '';
    for (let id = 0; id < 20_000; id += 1) lines += line({ jsonrpc: '2.0', id, method: 'ping' });
    for (let round = 0; round < 3; round += 1) {
      const serve = startServe(box.serveArgs());
      serve.send(lines);
      serve.send(Buffer.from('{"jsonrpc":"2.0","id":"bad","method":"ping","params":"\xc3\x28"}\n', 'latin1'));
      serve.send(line({ jsonrpc: '2.0', id: 'after', method: 'ping' }));
      const { code, err, replies } = await serve.exited;
      assert.equal(code, 1, err);
      assert.match(err, servingLine);
      assert.equal(err.replace(servingLine, ''), 'halvane-mcp: stream did not contain valid UTF-8\n');
      assert.ok(!replies.some((r) => r.id === 'bad' || r.id === 'after'));
    }
  });
});
