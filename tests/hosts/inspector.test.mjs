// The MCP Inspector's command-line mode, with the README's entry as its
// --config file. The Inspector starts a stdio server with only HOME, PATH,
// SHELL and TERM (and LOGNAME, USER), so this is also the check that the
// program finds the keyring at /run/user/<uid>/bus by itself.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  hostCommand, hostVersion, nodeBin, readmeEntry, report, run, startHostSession,
} from './support/host_session.mjs';

const version = hostVersion('@modelcontextprotocol/inspector');
let session;
let config;

before(async () => {
  session = await startHostSession();
  config = path.join(session.home, 'mcp.json');
  await writeFile(config, readmeEntry('MCP Inspector', session.box));
});
after(async () => {
  await session?.box.close();
});

function inspector(...args) {
  return run(path.join(nodeBin, 'node'),
    [hostCommand('inspector'), '--cli', '--config', config, '--server', 'seat', ...args],
    { env: session.env, cwd: session.home });
}

// The least arguments a tool's input schema asks for.
function argumentsFor(tool) {
  const props = tool.inputSchema.properties ?? {};
  return (tool.inputSchema.required ?? []).flatMap((name) =>
    ['--tool-arg', `${name}=${props[name].type === 'integer' || props[name].type === 'number' ? 1 : 'x'}`]);
}

test(`MCP Inspector ${version} --cli: tools/list, and tools/call of every tool`, async () => {
  const passed = [];
  try {
    const listed = await inspector('--method', 'tools/list');
    assert.equal(listed.code, 0, listed.err);
    const { tools } = JSON.parse(listed.out);
    const names = tools.map((t) => t.name);
    for (const name of ['echo', 'fail', 'structured', 'café', 'wait']) assert.ok(names.includes(name), names.join());
    passed.push(`tools/list (${names.length} tools), so the keyring was reached from its short environment`);
    for (const tool of tools) {
      const args = tool.name === 'echo' ? ['--tool-arg', 'text=from the inspector'] : argumentsFor(tool);
      const result = await inspector('--method', 'tools/call', '--tool-name', tool.name, ...args);
      const answer = JSON.parse(result.out);
      if (tool.name === 'fail') {
        // A tool error is the tool's answer, not a broken call.
        assert.equal(answer.isError, true, result.out);
        assert.notEqual(result.code, 0);
        assert.match(answer.content[0].text, /the tool failed/);
        passed.push('tools/call fail: a tool error');
      } else {
        assert.equal(result.code, 0, `${tool.name}: ${result.out}${result.err}`);
        assert.notEqual(answer.isError, true, result.out);
        passed.push(`tools/call ${tool.name}`);
      }
      if (tool.name === 'echo') assert.match(answer.content[0].text, /from the inspector/);
    }
  } finally {
    report('MCP Inspector', version, passed.length ? passed : ['nothing']);
  }
});
