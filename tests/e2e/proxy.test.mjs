// A company proxy: with https_proxy set, every request of login, serve, doctor
// and logout reaches the seat, the issuer and the sign-in service through a
// CONNECT tunnel, and no_proxy sends them around it. The peers listen on
// 127.0.0.1, which this libcurl proxies like any other host (it makes no
// exception for loopback unless no_proxy says so).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startConnectProxy } from '../peers/connect_proxy.mjs';
import { startAgent } from '../peers/raw_agent.mjs';
import { APIKEY, USER, clearSignIn, halvaneBinary, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';
import { makeTestCa } from '../peers/test_ca.mjs';

let box;
let proxy;
let proxyCaDir;

before(async () => {
  box = await startSandbox();
  // The authority of a proxy that opens the TLS itself: nobody was told to trust it.
  proxyCaDir = await mkdtemp(path.join(tmpdir(), 'halvane-proxy-ca-'));
  proxy = await startConnectProxy({ interceptCa: await makeTestCa(proxyCaDir, { name: 'proxy' }) });
});
after(async () => {
  await clearSignIn();
  await proxy?.close();
  await box?.close();
  await rm(proxyCaDir, { recursive: true, force: true });
});
beforeEach(async () => {
  await clearSignIn();
  proxy.reset();
  await box.admin('reset');
  await box.admin('issuer-script', { seats: [box.seatUrl] });
});

// The environment without any proxy setting of the test's own, plus `extra`.
function envWith(extra) {
  const env = { ...process.env };
  for (const name of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) {
    delete env[name];
  }
  return { ...env, ...extra };
}

// `answers` are typed one at a time once the program shows each prompt; with
// them the program gets a terminal of its own from `script`.
function run(args, env, { answers = null } = {}) {
  return new Promise((resolve) => {
    const quoted = [halvaneBinary(), ...args].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
    const child = answers
      ? spawn('script', ['-qec', quoted, '/dev/null'], { stdio: 'pipe', env })
      : spawn(halvaneBinary(), args, { stdio: 'pipe', env });
    let out = '';
    let err = '';
    const pending = answers ? [...answers] : null;
    child.stdout.on('data', (c) => {
      out += c;
      if (pending?.length && out.includes(pending[0].prompt)) {
        const { text } = pending.shift();
        if (pending.length) child.stdin.write(text);
        else child.stdin.end(text);
      }
    });
    child.stderr.on('data', (c) => { err += c; });
    child.on('close', (code) => resolve({ code, out, err }));
    if (!pending) child.stdin.end();
  });
}

async function serveOneCall(env, addresses) {
  const transport = new StdioClientTransport({
    command: halvaneBinary(),
    args: ['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath, '--signin-cert', box.caPath,
      ...addresses],
    env,
    stderr: 'pipe',
  });
  const client = new Client({ name: 'proxy-e2e', version: '1.0.0' });
  await client.connect(transport);
  try {
    const echoed = await client.callTool({ name: 'echo', arguments: { text: 'through the proxy' } });
    assert.match(JSON.stringify(echoed.content), /through the proxy/);
  } finally {
    await client.close();
  }
  return { code: 0 };
}

// Runs `step` and gives the tunnels the proxy opened during it and the
// connections the peers accepted during it. No admin call is made inside.
async function counted(step) {
  const tunnelsBefore = proxy.tunnels.length;
  const connectionsBefore = box.peer.stats().connections;
  const requestsBefore = box.peer.stats().requests;
  const result = await step();
  return {
    result,
    tunnels: proxy.tunnels.slice(tunnelsBefore),
    connections: box.peer.stats().connections - connectionsBefore,
    requests: box.peer.stats().requests - requestsBefore,
  };
}

const certs = () => ['--seat-cert', box.caPath, '--issuer-cert', box.caPath, '--signin-cert', box.caPath];
const peerTarget = () => new URL(box.peer.url).host;

describe('https_proxy', () => {
  const journeys = [
    {
      label: 'password sign-in',
      login: (env) => run(['login', '--signin', box.signinUrl, '--key', APIKEY, '--signin-cert', box.caPath], env, {
        answers: [{ prompt: 'Email: ', text: `${USER.email}\n` }, { prompt: 'Password: ', text: `${USER.password}\n` }],
      }),
      serve: (env) => serveOneCall(env, ['--seat', box.seatUrl, '--issuer', box.issuerUrl]),
      doctor: (env) => run(['doctor', '--seat', box.seatUrl, '--issuer', box.issuerUrl, ...certs()], env),
    },
    {
      label: 'device sign-in',
      login: (env) => run(['login', '--device', '--issuer', box.issuerUrl, '--client', 'e2e-agent',
        '--issuer-cert', box.caPath], env),
      // The seat and the issuer come from the saved device sign-in.
      serve: (env) => serveOneCall(env, []),
      doctor: (env) => run(['doctor', ...certs()], env),
    },
  ];

  test('every request of login, serve, doctor and logout goes through the tunnel', async () => {
    const env = envWith({ https_proxy: proxy.url });
    for (const journey of journeys) {
      await clearSignIn();
      const steps = [
        ['login', () => journey.login(env)],
        ['serve', () => journey.serve(env)],
        ['doctor', () => journey.doctor(env)],
        ['logout', () => run(['logout', '--signin-cert', box.caPath, '--issuer-cert', box.caPath], env)],
      ];
      for (const [name, step] of steps) {
        const label = `${journey.label}: ${name}`;
        const seen = await counted(step);
        assert.equal(seen.result.code, 0, `${label}: ${seen.result.out ?? ''}${seen.result.err ?? ''}`);
        assert.ok(seen.requests > 0, `${label} reached the peers`);
        assert.ok(seen.tunnels.length > 0, `${label} opened a tunnel`);
        assert.equal(seen.connections, seen.tunnels.length, `${label}: every connection came through the proxy`);
        for (const tunnel of seen.tunnels) assert.equal(tunnel.target, peerTarget(), label);
      }
      assert.equal(await lookupSignIn(), null, `${journey.label}: logout removed the sign-in`);
    }
    assert.deepEqual(proxy.refused, [], 'nothing was sent to the proxy in the clear');
  });

  test('HTTPS_PROXY works the same, and no_proxy goes around the proxy', async () => {
    await box.savePasswordSignIn();
    const doctor = () => run(['doctor', '--seat', box.seatUrl, '--issuer', box.issuerUrl, ...certs()], env);
    let env;
    const cases = [
      { label: 'HTTPS_PROXY', env: { HTTPS_PROXY: proxy.url }, proxied: true },
      { label: 'no_proxy names the host', env: { https_proxy: proxy.url, no_proxy: '127.0.0.1' }, proxied: false },
      { label: 'NO_PROXY is *', env: { https_proxy: proxy.url, NO_PROXY: '*' }, proxied: false },
      { label: 'no_proxy names another host', env: { https_proxy: proxy.url, no_proxy: 'elsewhere.test' }, proxied: true },
    ];
    for (const c of cases) {
      env = envWith(c.env);
      const seen = await counted(doctor);
      assert.equal(seen.result.code, 0, `${c.label}: ${seen.result.out}${seen.result.err}`);
      assert.ok(seen.connections > 0, c.label);
      assert.equal(seen.tunnels.length, c.proxied ? seen.connections : 0, c.label);
    }
  });

  test('a proxy that cannot be reached is a network failure naming the seat or issuer', async () => {
    await box.savePasswordSignIn();
    const env = envWith({ https_proxy: 'http://127.0.0.1:9' });
    const result = await run(['doctor', '--seat', box.seatUrl, '--issuer', box.issuerUrl, ...certs()], env);
    assert.equal(result.code, 1);
    assert.match(result.out, /FAILED: .*could not be reached/);
  });
});

// Requests that reached the peers more than once: each carries a proof of its
// own (DPoP) or a one-time credential in its body, so two alike are one
// request sent twice.
async function repeatedRequests() {
  const seen = new Map();
  for (const entry of box.peer.log) {
    const key = JSON.stringify([entry.method, entry.path, entry.headers.dpop ?? '', entry.body]);
    seen.set(key, (seen.get(key) ?? 0) + 1);
  }
  return [...seen].filter(([, count]) => count > 1).map(([key]) => key);
}

const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const echo = (text) => ({ name: 'echo', arguments: { text }, _meta: perRequestMeta });

// A device sign-in made directly, for logout to revoke through the proxy.
async function deviceLogin() {
  const result = await run(['login', '--device', '--issuer', box.issuerUrl, '--client', 'e2e-agent',
    '--issuer-cert', box.caPath], envWith({}));
  assert.equal(result.code, 0, result.out + result.err);
}

describe('a proxy that misbehaves', () => {
  // Under serve, the issuer's tunnel opens first (its metadata, then the
  // exchange on the same connection), then the sign-in service's, then the
  // seat's: a plan's place picks the party.
  test('a request is sent once when the proxy drops a reused tunnel after it went out', async () => {
    const rows = [
      { label: 'the seat, on its second call', plan: [{}, {}, { dropRequest: 2 }], calls: 2,
        expect: /^The seat could not be reached: the connection closed before any answer came \(through the proxy\)$/ },
      { label: 'the issuer, its exchange after the metadata', plan: [{ dropRequest: 2 }], calls: 1,
        expect: /^The issuer could not be reached: the connection closed before any answer came \(through the proxy\)$/ },
    ];
    for (const row of rows) {
      await box.admin('reset');
      await box.admin('issuer-script', { seats: [box.seatUrl] });
      await box.savePasswordSignIn();
      proxy.reset();
      proxy.plan(row.plan);
      const agent = startAgent(halvaneBinary(), ['serve', ...box.serveArgs()], { env: envWith({ https_proxy: proxy.url }) });
      let reply;
      for (let id = 1; id <= row.calls; id += 1) reply = await agent.request(id, 'tools/call', echo(`call ${id}`));
      await agent.end();
      assert.deepEqual(await repeatedRequests(), [], `${row.label}: a request reached the peer twice`);
      assert.ok(reply.error, `${row.label}: ${JSON.stringify(reply)}`);
      assert.match(reply.error.message, row.expect, row.label);
      if (row.label.startsWith('the seat')) assert.equal((await box.admin('seat-state')).posts, 2, row.label);
    }
  });

  test("logout through a proxy that answers for the issuer does not say the session is ended", async () => {
    const notTold = /could not be told to end the session/;
    const rows = [
      { label: 'answers 200 and closes', plan: [{ closeAfterReply: true }] },
      { label: 'answers 200 with headers of its own and closes',
        plan: [{ closeAfterReply: true, headers: [['DPoP-Nonce', 'from-the-proxy'], ['Retry-After', '1']] }] },
      { label: 'opens the TLS itself with its own authority', plan: [{ intercept: true }] },
      { label: 'refuses the tunnel (407)', plan: [{ refuse: 407 }] },
      { label: 'refuses the tunnel (403)', plan: [{ refuse: 403 }] },
    ];
    for (const row of rows) {
      await clearSignIn();
      await deviceLogin();
      const revokedBefore = (await box.admin('issuer-counts')).revoke;
      proxy.reset();
      proxy.plan(row.plan);
      const result = await run(['logout', '--issuer-cert', box.caPath, '--signin-cert', box.caPath],
        envWith({ https_proxy: proxy.url }));
      assert.equal(result.code, 0, `${row.label}: ${result.out}${result.err}`);
      assert.match(result.out + result.err, notTold, row.label);
      assert.equal((await box.admin('issuer-counts')).revoke, revokedBefore, `${row.label}: the issuer was reached`);
      assert.deepEqual(proxy.intercepted, [], `${row.label}: a request was sent inside the proxy's TLS`);
      assert.equal(await lookupSignIn(), null, row.label);
    }
  });

  test('a refused tunnel is reported as the proxy\'s refusal, the party not reached', async () => {
    await box.savePasswordSignIn();
    for (const status of [403, 407]) {
      proxy.reset();
      proxy.plan([{ refuse: status }, { refuse: status }, { refuse: status }]);
      const result = await run(['doctor', '--seat', box.seatUrl, '--issuer', box.issuerUrl, ...certs()],
        envWith({ https_proxy: proxy.url }));
      assert.equal(result.code, 1, result.out);
      assert.match(result.out, new RegExp(`FAILED: .*could not be (reached|used): the proxy refused the tunnel \\(HTTP ${status}\\)`), result.out);
      assert.doesNotMatch(result.out, new RegExp(`answered HTTP ${status}`), result.out);
    }
  });
});
