// A deliberately thin HTTPS stand-in for the issuer, the sign-in service and
// the seat, so that a bridge benchmark measures the bridge and not its peer.
// It checks nothing and answers at once; the verifying peers live in
// tests/peers/. Plain node:https rather than the SDK's server, whose per-request
// validation would make the peer the bottleneck at 64 requests in flight.
//
//   const peer = await startFastPeer({ dir });  // { url, caPath, close(), stats() }
//
// As a process (so its CPU time is its own and not the driver's):
//   node bench/fast_peer.mjs --dir DIR
// prints one JSON line {"url": ..., "ca": path} once listening and exits when
// its stdin closes. GET /__stats answers the request counts per route.
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeTestCa } from '../tests/peers/test_ca.mjs';

const jsonHeaders = { 'content-type': 'application/json' };
// Three dot-separated base64url parts, so it looks like the JWT a real issuer
// hands out; nobody here verifies it.
const seatToken = [
  Buffer.from('{"alg":"ES256","typ":"at+jwt"}').toString('base64url'),
  Buffer.from('{"sub":"bench","plan":"bench","exp":4102444800}').toString('base64url'),
  'c2lnbmF0dXJl',
].join('.');

function seatResult(method, params) {
  switch (method) {
    case 'tools/call':
      return { content: [{ type: 'text', text: 'ok' }] };
    case 'tools/list':
      return {
        tools: [
          { name: 'echo', description: 'Answers ok.', inputSchema: { type: 'object' } },
          { name: 'search', description: 'Finds nothing.', inputSchema: { type: 'object' } },
        ],
      };
    case 'initialize': {
      const asked = params?.protocolVersion;
      return {
        protocolVersion: typeof asked === 'string' ? asked : '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: 'bench-seat', version: '1.0.0' },
      };
    }
    case 'server/discover':
      return { instructions: 'A fast seat for benchmarks.', capabilities: { tools: {} } };
    default:
      return {};
  }
}

// tools/call dominates the traffic, so its answer is assembled from a fixed tail.
const callTail = `,"jsonrpc":"2.0","result":${JSON.stringify(seatResult('tools/call'))}}`;

// The "big" tool answers a 1 MiB text, the same as bench/json_roundtrip_bench.cpp's.
const bigText = 'halvane benchmark tool result text. '.repeat(30_000).slice(0, 1 << 20);
const bigTail = `,"jsonrpc":"2.0","result":${JSON.stringify({ content: [{ type: 'text', text: bigText }] })}}`;

function answerSeat(res, body, count) {
  let message;
  try {
    message = JSON.parse(body.toString('utf8'));
  } catch {
    res.writeHead(400, jsonHeaders).end('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}');
    return;
  }
  if (message === null || typeof message !== 'object' || message.id === undefined || !message.method) {
    count('mcp notification');
    res.writeHead(202).end();
    return;
  }
  count(`mcp ${message.method}`);
  const id = JSON.stringify(message.id);
  const big = message.method === 'tools/call' && message.params?.name === 'big';
  const text = message.method === 'tools/call'
    ? `{"id":${id}${big ? bigTail : callTail}`
    : JSON.stringify({ id: message.id, jsonrpc: '2.0', result: seatResult(message.method, message.params) });
  res.writeHead(200, jsonHeaders).end(text);
}

function makeHandler(url, counts) {
  const count = (route) => counts.set(route, (counts.get(route) ?? 0) + 1);
  const metadata = JSON.stringify({ issuer: url, token_endpoint: `${url}/token` });
  const grant = JSON.stringify({ access_token: seatToken, expires_in: 3600, token_type: 'DPoP' });
  let sessions = 0;
  return (req, res, body) => {
    const pathname = req.url.split('?')[0];
    const route = `${req.method} ${pathname}`;
    if (route === 'POST /mcp') return answerSeat(res, body, count);
    count(route);
    switch (route) {
      case 'GET /.well-known/oauth-authorization-server':
        return res.writeHead(200, jsonHeaders).end(metadata);
      case 'POST /token':
        return res.writeHead(200, jsonHeaders).end(grant);
      case 'POST /auth/v1/token':
        sessions += 1;
        return res.writeHead(200, jsonHeaders).end(JSON.stringify({
          access_token: `bench-session-${sessions}`,
          refresh_token: `bench-refresh-${sessions}`,
          expires_in: 3600,
          token_type: 'bearer',
        }));
      case 'GET /__stats':
        return res.writeHead(200, jsonHeaders).end(JSON.stringify(Object.fromEntries(counts)));
      case 'GET /mcp':
        // No server-initiated stream: clients then carry on with POSTs alone.
        return res.writeHead(405, { allow: 'POST' }).end();
      case 'DELETE /mcp':
        return res.writeHead(200).end();
      default:
        return res.writeHead(404, jsonHeaders).end('{"error":"not_found"}');
    }
  };
}

export async function startFastPeer({ dir }) {
  const { caPath, certPem, keyPem } = await makeTestCa(dir, { name: 'bench' });
  const counts = new Map();
  let handle = () => {};
  const server = https.createServer(
    { key: keyPem, cert: certPem, keepAlive: true, noDelay: true },
    (req, res) => {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => handle(req, res, Buffer.concat(chunks)));
    });
  // Handshakes show whether a bridge keeps its connections or makes new ones.
  server.on('secureConnection', () => counts.set('TLS handshakes', (counts.get('TLS handshakes') ?? 0) + 1));
  server.keepAliveTimeout = 120_000;
  server.headersTimeout = 125_000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const url = `https://127.0.0.1:${server.address().port}`;
  handle = makeHandler(url, counts);
  return {
    url,
    caPath,
    stats: () => Object.fromEntries(counts),
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    }),
  };
}

async function runAsProcess() {
  const at = process.argv.indexOf('--dir');
  if (at < 0 || !process.argv[at + 1]) {
    process.stderr.write('usage: node bench/fast_peer.mjs --dir DIR\n');
    process.exit(2);
  }
  const peer = await startFastPeer({ dir: process.argv[at + 1] });
  process.stdout.write(`${JSON.stringify({ url: peer.url, ca: peer.caPath })}\n`);
  process.stdin.resume();
  process.stdin.on('end', async () => {
    await peer.close();
    process.exit(0);
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  runAsProcess().catch((error) => {
    process.stderr.write(`fast_peer: ${error.message}\n`);
    process.exit(1);
  });
}
