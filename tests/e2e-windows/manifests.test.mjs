// The winget and Scoop manifests that ./dev package --windows writes into
// build-windows/dist: each is valid under its package manager's published
// schema (copies in packaging/windows/schemas/), and each names this
// version, the artefacts beside it by their SHA-256 and the release
// address they will be published at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import Ajv from 'ajv';
import addFormats from 'ajv-formats';
import { parse as parseYaml } from 'yaml';

const root = process.env.HALVANE_SOURCE_DIR;
const msi = process.env.HALVANE_MSI;
if (!root || !msi) throw new Error('HALVANE_SOURCE_DIR and HALVANE_MSI are not set: run through ./dev test --windows');
const dist = path.dirname(msi);
const version = /^halvane-mcp-(.+)-windows-x86_64\.msi$/.exec(path.basename(msi))[1];
const zip = path.join(dist, `halvane-mcp-${version}-windows-x86_64.zip`);
const release = `https://github.com/halvane/halvane-mcp/releases/download/v${version}`;
const wingetDir = path.join(dist, 'winget', 'manifests', 'h', 'halvane', 'halvane-mcp', version);

const schema = (name) => JSON.parse(readFileSync(path.join(root, 'packaging', 'windows', 'schemas', name), 'utf8'));
const ajv = new Ajv({ allErrors: true });
addFormats(ajv);
// winget marks return codes "long", a format of its own with no rule to check.
ajv.addFormat('long', true);
const validators = {
  version: ajv.compile(schema('manifest.version.1.10.0.json')),
  installer: ajv.compile(schema('manifest.installer.1.10.0.json')),
  defaultLocale: ajv.compile(schema('manifest.defaultLocale.1.10.0.json')),
  scoop: ajv.compile(schema('scoop.schema.json')),
};
function assertValid(kind, manifest) {
  const valid = validators[kind](manifest);
  assert.ok(valid, `${kind}: ${ajv.errorsText(validators[kind].errors)}`);
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const msiProperty = (name) => execFileSync('msiinfo', ['export', msi, 'Property'], { encoding: 'utf8' })
  .split(/\r?\n/).map((l) => l.split('\t')).find(([n]) => n === name)?.[1];

function wingetManifests() {
  const manifests = {};
  for (const file of readdirSync(wingetDir)) {
    const manifest = parseYaml(readFileSync(path.join(wingetDir, file), 'utf8'));
    manifests[manifest.ManifestType] = manifest;
  }
  return manifests;
}

test('the winget manifests are valid, and name this version, the MSI and its product code', () => {
  const manifests = wingetManifests();
  assert.deepEqual(Object.keys(manifests).sort(), ['defaultLocale', 'installer', 'version']);
  for (const [kind, manifest] of Object.entries(manifests)) {
    assertValid(kind, manifest);
    assert.equal(manifest.PackageIdentifier, 'halvane.halvane-mcp', kind);
    assert.equal(manifest.PackageVersion, version, kind);
  }
  const { installer } = manifests;
  assert.deepEqual(installer.Installers, [{
    Architecture: 'x64',
    InstallerUrl: `${release}/${path.basename(msi)}`,
    InstallerSha256: sha256(msi).toUpperCase(),
  }]);
  assert.equal(installer.Scope, 'user');
  assert.equal(installer.ProductCode, msiProperty('ProductCode'));
  assert.equal(installer.AppsAndFeaturesEntries[0].UpgradeCode, msiProperty('UpgradeCode').toUpperCase());
  assert.equal(installer.AppsAndFeaturesEntries[0].DisplayVersion, msiProperty('ProductVersion'));
});

test('the Scoop manifest is valid, and names this version and the zip', () => {
  const manifest = JSON.parse(readFileSync(path.join(dist, 'scoop', 'halvane-mcp.json'), 'utf8'));
  assertValid('scoop', manifest);
  assert.equal(manifest.version, version);
  assert.deepEqual(manifest.architecture['64bit'], { url: `${release}/${path.basename(zip)}`, hash: sha256(zip) });
  assert.equal(manifest.bin, 'halvane-mcp.exe');
  const listing = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean);
  assert.deepEqual(listing, ['halvane-mcp.exe', 'README.md', 'LICENSE.txt']);
});

test('the schemas refuse what a package manager would', () => {
  const { installer } = wingetManifests();
  const scoop = JSON.parse(readFileSync(path.join(dist, 'scoop', 'halvane-mcp.json'), 'utf8'));
  const cases = [
    ['installer', { ...installer, Installers: [{ ...installer.Installers[0], InstallerSha256: 'not-a-hash' }] }],
    ['installer', { ...installer, Scope: 'everyone' }],
    ['scoop', { ...scoop, architecture: { '64bit': { ...scoop.architecture['64bit'], hash: 'sha256:12' } } }],
    ['scoop', { ...scoop, unknown_field: true }],
  ];
  for (const [kind, manifest] of cases) {
    assert.equal(validators[kind](manifest), false, `${kind}: ${JSON.stringify(manifest).slice(0, 80)}`);
  }
});
