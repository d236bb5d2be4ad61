// A whole journey through the built binary (password login, serve, doctor,
// logout, device login, serve, logout) with every secret in play known to the
// test: the typed password, and every token, session and device code the
// peers handed out. None of them may reach standard output or error, nor any
// file under the programs' HOME, where their working directory and TMPDIR
// are too. SSLKEYLOGFILE is set throughout and must leave no key log behind.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { APIKEY, USER, clearSignIn, lookupSignIn, startSandbox } from '../peers/sandbox.mjs';
import { runHalvane } from '../peers/run_halvane.mjs';

const PASSWORD = `pw-${randomBytes(18).toString('base64url')}`;
const CLIENT = 'e2e-agent';

let box;
let home;
let env;

before(async () => {
  box = await startSandbox({ signin: { users: [{ email: USER.email, password: PASSWORD }] } });
  home = await mkdtemp(path.join(tmpdir(), 'halvane-home-'));
  await mkdir(path.join(home, 'tmp'));
  env = { ...process.env, HOME: home, TMPDIR: path.join(home, 'tmp'), SSLKEYLOGFILE: path.join(home, 'keys.log') };
  // Unset, so that every XDG directory is the default one under HOME.
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[name];
  await clearSignIn();
});
after(async () => {
  await clearSignIn();
  await box?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

// With `answers`, the program gets a terminal of its own.
const run = (args, { lines = [], answers = null } = {}) => runHalvane(args, {
  input: lines.map((l) => `${JSON.stringify(l)}\n`).join(''), tty: Boolean(answers), answers, env, cwd: home,
});

const toolCalls = [
  { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
  { jsonrpc: '2.0', id: 2, method: 'tools/list' },
  { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'echo', arguments: { text: 'one' } } },
  { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'echo', arguments: { text: 'two' } } },
  { jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'fail', arguments: {} } },
];

function repliesOf(result) {
  return result.out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function filesUnder(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...await filesUnder(full));
    else if (entry.isFile()) found.push(full);
  }
  return found;
}

test('no secret of a whole journey reaches an output or a file', async () => {
  const captured = [];
  const step = async (label, args, options) => {
    const result = await run(args, options);
    captured.push({ label, text: result.out + result.err });
    assert.equal(result.code, 0, `${label}: ${result.out}${result.err}`);
    return result;
  };

  await step('login', ['login', '--signin', box.signinUrl, '--key', APIKEY, '--signin-cert', box.caPath], {
    answers: [{ prompt: 'Email: ', text: `${USER.email}\n` }, { prompt: 'Password: ', text: `${PASSWORD}\n` }],
  });
  const served = await step('serve (password)', ['serve', ...box.serveArgs()], { lines: toolCalls });
  assert.match(JSON.stringify(repliesOf(served).find((r) => r.id === 4)), /two/);
  await step('doctor (password)', ['doctor', ...box.serveArgs()]);
  await step('logout (password)', ['logout', '--signin-cert', box.caPath, '--issuer-cert', box.caPath]);

  await step('login --device', ['login', '--device', '--issuer', box.issuerUrl, '--client', CLIENT, '--issuer-cert', box.caPath]);
  const device = await step('serve (device)', ['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath], { lines: toolCalls });
  assert.match(JSON.stringify(repliesOf(device).find((r) => r.id === 4)), /two/);
  await step('doctor (device)', ['doctor', '--seat-cert', box.caPath, '--issuer-cert', box.caPath]);
  await step('logout (device)', ['logout', '--issuer-cert', box.caPath]);
  assert.equal(await lookupSignIn(), null);

  const signin = await box.admin('signin-issued');
  const issuer = await box.admin('issuer-issued');
  const secrets = {
    password: [PASSWORD],
    'password sign-in refresh token': signin.refresh_tokens,
    'session token': signin.session_tokens,
    'device code': issuer.device_codes,
    'device sign-in refresh token': issuer.refresh_tokens,
    'seat token': issuer.seat_tokens,
  };
  // Every kind was in play, or the test would prove nothing about it.
  for (const [kind, values] of Object.entries(secrets)) assert.ok(values.length > 0, `no ${kind} was handed out`);

  const files = await filesUnder(home);
  const contents = await Promise.all(files.map(async (file) => ({ file, bytes: await readFile(file) })));
  for (const [kind, values] of Object.entries(secrets)) {
    for (const secret of values) {
      for (const { label, text } of captured) assert.ok(!text.includes(secret), `a ${kind} in the output of ${label}`);
      for (const { file, bytes } of contents) {
        assert.equal(bytes.indexOf(Buffer.from(secret)), -1, `a ${kind} in ${path.relative(home, file)}`);
      }
    }
  }
  assert.ok(!existsSync(env.SSLKEYLOGFILE), 'SSLKEYLOGFILE was honoured: TLS keys were written');
  // "Nothing was written anywhere else", as login says.
  assert.deepEqual(files.map((f) => path.relative(home, f)), []);
});
