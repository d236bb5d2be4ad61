// The manual page renders without a single groff warning, and documents every
// command and option the program's usage text names.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot } from '../peers/sandbox.mjs';
import { usageForms } from './support/usage.mjs';

const page = path.join(repoRoot, 'doc', 'halvane-mcp.1');

test('man -l renders it, and groff finds nothing to warn about', () => {
  const env = { ...process.env, LC_ALL: 'C.UTF-8', MANWIDTH: '80', MAN_KEEP_FORMATTING: '' };
  const man = spawnSync('man', ['--warnings=all', '-l', page], { env, encoding: 'utf8' });
  assert.equal(man.status, 0, man.stderr);
  assert.equal(man.stderr, '');
  assert.match(man.stdout, /^HALVANE-MCP\(1\)/);
  const groff = spawnSync('groff', ['-wall', '-mandoc', '-Tutf8', '-z', page], { encoding: 'utf8' });
  assert.equal(groff.status, 0, groff.stderr);
  assert.equal(groff.stderr, '');
});

test('every command and option of the usage text is in the synopsis and described', () => {
  const source = readFileSync(page, 'utf8');
  const synopsis = source.slice(source.indexOf('.Sh SYNOPSIS'), source.indexOf('.Sh DESCRIPTION'));
  const options = source.slice(source.indexOf('.Sh OPTIONS'), source.indexOf('.Sh ENVIRONMENT'));
  // `.Fl \-seat` is mdoc for --seat: Fl adds the first dash.
  const mentions = (text, option) => new RegExp(`Fl \\\\${option.slice(1)}(?![\\w-])`).test(text);
  for (const form of usageForms()) {
    const label = `${form.command} ${form.flag}`.trim();
    assert.ok(source.includes(`.It Cm ${form.command}`), `${label} has its own entry`);
    for (const option of [...form.options, form.flag].filter(Boolean)) {
      assert.ok(mentions(synopsis, option), `${label}: ${option} in the synopsis`);
      assert.ok(mentions(options, option), `${label}: ${option} under OPTIONS`);
    }
  }
  const rendered = execFileSync('man', ['-l', page], { env: { ...process.env, LC_ALL: 'C.UTF-8' }, encoding: 'utf8' });
  for (const section of ['EXIT STATUS', 'ENVIRONMENT', 'FILES', 'EXAMPLES', 'DIAGNOSTICS']) {
    assert.match(rendered, new RegExp(`^${section}$`, 'm'), section);
  }
  for (const variable of ['https_proxy', 'HTTPS_PROXY', 'no_proxy']) assert.match(rendered, new RegExp(variable));
});
