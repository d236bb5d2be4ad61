// login, logout and doctor through the built binary, against the sandbox
// peers and the real Secret Service of this test's private D-Bus session.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { APIKEY, USER, clearSignIn, lookupSignIn, startSandbox, storeSignIn } from '../peers/sandbox.mjs';
import { runHalvane } from '../peers/run_halvane.mjs';

let box;

before(async () => {
  box = await startSandbox();
});
after(async () => {
  await clearSignIn();
  await box?.close();
});
beforeEach(async () => {
  await clearSignIn();
  await box.admin('reset');
  await box.admin('issuer-script', { seats: [box.seatUrl] });
});

const run = runHalvane;

const loginArgs = () => ['login', '--signin', box.signinUrl, '--key', APIKEY, '--signin-cert', box.caPath];

describe('login', () => {
  test('signs in from the terminal and saves only the refresh token, in the keyring', async () => {
    const secret = USER.password;
    const result = await run(loginArgs(), { tty: true, answers: [
      { prompt: 'Email: ', text: `  ${USER.email}\t\n` },
      { prompt: 'Password: ', text: `${secret}\n` },
    ] });
    assert.equal(result.code, 0, result.out);
    assert.match(result.out, /Email: /);
    assert.match(result.out, /Password: /);
    assert.ok(!result.out.includes(secret), 'the password is not echoed');
    assert.match(result.out, /Signed in\. The refresh token is in the Secret Service keyring; nothing was written anywhere else\./);
    const saved = JSON.parse(await lookupSignIn());
    assert.deepEqual(Object.keys(saved), ['key', 'refresh_token', 'signin']);
    assert.equal(saved.signin, `${box.signinUrl}/auth/v1`);
    assert.equal(saved.key, APIKEY);
    assert.equal((await box.admin('signin-counts')).password, 1);
  });

  test('a wrong password saves nothing', async () => {
    const result = await run(loginArgs(), { tty: true, answers: [
      { prompt: 'Email: ', text: `${USER.email}\n` },
      { prompt: 'Password: ', text: 'wrong\n' },
    ] });
    assert.equal(result.code, 1);
    assert.match(result.out, /halvane-mcp: the sign-in service refused: .*\(HTTP 4\d\d\)/);
    assert.equal(await lookupSignIn(), null);
  });

  test('refuses standard input that is not a terminal, before asking anything', async () => {
    const result = await run(loginArgs(), { input: `${USER.email}\n` });
    assert.equal(result.code, 1);
    assert.equal(result.err, 'halvane-mcp: login reads the email address and password from a terminal, and this is not one\n');
    assert.equal((await box.admin('signin-counts')).password, 0);
  });
});

describe('logout', () => {
  const logoutArgs = () => ['logout', '--signin-cert', box.caPath, '--issuer-cert', box.caPath];
  const removedUntold = 'The saved sign-in is removed from the Secret Service keyring. The sign-in service could not be told to end the session; it ends on its own when it is no longer renewed.\n';

  test('the three outcomes', async () => {
    const cases = [
      { label: 'nothing saved', setup: async () => {}, err: 'Nobody was signed in.\n', logouts: 0 },
      { label: 'a password sign-in', setup: () => box.savePasswordSignIn(),
        err: 'Signed out: the session is ended and the saved sign-in is removed from the Secret Service keyring.\n', logouts: 1 },
      { label: 'the sign-in service is down', setup: async () => {
        await box.savePasswordSignIn();
        await box.admin('signin-script', { refusals: [{ status: 503, body: 'down' }] });
      }, err: removedUntold, logouts: 0 },
      { label: 'an unreadable record', setup: () => storeSignIn({ not: 'a sign-in' }), err: removedUntold, logouts: 0 },
    ];
    for (const c of cases) {
      await clearSignIn();
      await box.admin('reset');
      await c.setup();
      const result = await run(logoutArgs());
      assert.equal(result.code, 0, c.label);
      assert.equal(result.err, c.err, c.label);
      assert.equal(result.out, '', c.label);
      assert.equal(await lookupSignIn(), null, c.label);
      assert.equal((await box.admin('signin-counts')).logout, c.logouts, c.label);
    }
  });
});

describe('doctor', () => {
  test('walks the sign-in, the token and the seat', async () => {
    await box.savePasswordSignIn();
    const result = await run(['doctor', ...box.serveArgs()]);
    assert.equal(result.code, 0, result.err);
    const lines = result.out.split('\n');
    assert.equal(lines[0], '1. A saved sign-in, in the Secret Service keyring');
    assert.equal(lines[1], `   ok: signed in at ${box.signinUrl}/auth/v1`);
    assert.equal(lines[2], `2. Renewing the sign-in, and trading it at ${box.issuerUrl} for a token for ${box.seatUrl}`);
    assert.match(lines[3], /^ {3}ok: a seat token \(plan team, tier gold, good for \d+ more seconds\)$/);
    assert.equal(lines[4], '3. Asking the seat for its tools');
    assert.match(lines[5], /^ {3}ok: 5 tools in your plan: echo, wait, .*structured$/);
  });

  test('stops at the first failed step', async () => {
    const nobody = await run(['doctor', ...box.serveArgs()]);
    assert.equal(nobody.code, 1);
    assert.equal(nobody.out, '1. A saved sign-in, in the Secret Service keyring\n   FAILED: nobody is signed in. Run `halvane-mcp login --signin URL --key KEY`.\n');

    await box.savePasswordSignIn();
    const httpSeat = box.seatUrl.replace('https://', 'http://');
    const bad = await run(['doctor', '--seat', httpSeat, '--issuer', box.issuerUrl]);
    assert.equal(bad.code, 1);
    assert.equal(bad.out, `1. A saved sign-in, in the Secret Service keyring\n   ok: signed in at ${box.signinUrl}/auth/v1\n   FAILED: --seat ${httpSeat}: expected an https address\n`);

    const missing = await run(['doctor', '--issuer', box.issuerUrl]);
    assert.equal(missing.code, 1);
    assert.equal(missing.out, '');
    assert.equal(missing.err, 'halvane-mcp: --seat is required (it comes by itself only after `halvane-mcp login --device`)\n');
  });
});
