// A local sandbox of the three remote parties on one loopback peer: the
// issuer (at the root), the sign-in service (/auth/v1) and the seat (/mcp),
// with certificates from a throw-away CA. Used by the end-to-end tests and
// the demo. Sign-ins are put into the Secret Service of the current D-Bus
// session (run inside tests/peers/with-keyring.sh), never a person's keyring.
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startPeer } from './peer_server.mjs';
// Every reply of serve that a test sees is checked against its revision.
import './reply_schema.mjs';
import { makeTestCa } from './test_ca.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

export const USER = { email: 'ada@example.test', password: 'correct horse' };
export const APIKEY = 'pk-sandbox';

export async function startSandbox({ seat = {}, issuer = {}, signin = {} } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'halvane-sandbox-'));
  const ca = await makeTestCa(dir, { name: 'sandbox' });
  const peer = await startPeer({
    ca,
    modules: ['issuer_peer.mjs', 'signin_peer.mjs', 'seat_peer.mjs'].map((m) => path.join(here, m)),
    options: {
      issuer: { ...issuer },
      signin: { apikey: APIKEY, users: [USER], ...signin },
      seat: { instructions: 'This seat offers echo, wait, fail and structured.', ...seat },
    },
  });
  const box = {
    dir,
    peer,
    caPath: ca.caPath,
    issuerUrl: peer.url,
    signinUrl: peer.url,
    seatUrl: `${peer.url}/mcp`,
    admin: (name, body = {}) => adminCall(peer, ca.caPath, name, body),
    // The options `serve` and `doctor` take for this sandbox.
    serveArgs() {
      return ['--seat', box.seatUrl, '--issuer', box.issuerUrl, '--seat-cert', box.caPath,
        '--issuer-cert', box.caPath, '--signin-cert', box.caPath];
    },
    // A password sign-in as `login` would leave it: the record, and the record saved.
    async passwordSignIn() {
      const { refresh_token: refreshToken } = await box.admin('signin-seed', { email: USER.email });
      return { key: APIKEY, refresh_token: refreshToken, signin: `${peer.url}/auth/v1` };
    },
    async savePasswordSignIn() {
      await storeSignIn(await box.passwordSignIn());
    },
    async close() {
      await peer.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
  await box.admin('issuer-script', { seats: [box.seatUrl] });
  return box;
}

async function adminCall(peer, caPath, name, body) {
  const ca = readFileSync(caPath);
  const url = new URL(`/__admin/${name}`, peer.url);
  const payload = Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      method: 'POST', ca, headers: { 'content-type': 'application/json', 'content-length': payload.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode !== 200) reject(new Error(`${name}: ${res.statusCode} ${text}`));
        else resolve(text ? JSON.parse(text) : {});
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// Writes the saved sign-in's JSON text (keys in byte order, as the program
// writes it) the way another tool would: with secret-tool.
export function storeSignIn(record) {
  return runWithInput('secret-tool', storeSignInArgs, signInText(record));
}

export const storeSignInArgs =
  ['store', '--label=halvane-mcp sign-in', 'service', 'halvane-mcp', 'user', 'sign-in'];

export function signInText(record) {
  const sorted = Object.fromEntries(Object.keys(record).sort().map((k) => [k, record[k]]));
  return JSON.stringify(sorted);
}

export function clearSignIn() {
  return runWithInput('secret-tool', ['clear', 'service', 'halvane-mcp', 'user', 'sign-in'], '')
    .catch(() => {});
}

export async function lookupSignIn() {
  try {
    return await runWithInput('secret-tool', ['lookup', 'service', 'halvane-mcp', 'user', 'sign-in'], '');
  } catch {
    return null;
  }
}

function runWithInput(cmd, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(cmd, args, (error, stdout) => (error ? reject(error) : resolve(stdout)));
    // secret-tool lookup may end before it reads its (empty) input; its exit status tells.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

export function halvaneBinary() {
  const binary = process.env.HALVANE_BINARY;
  if (!binary) throw new Error('HALVANE_BINARY is not set: run through ./dev test');
  return binary;
}
