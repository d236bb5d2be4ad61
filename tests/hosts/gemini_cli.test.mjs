// Gemini CLI with no account: the README's entry in ~/.gemini/settings.json,
// started in a folder the person has trusted (Gemini starts no server in
// any other), and `gemini mcp list`, which starts the program and reports
// whether it connected. Gemini passes its own environment on.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  hostCommand, hostVersion, nodeBin, readmeEntry, report, run, startHostSession,
} from './support/host_session.mjs';

const version = hostVersion('@google/gemini-cli');
let session;
let project;

before(async () => {
  session = await startHostSession();
  const dir = path.join(session.home, '.gemini');
  project = path.join(session.home, 'project');
  await mkdir(dir);
  await mkdir(project);
  await writeFile(path.join(dir, 'trustedFolders.json'), JSON.stringify({ [project]: 'TRUST_FOLDER' }));
  // Its documented settings for no update checks and no usage statistics.
  const quiet = {
    general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
  };
  const entry = JSON.parse(readmeEntry('Gemini CLI', session.box));
  await writeFile(path.join(dir, 'settings.json'), JSON.stringify({ ...quiet, ...entry }, null, 2));
});
after(async () => {
  await session?.box.close();
});

test(`Gemini CLI ${version}: mcp list reports the server connected`, async () => {
  const passed = [];
  try {
    const listed = await run(path.join(nodeBin, 'node'), [hostCommand('gemini'), 'mcp', 'list'],
      { env: session.env, cwd: project });
    const text = listed.out + listed.err;
    assert.equal(listed.code, 0, text);
    assert.match(text, /^✓ seat: halvane-mcp serve .*Connected$/m, text);
    passed.push('mcp list: connected');
  } finally {
    report('Gemini CLI', version, passed.length ? passed : ['nothing']);
  }
});
