// Claude Code with no account: `claude mcp add` as the README gives it, then
// `claude mcp list` and `claude mcp get`, which start the program to check
// its health and need no sign-in at the vendor. Claude Code passes its own
// environment on to the program.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  hostCommand, hostVersion, readmeEntry, report, run, startHostSession,
} from './support/host_session.mjs';

const version = hostVersion('@anthropic-ai/claude-code');
let session;

before(async () => {
  session = await startHostSession();
});
after(async () => {
  await session?.box.close();
});

const claude = (...args) => run(hostCommand('claude'), args, { env: session.env, cwd: session.home });

test(`Claude Code ${version}: mcp add, then mcp list and mcp get report the server connected`, async () => {
  const passed = [];
  try {
    const [line] = readmeEntry('Claude Code, with `claude mcp add`', session.box).trim().split('\n');
    const [command, ...args] = line.split(/\s+/);
    assert.equal(command, 'claude');
    const added = await claude(...args);
    assert.equal(added.code, 0, added.out + added.err);
    passed.push('mcp add');

    const listed = await claude('mcp', 'list');
    assert.equal(listed.code, 0, listed.out + listed.err);
    assert.match(listed.out, /^seat: halvane-mcp serve .*Connected/m, listed.out);
    passed.push('mcp list: connected');

    const got = await claude('mcp', 'get', 'seat');
    assert.equal(got.code, 0, got.out + got.err);
    assert.match(got.out, /Status: .*Connected/, got.out);
    assert.match(got.out, /Command: halvane-mcp$/m, got.out);
    passed.push('mcp get: connected');
  } finally {
    report('Claude Code', version, passed.length ? passed : ['nothing']);
  }
});
