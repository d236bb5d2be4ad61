// `serve` under hostile conditions, one row per fault: each of the three
// remote parties unreachable, stalled, impersonated, cut off, flooding or
// redirecting to plain http, or reached through a proxy that misbehaves
// (and `logout` through one); the agent's own pipes misused; a thousand calls
// at once and hundreds cancelled at random; the credential store's session
// ending under a running process. After every row the same account is taken:
// the process lives (or ended as it must), standard output held JSON-RPC
// replies only, every request not cancelled got exactly one reply, and the
// saved sign-in is byte for byte what it was, or a renewal of it that still
// works.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { startConnectProxy } from '../peers/connect_proxy.mjs';
import { startPeer } from '../peers/peer_server.mjs';
import { startPrivateKeyring } from '../peers/private_keyring.mjs';
import { startAgent as startRawAgent } from '../peers/raw_agent.mjs';
import { APIKEY, clearSignIn, halvaneBinary, lookupSignIn, startSandbox, storeSignIn, USER } from '../peers/sandbox.mjs';
import { makeTestCa } from '../peers/test_ca.mjs';

const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const call = (name, args) => ({ name, arguments: args, _meta: perRequestMeta });
const echo = (text) => call('echo', { text });

let box;
let rogue;
let rogueDir;
let plainHttp;
let closedPort;
let proxy;

before(async () => {
  box = await startSandbox();
  // A peer whose certificate comes from an authority nobody was told to trust.
  rogueDir = await mkdtemp(path.join(tmpdir(), 'halvane-rogue-'));
  rogue = await startPeer({ ca: await makeTestCa(rogueDir, { name: 'rogue' }) });
  // A proxy that opens the TLS itself does so with an authority of its own.
  proxy = await startConnectProxy({ interceptCa: await makeTestCa(rogueDir, { name: 'proxy' }) });
  // Where the redirects to http lead: it counts connections, and none may come.
  plainHttp = http.createServer((req, res) => res.end('plain'));
  plainHttp.connections = 0;
  plainHttp.on('connection', () => { plainHttp.connections += 1; });
  await new Promise((resolve) => plainHttp.listen(0, '127.0.0.1', resolve));
  closedPort = await freePort();
});
after(async () => {
  await clearSignIn();
  await box?.close();
  await rogue?.close();
  await proxy?.close();
  await new Promise((resolve) => plainHttp?.close(resolve));
  await rm(rogueDir, { recursive: true, force: true });
});
beforeEach(async () => {
  await box.admin('reset');
  await box.admin('issuer-script', { seats: [box.seatUrl] });
  await box.savePasswordSignIn();
});

// A row that fails part-way leaves its process running, and a running child
// would keep this file's test process from ever ending.
const running = new Set();
function startAgent(...args) {
  const agent = startRawAgent(...args);
  running.add(agent);
  agent.exited.then(() => running.delete(agent));
  return agent;
}
afterEach(() => {
  for (const agent of running) agent.kill();
});

async function freePort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const serveArgs = ({ seat = box.seatUrl, issuer = box.issuerUrl } = {}) => ['serve', '--seat', seat, '--issuer', issuer,
  '--seat-cert', box.caPath, '--issuer-cert', box.caPath, '--signin-cert', box.caPath];

const script = (route, answers) => box.admin('script', { route, answers });

// The saved sign-in after a row: the very bytes it had, or a password record
// for the same service and key; either way its refresh token must still be
// taken by the service (the same bytes with a token the service has rotated
// away leave the person signed out just as well).
async function assertSignInKept(before, { renewed = true } = {}) {
  const now = await lookupSignIn();
  assert.notEqual(now, null, 'the saved sign-in is gone');
  const record = JSON.parse(now);
  if (now !== before) {
    assert.ok(renewed, 'the saved sign-in was rewritten');
    const was = JSON.parse(before);
    assert.deepEqual(Object.keys(record), ['key', 'refresh_token', 'signin']);
    assert.equal(record.key, was.key);
    assert.equal(record.signin, was.signin);
  }
  const { live } = await box.admin('signin-live', { refresh_token: record.refresh_token });
  assert.ok(live, 'the saved refresh token no longer works: the person would have to sign in again');
}

// The account taken after every row that leaves the process running: it still
// answers, ends cleanly at the end of input, and broke no rule of the protocol.
async function assertServedWell(agent) {
  const pong = await agent.request('still-there', 'ping');
  assert.deepEqual(pong.result, {});
  const { code, signal } = await agent.end();
  assert.equal(signal, null, agent.stderr);
  assert.equal(code, 0, agent.stderr);
  assert.deepEqual(agent.violations(), []);
  assert.doesNotMatch(agent.stderr, /^(?!halvane-mcp: serving MCP on standard input and output, for the seat at \S+$).+$/m);
}

function assertError(reply, { code, data, message }) {
  assert.ok(reply.error, `expected an error, got ${JSON.stringify(reply)}`);
  assert.equal(reply.error.code, code);
  assert.deepEqual(reply.error.data, data);
  if (message instanceof RegExp) assert.match(reply.error.message, message);
  else assert.equal(reply.error.message, message);
}

const connectFailed = /^Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: (Couldn't connect to server|Connection refused)$/;
const untrusted = 'SSL certificate problem: unable to get local issuer certificate';
const timedOut = /^Operation timed out after 2\d{4} milliseconds with 0 bytes received$/;
const withReason = (prefix, reason) => new RegExp(`^${prefix.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}${reason.source.slice(1)}`);

const seatErr = (message) => ({ code: 1503, data: { error: 'seat_unreachable', source: 'shim' }, message });
const issuerErr = (message) => ({ code: 1503, data: { error: 'issuer_unreachable', source: 'issuer' }, message });
const signinErr = (message) => ({ code: 1503, data: { error: 'sign_in_unreachable', source: 'sign-in' }, message });
// Made when a row runs, after the plain http listener has its port.
const httpRedirect = (where) => [{ status: 307, headers: [['Location', `http://127.0.0.1:${plainHttp.address().port}${where}`]] }];
const GARBAGE = 10_000_000;
// Past the 20 s of the issuer's and the sign-in service's clients.
const STALL_MS = 24_000;

// Each party's faults. `arrange` runs before serve starts and may give the
// serve options. `unrenewed` marks the faults of the sign-in service, which
// strike before any renewal: the record must keep its very bytes; elsewhere a
// renewal may have saved a new refresh token before the fault.
const partyRows = [
  // --- the seat ---
  { label: 'seat: connection refused',
    arrange: async () => {
      const seat = `https://127.0.0.1:${closedPort}/mcp`;
      await box.admin('issuer-script', { seats: [seat] });
      return { seat };
    },
    expect: seatErr(withReason('The seat could not be reached: ', connectFailed)) },
  { label: 'seat: a certificate of another authority',
    arrange: async () => {
      const seat = `${rogue.url}/mcp`;
      await box.admin('issuer-script', { seats: [seat] });
      return { seat };
    },
    expect: seatErr(`The seat could not be reached: ${untrusted}`) },
  { label: 'seat: closes mid-answer',
    arrange: () => script('POST /mcp', [{ status: 200, body: { jsonrpc: '2.0', id: 1, result: { content: [] } }, hangUp: 'body' }]),
    expect: seatErr(/^The seat's answer could not be read: transfer closed with \d+ bytes remaining to read$/) },
  { label: 'seat: 10 MB of garbage',
    arrange: () => script('POST /mcp', [{ status: 200, garbage: GARBAGE }]),
    expect: { code: 1503, data: { error: 'unexpected_answer', http_status: 200, source: 'seat' },
      message: 'The seat answered HTTP 200 with nothing this program reads.' } },
  { label: 'seat: redirects to http',
    arrange: () => script('POST /mcp', httpRedirect('/mcp')),
    expect: seatErr('The seat could not be reached: redirected to another origin') },

  // --- the issuer: its metadata for what is reached first, its token endpoint for the rest ---
  { label: 'issuer: connection refused',
    arrange: async () => ({ issuer: `https://127.0.0.1:${closedPort}` }),
    expect: () => issuerErr(withReason(`The issuer at https://127.0.0.1:${closedPort} could not be used: `, connectFailed)) },
  { label: 'issuer: a certificate of another authority',
    arrange: async () => ({ issuer: rogue.url }),
    expect: () => issuerErr(`The issuer at ${rogue.url} could not be used: ${untrusted}`) },
  { label: 'issuer: stalls past its time-out', slow: true,
    arrange: () => script('POST /token', [{ status: 200, body: {}, delayMs: STALL_MS }]),
    expect: issuerErr(withReason('The issuer could not be reached: ', timedOut)) },
  { label: 'issuer: closes mid-answer',
    arrange: () => script('POST /token', [{ status: 200, body: { access_token: 'x'.repeat(64), token_type: 'DPoP' }, hangUp: 'body' }]),
    expect: issuerErr("The issuer's answer carried no token.") },
  { label: 'issuer: 10 MB of garbage',
    arrange: () => script('POST /token', [{ status: 200, garbage: GARBAGE }]),
    expect: issuerErr("The issuer's answer carried no token.") },
  { label: 'issuer: its token endpoint redirects to http',
    arrange: () => script('POST /token', httpRedirect('/token')),
    expect: issuerErr('The issuer could not be reached: redirected to another origin') },
  { label: 'issuer: its metadata redirects to http',
    arrange: () => script('GET /.well-known/oauth-authorization-server', httpRedirect('/.well-known/oauth-authorization-server')),
    // Like the token endpoint's: an http address is another origin.
    expect: () => issuerErr(`The issuer at ${box.issuerUrl} could not be used: redirected to another origin`) },

  // --- the sign-in service: the saved sign-in names where it is ---
  { label: 'sign-in: connection refused', unrenewed: true,
    arrange: () => moveSignIn(`https://127.0.0.1:${closedPort}/auth/v1`),
    expect: signinErr(withReason('the sign-in service could not be reached: ', connectFailed)) },
  { label: 'sign-in: a certificate of another authority', unrenewed: true,
    arrange: () => moveSignIn(`${rogue.url}/auth/v1`),
    expect: signinErr(`the sign-in service could not be reached: ${untrusted}`) },
  { label: 'sign-in: stalls past its time-out', unrenewed: true, slow: true,
    arrange: () => script('POST /auth/v1/token', [{ status: 200, body: {}, delayMs: STALL_MS }]),
    expect: signinErr(withReason('the sign-in service could not be reached: ', timedOut)) },
  { label: 'sign-in: closes mid-answer', unrenewed: true,
    arrange: () => script('POST /auth/v1/token', [{ status: 200, body: { access_token: 'a'.repeat(64), refresh_token: 'r'.repeat(64) }, hangUp: 'body' }]),
    expect: signinErr('the sign-in service could not be reached: the answer carried no session') },
  { label: 'sign-in: 10 MB of garbage', unrenewed: true,
    arrange: () => script('POST /auth/v1/token', [{ status: 200, garbage: GARBAGE }]),
    expect: signinErr('the sign-in service could not be reached: the answer carried no session') },
  { label: 'sign-in: redirects to http', unrenewed: true,
    arrange: () => script('POST /auth/v1/token', httpRedirect('/auth/v1/token')),
    expect: signinErr('the sign-in service could not be reached: redirected to another origin') },
];

async function moveSignIn(signin) {
  const record = JSON.parse(await lookupSignIn());
  await storeSignIn({ ...record, signin });
  return {};
}

describe('each party misbehaving', { concurrency: false }, () => {
  for (const row of partyRows) {
    test(row.label, async () => {
      const options = (await row.arrange()) ?? {};
      const saved = await lookupSignIn();
      const connectionsBefore = plainHttp.connections;
      const agent = startAgent(halvaneBinary(), serveArgs(options));
      const reply = await agent.request(1, 'tools/call', echo('hostile'));
      assertError(reply, typeof row.expect === 'function' ? row.expect() : row.expect);
      assert.equal(plainHttp.connections, connectionsBefore, 'a redirect to http was followed');
      await assertServedWell(agent);
      await assertSignInKept(saved, { renewed: !row.unrenewed });
    });
  }

  test('seat: a stalled answer holds up no other call and can be cancelled', async () => {
    // The seat's own time-out is 100 s, too long to wait for here; what is
    // checked is that a stall costs nothing but the stalled call.
    await box.admin('seat-config', { delayMs: 60_000 });
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    const stalled = agent.request(1, 'tools/call', echo('stalled'));
    await waitFor(async () => (await box.admin('seat-state')).accepted === 1);
    await box.admin('seat-config', { delayMs: 0 });
    const other = await agent.request(2, 'tools/call', echo('meanwhile'));
    assert.match(JSON.stringify(other.result?.content), /meanwhile/);
    agent.cancel(1);
    await waitFor(async () => (await box.admin('seat-state')).aborted === 1);
    assert.equal(agent.repliesTo(1), 0);
    void stalled;
    await assertServedWell(agent);
    await assertSignInKept(saved);
  });
});

async function waitFor(condition, what = 'the condition') {
  for (let i = 0; i < 400; i += 1) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Seeded, so that a failing run can be replayed: HALVANE_SEED=... prints with the failure.
function seededRandom(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    return (x >>> 0) / 0x1_0000_0000;
  };
}
const SEED = Number(process.env.HALVANE_SEED ?? Math.floor(Math.random() * 0xffff_ffff));

describe('the agent misbehaving, and load', { concurrency: false }, () => {
  test('standard output closed by the agent while calls are in flight', async () => {
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    await agent.request(0, 'tools/call', echo('warm'));
    for (let id = 1; id <= 20; id += 1) agent.request(id, 'tools/call', call('wait', { ms: 200 + 10 * id }));
    agent.closeStdout();
    await waitFor(async () => (await box.admin('seat-state')).posts >= 21, 'the calls to reach the seat');
    await new Promise((resolve) => setTimeout(resolve, 800));
    assert.ok(agent.alive(), 'serve died when its standard output closed');
    // Nobody reads the replies any more, so none is owed; the lines read before
    // the close must still be replies.
    for (let id = 1; id <= 20; id += 1) agent.excuse(id);
    agent.excuse('still-there');
    agent.send({ jsonrpc: '2.0', id: 'still-there', method: 'ping' });
    const { code, signal } = await agent.end();
    assert.equal(signal, null);
    assert.equal(code, 1);
    assert.equal(agent.stderr.split('\n').filter(Boolean).at(-1), 'halvane-mcp: Broken pipe');
    assert.deepEqual(agent.violations(), []);
    await assertSignInKept(saved);
  });

  test('standard input closed in the middle of a line', async () => {
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    const first = agent.request(1, 'tools/call', call('wait', { ms: 300 }));
    const second = agent.request(2, 'tools/call', echo('before the cut'));
    await waitFor(async () => (await box.admin('seat-state')).posts >= 2, 'the calls to reach the seat');
    agent.write('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ec');
    const { code, signal } = await agent.end();
    assert.equal(signal, null);
    assert.equal(code, 0, agent.stderr);
    assert.ok((await first).result, 'the call in flight was answered within the grace');
    assert.match(JSON.stringify((await second).result), /before the cut/);
    // The cut line is the last line: it is read, and it is not JSON.
    assert.deepEqual(agent.lines.filter((l) => l.includes('"id":null')),
      ['{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}']);
    assert.deepEqual(agent.violations(), []);
    await assertSignInKept(saved);
  });

  test('bytes that are not UTF-8 in the middle of the stream', async () => {
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    assert.deepEqual((await agent.request(1, 'ping')).result, {});
    agent.request(2, 'tools/call', call('wait', { ms: 5000 }));
    await waitFor(async () => (await box.admin('seat-state')).posts >= 1, 'the call to reach the seat');
    agent.write(Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":"'),
      Buffer.from([0xc3, 0x28]), Buffer.from('"}}\n')]));
    // Serve ends at once on a read failure: the call in flight is dropped.
    agent.excuse(2);
    const { code, signal } = await agent.exited;
    assert.equal(signal, null);
    assert.equal(code, 1);
    assert.equal(agent.stderr.split('\n').filter(Boolean).at(-1), 'halvane-mcp: stream did not contain valid UTF-8');
    assert.equal(agent.repliesTo(3), 0);
    assert.deepEqual(agent.violations(), []);
    await assertSignInKept(saved);
  });

  test('1,000 calls in flight at once share one renewal and are each answered once', async () => {
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    const ids = Array.from({ length: 1000 }, (_, i) => (i % 2 ? i : `call-${i}`));
    const replies = await Promise.all(ids.map((id) => agent.request(id, 'tools/call', echo(`n${JSON.stringify(id)}`))));
    replies.forEach((reply, i) => {
      assert.ok(reply.result, `${JSON.stringify(ids[i])}: ${JSON.stringify(reply.error)}`);
      assert.deepEqual(JSON.parse(reply.result.content[0].text), { text: `n${JSON.stringify(ids[i])}` });
    });
    const seat = await box.admin('seat-state');
    assert.equal(seat.posts, 1000, 'one seat request per call, none sent twice');
    const issuer = await box.admin('issuer-counts');
    assert.equal(issuer.exchange, 1, 'one seat token for all');
    assert.equal((await box.admin('signin-counts')).refresh, 1, 'one renewal for all');
    await assertServedWell(agent);
    await assertSignInKept(saved);
  });

  test(`500 calls cancelled at random moments (HALVANE_SEED=${SEED})`, async () => {
    const random = seededRandom(SEED);
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    // The seat token is had first: a renewal cut short by a cancellation is a
    // row of its own below, and here only the calls to the seat are cut.
    assert.ok((await agent.request('warm', 'tools/call', echo('warm'))).result);
    // Every sixth call is left alone: those must all be answered.
    const calls = [];
    for (let i = 0; i < 600; i += 1) {
      const ms = Math.floor(random() * 300);
      const cancelAfter = i % 6 === 5 ? null : Math.floor(random() * 400);
      calls.push({ id: i, ms, cancelAfter, reply: agent.request(i, 'tools/call', call('wait', { ms })) });
      if (cancelAfter !== null) setTimeout(() => agent.cancel(i), cancelAfter);
      if (random() < 0.2) await new Promise((resolve) => setTimeout(resolve, Math.floor(random() * 5)));
    }
    await Promise.all(calls.filter((c) => c.cancelAfter === null).map((c) => c.reply));
    // The last cancellation is sent within 0.4 s, and the last wait ends within 0.3 s of it.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    for (const c of calls) {
      const count = agent.repliesTo(c.id);
      assert.ok(count <= 1, `id ${c.id}: ${count} replies`);
    }
    const answered = await Promise.all(calls.filter((c) => agent.repliesTo(c.id) === 1).map((c) => c.reply));
    for (const reply of answered) assert.ok(reply.result, `id ${reply.id}: ${JSON.stringify(reply.error)}`);
    await assertServedWell(agent);
    await assertSignInKept(saved);
  });
});

// A renewal outlives the call that started it: the sign-in service has
// already rotated the refresh token by the time the call goes away.
describe('renewals under cancellation', { concurrency: false }, () => {
  test('a call cancelled while its renewal is at the sign-in service leaves a working sign-in', async () => {
    // The service uses the refresh token up at once and answers 0.6 s later.
    await box.admin('signin-script', { delayMs: 600 });
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    agent.request(1, 'tools/call', echo('cancelled'));
    await waitFor(async () => (await box.admin('signin-counts')).refresh === 1, 'the renewal to reach the sign-in service');
    agent.cancel(1);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await assertSignInKept(saved);
    const later = await agent.request(2, 'tools/call', echo('later'));
    assert.ok(later.result, JSON.stringify(later.error));
    await assertServedWell(agent);
  });

  test('input that ends while a renewal is at the sign-in service: serve saves it before it ends', async () => {
    // Longer than the 2 s that calls get at the end of input.
    await box.admin('signin-script', { delayMs: 3000 });
    const saved = await lookupSignIn();
    const agent = startAgent(halvaneBinary(), serveArgs());
    agent.request(1, 'tools/call', echo('at the end'));
    agent.excuse(1);
    await waitFor(async () => (await box.admin('signin-counts')).refresh === 1, 'the renewal to reach the sign-in service');
    const { code, signal } = await agent.end();
    assert.equal(signal, null);
    assert.equal(code, 0, agent.stderr);
    assert.deepEqual(agent.violations(), []);
    await assertSignInKept(saved);
  });
});

describe('the credential store going away', { concurrency: false }, () => {
  let keyring;
  beforeEach(async () => {
    keyring = await startPrivateKeyring();
    // Seat tokens of 30 s and sessions of 60 s are renewed by every call, so
    // every call reads the saved sign-in and writes it again.
    await box.admin('issuer-script', { seats: [box.seatUrl], expiresIn: 30 });
    await box.admin('signin-script', { expiresIn: 60 });
    const { refresh_token: refreshToken } = await box.admin('signin-seed', { email: USER.email });
    await keyring.store(JSON.stringify({ key: APIKEY, refresh_token: refreshToken, signin: `${box.signinUrl}/auth/v1` }));
  });
  after(() => keyring?.remove());

  async function assertLive(text) {
    const { live } = await box.admin('signin-live', { refresh_token: JSON.parse(text).refresh_token });
    assert.ok(live, 'the saved refresh token no longer works');
  }

  test('the D-Bus session ends under a running serve', async () => {
    try {
      const agent = startAgent(halvaneBinary(), serveArgs(), { env: keyring.env });
      const first = await agent.request(1, 'tools/call', echo('with a store'));
      assert.ok(first.result, JSON.stringify(first.error));
      const renewed = await keyring.lookup();
      await keyring.stop();
      const second = await agent.request(2, 'tools/call', echo('without one'));
      assertError(second, {
        code: 1503, data: { error: 'no_credential_store', source: 'shim' },
        message: /^the system's credential store is not available \(.+\)\. This program keeps a sign-in nowhere else, so it cannot go on\.$/,
      });
      await assertServedWell(agent);
      // The keyring's files hold what the last renewal saved, whole.
      await keyring.start();
      assert.equal(await keyring.lookup(), renewed);
      await assertLive(renewed);
    } finally {
      await keyring.remove();
    }
  });

  test('the D-Bus session ends while a renewal is at the sign-in service', async () => {
    try {
      const saved = await keyring.lookup();
      await box.admin('signin-script', { delayMs: 800 });
      const agent = startAgent(halvaneBinary(), serveArgs(), { env: keyring.env });
      const reply = agent.request(1, 'tools/call', echo('renewed, not saved'));
      await waitFor(async () => (await box.admin('signin-counts')).refresh === 1, 'the renewal to reach the sign-in service');
      await keyring.stop();
      // The call goes on without the store; the person is told the sign-in is lost.
      const answered = await reply;
      assert.ok(answered.result, JSON.stringify(answered.error));
      assert.match(agent.stderr, /^halvane-mcp: the renewed sign-in could not be saved; `halvane-mcp login` will be needed again$/m);
      const pong = await agent.request('still-there', 'ping');
      assert.deepEqual(pong.result, {});
      const { code, signal } = await agent.end();
      assert.equal(signal, null);
      assert.equal(code, 0, agent.stderr);
      assert.deepEqual(agent.violations(), []);
      await keyring.start();
      assert.equal(await keyring.lookup(), saved, 'the record was not touched');
    } finally {
      await keyring.remove();
    }
  });
});

// --- a proxy between the program and each party -----------------------------
// The sign-in service is addressed as localhost, the issuer and the seat as
// 127.0.0.1, so the proxy's plan picks a party by its tunnel: the sign-in
// service's by its host, the issuer's as the first to 127.0.0.1 (its
// metadata, then its exchange on the same connection), the seat's as the
// second (the seat is reached only with the issuer's token).
const PROXY_NONCE = 'nonce-from-the-proxy';
const proxyHeaders = [['DPoP-Nonce', PROXY_NONCE], ['Retry-After', '1']];
const proxyFaults = [
  { label: 'refuses the tunnel (403)', behaviour: { refuse: 403 }, reason: /^the proxy refused the tunnel \(HTTP 403\)$/ },
  { label: 'refuses the tunnel (407)', behaviour: { refuse: 407, headers: proxyHeaders },
    reason: /^the proxy refused the tunnel \(HTTP 407\)$/ },
  { label: 'answers 200 with headers of its own and closes', behaviour: { closeAfterReply: true, headers: proxyHeaders },
    reason: /^OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to \S+ \(through the proxy\)$/ },
  { label: 'opens the TLS itself with its own authority', behaviour: { intercept: true, headers: proxyHeaders },
    reason: /^SSL certificate problem: unable to get local issuer certificate \(through the proxy\)$/ },
  { label: 'drops the tunnel once the request went out', behaviour: { dropRequest: 1 },
    reason: /^Empty reply from server \(through the proxy\)$/, answerLost: true },
  { label: 'stalls', behaviour: { stall: true }, reason: /^Proxy CONNECT aborted due to timeout$/, slow: true },
];
const proxyParties = [
  { party: 'seat', plan: (b) => [{ host: '127.0.0.1' }, { host: '127.0.0.1', ...b }],
    expect: (reason) => seatErr(withReason('The seat could not be reached: ', reason)) },
  { party: 'issuer', plan: (b) => [{ host: '127.0.0.1', ...b }],
    expect: (reason) => issuerErr(withReason(`The issuer at ${box.issuerUrl} could not be used: `, reason)) },
  { party: 'sign-in', plan: (b) => [{ host: 'localhost', ...b }], unrenewed: true,
    expect: (reason) => signinErr(withReason('the sign-in service could not be reached: ', reason)) },
];
const proxyRows = [
  ...proxyParties.flatMap((p) => proxyFaults.map((f) => ({ ...f, ...p, label: `${p.party}: the proxy ${f.label}` }))),
  // A reused tunnel lost after the request went out: the request is not sent again on a new one.
  { label: 'seat: the proxy drops a reused tunnel once the second call went out', party: 'seat', warm: true,
    plan: () => [{ host: '127.0.0.1' }, { host: '127.0.0.1', dropRequest: 2 }],
    expect: () => seatErr(/^The seat could not be reached: the connection closed before any answer came \(through the proxy\)$/) },
  { label: 'issuer: the proxy drops its tunnel once the exchange went out after the metadata', party: 'issuer',
    plan: () => [{ host: '127.0.0.1', dropRequest: 2 }],
    expect: () => issuerErr(/^The issuer could not be reached: the connection closed before any answer came \(through the proxy\)$/) },
  // Headers of the proxy's own on a tunnel that works are nobody's.
  { label: 'every party: the proxy adds a DPoP-Nonce and a Retry-After to every tunnel it opens', party: 'all',
    plan: () => Array.from({ length: 3 }, () => ({ headers: proxyHeaders })), expect: null },
];

const proxyEnv = () => {
  const env = { ...process.env, https_proxy: proxy.url };
  for (const name of ['HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) delete env[name];
  return env;
};

function proofNonce(entry) {
  const proof = entry.headers.dpop;
  if (!proof) return undefined;
  return JSON.parse(Buffer.from(proof.split('.')[1], 'base64url').toString('utf8')).nonce;
}

// The account taken after every proxy row: no request other than a GET
// reached a peer twice (each carries a proof of its own or a one-time
// credential; a GET of the issuer's metadata is asked again), none was read
// inside the proxy's own TLS, and no proof carried the proxy's nonce.
function assertProxyKeptOut() {
  const seen = new Map();
  for (const entry of box.peer.log.filter((e) => e.method !== 'GET')) {
    const key = JSON.stringify([entry.method, entry.path, entry.headers.dpop ?? '', entry.body]);
    seen.set(key, (seen.get(key) ?? 0) + 1);
  }
  assert.deepEqual([...seen].filter(([, n]) => n > 1).map(([key]) => key.slice(0, 80)), [], 'a request reached the peer twice');
  assert.deepEqual(proxy.intercepted, [], "a request was sent inside the proxy's TLS");
  assert.ok(box.peer.log.every((entry) => proofNonce(entry) !== PROXY_NONCE), "a proof carried the proxy's nonce");
}

describe('a proxy misbehaving, for each party', { concurrency: false }, () => {
  beforeEach(async () => {
    proxy.reset();
    await moveSignIn(`https://localhost:${new URL(box.signinUrl).port}/auth/v1`);
  });

  for (const row of proxyRows) {
    test(row.label, { timeout: row.slow ? 60_000 : 30_000 }, async () => {
      const saved = await lookupSignIn();
      const lost = row.answerLost && row.party === 'sign-in';
      proxy.plan(row.plan(row.behaviour));
      const agent = startAgent(halvaneBinary(), serveArgs(), { env: proxyEnv() });
      if (row.warm) assert.ok((await agent.request('warm', 'tools/call', echo('warm'))).result);
      const reply = await agent.request(1, 'tools/call', echo('through a proxy'));
      if (row.expect) assertError(reply, row.expect(row.reason));
      else assert.ok(reply.result, JSON.stringify(reply.error));
      if (row.unrenewed) assert.equal(await lookupSignIn(), saved, 'the saved sign-in was rewritten');
      // A later call sees nothing of the proxy's doing: no nonce of its, no wait it set.
      proxy.reset();
      if (!lost) {
        const later = await agent.request(2, 'tools/call', echo('later'));
        assert.ok(later.result, JSON.stringify(later.error));
      }
      assertProxyKeptOut();
      await assertServedWell(agent);
      // The service used up the refresh token of a renewal whose answer was
      // lost on the way: no client could keep that token, and none was written.
      if (lost) assert.equal(await lookupSignIn(), saved);
      else await assertSignInKept(saved);
    });
  }
});

function runCommand(args, env) {
  return new Promise((resolve) => {
    const child = spawn(halvaneBinary(), args, { stdio: 'pipe', env });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    child.on('close', (code) => resolve({ code, out }));
    child.stdin.end();
  });
}

// Logout of either kind through a proxy that misbehaves: the saved sign-in
// goes (that is logout's job whatever the network does), and the person is
// never told the session was ended when the proxy said so.
describe('logout through a proxy misbehaving', { concurrency: false }, () => {
  const kinds = [
    { kind: 'password', arrange: () => box.savePasswordSignIn(), reusedDrop: 2 },
    { kind: 'device', arrange: async () => {
      await clearSignIn();
      const login = await runCommand(['login', '--device', '--issuer', box.issuerUrl, '--client', 'e2e-agent',
        '--issuer-cert', box.caPath], process.env);
      assert.equal(login.code, 0, login.out);
    } },
  ];
  const faults = [
    ...proxyFaults,
    { label: 'drops a reused tunnel once the logout went out after the renewal', behaviour: { dropRequest: 2 },
      only: 'password' },
  ];
  for (const { kind, arrange } of kinds) {
    for (const fault of faults.filter((f) => !f.only || f.only === kind)) {
      test(`${kind} sign-in: the proxy ${fault.label}`, { timeout: fault.slow ? 60_000 : 30_000 }, async () => {
        await arrange();
        await box.admin('reset');
        proxy.reset();
        proxy.plan([fault.behaviour]);
        const result = await runCommand(['logout', '--issuer-cert', box.caPath, '--signin-cert', box.caPath], proxyEnv());
        assert.equal(result.code, 0, result.out);
        assert.match(result.out, /could not be told to end the session/);
        assert.doesNotMatch(result.out, /session is ended/);
        assert.equal(await lookupSignIn(), null, 'the saved sign-in was kept');
        assertProxyKeptOut();
      });
    }
  }
});
