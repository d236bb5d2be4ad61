// A password sign-in's renewal rotates its refresh token at the sign-in
// service: the old one is used up the moment the service takes the request.
// Whatever happens to the request that started the renewal (the agent cancels
// it, or closes the input), the new refresh token must reach the keyring, or
// the next start of serve finds a dead sign-in and the person must log in
// again.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { clearSignIn, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';
import { killStrays, line, perRequestCall, startServe, until } from '../peers/serve_process.mjs';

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

const savedRefreshToken = async () => JSON.parse(await lookupSignIn()).refresh_token;
const refreshesSeen = async () => (await box.admin('signin-counts')).refresh;

// A later run of serve takes the saved sign-in as it is: its call succeeds
// only if the saved refresh token is the one the service still takes.
async function nextServeCallSucceeds() {
  await box.admin('signin-script', { delayMs: 0 });
  const serve = startServe(box.serveArgs());
  serve.send(perRequestCall('after'));
  const reply = await serve.reply('after');
  serve.end();
  const { code, err } = await serve.exited;
  assert.equal(code, 0, err);
  assert.deepEqual(reply.error, undefined, JSON.stringify(reply.error));
  assert.match(JSON.stringify(reply.result.content), /hi/);
  assert.equal((await box.admin('signin-counts')).password, 0, 'nobody signed in again');
}

describe('a renewal under way', () => {
  test('survives the cancellation of the call that started it', async () => {
    const seeded = await savedRefreshToken();
    await box.admin('signin-script', { delayMs: 1500 });
    const serve = startServe(box.serveArgs());
    serve.send(perRequestCall(1));
    await until(async () => (await refreshesSeen()) === 1, 'the refresh grant');
    serve.send(line({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } }));
    // The same run goes on with the renewed session: no second renewal.
    serve.send(perRequestCall(2));
    const second = await serve.reply(2);
    assert.equal(second.error, undefined, JSON.stringify(second.error));
    serve.end();
    const { code, err, replies } = await serve.exited;
    assert.equal(code, 0, err);
    assert.ok(!replies.some((r) => r.id === 1), 'the cancelled call got no reply');
    assert.equal(await refreshesSeen(), 1);
    assert.notEqual(await savedRefreshToken(), seeded);
    await nextServeCallSucceeds();
  });

  test('survives the end of input, and serve waits for it before it ends', async () => {
    const seeded = await savedRefreshToken();
    // Longer than the 2 s the calls still running get at the end of input.
    await box.admin('signin-script', { delayMs: 3500 });
    const serve = startServe(box.serveArgs());
    serve.send(perRequestCall(1));
    serve.end();
    const { code, err, replies, ms } = await serve.exited;
    assert.equal(code, 0, err);
    assert.deepEqual(replies, [], 'the call abandoned after the grace got no reply');
    assert.ok(ms >= 3500, `ended after ${ms} ms, before the renewal's answer`);
    assert.equal(await refreshesSeen(), 1);
    assert.notEqual(await savedRefreshToken(), seeded);
    await nextServeCallSucceeds();
  });

  test('survives the time limit on the seat instructions of the first initialize', async () => {
    const seeded = await savedRefreshToken();
    // Longer than the 10 s the instructions may take, seat token included.
    await box.admin('signin-script', { delayMs: 11_000 });
    const serve = startServe(box.serveArgs());
    serve.send(line({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } }));
    const init = await serve.reply(1, 30_000);
    assert.match(init.result.instructions, /The seat could not be reached just now: The seat did not answer in time\.$/);
    serve.send(line({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'echo', arguments: { text: 'hi' } } }));
    const call = await serve.reply(2, 30_000);
    assert.equal(call.error, undefined, JSON.stringify(call.error));
    serve.end();
    const { code, err } = await serve.exited;
    assert.equal(code, 0, err);
    assert.equal(await refreshesSeen(), 1);
    assert.notEqual(await savedRefreshToken(), seeded);
  });
});
