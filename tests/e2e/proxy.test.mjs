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

import { startConnectProxy } from '../peers/connect_proxy.mjs';
import { APIKEY, USER, clearSignIn, halvaneBinary, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';

let box;
let proxy;

before(async () => {
  box = await startSandbox();
  proxy = await startConnectProxy();
});
after(async () => {
  await clearSignIn();
  await proxy?.close();
  await box?.close();
});
beforeEach(async () => {
  await clearSignIn();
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
