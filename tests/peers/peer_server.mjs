// A scriptable HTTPS peer on 127.0.0.1 for tests: the seat, issuer and
// sign-in peers are modules installed into it.
//
// Library use:
//   const peer = await startPeer({ ca: await makeTestCa(dir), modules: ['./seat_peer.mjs'], options });
//   peer.url                      "https://127.0.0.1:PORT"
//   peer.caPath, peer.ca          the CA file that trusts this peer, and makeTestCa's whole result
//   peer.route(method, path, async (req, res, body) => {...})
//                                 `path` is matched against the request's path without its query
//   peer.admin(name, async (json) => answer)
//                                 adds POST /__admin/<name>; the answer (default {}) is sent as
//                                 JSON 200, a thrown Error as 400 {"error": message}
//   peer.onReset(fn)              fn runs on POST /__admin/reset, for a module's own state
//   peer.stats()                  {connections, tlsHandshakes, requests}
//   peer.log                      [{method, path (with query), headers, rawHeaders, body (UTF-8)}]
//   await peer.close()
// Each module's `install(peer, options)` is awaited, in the order given.
//
// Process use (what PeerProcess runs):
//   node tests/peers/peer_server.mjs --dir DIR [--module FILE ...] [--options JSON]
// makes a test CA in DIR, prints one line {"url": ..., "ca": path} once listening, and exits when
// its standard input closes. Module paths are taken relative to the working directory, else to
// the repository root.
//
// Admin API (every peer, same server; admin calls are neither logged nor counted as requests,
// but their connections are counted):
//   POST /__admin/script  {"route": "METHOD /path", "answers": [{status, headers: [[name, value]]
//                         (or an object {name: value}),
//                         body (string, or JSON sent with content-type application/json unless
//                         headers name one), delayMs, hangUp: "before" | "body"}]}
//                         overrides that route; answers are used in order, then the last repeats.
//                         hangUp "before" drops the connection without answering; "body" sends
//                         the status, headers and half the body, then drops it. endless: true
//                         sends the status, headers and body, then chunks of "x" for as long as
//                         the client reads them; stall: true sends the status, headers and body
//                         but never ends the answer. garbage: N sends the status and headers, then
//                         N pseudo-random bytes (not UTF-8, not JSON; the same bytes every time)
//                         with their content-length. closeAfterMs: N ends the connection N ms
//                         after the answer is sent, as a server whose keep-alive ran out. An
//                         empty or missing answers list removes the override.
//   GET  /__admin/log     the log;   GET /__admin/stats   the counters
//   POST /__admin/reset   clears scripts, log and counters, then runs the onReset hooks
import { existsSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { makeTestCa } from './test_ca.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export async function startPeer({ ca, modules = [], options = {} } = {}) {
  if (!ca?.certPem || !ca?.keyPem) throw new Error('startPeer needs { ca } made by makeTestCa');
  const state = {
    routes: new Map(), scripts: new Map(), admins: new Map(), resetHooks: [],
    counters: { connections: 0, tlsHandshakes: 0, requests: 0 },
    log: [], sockets: new Set(), timers: new Set(),
  };
  const server = https.createServer({ key: ca.keyPem, cert: ca.certPem });
  // Clients pool connections for 90 s; keep ours open long enough that reuse shows in the stats.
  server.keepAliveTimeout = 120_000;
  server.on('connection', (socket) => {
    state.counters.connections += 1;
    state.sockets.add(socket);
    socket.on('close', () => state.sockets.delete(socket));
  });
  server.on('secureConnection', () => { state.counters.tlsHandshakes += 1; });
  server.on('request', (req, res) => {
    handle(state, req, res).catch((error) => failRequest(res, error));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });

  const peer = {
    url: `https://127.0.0.1:${server.address().port}`,
    port: server.address().port,
    caPath: ca.caPath,
    ca,
    log: state.log,
    route(method, routePath, handler) {
      state.routes.set(`${method.toUpperCase()} ${routePath}`, handler);
      return peer;
    },
    admin(name, handler) { state.admins.set(name, handler); return peer; },
    onReset(fn) { state.resetHooks.push(fn); return peer; },
    stats() { return { ...state.counters }; },
    async close() {
      for (const timer of state.timers) clearTimeout(timer);
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of state.sockets) socket.destroy();
      await closed;
    },
  };
  for (const module of modules) {
    const imported = await import(pathToFileURL(resolveModule(module)).href);
    await imported.install(peer, options);
  }
  return peer;
}

function resolveModule(file) {
  if (file.startsWith('file:')) return fileURLToPath(file);
  const fromCwd = path.resolve(file);
  return existsSync(fromCwd) ? fromCwd : path.resolve(repoRoot, file);
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks);
}

async function handle(state, req, res) {
  const body = await readBody(req);
  const pathname = new URL(req.url, 'https://peer').pathname;
  if (pathname.startsWith('/__admin/')) return handleAdmin(state, req, res, pathname, body);
  state.counters.requests += 1;
  state.log.push({
    method: req.method, path: req.url, headers: req.headers, rawHeaders: req.rawHeaders,
    body: body.toString('utf8'),
  });
  const key = `${req.method} ${pathname}`;
  const script = state.scripts.get(key);
  if (script) return playAnswer(state, req, res, script.length > 1 ? script.shift() : script[0]);
  const handler = state.routes.get(key);
  if (!handler) return sendJson(res, 404, { error: 'not_found', route: key });
  await handler(req, res, body);
}

function failRequest(res, error) {
  if (res.headersSent) {
    res.destroy();
  } else {
    sendJson(res, 500, { error: 'peer_failure', message: String(error?.message ?? error) });
  }
}

export function sendJson(res, status, value, headers = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
}

async function handleAdmin(state, req, res, pathname, body) {
  const name = pathname.slice('/__admin/'.length);
  try {
    const json = body.length ? JSON.parse(body.toString('utf8')) : null;
    if (req.method === 'GET' && name === 'log') return sendJson(res, 200, state.log);
    if (req.method === 'GET' && name === 'stats') return sendJson(res, 200, state.counters);
    if (req.method !== 'POST') return sendJson(res, 404, { error: `no admin call ${req.method} ${name}` });
    if (name === 'script') return sendJson(res, 200, setScript(state, json));
    if (name === 'reset') {
      state.scripts.clear();
      state.log.length = 0;
      Object.assign(state.counters, { connections: 0, tlsHandshakes: 0, requests: 0 });
      for (const hook of state.resetHooks) await hook();
      return sendJson(res, 200, { ok: true });
    }
    const handler = state.admins.get(name);
    if (!handler) return sendJson(res, 404, { error: `no admin call POST ${name}` });
    return sendJson(res, 200, (await handler(json)) ?? {});
  } catch (error) {
    return sendJson(res, 400, { error: String(error?.message ?? error) });
  }
}

function setScript(state, json) {
  const match = /^([A-Z]+) (\/\S*)$/.exec(json?.route ?? '');
  if (!match) throw new Error('script needs "route": "METHOD /path"');
  const answers = json.answers ?? [];
  if (!Array.isArray(answers)) throw new Error('"answers" must be an array');
  if (answers.length === 0) {
    state.scripts.delete(json.route);
  } else {
    state.scripts.set(json.route, [...answers]);
  }
  return { ok: true };
}

function hasHeader(headers, name) {
  return headers.some(([n]) => n.toLowerCase() === name);
}

function sleep(state, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => { state.timers.delete(timer); resolve(); }, ms);
    state.timers.add(timer);
  });
}

async function playAnswer(state, req, res, answer) {
  if (answer.delayMs) await sleep(state, answer.delayMs);
  if (answer.hangUp === 'before') return req.socket.destroy();
  const given = answer.headers ?? [];
  let headers = (Array.isArray(given) ? given : Object.entries(given)).map(([n, v]) => [String(n), String(v)]);
  let text = answer.body ?? '';
  if (typeof text !== 'string') {
    text = JSON.stringify(text);
    if (!hasHeader(headers, 'content-type')) headers.push(['content-type', 'application/json']);
  }
  const bytes = answer.garbage ? garbageBytes(answer.garbage) : Buffer.from(text, 'utf8');
  if (answer.endless) {
    res.writeHead(answer.status ?? 200, headers.flat());
    res.write(bytes);
    return streamForever(res);
  }
  if (answer.stall) {
    // One byte more is announced than is sent, so the client waits on.
    headers.push(['content-length', String(bytes.length + 1)]);
    res.writeHead(answer.status ?? 200, headers.flat());
    return res.write(bytes);
  }
  if (!hasHeader(headers, 'content-length') && !hasHeader(headers, 'transfer-encoding')) {
    headers.push(['content-length', String(bytes.length)]);
  }
  // A flat list keeps the headers' order and repeats on the wire.
  res.writeHead(answer.status ?? 200, headers.flat());
  if (answer.hangUp === 'body') {
    res.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => req.socket.destroy());
    return;
  }
  res.end(bytes);
  if (answer.closeAfterMs !== undefined) {
    res.once('finish', () => sleep(state, answer.closeAfterMs).then(() => req.socket.end()));
  }
}

// A fixed xorshift stream, so a failing run can be replayed byte for byte.
function garbageBytes(count) {
  const bytes = Buffer.alloc(count);
  let x = 0x9e3779b9;
  for (let i = 0; i < count; i += 1) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

// Chunked, so the client learns no length up front; writes wait for the
// client to read, so the peer's own memory stays flat.
function streamForever(res) {
  const chunk = Buffer.alloc(64 * 1024, 'x');
  const pump = () => {
    while (!res.destroyed && res.write(chunk));
  };
  res.on('drain', pump);
  pump();
}

async function main() {
  const { values } = parseArgs({
    options: {
      dir: { type: 'string' },
      module: { type: 'string', multiple: true, default: [] },
      options: { type: 'string', default: '{}' },
    },
  });
  if (!values.dir) throw new Error('usage: peer_server.mjs --dir DIR [--module FILE ...] [--options JSON]');
  const ca = await makeTestCa(values.dir, { name: 'peer' });
  const peer = await startPeer({ ca, modules: values.module, options: JSON.parse(values.options) });
  process.stdout.write(`${JSON.stringify({ url: peer.url, ca: peer.caPath })}\n`);
  const stop = () => peer.close().finally(() => process.exit(0));
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  main().catch((error) => {
    process.stderr.write(`peer_server: ${error?.stack ?? error}\n`);
    process.exit(1);
  });
}
