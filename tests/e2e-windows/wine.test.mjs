// halvane-mcp.exe under Wine against the same loopback sandbox as the Linux
// suite, with the sign-in in Wine's Credential Manager: logout over WinHTTP,
// the trust bundle's rule (with a certificate file, a server of another
// authority is refused), and a device sign-in followed by serve driven by the
// official MCP SDK client, its DPoP proofs checked by the sandbox's jose
// verifier; a redirect to another origin carries no credential there.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { APIKEY, USER, halvaneBinary, startSandbox } from '../peers/sandbox.mjs';
import { runHalvane } from '../peers/run_halvane.mjs';
import { makeTestCa } from '../peers/test_ca.mjs';

let box;
let otherCa;

before(async () => {
  box = await startSandbox();
  otherCa = await makeTestCa(path.join(box.dir, 'other'), { name: 'other' });
});
after(async () => {
  await run(['logout', '--issuer-cert', box.caPath]);
  await box?.close();
});
beforeEach(async () => {
  await box.admin('reset');
  await box.admin('issuer-script', { seats: [box.seatUrl] });
});

const run = (args, lines = []) =>
  runHalvane(args, { input: lines.map((l) => `${JSON.stringify(l)}\n`).join('') });

// Saves a password sign-in as `login` would leave it, through the program's
// own store (build-windows/store_sign_in.exe, beside the .exe).
async function savePasswordSignIn() {
  const { refresh_token: refreshToken } = await box.admin('signin-seed', { email: USER.email });
  const text = JSON.stringify({ key: APIKEY, refresh_token: refreshToken, signin: `${box.signinUrl}/auth/v1` });
  const build = path.join(process.env.HALVANE_SOURCE_DIR, 'build-windows');
  const env = { ...process.env, WINEPREFIX: path.join(build, 'wineprefix'), WINEDEBUG: '-all' };
  await new Promise((resolve, reject) => {
    const child = execFile('wine', [path.join(build, 'store_sign_in.exe')], { env },
      (error) => (error ? reject(error) : resolve()));
    child.stdin.end(text);
  });
}

const deviceLogin = (cert = box.caPath) =>
  run(['login', '--device', '--issuer', box.issuerUrl, '--client', 'e2e-agent', '--issuer-cert', cert]);

describe('halvane-mcp.exe under Wine', () => {
  test('logout ends the session at the sign-in service over WinHTTP', async () => {
    await savePasswordSignIn();
    const logout = await run(['logout', '--signin-cert', box.caPath, '--issuer-cert', box.caPath]);
    assert.equal(logout.code, 0, logout.err);
    assert.equal(logout.err, 'Signed out: the session is ended and the saved sign-in is removed from the Windows Credential Manager.\n');
    assert.equal((await box.admin('signin-counts')).logout, 1);
    const again = await run(['logout', '--signin-cert', box.caPath]);
    assert.equal(again.code, 0, again.err);
    assert.match(again.err, /Nobody was signed in/);
  });

  test('with a certificate file, a server certified by another authority is refused', async () => {
    await savePasswordSignIn();
    const logout = await run(['logout', '--signin-cert', otherCa.caPath, '--issuer-cert', otherCa.caPath]);
    assert.equal(logout.code, 0, logout.err);
    assert.match(logout.err, /The sign-in service could not be told to end the session/);
    assert.equal((await box.admin('signin-counts')).logout, 0, 'nothing reached the sign-in service');
  });

  test('signs in by device, serves the seat to the SDK client, and signs out', async () => {
    await run(['logout', '--issuer-cert', box.caPath]);
    const login = await deviceLogin();
    assert.equal(login.code, 0, login.err);
    assert.match(login.err, new RegExp(`Confirmed\\. This agent is signed in for ${box.seatUrl}\\. `
      + 'The refresh token and its key are in the Windows Credential Manager; nothing was written anywhere else\\.'));

    const transport = new StdioClientTransport({
      command: halvaneBinary(),
      args: ['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath],
      env: { ...process.env },
      stderr: 'pipe',
    });
    const stderr = [];
    transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
    const client = new Client({ name: 'wine-e2e', version: '1.0.0' });
    try {
      await client.connect(transport);
      assert.equal(client.getServerVersion().name, 'halvane-mcp');
      const { tools } = await client.listTools();
      assert.ok(tools.some((t) => t.name === 'echo'), JSON.stringify(tools));
      const echoed = await client.callTool({ name: 'echo', arguments: { text: 'from wine' } });
      assert.match(JSON.stringify(echoed.content), /from wine/);
    } finally {
      await client.close();
    }
    const counts = await box.admin('issuer-counts');
    assert.ok(counts.refresh >= 1, `seat tokens come from the refresh grant: ${JSON.stringify(counts)}; ${stderr.join('')}`);

    const doctor = await run(['doctor', '--seat-cert', box.caPath, '--issuer-cert', box.caPath]);
    assert.equal(doctor.code, 0, doctor.out + doctor.err);
    assert.match(doctor.out, /A saved sign-in, in the Windows Credential Manager\n   ok: agent e2e-agent signed in by device/);

    const logout = await run(['logout', '--issuer-cert', box.caPath]);
    assert.equal(logout.code, 0, logout.err);
    const again = await run(['logout', '--issuer-cert', box.caPath]);
    assert.equal(again.code, 0, again.err);
  });

  test("a seat's redirect to another origin carries neither its token nor its proof there", async () => {
    await run(['logout', '--issuer-cert', box.caPath]);
    assert.equal((await deviceLogin()).code, 0);
    // The same peer under another name is another origin.
    const elsewhere = `https://localhost:${new URL(box.seatUrl).port}/elsewhere`;
    await box.admin('script', { route: 'POST /mcp', answers: [{ status: 307, headers: [['Location', elsewhere]] }] });
    const call = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'echo', arguments: { text: 'x' },
      _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } };
    const served = await run(['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath], [call]);
    assert.equal(served.code, 0, served.err);
    const carried = box.peer.log.filter((e) => e.path === '/elsewhere' && (e.headers.authorization || e.headers.dpop));
    assert.deepEqual(carried.map((e) => Object.keys(e.headers)), [], 'a credential went to another origin');
    const reply = JSON.parse(served.out.split('\n').find((l) => l.includes('"id":1')));
    assert.equal(reply.error?.message, 'The seat could not be reached: redirected to another origin', served.out);
    await run(['logout', '--issuer-cert', box.caPath]);
  });
});
