// login --device against the sandbox issuer, then serve, doctor and logout on
// the saved device sign-in, in the real Secret Service of this test's session.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { clearSignIn, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';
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
  await box.admin('reset');
  await box.admin('issuer-script', { seats: [box.seatUrl] });
});

const run = (args, lines = []) =>
  runHalvane(args, { input: lines.map((l) => `${JSON.stringify(l)}\n`).join('') });

const deviceLogin = (client = 'e2e-agent') =>
  run(['login', '--device', '--issuer', `${box.issuerUrl}//`, '--client', client, '--issuer-cert', box.caPath]);

describe('login --device', () => {
  test('signs the agent in, and serve, doctor and logout use that sign-in', async () => {
    await clearSignIn();
    const login = await deviceLogin();
    assert.equal(login.code, 0, login.err);
    const fingerprint = login.err.match(/fingerprint ([0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4})\./)?.[1];
    assert.ok(fingerprint, login.err);
    assert.equal(login.err, [
      '', 'To connect this agent, its person opens this link:', '',
      `    ${box.issuerUrl}/activate?user_code=ABCD1234`, '',
      `The page shows the code ABCD-1234 and this machine's fingerprint ${fingerprint}.`,
      'Read the code aloud on the onboarding call. It is good for 10 minutes.',
      'Waiting for it to be confirmed…',
      `Confirmed. This agent is signed in for ${box.seatUrl}. The refresh token and its key are in the Secret Service keyring; nothing was written anywhere else.`,
      '',
    ].join('\n'));
    const saved = JSON.parse(await lookupSignIn());
    assert.deepEqual(Object.keys(saved), ['client_id', 'fingerprint', 'issuer', 'key', 'kind', 'refresh_token', 'resource']);
    assert.equal(saved.issuer, box.issuerUrl);
    assert.equal(saved.resource, box.seatUrl);
    assert.equal(Buffer.from(saved.key, 'base64').length, 138);
    assert.equal(saved.fingerprint.slice(0, 16), fingerprint.replaceAll('-', ''));

    // serve takes the seat and the issuer from the saved sign-in.
    const served = await run(['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath], [
      { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'echo', arguments: { via: 'device' } } },
    ]);
    assert.equal(served.code, 0, served.err);
    assert.match(served.err, new RegExp(`for the seat at ${box.seatUrl}\\n`));
    const reply = served.out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((r) => r.id === 2);
    assert.match(JSON.stringify(reply.result), /device/);
    assert.ok((await box.admin('issuer-counts')).refresh >= 1, 'seat tokens come from the refresh grant');

    const doctor = await run(['doctor', '--seat-cert', box.caPath, '--issuer-cert', box.caPath]);
    assert.equal(doctor.code, 0, doctor.out + doctor.err);
    assert.match(doctor.out, new RegExp(`^1\\. A saved sign-in, in the Secret Service keyring\\n   ok: agent e2e-agent signed in by device at ${box.issuerUrl}, for ${box.seatUrl} \\(fingerprint ${fingerprint}\\)\\n`));

    const conflict = await run(['serve', '--seat', 'https://elsewhere.test/mcp', '--seat-cert', box.caPath]);
    assert.equal(conflict.err, `halvane-mcp: --seat https://elsewhere.test/mcp: this agent's device sign-in is for ${box.seatUrl}; leave --seat out or sign in again\n`);

    const { refresh_token: saved_token } = JSON.parse(await lookupSignIn());
    const logout = await run(['logout', '--issuer-cert', box.caPath]);
    assert.equal(logout.code, 0);
    assert.equal(logout.err, 'Signed out: the session is ended and the saved sign-in is removed from the Secret Service keyring.\n');
    assert.equal((await box.admin('issuer-counts')).revoke, 1);
    assert.deepEqual(await box.admin('issuer-device-live', { refresh_token: saved_token }), { live: false });
    assert.equal(await lookupSignIn(), null);
  });

  test('a refusal keeps nothing and leaves an earlier sign-in alone', async () => {
    await clearSignIn();
    await box.savePasswordSignIn();
    const before = await lookupSignIn();
    const cases = [
      { label: 'the person says no', device: { deny: true }, message: 'the person said no; nothing was kept' },
      { label: 'unknown agent', client: 'stranger', message: 'the issuer does not take an agent called stranger' },
      { label: 'the code runs out', device: { pollAnswers: [{ status: 400, body: { error: 'expired_token' } }] },
        message: 'the code ran out before it was confirmed; run this again' },
      { label: 'a busy issuer is waited out, then a stop', device: { pollAnswers: [{ status: 503 }, { status: 400, body: { error: 'server_error' } }] },
        message: 'the issuer stopped the sign-in (HTTP 400, server_error)' },
      { label: 'metadata not JSON', metadata: { status: 404, body: '<html>' },
        message: "the issuer's metadata is not JSON" },
      { label: 'metadata of another issuer', metadata: { status: 200, body: { issuer: 'https://other.test' } },
        message: "the issuer's metadata is for another issuer" },
      // The other origin's metadata names this issuer and would be taken:
      // what decides is where it came from.
      { label: 'metadata redirected to another origin',
        metadata: { status: 302, headers: { location: `${box.issuerUrl.replace('127.0.0.1', 'localhost')}/other-metadata` } },
        elsewhere: { route: 'GET /other-metadata', answers: [{ status: 200, body: { issuer: box.issuerUrl,
          device_authorization_endpoint: `${box.issuerUrl}/device/code`, token_endpoint: `${box.issuerUrl}/token` } }] },
        message: 'the issuer could not be reached: redirected to another origin' },
      { label: 'token endpoint on another host',
        metadata: { status: 404, body: { issuer: `${box.issuerUrl}/`, device_authorization_endpoint: `${box.issuerUrl}/device`, token_endpoint: 'https://elsewhere.test/token' } },
        message: `the issuer at ${box.issuerUrl} does not offer device sign-in (token_endpoint)` },
    ];
    for (const c of cases) {
      await box.admin('issuer-device', { deny: false, pollAnswers: [], ...(c.device ?? {}) });
      await box.admin('script', { route: 'GET /.well-known/oauth-authorization-server', answers: c.metadata ? [c.metadata] : [] });
      if (c.elsewhere) await box.admin('script', c.elsewhere);
      const result = await deviceLogin(c.client);
      assert.equal(result.code, 1, c.label);
      assert.ok(result.err.endsWith(`halvane-mcp: ${c.message}\n`), `${c.label}: ${result.err}`);
      assert.equal(await lookupSignIn(), before, c.label);
    }
  });

  // A demand is answered by the same request once more, its proof signed with
  // the nonce it brought; a nonce any answer brings signs the next proof.
  test('a nonce demand is answered once, and a second in a row ends the step', async () => {
    const cases = [
      { label: 'at the device authorization, whose answer brings the nonce of the first poll',
        script: { nonceDemands: 1 }, counts: { device: 2, token: 1 } },
      { label: 'at a poll', device: { nonceDemands: 1 }, counts: { device: 1, token: 2 } },
      { label: 'twice at the device authorization', script: { nonceDemands: 2 },
        message: 'the issuer gave no code (HTTP 400, use_dpop_nonce)' },
      { label: 'twice in a row at a poll', device: { nonceDemands: 2 },
        message: 'the issuer stopped the sign-in (HTTP 400, use_dpop_nonce)' },
    ];
    for (const c of cases) {
      await clearSignIn();
      await box.admin('reset');
      await box.admin('issuer-script', { seats: [box.seatUrl], ...(c.script ?? {}) });
      await box.admin('issuer-device', c.device ?? {});
      const result = await deviceLogin();
      if (c.message) {
        assert.equal(result.code, 1, c.label);
        assert.ok(result.err.endsWith(`halvane-mcp: ${c.message}\n`), `${c.label}: ${result.err}`);
        assert.equal(await lookupSignIn(), null, c.label);
        continue;
      }
      assert.equal(result.code, 0, `${c.label}: ${result.err}`);
      const { device, token } = await box.admin('issuer-counts');
      assert.deepEqual({ device, token }, c.counts, c.label);
    }
  });

  // An answer whose status arrived but whose body broke off is an answer
  // without JSON, judged as such by its step; the issuer was reached.
  test('an answer that breaks off is read as one without JSON', async () => {
    await clearSignIn();
    const padding = 'p'.repeat(400);
    const codes = { device_code: 'dc', user_code: 'ABCD1234', verification_uri: `${box.issuerUrl}/activate`, interval: 0, padding };
    const cases = [
      { label: 'metadata', route: 'GET /.well-known/oauth-authorization-server',
        answer: { status: 200, body: { issuer: box.issuerUrl, padding } },
        message: "the issuer's metadata is not JSON" },
      { label: 'device code', route: 'POST /device/code', answer: { status: 200, body: codes },
        message: "the issuer's answer is missing its codes" },
      { label: 'confirmation', route: 'POST /token',
        answer: { status: 200, body: { refresh_token: 'rt', resource: box.seatUrl, padding } },
        message: "the issuer's answer carried no refresh token or seat" },
      { label: 'refusal', route: 'POST /token',
        answer: { status: 400, body: { error: 'access_denied', padding } },
        message: 'the issuer stopped the sign-in (HTTP 400, no reason given)' },
    ];
    for (const c of cases) {
      await box.admin('reset');
      await box.admin('issuer-script', { seats: [box.seatUrl] });
      await box.admin('script', { route: c.route, answers: [{ ...c.answer, hangUp: 'body' }] });
      const result = await deviceLogin();
      assert.equal(result.code, 1, c.label);
      assert.ok(result.err.endsWith(`halvane-mcp: ${c.message}\n`), `${c.label}: ${result.err}`);
      assert.equal(await lookupSignIn(), null, c.label);
    }
  });

  test("the issuer's seconds are held within range, so no arithmetic on them wraps", async () => {
    await clearSignIn();
    const text = '{"device_code":"dc","user_code":"ABCD1234","verification_uri":"https://x.test/a",'
      + '"interval":0,"expires_in":18446744073709551615}';
    await box.admin('script', { route: 'POST /device/code', answers: [{ status: 200, body: text, headers: { 'content-type': 'application/json' } }] });
    await box.admin('script', { route: 'POST /token', answers: [{ status: 400, body: { error: 'access_denied' } }] });
    const result = await deviceLogin();
    assert.equal(result.code, 1, result.err);
    assert.match(result.err, /It is good for 71582789 minutes\.\n/);
  });

  test("the issuer's texts reach the terminal with their control characters shown escaped", async () => {
    await clearSignIn();
    await box.admin('script', { route: 'POST /device/code', answers: [{ status: 200, body: {
      device_code: 'dc', user_code: 'AB\u001b[2JCDE', interval: 0,
      verification_uri: 'https://x.test/a', verification_uri_complete: 'https://x.test/a\nhalvane-mcp: forged\u0085',
    } }] });
    await box.admin('script', { route: 'POST /token', answers: [{ status: 400, body: { error: 'nope\r\nhalvane-mcp: forged\u007f' } }] });
    const result = await deviceLogin();
    assert.equal(result.code, 1, result.err);
    assert.doesNotMatch(result.err, /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/u, 'no control character but the line ends');
    assert.doesNotMatch(result.err, /^halvane-mcp: forged/m);
    assert.match(result.err, /^ {4}https:\/\/x\.test\/a\\nhalvane-mcp: forged\\u0085\n/m);
    assert.match(result.err, /The page shows the code AB\\x1b\[2JCDE and /);
    assert.ok(result.err.endsWith('halvane-mcp: the issuer stopped the sign-in (HTTP 400, nope\\r\\nhalvane-mcp: forged\\x7f)\n'), result.err);
  });
});
