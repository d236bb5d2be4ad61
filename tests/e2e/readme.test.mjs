// The README's configuration snippets are pasted by people into their agent
// hosts: each must parse, and each host entry must start `serve` with options
// the program takes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { parse as parseToml } from 'smol-toml';

import { halvaneBinary, repoRoot } from '../peers/sandbox.mjs';
import { usageForms } from './support/usage.mjs';

const readme = readFileSync(path.join(repoRoot, 'README.md'), 'utf8');

function fencedBlocks(language) {
  return [...readme.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)]
    .filter((m) => m[1] === language)
    .map((m) => ({ text: m[2], line: readme.slice(0, m.index).split('\n').length }));
}

// The stdio server entries of one host configuration, whatever its top-level key.
function serverEntries(config) {
  const tables = [config.mcpServers, config.servers, config.mcp_servers].filter(Boolean);
  return tables.flatMap((table) => Object.values(table));
}

// The Windows host entries, under "### On Windows", name the .exe where the
// installer puts it (packaging/windows/halvane-mcp.wxs), for a user whose
// name has a space, so that the quoting the README shows is seen to hold.
const windowsSection = (() => {
  const start = readme.indexOf('\n### On Windows\n');
  const end = readme.indexOf('\n## ', start + 1);
  return { from: readme.slice(0, start).split('\n').length, to: readme.slice(0, end).split('\n').length };
})();
const inWindowsSection = (block) => block.line > windowsSection.from && block.line < windowsSection.to;
const installedExe = 'C:\\Users\\Ada Lovelace\\AppData\\Local\\Programs\\halvane-mcp\\halvane-mcp.exe';

test('every JSON and TOML block parses, and every host entry runs serve with its options', () => {
  const serveOptions = usageForms().find((f) => f.command === 'serve').options;
  const blocks = [
    ...fencedBlocks('json').map((b) => ({ ...b, parse: JSON.parse })),
    ...fencedBlocks('toml').map((b) => ({ ...b, parse: parseToml })),
  ];
  assert.ok(blocks.length >= 6, 'the host entries are fenced as json or toml');
  for (const block of blocks) {
    const label = `README.md line ${block.line}`;
    const config = block.parse(block.text);
    const entries = serverEntries(config);
    assert.ok(entries.length > 0, `${label}: a server entry`);
    for (const entry of entries) {
      assert.equal(entry.command, inWindowsSection(block) ? installedExe : 'halvane-mcp', label);
      assert.equal(entry.args[0], 'serve', label);
      const given = entry.args.slice(1).filter((_, i) => i % 2 === 0);
      for (const option of given) assert.ok(serveOptions.includes(option), `${label}: ${option}`);
      if (entry.type !== undefined) assert.equal(entry.type, 'stdio', label);
    }
  }
});

test('the usage text in the README is the program\'s', () => {
  const usage = execFileSync(halvaneBinary(), ['--help'], { encoding: 'utf8' });
  assert.ok(readme.includes(`\`\`\`\n${usage}\`\`\``), 'README.md shows the usage text exactly');
});

test('the Windows entries cover the hosts, and their path is where the installer puts the program', () => {
  const windowsBlocks = [...fencedBlocks('json'), ...fencedBlocks('toml')].filter(inWindowsSection);
  assert.ok(windowsBlocks.length >= 6, 'Claude Desktop, VS Code, Cursor, Claude Code, Gemini CLI, Codex');
  const wxs = readFileSync(path.join(repoRoot, 'packaging', 'windows', 'halvane-mcp.wxs'), 'utf8');
  const folders = [...wxs.matchAll(/<Directory Id="(\w+)"(?: Name="([^"]+)")?/g)].map((m) => m[2] ?? m[1]);
  assert.deepEqual(folders, ['SourceDir', 'LocalAppDataFolder', 'Programs', 'halvane-mcp']);
  assert.ok(installedExe.endsWith('\\AppData\\Local\\Programs\\halvane-mcp\\halvane-mcp.exe'));
  // A shell line keeps the path one argument only inside double quotes.
  for (const block of fencedBlocks('powershell')) {
    for (const line of block.text.split('\n').filter((l) => l.includes('halvane-mcp.exe'))) {
      assert.match(line, /"[^"]*\\halvane-mcp\.exe"/, `README.md line ${block.line}: ${line}`);
    }
  }
});
