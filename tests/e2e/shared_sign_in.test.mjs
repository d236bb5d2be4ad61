// Two `serve` processes on one saved password sign-in, as when a person runs
// two agents: both renew the same session at once, round after round, while
// the sign-in service rotates refresh tokens as a real one does (a used one is
// refused). Whoever loses a race must not leave the person signed out, and the
// saved record is read whole at every moment it is looked at. Then `login` and
// `logout` in another window while `serve` renews: neither may be undone by
// the renewal saving the sign-in it started from.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, beforeEach, describe, test } from 'node:test';

import { startAgent } from '../peers/raw_agent.mjs';
import { runHalvane } from '../peers/run_halvane.mjs';
import { APIKEY, USER, clearSignIn, halvaneBinary, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';

// Somebody else, who signs in on this machine while ada's sign-in is saved.
const OTHER = { email: 'bob@example.test', password: 'battery staple' };

const ROUNDS = 50;
const CALLS_PER_PROCESS = 2;

const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const echo = (text) => ({ name: 'echo', arguments: { text }, _meta: perRequestMeta });

let box;

before(async () => {
  box = await startSandbox({ signin: { users: [USER, OTHER] } });
});
after(async () => {
  await clearSignIn();
  await box?.close();
});
beforeEach(async () => {
  await box.admin('reset');
  // Seat tokens of 30 s and sessions of 60 s: every call renews both, so
  // every call reads the saved sign-in, rotates its refresh token and saves it.
  await box.admin('issuer-script', { seats: [box.seatUrl], expiresIn: 30 });
  await box.admin('signin-script', { expiresIn: 60 });
  await box.savePasswordSignIn();
});

// The saved record, parsed: it must be a whole password record at any time.
function parseRecord(text, when) {
  assert.notEqual(text, null, `${when}: the saved sign-in is gone`);
  let record;
  assert.doesNotThrow(() => { record = JSON.parse(text); }, `${when}: not JSON: ${text}`);
  assert.deepEqual(Object.keys(record), ['key', 'refresh_token', 'signin'], when);
  return record;
}

// Reads the record over and over while a round runs.
function watchRecord(when) {
  let running = true;
  const seen = [];
  const done = (async () => {
    while (running) seen.push(await lookupSignIn());
  })();
  return async () => {
    running = false;
    await done;
    seen.forEach((text) => parseRecord(text, when));
    return seen.length;
  };
}

async function runRounds(agents) {
  let id = 0;
  const failures = [];
  for (let round = 1; round <= ROUNDS; round += 1) {
    const when = `round ${round}`;
    const stopWatching = watchRecord(when);
    const calls = agents.flatMap((agent, n) => Array.from({ length: CALLS_PER_PROCESS }, () => {
      id += 1;
      return agent.request(id, 'tools/call', echo(`${when}, process ${n}`)).then((reply) => ({ n, reply }));
    }));
    for (const { n, reply } of await Promise.all(calls)) {
      if (reply.error) failures.push({ round, process: n, error: reply.error });
    }
    await stopWatching();
    const record = parseRecord(await lookupSignIn(), when);
    const { live } = await box.admin('signin-live', { refresh_token: record.refresh_token });
    assert.ok(live, `${when}: the saved refresh token no longer works, the person is signed out`);
  }
  return failures;
}

async function endWell(agent) {
  const { code, signal } = await agent.end();
  assert.equal(signal, null, agent.stderr);
  assert.equal(code, 0, agent.stderr);
  assert.deepEqual(agent.violations(), []);
}

const serveArgs = () => ['serve', ...box.serveArgs()];

describe('two serve processes, one sign-in', () => {
  test(`both renew at once, ${ROUNDS} rounds: the loser takes the winner's rotated token`, async () => {
    // A refusal of a used-up token is held back (a second, so that a busy
    // machine does not slow the winner past it), so that the winner of the
    // race has saved its new token by the time the loser reads the record
    // again: the case the retry is there for.
    await box.admin('signin-script', { reusedDelayMs: 1000 });
    // With a runtime directory that is not private the processes cannot take
    // turns through the sign-in lock, so they race, and the retry is what
    // keeps them right. (Left unset, the machine's own /run/user/<uid> would
    // be used.)
    const shared = await mkdtemp(path.join(tmpdir(), 'halvane-shared-run-'));
    await chmod(shared, 0o755);
    const env = { ...process.env, XDG_RUNTIME_DIR: shared };
    const agents = [startAgent(halvaneBinary(), serveArgs(), { env }), startAgent(halvaneBinary(), serveArgs(), { env })];
    try {
      const failures = await runRounds(agents);
      assert.deepEqual(failures, []);
      const { reused } = await box.admin('signin-reused');
      assert.ok(reused > 0, 'the two processes never raced');
    } finally {
      for (const agent of agents) await endWell(agent);
      await rm(shared, { recursive: true, force: true });
    }
  });

  test(`both renew at once with no head start, ${ROUNDS} rounds: no call fails`, async () => {
    // The winner's renewal answer is held back after its token is used up, so
    // a loser that read the record meanwhile still holds that token, is
    // refused, and finds nothing newer saved: only taking turns around the
    // whole load, renewal and save keeps every call right.
    await box.admin('signin-script', { delayMs: 100 });
    const agents = [startAgent(halvaneBinary(), serveArgs()), startAgent(halvaneBinary(), serveArgs())];
    try {
      const failures = await runRounds(agents);
      assert.deepEqual(failures, []);
      const { reused } = await box.admin('signin-reused');
      assert.equal(reused, 0, 'the two processes renewed with the same refresh token');
    } finally {
      for (const agent of agents) await endWell(agent);
    }
  });
});

async function until(what, condition) {
  const deadline = Date.now() + 15000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`never: ${what}`);
    await sleep(20);
  }
}

const loginAs = (person) => runHalvane(['login', '--signin', box.signinUrl, '--key', APIKEY, '--signin-cert', box.caPath], {
  tty: true,
  answers: [{ prompt: 'Email: ', text: `${person.email}\n` }, { prompt: 'Password: ', text: `${person.password}\n` }],
});
const logout = () => runHalvane(['logout', '--signin-cert', box.caPath, '--issuer-cert', box.caPath]);

describe('login and logout in another window while serve renews', () => {
  // serve's renewal answer is held back after it has used up the saved
  // refresh token: the command in the other window runs in that gap, or, for
  // `during: false`, after serve has started but before its first renewal.
  const rows = [
    { label: 'login as somebody else during the renewal', during: true, act: () => loginAs(OTHER),
      said: /Signed in\./, saved: OTHER.email },
    { label: 'login as somebody else before the first renewal', during: false, act: () => loginAs(OTHER),
      said: /Signed in\./, saved: OTHER.email },
    { label: 'logout during the renewal', during: true, act: logout,
      said: /^Signed out: the session is ended/, saved: null },
  ];
  for (const row of rows) {
    test(`${row.label}: the other window's change stands`, async () => {
      await box.admin('signin-script', { delayMs: 1000 });
      const agent = startAgent(halvaneBinary(), serveArgs());
      try {
        let reply;
        let other;
        if (row.during) {
          reply = agent.request(1, 'tools/call', echo('renewing'));
          await until('serve renews', async () => (await box.admin('signin-counts')).refresh >= 1);
          other = await row.act();
        } else {
          await until('serve starts', () => agent.stderr.includes('serving MCP'));
          other = await row.act();
          reply = agent.request(1, 'tools/call', echo('renewing'));
        }
        assert.equal(other.code, 0, other.out + other.err);
        const { error } = await reply;
        assert.equal(error, undefined, JSON.stringify(error));

        const text = await lookupSignIn();
        if (row.saved === null) {
          assert.equal(text, null, 'the sign-in came back after logout');
        } else {
          const { refresh_token: token } = parseRecord(text, row.label);
          assert.deepEqual(await box.admin('signin-live', { refresh_token: token }), { live: true, email: row.saved });
        }
        // Whatever it said, it said of the sign-in as it stood then.
        assert.match(other.out + other.err, row.said);
      } finally {
        await endWell(agent);
      }
    });
  }
});
