// halvane-mcp serve against mcp-remote and against floor-bridge (this
// machine's floor: bench/floor_bridge.cpp), all bridging stdio to the same fast
// seat on loopback: start-up to the first initialize reply, tool calls per
// second with 1 and 64 in flight, the bridge's CPU time and context switches
// per call, latency at 1 in flight beside the seat's own, peak memory, memory
// growth over a long run (the soak), and a 1 MiB tool result beside one
// nlohmann parse and write of it (bench/json_roundtrip_bench.cpp, run here). It
// prints figures and never judges them: the exit status is 0 unless the
// benchmark itself broke.
//
//   node bench/serve.bench.mjs [--calls1 N] [--calls64 N] [--starts K] [--only NAME]
//     [--warm1 N] [--warm64 N] [--soak N] [--big N] [--compare]
//
// --soak 0 and --big 0 leave those phases out; --compare adds a column of how
// many times less (or, for rates, more) halvane-mcp's figure is than mcp-remote's.
// The report also gives halvane-mcp's CPU per call as a multiple of the floor's.
//
// HALVANE_BINARY names the program (./dev bench sets it); otherwise the release
// build, then the debug build, is used. It runs itself inside
// tests/peers/with-keyring.sh when not already there, because it stores a
// sign-in and must never touch a person's keyring.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { treeContextSwitches, treeCpuSeconds, treePeakRssBytes, treeRssBytes } from './process_tree.mjs';
import { StdioClient } from './stdio_client.mjs';
import { printReport } from './serve_report.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function option(name, fallback, least = 1) {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? Number(process.argv[at + 1]) : NaN;
  return Number.isInteger(value) && value >= least ? value : fallback;
}

const settings = {
  starts: option('--starts', 5),
  calls1: option('--calls1', 2000),
  calls64: option('--calls64', 10000),
  warm1: option('--warm1', 200, 0),
  warm64: option('--warm64', 1000, 0),
  soak: option('--soak', 100_000, 0),
  big: option('--big', 40, 0),
  compare: process.argv.includes('--compare'),
  seatSamples: 2000,
  // Bounds on a bridge that hangs or crawls, not judgements of speed.
  replyWaitMs: 30_000,
  phaseCapMs: 45_000,
  soakCapMs: 600_000,
};

const callParams = { name: 'echo', arguments: { text: 'hi' } };
const bigParams = { name: 'big', arguments: {} };
const initializeParams = {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'halvane-bench', version: '0.1.0' },
};

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// ---- the fast peer, in a process of its own so its CPU is not the driver's

async function startPeer(dir) {
  const child = spawn(process.execPath, [path.join(root, 'bench', 'fast_peer.mjs'), '--dir', dir],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await withTimeout(new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    child.once('exit', (code) => reject(new Error(`the fast peer exited with ${code}`)));
  }), 30_000, 'the fast peer');
  const { url, ca } = JSON.parse(line);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    url,
    ca,
    pid: child.pid,
    stats: () => fetchJson(`${url}/__stats`, ca),
    close: async () => {
      child.stdin.end();
      await withTimeout(exited, 5000, 'the fast peer closing').catch(() => child.kill('SIGKILL'));
    },
  };
}

async function fetchJson(url, caPath) {
  const ca = await readFile(caPath);
  return new Promise((resolve, reject) => {
    https.get(url, { ca, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (error) { reject(error); }
      });
    }).on('error', reject);
  });
}

// ---- the bridges

function halvaneBridge(peer) {
  const candidates = process.env.HALVANE_BINARY ? [process.env.HALVANE_BINARY]
    : [path.join(root, 'build-release', 'halvane-mcp'), path.join(root, 'build', 'halvane-mcp')];
  const binary = candidates.find((p) => existsSync(p));
  return {
    name: 'halvane-mcp',
    missing: binary ? null : `no halvane-mcp binary at ${candidates.join(' or ')}`,
    prepare: () => storePasswordSignIn(`${peer.url}/auth/v1`),
    command: binary,
    args: ['serve', '--seat', `${peer.url}/mcp`, '--issuer', peer.url,
      '--seat-cert', peer.ca, '--issuer-cert', peer.ca, '--signin-cert', peer.ca],
    env: process.env,
  };
}

// bench/floor_bridge.cpp: only the work a forwarded call physically needs, on
// raw OpenSSL and epoll, so that halvane-mcp's cost can be set against this
// machine's floor rather than a guess at it.
function floorBridge(peer) {
  const dirs = [process.env.HALVANE_BINARY && path.dirname(process.env.HALVANE_BINARY),
    path.join(root, 'build-release')].filter(Boolean);
  const candidates = dirs.map((d) => path.join(d, 'floor-bridge'));
  const binary = candidates.find((p) => existsSync(p));
  return {
    name: 'floor',
    missing: binary ? null : `no floor-bridge binary at ${candidates.join(' or ')}`,
    prepare: () => {},
    command: binary,
    args: ['--seat', `${peer.url}/mcp`, '--issuer', peer.url, '--ca', peer.ca],
    env: process.env,
  };
}

function mcpRemoteBridge(peer) {
  const binary = path.join(root, 'node_modules', '.bin', 'mcp-remote');
  return {
    name: 'mcp-remote',
    missing: existsSync(binary) ? null : 'node_modules/.bin/mcp-remote is not installed (./dev setup)',
    prepare: () => {},
    command: binary,
    // Streamable HTTP only, and --silent so that its per-message log lines on
    // stderr are not counted against it.
    args: [`${peer.url}/mcp`, '--header', 'Authorization: Bearer x',
      '--transport', 'http-only', '--silent'],
    env: { ...process.env, NODE_EXTRA_CA_CERTS: peer.ca },
  };
}

// The record a password login leaves behind; its refresh token is a made-up
// word that the fast peer takes without looking.
function storePasswordSignIn(signin) {
  const record = JSON.stringify({ key: 'bench', refresh_token: 'bench-refresh-0', signin });
  const stored = spawnSync('secret-tool',
    ['store', '--label=halvane-mcp sign-in', 'service', 'halvane-mcp', 'user', 'sign-in'],
    { input: record, encoding: 'utf8' });
  if (stored.status !== 0) {
    throw new Error(`secret-tool store failed: ${(stored.stderr || stored.error?.message || '').trim()}`);
  }
}

// ---- measuring

async function initialize(client) {
  const reply = await withTimeout(client.request('initialize', initializeParams),
    settings.replyWaitMs, 'initialize');
  if (!reply.result) throw new Error(`initialize was refused: ${JSON.stringify(reply.error)}`);
  return performance.now() - client.spawnedAt;
}

function launch(bridge) {
  return new StdioClient(bridge.command, bridge.args, { env: bridge.env });
}

// Start-up is timed over fresh processes and the median kept; the last one
// stays up for the calls.
async function measureStartUp(bridge) {
  const times = [];
  for (let i = 0; ; i += 1) {
    const client = launch(bridge);
    try {
      times.push(await initialize(client));
    } catch (error) {
      await client.close(500);
      throw error;
    }
    if (i + 1 >= settings.starts) {
      times.sort((a, b) => a - b);
      return { client, startUpMs: times[Math.floor(times.length / 2)] };
    }
    await client.close();
  }
}

function isOk(reply) {
  return reply.result?.content?.[0]?.text === 'ok';
}

function isBig(reply) {
  return reply.result?.content?.[0]?.text?.length === 1 << 20;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : undefined;
}

/**
 * Runs `total` tools/call with at most `inFlight` outstanding; never longer
 * than the cap. Keeps each call's latency in milliseconds.
 */
function runCalls(client, total, inFlight,
  { params = callParams, check = isOk, capMs = settings.phaseCapMs } = {}) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    let sent = 0;
    let done = 0;
    let errors = 0;
    let firstError = null;
    let lastReply = started;
    const watchdog = setInterval(() => {
      if (performance.now() - lastReply > settings.replyWaitMs) {
        clearInterval(watchdog);
        reject(new Error(`no reply for ${settings.replyWaitMs / 1000} s with ${sent - done} in flight`));
      }
    }, 1000);
    const finish = () => {
      clearInterval(watchdog);
      resolve({ requested: total, done, errors, firstError, seconds: (performance.now() - started) / 1000,
        p50Ms: median(latencies) });
    };
    const latencies = [];
    const capped = () => performance.now() - started > capMs;
    const pump = () => {
      while (sent < total && sent - done < inFlight && !capped()) {
        sent += 1;
        const at = performance.now();
        client.request('tools/call', params).then((reply) => {
          latencies.push(performance.now() - at);
          onReply(reply);
        }, (error) => {
          clearInterval(watchdog);
          reject(error);
        });
      }
      if (done === sent) finish();
    };
    function onReply(reply) {
      done += 1;
      lastReply = performance.now();
      if (!check(reply)) {
        errors += 1;
        firstError ??= JSON.stringify(reply.error ?? reply.result);
      }
      pump();
    }
    pump();
  });
}

async function measurePhase(client, peer, total, inFlight, how = {}) {
  const cpu0 = treeCpuSeconds(client.pid);
  const peerCpu0 = treeCpuSeconds(peer.pid);
  const switches0 = treeContextSwitches(client.pid);
  const run = await runCalls(client, total, inFlight, how);
  const cpu = treeCpuSeconds(client.pid) - cpu0;
  const switches = treeContextSwitches(client.pid) - switches0;
  const peerCpu = treeCpuSeconds(peer.pid) - peerCpu0;
  return {
    ...run,
    callsPerSecond: run.done / run.seconds,
    cpuMicrosPerCall: (cpu * 1e6) / run.done,
    switchesPerCall: switches / run.done,
    peerCpuMicrosPerCall: (peerCpu * 1e6) / run.done,
  };
}

async function benchBridge(bridge, peer) {
  if (bridge.missing) return { unavailable: bridge.missing };
  const before = await peer.stats();
  let startUp;
  try {
    bridge.prepare();
    startUp = await measureStartUp(bridge);
  } catch (error) {
    return { unavailable: error.message };
  }
  const { client, startUpMs } = startUp;
  try {
    client.notify('notifications/initialized', {});
    await runCalls(client, settings.warm1, 1);
    const serial = await measurePhase(client, peer, settings.calls1, 1);
    await runCalls(client, settings.warm64, 64);
    const parallel = await measurePhase(client, peer, settings.calls64, 64);
    const peakRssBytes = treePeakRssBytes(client.pid);
    let soak;
    if (settings.soak > 0) {
      process.stderr.write(`   soak: ${settings.soak} calls at 64 in flight\n`);
      const rss0 = treeRssBytes(client.pid);
      const run = await runCalls(client, settings.soak, 64, { capMs: settings.soakCapMs });
      soak = { ...run, growthBytes: treeRssBytes(client.pid) - rss0 };
    }
    let big;
    if (settings.big > 0) {
      await runCalls(client, 3, 1, { params: bigParams, check: isBig });
      big = await measurePhase(client, peer, settings.big, 1, { params: bigParams, check: isBig });
    }
    return {
      startUpMs, serial, parallel, peakRssBytes, soak, big,
      peerRequests: diff(await peer.stats(), before),
    };
  } catch (error) {
    return { startUpMs, broken: error.message };
  } finally {
    await client.close();
  }
}

// What a client that talks to the seat directly waits for one tools/call over
// a kept-alive connection: the seat's own time, the floor under a bridge's.
async function seatLatencyMs(peer) {
  const ca = await readFile(peer.ca);
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca });
  const target = new URL(`${peer.url}/mcp`);
  const post = (id) => new Promise((resolve, reject) => {
    const body = JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: callParams });
    const req = https.request(target, {
      method: 'POST', agent, headers: { 'content-type': 'application/json' },
    }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(body);
  });
  const times = [];
  for (let i = 0; i < settings.seatSamples; i += 1) {
    const at = performance.now();
    await post(i);
    if (i >= 100) times.push(performance.now() - at);
  }
  agent.destroy();
  return median(times);
}

// The nlohmann parse and write of the "big" answer, by the C++ program made
// for it beside the binary under test.
function jsonRoundTripMicros() {
  const dirs = [process.env.HALVANE_BINARY && path.dirname(process.env.HALVANE_BINARY),
    path.join(root, 'build-release')].filter(Boolean);
  const program = dirs.map((d) => path.join(d, 'json_roundtrip_bench')).find((p) => existsSync(p));
  if (!program) return undefined;
  const run = spawnSync(program, ['--json'], { encoding: 'utf8' });
  if (run.status !== 0) return undefined;
  try {
    return JSON.parse(run.stdout).parseWriteMicros;
  } catch {
    return undefined;
  }
}

// The second stats request's own handshake is not the bridge's.
function diff(after, before) {
  return Object.fromEntries(Object.entries(after)
    .map(([route, n]) => [route, n - (before[route] ?? 0) - (route === 'TLS handshakes' ? 1 : 0)])
    .filter(([route, n]) => n > 0 && route !== 'GET /__stats'));
}

// ---- entry

function rerunInsidePrivateKeyring() {
  const wrapper = path.join(root, 'tests', 'peers', 'with-keyring.sh');
  const run = spawnSync(wrapper, [process.execPath, fileURLToPath(import.meta.url),
    ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

async function main() {
  if (process.env.HALVANE_IN_KEYRING !== '1') rerunInsidePrivateKeyring();
  const dir = await mkdtemp(path.join(os.tmpdir(), 'halvane-bench-'));
  const peer = await startPeer(dir);
  try {
    const results = {};
    const seat = { latencyMs: await seatLatencyMs(peer), jsonRoundTripMicros: jsonRoundTripMicros() };
    const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;
    const bridges = [halvaneBridge(peer), floorBridge(peer), mcpRemoteBridge(peer)]
      .filter((b) => !only || b.name === only);
    for (const bridge of bridges) {
      process.stderr.write(`== ${bridge.name}\n`);
      results[bridge.name] = await benchBridge(bridge, peer);
    }
    printReport(results, seat, settings);
  } finally {
    spawnSync('secret-tool', ['clear', 'service', 'halvane-mcp', 'user', 'sign-in']);
    await peer.close();
    await rm(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`serve.bench: ${error.stack ?? error.message}\n`);
  process.exit(1);
});
