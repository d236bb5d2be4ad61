// Hosts such as the MCP Inspector start a stdio server with only HOME, PATH,
// SHELL and TERM: no DBUS_SESSION_BUS_ADDRESS, no XDG_RUNTIME_DIR. The
// program then finds the user's bus and the sign-in lock in the user's
// runtime directory, /run/user/<uid>, where a login session puts them. That
// place is made, with a bus and a keyring, inside a private mount namespace
// (tests/peers/with-user-session.sh), so the machine's own /run is not used.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  halvaneBinary, repoRoot, signInText, startSandbox, storeSignInArgs,
} from '../peers/sandbox.mjs';

const session = path.join(repoRoot, 'tests', 'peers', 'with-user-session.sh');
const shortEnv = (home) => ({ HOME: home, PATH: process.env.PATH, SHELL: '/bin/sh', TERM: 'dumb' });

let box;
before(async () => {
  box = await startSandbox();
});
after(async () => {
  await box?.close();
});

const namespaceWorks = spawnSync(session, ['true']).status === 0;

test('with only HOME, PATH, SHELL and TERM, serve reaches the keyring and the lock in /run/user/<uid>',
  { skip: !namespaceWorks && 'a private mount namespace cannot be made here' }, async () => {
    // Inside the session the sign-in is saved, then the program started with
    // the short environment alone.
    const script = `printf %s "$HALVANE_RECORD" | secret-tool ${storeSignInArgs.map((a) => `'${a}'`).join(' ')} || exit 1
      exec env -i HOME="$HOME" PATH="$PATH" SHELL=/bin/sh TERM=dumb "$@"`;
    const transport = new StdioClientTransport({
      command: session,
      args: ['sh', '-c', script, 'sh', halvaneBinary(), 'serve', ...box.serveArgs()],
      env: { ...process.env, HALVANE_RECORD: signInText(await box.passwordSignIn()) },
      stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr?.on('data', (chunk) => { stderr += chunk; });
    const client = new Client({ name: 'short-environment', version: '1.0.0' });
    await client.connect(transport).catch((error) => assert.fail(`${error.message}; stderr: ${stderr}`));
    try {
      const { tools } = await client.listTools();
      assert.ok(tools.some((t) => t.name === 'echo'), stderr);
      const echoed = await client.callTool({ name: 'echo', arguments: { text: 'from a short environment' } });
      assert.equal(echoed.isError ?? false, false, stderr);
      assert.match(JSON.stringify(echoed.content), /from a short environment/);
      // The renewal took the sign-in lock where the bus is: seen through the
      // namespace's own root (unshare runs the program in place, so the
      // transport's child is in the namespace).
      const runUser = `/proc/${transport.pid}/root/run/user`;
      const [uid] = readdirSync(runUser);
      assert.ok(existsSync(path.join(runUser, uid, 'halvane-mcp-sign-in.lock')), 'no lock file in the runtime directory');
    } finally {
      await client.close();
    }
    assert.doesNotMatch(stderr, /credential store is not available/);
  });

test('with no bus in the runtime directory, the store is not reached and says so as before', async () => {
  const home = await mkdtemp(path.join(tmpdir(), 'halvane-short-env-'));
  try {
    // A runtime directory of its own, without a bus: nothing else is tried.
    const env = { ...shortEnv(home), XDG_RUNTIME_DIR: home };
    const run = spawnSync(halvaneBinary(), ['serve', ...box.serveArgs()], { env, input: '', encoding: 'utf8' });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /^halvane-mcp: the system's credential store is not available \(Cannot autolaunch D-Bus without X11 \$DISPLAY\)/m);
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});
