// A Secret Service of the test's own: a D-Bus session bus and a gnome-keyring
// daemon started by the test, so that a test may end the session under a
// running `serve` (as a person's desktop session ending would) without
// touching the session the rest of the suite runs in. The keyring lives in a
// throw-away HOME, so after the session ends a new one on the same HOME reads
// what the old one saved.
//
//   const keyring = await startPrivateKeyring();
//   keyring.env                     the environment for a child that is to use it
//   await keyring.store(text) / await keyring.lookup()   as secret-tool would
//   await keyring.stop()            ends the bus and the keyring daemon
//   await keyring.restart()         a new session on the same keyring files
//   await keyring.remove()          stops and deletes the HOME
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

export async function startPrivateKeyring() {
  const home = await mkdtemp(path.join(tmpdir(), 'halvane-keyring-'));
  const runtime = path.join(home, 'run');
  await mkdir(runtime, { mode: 0o700 });
  const password = randomBytes(18).toString('base64');
  const base = {
    ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_RUNTIME_DIR: runtime,
  };
  const keyring = { home, env: null, bus: null, daemon: null };
  let marked = false;

  keyring.start = async () => {
    keyring.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env: base, stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await firstLine(keyring.bus.stdout);
    keyring.env = { ...base, DBUS_SESSION_BUS_ADDRESS: address };
    // In the foreground, so that the daemon is this child and can be stopped by its id.
    keyring.daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
      { env: keyring.env, stdio: ['pipe', 'ignore', 'ignore'] });
    keyring.daemon.stdin.end(password);
    await waitForService(keyring.env);
    // The daemon answers on the bus before it has read the keyring files back:
    // a marker saved at the first start shows when they are in.
    // The default collection is made from the password on the daemon's
    // standard input, which may come after the daemon is on the bus.
    if (!marked) {
      await waitFor(() => run(keyring.env, 'secret-tool', ['store', '--label=marker', ...MARKER], 'loaded')
        .then(() => true, () => false));
      marked = true;
    }
    await waitFor(() => run(keyring.env, 'secret-tool', ['lookup', ...MARKER], '').then((t) => t === 'loaded', () => false));
  };
  keyring.stop = async () => {
    for (const child of [keyring.daemon, keyring.bus]) {
      if (child && child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once('close', resolve));
        child.kill('SIGTERM');
        await gone;
      }
    }
  };
  keyring.restart = async () => {
    await keyring.stop();
    await keyring.start();
  };
  keyring.store = (text) => run(keyring.env, 'secret-tool',
    ['store', '--label=halvane-mcp sign-in', 'service', 'halvane-mcp', 'user', 'sign-in'], text);
  keyring.lookup = () => run(keyring.env, 'secret-tool', ['lookup', 'service', 'halvane-mcp', 'user', 'sign-in'], '')
    .catch(() => null);
  keyring.remove = async () => {
    await keyring.stop();
    await rm(home, { recursive: true, force: true });
  };
  // A start that fails part way must not leave a bus or a daemon behind: they
  // would keep the test's process alive after its last test.
  try {
    await keyring.start();
  } catch (error) {
    await keyring.remove();
    throw error;
  }
  return keyring;
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      const at = text.indexOf('\n');
      if (at >= 0) resolve(text.slice(0, at).trim());
    });
    stream.on('end', () => reject(new Error('dbus-daemon gave no address')));
  });
}

const MARKER = ['service', 'halvane-test-keyring', 'user', 'marker'];

// The daemon takes its name on the bus a moment after it starts.
const waitForService = (env) =>
  waitFor(() => run(env, 'secret-tool', ['search', 'service', 'halvane-mcp-probe'], '').then(() => true, () => false));

async function waitFor(condition) {
  for (let i = 0; i < 200; i += 1) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the private Secret Service did not come up');
}

function run(env, cmd, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(cmd, args, { env }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
    // secret-tool may end before it reads its input; its exit status tells.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}
