// Two `serve` processes on one saved password sign-in, as when a person runs
// two agents: both renew the same session at once, round after round, while
// the sign-in service rotates refresh tokens as a real one does (a used one is
// refused). Whoever loses a race must not leave the person signed out, and the
// saved record is read whole at every moment it is looked at.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { startAgent } from '../peers/raw_agent.mjs';
import { clearSignIn, halvaneBinary, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';

const ROUNDS = 50;
const CALLS_PER_PROCESS = 2;

const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const echo = (text) => ({ name: 'echo', arguments: { text }, _meta: perRequestMeta });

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
    // A refusal of a used-up token is held back a little, so that the winner
    // of the race has saved its new token by the time the loser reads the
    // record again: the case the retry is there for.
    await box.admin('signin-script', { reusedDelayMs: 400 });
    const agents = [startAgent(halvaneBinary(), serveArgs()), startAgent(halvaneBinary(), serveArgs())];
    try {
      const failures = await runRounds(agents);
      assert.deepEqual(failures, []);
      const { reused } = await box.admin('signin-reused');
      assert.ok(reused > 0, 'the two processes never raced');
    } finally {
      for (const agent of agents) await endWell(agent);
    }
  });

  test(`both renew at once with no head start, ${ROUNDS} rounds: a lost race may fail a call, never the sign-in`, async () => {
    const agents = [startAgent(halvaneBinary(), serveArgs()), startAgent(halvaneBinary(), serveArgs())];
    try {
      const failures = await runRounds(agents);
      // When the loser reads the record before the winner has saved, it has
      // no newer token to try, and that one call fails as an expired sign-in;
      // the record still holds the winner's working token.
      for (const { round, error } of failures) {
        assert.equal(error.data?.error, 'sign_in_expired', `round ${round}: ${JSON.stringify(error)}`);
      }
      if (failures.length > 0) console.log(`# ${failures.length} of ${ROUNDS * 2 * CALLS_PER_PROCESS} calls lost a race`);
    } finally {
      for (const agent of agents) await endWell(agent);
    }
  });
});
