// Every reply that `serve` writes, in any test, is checked against the
// protocol revision its request was made under. Importing this module (the
// sandbox does) watches each `halvane-mcp serve` that the test process
// starts: the lines written to its standard input say which request each
// reply answers and under which revision (the per-request version in its
// _meta, or the version the last initialize agreed), and every line it
// writes is then checked. A reply that fails throws in the test that
// caused it, and the test process ends with a failure status.
//
// The shapes are those the official TypeScript SDK (v2) validates with: its
// JSON-RPC envelopes and result schemas, and the members the 2026-07-28
// revision makes required that its revision-neutral schemas leave optional
// (every result's "resultType", a complete cacheable result's "cacheScope"
// and "ttlMs").
import childProcess from 'node:child_process';
import { syncBuiltinESMExports } from 'node:module';
import path from 'node:path';

import {
  CallToolResultSchema,
  DiscoverResultSchema,
  EmptyResultSchema,
  InitializeResultSchema,
  JSONRPCErrorResponseSchema,
  JSONRPCResultResponseSchema,
  ListToolsResultSchema,
} from '@modelcontextprotocol/core';

const PER_REQUEST = '2026-07-28';
const OLDER = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];
const VERSION_KEY = 'io.modelcontextprotocol/protocolVersion';

const resultSchemas = {
  initialize: InitializeResultSchema,
  ping: EmptyResultSchema,
  'tools/list': ListToolsResultSchema,
  'tools/call': CallToolResultSchema,
  'server/discover': DiscoverResultSchema,
};
const cacheable = new Set(['tools/list', 'server/discover']);

const counts = Object.fromEntries([...OLDER, PER_REQUEST].map((v) => [v, 0]));

const issues = (parsed) => parsed.error.issues.map((i) => `${i.path.join('.') || '(top)'}: ${i.message}`).join('; ');

// What the 2026-07-28 revision requires beyond the revision-neutral shapes.
function perRequestProblems(method, result) {
  const found = [];
  if (typeof result.resultType !== 'string') found.push('no "resultType"');
  if (cacheable.has(method) && result.resultType === 'complete') {
    if (!['public', 'private'].includes(result.cacheScope)) found.push('no "cacheScope" of "public" or "private"');
    if (!Number.isInteger(result.ttlMs) || result.ttlMs < 0) found.push('no whole "ttlMs" of 0 or more');
  }
  return found;
}

// The problems of one reply under one revision, as text; none means valid.
export function replyProblems(reply, { method, revision }) {
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return ['not an object'];
  if ('error' in reply) {
    // A line that could not be read has no id to answer; JSON-RPC 2.0 says
    // null, where the revisions' schemas leave the member out. The rest of
    // the reply must still hold.
    const { id, ...rest } = reply;
    const envelope = id === null ? rest : reply;
    const parsed = JSONRPCErrorResponseSchema.safeParse(envelope);
    return parsed.success ? [] : [issues(parsed)];
  }
  const parsed = JSONRPCResultResponseSchema.safeParse(reply);
  if (!parsed.success) return [issues(parsed)];
  const found = [];
  const schema = resultSchemas[method];
  if (schema) {
    const result = schema.safeParse(reply.result);
    if (!result.success) found.push(`${method} result: ${issues(result)}`);
  }
  if (revision === PER_REQUEST) found.push(...perRequestProblems(method, reply.result));
  return found;
}

// Watches one serve process: what was asked, and every line written back.
function watch(child) {
  const asked = new Map(); // id key -> { method, perRequest }
  let agreed = null;
  let sent = '';
  let got = '';
  const write = child.stdin.write.bind(child.stdin);
  const end = child.stdin.end.bind(child.stdin);
  const noteSent = (chunk) => {
    if (chunk === undefined || chunk === null || typeof chunk === 'function') return;
    sent += Buffer.isBuffer(chunk) ? chunk.toString('utf8') : String(chunk);
    let at;
    while ((at = sent.indexOf('\n')) >= 0) {
      const text = sent.slice(0, at);
      sent = sent.slice(at + 1);
      let message;
      try { message = JSON.parse(text); } catch { continue; }
      if (message === null || typeof message !== 'object' || !('id' in message) || typeof message.method !== 'string') continue;
      const meta = message.params?._meta;
      const perRequest = meta !== null && typeof meta === 'object' && !Array.isArray(meta) && VERSION_KEY in meta;
      asked.set(JSON.stringify(message.id), { method: message.method, perRequest });
    }
  };
  child.stdin.write = (chunk, ...rest) => { noteSent(chunk); return write(chunk, ...rest); };
  child.stdin.end = (chunk, ...rest) => { noteSent(chunk); return end(chunk, ...rest); };

  const check = (text) => {
    let reply;
    try { reply = JSON.parse(text); } catch { return fail(`serve wrote a line that is not JSON: ${text.slice(0, 200)}`); }
    const request = reply && typeof reply === 'object' ? asked.get(JSON.stringify(reply.id)) : undefined;
    if (request?.method === 'initialize' && !request.perRequest && typeof reply.result?.protocolVersion === 'string') {
      agreed = reply.result.protocolVersion;
    }
    // Before any initialize a plain reply (ping, the error that asks for
    // one, a framing error) must suit whichever older revision comes.
    let revisions;
    if (request?.perRequest) revisions = [PER_REQUEST];
    else revisions = agreed ? [agreed] : OLDER;
    for (const revision of revisions) {
      const problems = replyProblems(reply, { method: request?.method, revision });
      if (problems.length) return fail(`a reply invalid under ${revision}: ${problems.join('; ')}\n  ${text.slice(0, 400)}`);
      counts[revision] += 1;
    }
    return undefined;
  };
  child.stdout?.on('data', (chunk) => {
    got += chunk.toString('utf8');
    let at;
    while ((at = got.indexOf('\n')) >= 0) {
      const text = got.slice(0, at);
      got = got.slice(at + 1);
      if (text !== '') check(text);
    }
  });
}

let failures = 0;
function fail(message) {
  failures += 1;
  process.exitCode = 1;
  // Thrown outside the stream's handler so that the test running now fails.
  process.nextTick(() => { throw new Error(message); });
}

// serve itself, or serve started at the end of a wrapper's command line
// (tests/peers/with-user-session.sh), whose standard input and output are
// serve's.
function isServe(command, args) {
  const binary = process.env.HALVANE_BINARY;
  if (!binary || !Array.isArray(args)) return false;
  if (command === binary) return args[0] === 'serve';
  const at = args.indexOf(binary);
  return path.basename(command) === 'with-user-session.sh' && at >= 0 && args[at + 1] === 'serve';
}

if (!globalThis.halvaneReplySchemaWatch) {
  globalThis.halvaneReplySchemaWatch = true;
  const spawn = childProcess.spawn;
  childProcess.spawn = function watchedSpawn(command, args, ...rest) {
    const child = spawn.call(this, command, args, ...rest);
    if (isServe(command, args) && child.stdin && child.stdout) watch(child);
    return child;
  };
  syncBuiltinESMExports();
  process.on('exit', () => {
    const total = Object.values(counts).reduce((a, b) => a + b, 0);
    if (total === 0 && failures === 0) return;
    const figures = Object.entries(counts).map(([v, n]) => `${v} ${n}`).join(', ');
    process.stderr.write(`replies checked against their revision: ${figures}; invalid: ${failures}\n`);
  });
}
