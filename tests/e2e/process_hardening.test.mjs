// What the running binary looks like from outside: no core file can be
// written, and it is not dumpable, so another process of the same user can
// neither read its memory nor its environment through /proc. Dumpability only
// shows against a user that is not root, so as root the binary runs as
// nobody, in a keyring session of its own, beside a `sleep` as control.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { halvaneBinary, repoRoot } from '../peers/sandbox.mjs';

const NOBODY = 65534;
const asRoot = process.getuid() === 0;
const uid = asRoot ? NOBODY : process.getuid();

// As root, the command runs as nobody; its own keyring session then, since
// nobody may not use this one.
function asUser(argv, { keyring = false } = {}) {
  if (!asRoot) return argv;
  const drop = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
  if (!keyring) return [...drop, ...argv];
  return [...drop, 'env', '-u', 'HALVANE_IN_KEYRING', path.join(repoRoot, 'tests/peers/with-keyring.sh'), ...argv];
}

// The first process under `root` (itself included) whose name is `name`.
function descendantNamed(root, name) {
  const children = new Map();
  const names = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch { /* gone meanwhile */ }
  }
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    if (names.get(pid) === name) return pid;
    queue.push(...(children.get(pid) ?? []));
  }
  return null;
}

function startWaiting(argv, ready) {
  const child = spawn(argv[0], argv.slice(1), { stdio: 'pipe', cwd: '/' });
  let err = '';
  const started = new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      err += c;
      if (ready.test(err)) resolve();
    });
    child.on('close', (code) => reject(new Error(`ended (${code}) before it was ready: ${err}`)));
  });
  return { child, started };
}

// Whether the user can read the process's environment, as a debugger of
// the same user could read its memory.
function readableBySameUser(pid) {
  const argv = asUser(['cat', `/proc/${pid}/environ`]);
  return spawnSync(argv[0], argv.slice(1), { stdio: 'ignore' }).status === 0;
}

test('serve runs without core files and is not dumpable', async () => {
  const serve = startWaiting(
    asUser([halvaneBinary(), 'serve', '--seat', 'https://seat.invalid/mcp', '--issuer', 'https://issuer.invalid'],
      { keyring: true }),
    /serving MCP on standard input and output/);
  const [sleep, ...sleepArgs] = asUser(['sleep', '60']);
  const control = spawn(sleep, sleepArgs, { stdio: 'ignore' });
  try {
    await serve.started;
    const pid = descendantNamed(serve.child.pid, 'halvane-mcp');
    const sleeper = descendantNamed(control.pid, 'sleep');
    assert.ok(pid && sleeper, 'both processes are found');
    assert.equal(statSync(`/proc/${pid}`).uid, uid, 'the binary runs as the user');

    const limits = readFileSync(`/proc/${pid}/limits`, 'utf8');
    assert.match(limits, /^Max core file size\s+0\s+0\s+bytes\s*$/m);

    // A process that is not dumpable has its /proc files owned by root.
    assert.equal(statSync(`/proc/${sleeper}/status`).uid, uid, 'the control is dumpable');
    assert.equal(statSync(`/proc/${pid}/status`).uid, 0);
    assert.ok(readableBySameUser(sleeper), 'the control can be read by its user');
    assert.ok(!readableBySameUser(pid), 'the binary cannot be read by its user');
  } finally {
    serve.child.stdin.end();
    control.kill();
  }
});
