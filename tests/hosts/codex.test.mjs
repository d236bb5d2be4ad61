// Codex with no account: its app-server, driven over its own JSON-RPC (one
// message a line) as an editor drives it, with the README's entry in
// ~/.codex/config.toml. A thread is started, which starts the program; the
// server's tools are then listed and called through the app-server. Codex
// passes a fixed short environment to the program (no XDG_RUNTIME_DIR, no
// DBUS_SESSION_BUS_ADDRESS), so the keyring is found at /run/user/<uid>/bus.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  hostCommand, hostVersion, readmeEntry, report, startHostSession,
} from './support/host_session.mjs';

const version = hostVersion('@openai/codex');
let session;

before(async () => {
  session = await startHostSession();
  await mkdir(path.join(session.home, '.codex'));
  // Its documented settings for no update check, no analytics and no
  // telemetry export.
  const quiet = 'check_for_update_on_startup = false\n\n[analytics]\nenabled = false\n\n[otel]\nexporter = "none"\n\n';
  await writeFile(path.join(session.home, '.codex', 'config.toml'), quiet + readmeEntry('Codex CLI', session.box));
});
after(async () => {
  await session?.box.close();
});

// The app-server as a child: request() resolves with a reply, next()
// with the first notification that matches.
function startAppServer() {
  const child = spawn(hostCommand('codex'), ['app-server'], { env: session.env, cwd: session.home });
  let buffer = '';
  let stderr = '';
  let id = 0;
  const replies = new Map();
  const notifications = [];
  const watchers = [];
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let at; (at = buffer.indexOf('\n')) >= 0;) {
      const message = JSON.parse(buffer.slice(0, at));
      buffer = buffer.slice(at + 1);
      if (message.id !== undefined && replies.has(message.id)) {
        replies.get(message.id)(message);
        replies.delete(message.id);
      } else if (message.method) {
        notifications.push(message);
        for (const w of [...watchers]) if (w.match(message)) { watchers.splice(watchers.indexOf(w), 1); w.resolve(message); }
      }
    }
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const gone = new Promise((resolve) => child.on('close', resolve));
  const within = (promise, what, ms = 60_000) => Promise.race([promise, new Promise((_, reject) =>
    setTimeout(() => reject(new Error(`no ${what} in ${ms} ms; stderr: ${stderr}`)), ms).unref())]);
  return {
    request(method, params) {
      id += 1;
      const reply = new Promise((resolve) => replies.set(id, resolve));
      child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
      return within(reply, `reply to ${method}`);
    },
    notify: (method, params) => child.stdin.write(`${JSON.stringify({ method, ...(params && { params }) })}\n`),
    next(match, what) {
      const seen = notifications.find(match);
      if (seen) return Promise.resolve(seen);
      return within(new Promise((resolve) => watchers.push({ match, resolve })), what);
    },
    async stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      await gone;
    },
  };
}

test(`Codex ${version} app-server: the bridge's tools listed and called`, async () => {
  const passed = [];
  const codex = startAppServer();
  try {
    const init = await codex.request('initialize', { clientInfo: { name: 'hosts-check', version: '1.0.0' } });
    assert.ok(init.result, JSON.stringify(init));
    codex.notify('initialized');
    const started = await codex.request('thread/start', { cwd: session.home });
    const threadId = started.result?.thread?.id;
    assert.ok(threadId, JSON.stringify(started));
    const status = await codex.next((m) => m.method === 'mcpServer/startupStatus/updated' &&
      m.params.name === 'seat' && m.params.status !== 'starting', 'start of the seat server');
    assert.equal(status.params.status, 'ready', JSON.stringify(status.params));
    passed.push('thread started, server ready');

    const listed = await codex.request('mcpServerStatus/list', {});
    const seat = listed.result?.data?.find((s) => s.name === 'seat');
    assert.ok(seat, JSON.stringify(listed));
    assert.equal(seat.serverInfo.name, 'halvane-mcp');
    const names = Object.keys(seat.tools);
    for (const name of ['echo', 'fail', 'structured', 'café', 'wait']) assert.ok(names.includes(name), names.join());
    passed.push(`mcpServerStatus/list (${names.length} tools)`);

    const call = (tool, args) => codex.request('mcpServer/tool/call', { server: 'seat', threadId, tool, arguments: args });
    const echoed = await call('echo', { text: 'from codex' });
    assert.match(echoed.result?.content?.[0]?.text ?? '', /from codex/, JSON.stringify(echoed));
    assert.notEqual(echoed.result.isError, true);
    const failed = await call('fail', {});
    assert.equal(failed.result?.isError, true, JSON.stringify(failed));
    passed.push('mcpServer/tool/call echo, fail reported as a tool error');
  } finally {
    await codex.stop();
    report('Codex', version, passed.length ? passed : ['nothing']);
  }
});
