// The program against an authorization server nobody here wrote: oidc-provider
// (tests/peers/oidc_issuer.mjs), strict as real ones are: DPoP nonces required,
// proofs checked for iat, jti replay and htu, tokens bound by cnf.jkt, refresh
// tokens rotated with reuse detection (a used-up token presented again revokes
// the whole grant), a public client that must identify itself. The person
// confirms the device sign-in through the provider's own pages.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, afterEach, before, describe, test } from 'node:test';

import { confirmDevice } from '../peers/device_pages.mjs';
import { startOidcIssuer } from '../peers/oidc_issuer.mjs';
import { startAgent } from '../peers/raw_agent.mjs';
import { runHalvane } from '../peers/run_halvane.mjs';
import { clearSignIn, halvaneBinary, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';

const PROCESSES = 8;
const ROUNDS = 50;

const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const echo = (text) => ({ name: 'echo', arguments: { text }, _meta: perRequestMeta });

let box;
let oidc;

before(async () => {
  box = await startSandbox();
});
after(async () => {
  await clearSignIn();
  await box?.close();
});
afterEach(async () => {
  await oidc?.close();
  oidc = null;
});

// A provider for this test whose seat tokens the sandbox's seat takes.
async function useProvider(options = {}) {
  oidc = await startOidcIssuer({ ca: box.peer.ca, seat: box.seatUrl, signinSessions: box.peer.signinSessions, ...options });
  box.peer.issuerKeys = { issuer: oidc.url, publicJwk: oidc.publicJwk };
  return oidc;
}

// login --device, with the person confirming through the provider's pages as
// soon as the program shows the link.
function deviceLogin() {
  const child = spawn(halvaneBinary(), ['login', '--device', '--issuer', oidc.url, '--client', oidc.clientId,
    '--issuer-cert', box.caPath], { stdio: 'pipe' });
  let err = '';
  let confirmed = null;
  child.stderr.on('data', (chunk) => {
    err += chunk;
    const link = /^ {4}(https:\/\/\S+)$/m.exec(err)?.[1];
    if (link && !confirmed) {
      confirmed = confirmDevice(link, { ca: box.peer.ca.caPem, fields: { login: 'ada', password: 'any' } });
    }
  });
  child.stdin.end();
  return new Promise((resolve) => {
    child.on('close', async (code) => {
      const pages = confirmed ? await confirmed : [];
      resolve({ code, err, pages });
    });
  });
}

async function signInByDevice() {
  await clearSignIn();
  const login = await deviceLogin();
  assert.equal(login.code, 0, login.err);
  assert.match(login.pages.at(-1), /Sign-in Success/);
  const saved = JSON.parse(await lookupSignIn());
  assert.equal(saved.kind, 'device');
  assert.equal(saved.issuer, oidc.url);
  assert.equal(saved.resource, box.seatUrl);
  return saved;
}

const savedRecord = async () => JSON.parse(await lookupSignIn());
const serveArgs = () => ['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath];

async function endWell(agent) {
  const { code, signal } = await agent.end();
  assert.equal(signal, null, agent.stderr);
  assert.equal(code, 0, agent.stderr);
  assert.deepEqual(agent.violations(), []);
}

// `count` calls in a row on one serve, every one of which renews (seat tokens of
// 30 s are never kept): every call must succeed.
async function callsInARow(agent, count, from = 1) {
  for (let id = from; id < from + count; id += 1) {
    const reply = await agent.request(id, 'tools/call', echo(`call ${id}`));
    assert.equal(reply.error, undefined, `call ${id}: ${JSON.stringify(reply.error)}; ${agent.stderr}`);
    assert.match(JSON.stringify(reply.result.content), new RegExp(`call ${id}`));
  }
}

// The saved refresh token is one the provider takes, and what it holds besides
// the token is what the sign-in saved.
async function savedSignInStands(original) {
  const saved = await savedRecord();
  assert.deepEqual({ ...saved, refresh_token: null }, { ...original, refresh_token: null });
  assert.ok(await oidc.refreshTokenLive(saved.refresh_token), 'the saved refresh token is no longer taken');
  return saved;
}

describe('a device sign-in at oidc-provider', () => {
  test('is confirmed through its pages with nonces required, and serve, doctor and logout use it', async () => {
    await useProvider({ rotation: 'always' });
    const original = await signInByDevice();
    assert.equal(oidc.seen.polls >= 1, true);
    const agent = startAgent(halvaneBinary(), serveArgs());
    try {
      await callsInARow(agent, 3);
    } finally {
      await endWell(agent);
    }
    const saved = await savedSignInStands(original);
    assert.notEqual(saved.refresh_token, original.refresh_token, 'the rotated token was saved');

    const doctor = await runHalvane(['doctor', '--seat-cert', box.caPath, '--issuer-cert', box.caPath]);
    assert.equal(doctor.code, 0, doctor.out + doctor.err);
    const last = (await savedSignInStands(original)).refresh_token;

    const logout = await runHalvane(['logout', '--issuer-cert', box.caPath]);
    assert.equal(logout.code, 0, logout.err);
    assert.equal(logout.err, 'Signed out: the session is ended and the saved sign-in is removed from the Secret Service keyring.\n');
    assert.equal(await lookupSignIn(), null);
    assert.equal(await oidc.refreshTokenLive(last), false, 'the provider still takes the refresh token');
    assert.equal(oidc.seen.revoked, 1);
    assert.equal(oidc.seen.reused, 0);
    assert.deepEqual(oidc.seen.errors, []);
  });

  const policies = [
    { label: 'rotation forced on', options: { rotation: 'always' }, rotations: 6 },
    // A sender-constrained token of a public client rotates once 70 % of its
    // lifetime has passed: with 5 s, after 4 s or so of renewals.
    { label: "the provider's default rotation policy", options: { rotation: 'default', refreshTokenSeconds: 5 }, rotations: 2 },
  ];
  for (const policy of policies) {
    test(`serve renews across rotations, ${policy.label}, and the next serve takes the saved token`, async () => {
      await useProvider(policy.options);
      const original = await signInByDevice();
      const agent = startAgent(halvaneBinary(), serveArgs());
      let id = 1;
      try {
        // Rotations come from the provider's clock under the default policy:
        // the calls go on until it has rotated, whatever the time they take.
        while (oidc.seen.rotations < policy.rotations) {
          await callsInARow(agent, 1, id);
          id += 1;
          assert.ok(id < 2000, 'the provider never rotated');
        }
      } finally {
        await endWell(agent);
      }
      await savedSignInStands(original);
      const next = startAgent(halvaneBinary(), serveArgs());
      try {
        await callsInARow(next, 1, id);
      } finally {
        await endWell(next);
      }
      await savedSignInStands(original);
      assert.equal(oidc.seen.reused, 0);
      assert.deepEqual(oidc.seen.errors, []);
    });
  }

  test(`${PROCESSES} serve processes on one sign-in, ${ROUNDS} rounds: no refresh token is used twice`, async () => {
    await useProvider({ rotation: 'always' });
    const original = await signInByDevice();
    const agents = Array.from({ length: PROCESSES }, () => startAgent(halvaneBinary(), serveArgs()));
    let id = 0;
    const failures = [];
    try {
      for (let round = 1; round <= ROUNDS; round += 1) {
        const calls = agents.map((agent, n) => {
          id += 1;
          return agent.request(id, 'tools/call', echo(`round ${round}`)).then((reply) => ({ n, reply }));
        });
        for (const { n, reply } of await Promise.all(calls)) {
          if (reply.error) failures.push({ round, process: n, error: reply.error });
        }
        assert.deepEqual(failures, [], `round ${round}`);
        assert.equal(oidc.seen.reused, 0, `round ${round}: a refresh token was used twice`);
        await savedSignInStands(original);
      }
    } finally {
      for (const agent of agents) await endWell(agent);
    }
    assert.ok(oidc.seen.rotations >= PROCESSES * ROUNDS, `${oidc.seen.rotations} rotations`);
    assert.deepEqual(oidc.seen.errors, []);
  });
});

describe('a password sign-in at oidc-provider', () => {
  test("serve's token exchange of the session goes through a registered grant", async () => {
    await useProvider();
    await clearSignIn();
    await box.savePasswordSignIn();
    const agent = startAgent(halvaneBinary(), ['serve', '--seat', box.seatUrl, '--issuer', oidc.url,
      '--seat-cert', box.caPath, '--issuer-cert', box.caPath, '--signin-cert', box.caPath]);
    try {
      await callsInARow(agent, 2);
    } finally {
      await endWell(agent);
    }
    assert.equal(oidc.seen.exchanges, 2);
    assert.deepEqual(oidc.seen.errors, []);
  });
});
