// `halvane-mcp serve` as a child process driven line by line, for tests that
// must act between lines (wait for a peer, cancel, close the input).
import { spawn } from 'node:child_process';

import { halvaneBinary } from './sandbox.mjs';

export const line = (value) => `${JSON.stringify(value)}\n`;

export const perRequestMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};

// A tools/call that needs no initialize: the version travels in its _meta.
export const perRequestCall = (id, name = 'echo', args = { text: 'hi' }) =>
  line({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args, _meta: perRequestMeta } });

// serve with `args`. send() writes raw text; reply(id) resolves with the reply
// to that id once it arrives (and fails, with what serve wrote to standard
// error, if none comes within `ms`); end() closes standard input; exited resolves
// with {code, out, err, replies} once the process is gone.
const running = new Set();

// Kills what a failed test left running, so that the test file can end.
export function killStrays() {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
}

export function startServe(args) {
  const child = spawn(halvaneBinary(), ['serve', ...args], { stdio: 'pipe' });
  running.add(child);
  let out = '';
  let err = '';
  const replies = [];
  const waiting = [];
  let read = 0; // how much of `out` has become replies
  child.stdout.on('data', (chunk) => {
    out += chunk;
    let feed;
    while ((feed = out.indexOf('\n', read)) >= 0) {
      const reply = JSON.parse(out.slice(read, feed));
      read = feed + 1;
      replies.push(reply);
      for (const w of waiting.filter((x) => JSON.stringify(x.id) === JSON.stringify(reply.id))) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve(reply);
      }
    }
  });
  child.stderr.on('data', (chunk) => { err += chunk; });
  // A closed pipe on our side is the program's business, not the test's.
  child.stdin.on('error', () => {});
  const started = Date.now();
  const exited = new Promise((resolve) => {
    child.on('close', (code) => {
      running.delete(child);
      resolve({ code, out, err, replies: [...replies], ms: Date.now() - started });
    });
  });
  return {
    child,
    exited,
    send: (text) => child.stdin.write(text),
    end: () => child.stdin.end(),
    reply(id, ms = 20_000) {
      const seen = replies.find((r) => JSON.stringify(r.id) === JSON.stringify(id));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no reply to ${id} in ${ms} ms; stderr: ${err}`)), ms);
        waiting.push({ id, resolve: (reply) => { clearTimeout(timer); resolve(reply); } });
      });
    },
  };
}

// Polls `probe` until it gives something truthy, or fails after `ms`.
export async function until(probe, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
