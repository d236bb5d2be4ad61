// The Windows installer as a person meets it, in the suite's Wine prefix:
// installed per user, the program found by name on the user's PATH from a
// fresh console, a device sign-in, doctor and a serve session with the
// installed .exe against the loopback sandbox, an MSI of a newer version
// number over it (an upgrade in place), the older MSI refused over the
// newer, and the removal, after which nothing of ours is left but the
// person's saved sign-in. The MSIs come from ./dev test --windows
// (HALVANE_MSI, and HALVANE_MSI_NEWER: the same files under the next
// version number, both made by packaging/windows/build-msi.sh).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { runHalvane } from '../peers/run_halvane.mjs';
import { startSandbox } from '../peers/sandbox.mjs';

const msi = process.env.HALVANE_MSI;
const newerMsi = process.env.HALVANE_MSI_NEWER;
if (!msi || !newerMsi) throw new Error('HALVANE_MSI and HALVANE_MSI_NEWER are not set: run through ./dev test --windows');
const prefix = path.join(process.env.HALVANE_SOURCE_DIR, 'build-windows', 'wineprefix');
const wineEnv = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
const buildTreeProgram = process.env.HALVANE_BINARY;

// Done once the program has ended and its standard output is closed: a
// service that wine starts on the side inherits standard error and keeps it
// open for seconds after, which waiting for every stream would wait out.
function run(command, args, env = wineEnv) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let code = null;
    let ended = false;
    const done = () => code !== null && ended && resolve({ code, out: out.replaceAll('\r', ''), err });
    child.stdout.on('data', (c) => { out += c; });
    child.stdout.on('end', () => { ended = true; done(); });
    child.stderr.on('data', (c) => { err += c; });
    child.on('exit', (status, signal) => { code = status ?? signal; done(); });
  });
}
const wine = (...args) => run('wine', args);
// msiexec is a windowed program, which wine does not wait for; `start /wait`
// does, and gives back its exit status (its low byte: 1603 comes back as 67).
const msiexec = (...args) => wine('start', '/wait', 'msiexec', ...args);

// The values of one registry key, or null when it does not exist.
async function regValues(key) {
  const { code, out } = await wine('reg', 'query', key);
  if (code !== 0) return null;
  const values = {};
  for (const line of out.split('\n')) {
    const m = /^ {4}(\S+) {4}REG_\w+ {4}(.*)$/.exec(line);
    if (m) values[m[1]] = m[2];
  }
  return values;
}

async function msiProperty(file, name) {
  const { out } = await run('msiinfo', ['export', file, 'Property']);
  return out.split('\n').map((l) => l.split('\t')).find(([n]) => n === name)?.[1];
}

// Where Wine's msi records a product for "Apps & features"; per-user
// products of Windows' own Installer are listed from its database instead.
const uninstallKeys = (code) => [
  `HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${code}`,
  `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${code}`,
];
async function uninstallEntry(code) {
  for (const key of uninstallKeys(code)) {
    const values = await regValues(key);
    if (values) return values;
  }
  return null;
}

// The user's PATH as a list of folders. Wine's msi leaves the ';' it put
// before our folder when it takes the folder out, so empty entries are
// not counted.
async function userPath() {
  const values = await regValues('HKCU\\Environment');
  return (values?.PATH ?? '').split(';').filter(Boolean);
}

const userPathBefore = ['C:\\tools of mine', '%USERPROFILE%\\bin'];
let box;
let installDir;
let unixInstallDir;
let programsFolderBefore;
let savedPathValue;
let product;
let newerProduct;
let launcherDir;

before(async () => {
  box = await startSandbox();
  product = await msiProperty(msi, 'ProductCode');
  newerProduct = await msiProperty(newerMsi, 'ProductCode');
  const local = (await wine('cmd', '/c', 'echo %LOCALAPPDATA%')).out.trim();
  installDir = `${local}\\Programs\\halvane-mcp\\`;
  unixInstallDir = (await run('winepath', ['-u', installDir])).out.trim();
  programsFolderBefore = existsSync(path.dirname(unixInstallDir));
  // A PATH of the user's own, which the removal must give back as it was.
  savedPathValue = (await regValues('HKCU\\Environment'))?.PATH;
  await wine('reg', 'add', 'HKCU\\Environment', '/v', 'PATH', '/t', 'REG_EXPAND_SZ', '/d',
    userPathBefore.join(';'), '/f');
});

after(async () => {
  // Whatever a failed step left: the products, the sign-in, the user's PATH.
  for (const code of [product, newerProduct]) {
    if (code && await uninstallEntry(code)) await msiexec('/x', code, '/qn');
  }
  await runHalvane(['logout', '--issuer-cert', box.caPath]);
  if (savedPathValue === undefined) await wine('reg', 'delete', 'HKCU\\Environment', '/v', 'PATH', '/f');
  else await wine('reg', 'add', 'HKCU\\Environment', '/v', 'PATH', '/t', 'REG_EXPAND_SZ', '/d', savedPathValue, '/f');
  if (launcherDir) rmSync(launcherDir, { recursive: true, force: true });
  await box?.close();
});

describe('the MSI under Wine', () => {
  test('is a per-user package that asks for no administrator', async () => {
    const { out } = await run('msiinfo', ['suminfo', msi]);
    // The summary's word count: bit 1 compressed, bit 3 no elevation needed.
    const words = Number(/^Source: (\d+)/m.exec(out)?.[1]);
    assert.equal(words & 8, 8, out);
    assert.equal(await msiProperty(msi, 'ALLUSERS'), undefined, 'ALLUSERS makes an install per machine');
    assert.notEqual(product, newerProduct, 'each version is a product of its own');
    assert.equal(await msiProperty(msi, 'UpgradeCode'), await msiProperty(newerMsi, 'UpgradeCode'));
  });

  test('installs per user, with an entry in "Apps & features" and its folder on the PATH', async () => {
    const install = await msiexec('/i', msi, '/qn');
    assert.equal(install.code, 0, install.err);
    const entry = await uninstallEntry(product);
    assert.ok(entry, 'an entry in "Apps & features"');
    assert.equal(entry.DisplayName, 'halvane-mcp');
    assert.equal(entry.DisplayVersion, await msiProperty(msi, 'ProductVersion'));
    assert.equal(entry.Publisher, 'halvane developers');
    for (const file of ['halvane-mcp.exe', 'README.md', 'LICENSE.txt']) {
      assert.ok(existsSync(path.join(unixInstallDir, file)), `${installDir}${file}`);
    }
    assert.deepEqual(await userPath(), [...userPathBefore, installDir], 'our folder once, after the user\'s own');
  });

  test('the installed program is found by name from a fresh console', async () => {
    const version = await wine('cmd', '/c', 'halvane-mcp --version');
    assert.equal(version.code, 0, version.err);
    assert.equal(version.out, `halvane-mcp ${await msiProperty(msi, 'ProductVersion')}\n`);
  });

  test('the installed program signs in by device, passes doctor and serves the seat', async () => {
    // The journey's commands run the installed .exe, not the build tree's.
    launcherDir = mkdtempSync(path.join(os.tmpdir(), 'halvane-installed-'));
    const launcher = path.join(launcherDir, 'halvane-mcp');
    writeFileSync(launcher, `#!/bin/sh\nWINEPREFIX='${prefix}' WINEDEBUG=-all exec wine '${installDir}halvane-mcp.exe' "$@"\n`,
      { mode: 0o755 });
    process.env.HALVANE_BINARY = launcher;
    const installed = (args) => runHalvane(args);
    try {
      await box.admin('reset');
      await box.admin('issuer-script', { seats: [box.seatUrl] });
      const login = await installed(['login', '--device', '--issuer', box.issuerUrl, '--client', 'e2e-agent',
        '--issuer-cert', box.caPath]);
      assert.equal(login.code, 0, login.err);
      assert.match(login.err, /Confirmed\. This agent is signed in for .* The refresh token and its key are in the Windows Credential Manager/);

      const doctor = await installed(['doctor', '--seat-cert', box.caPath, '--issuer-cert', box.caPath]);
      assert.equal(doctor.code, 0, doctor.out + doctor.err);
      assert.match(doctor.out, /ok: agent e2e-agent signed in by device/);

      const transport = new StdioClientTransport({
        command: launcher,
        args: ['serve', '--seat-cert', box.caPath, '--issuer-cert', box.caPath],
        env: { ...process.env },
        stderr: 'pipe',
      });
      const client = new Client({ name: 'msi-e2e', version: '1.0.0' });
      try {
        await client.connect(transport);
        assert.equal(client.getServerVersion().name, 'halvane-mcp');
        const echoed = await client.callTool({ name: 'echo', arguments: { text: 'from the installed exe' } });
        assert.match(JSON.stringify(echoed.content), /from the installed exe/);
      } finally {
        await client.close();
      }
    } finally {
      process.env.HALVANE_BINARY = buildTreeProgram;
    }
  });

  test('an MSI of a newer version replaces it in place, and the older is then refused', async () => {
    const upgrade = await msiexec('/i', newerMsi, '/qn');
    assert.equal(upgrade.code, 0, upgrade.err);
    assert.equal(await uninstallEntry(product), null, 'the older version is gone');
    assert.equal((await uninstallEntry(newerProduct))?.DisplayVersion, await msiProperty(newerMsi, 'ProductVersion'));
    assert.deepEqual(await userPath(), [...userPathBefore, installDir], 'our folder once');
    // By its full path: Wine's msi leaves the ';' of the older version's
    // PATH entry, and Wine's cmd gives up at an empty entry.
    const version = await wine(`${installDir}halvane-mcp.exe`, '--version');
    assert.equal(version.code, 0, version.err);

    const downgrade = await msiexec('/i', msi, '/qn');
    assert.notEqual(downgrade.code, 0, 'a newer version is installed already');
    assert.equal(await uninstallEntry(product), null);
    assert.ok(await uninstallEntry(newerProduct));
  });

  test('removal leaves no file, registry value or PATH entry of ours, and keeps the sign-in', async () => {
    const removal = await msiexec('/x', newerProduct, '/qn');
    assert.equal(removal.code, 0, removal.err);
    assert.equal(existsSync(unixInstallDir), false, `${installDir} is gone`);
    assert.equal(existsSync(path.dirname(unixInstallDir)), programsFolderBefore,
      '%LOCALAPPDATA%\\Programs as it was');
    assert.equal(await uninstallEntry(product), null, 'no entry in "Apps & features"');
    assert.equal(await regValues('HKCU\\Software\\halvane\\halvane-mcp'), null);
    assert.equal(await regValues('HKCU\\Software\\halvane'), null);
    assert.deepEqual(await userPath(), userPathBefore, 'the user\'s PATH as it was');

    // The sign-in is the person's: still saved, so logout (with the build
    // tree's program) finds it and ends it.
    const logout = await runHalvane(['logout', '--issuer-cert', box.caPath]);
    assert.equal(logout.code, 0, logout.err);
    assert.match(logout.err, /^Signed out/);
  });
});
