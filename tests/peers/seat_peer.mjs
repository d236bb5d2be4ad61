// The seat for tests: a module for peer_server.mjs. An MCP server made with
// the official SDK, mounted at the seat path behind a guard that checks what a
// real seat checks: the request size, the DPoP proof (signature, htm, htu,
// ath, jti, the nonce it demanded) and the seat token (ES256, audience, expiry,
// bound to the proof's key by cnf.jkt).
//
// options.seat (all optional):
//   path           the seat path, default "/mcp"; the seat address is peer.url + path (also
//                  left in peer.seatUrl)
//   audience       the "aud" tokens must carry, default the seat address
//   issuerJwks     the issuer's public key: a JWK or {keys: [...]}
//   issuerUrl      fetch the issuer's keys from issuerUrl + "/jwks.json" (trusting issuerCa, a
//                  CA file path, else this peer's own CA), once, when a token first needs them
//   instructions   the "instructions" server/discover answers
//   mode           "json" (default) or "sse": how answers are sent
//   maxSkewSeconds the proofs' iat window, default 60
// Without issuerJwks or issuerUrl, the key of an issuer module in the same peer
// (peer.issuerKeys) is used. Tokens the seat mints itself (seat-mint) are always accepted.
//
// Admin calls (POST /__admin/NAME, JSON in and out):
//   seat-mint    {jwk, aud?, expiresIn? (s, may be negative), plan?, tier?, sub?, jkt?}
//                -> {token, jkt}: a seat token bound to that key (jkt overrides the binding)
//   seat-config  {nonce? (text to demand, null for none), mode?, delayMs?, progress?,
//                instructions?} -> the whole config; unnamed members keep their value
//   seat-refuse  {answers: [{status, headers: [[name, value]], body, delayMs}]}: each answer is
//                used once, for the next seat POST, before the guard looks at it
//   seat-state   -> {posts, accepted, refused: [{status, reason}], aborted}
// POST /__admin/reset restores the options' config and clears the queue and counters.
import { readFile } from 'node:fs/promises';
import https from 'node:https';

import { WebStandardStreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/webStandardStreamableHttp.js';
import * as jose from 'jose';

import { makeDpopVerifier } from './dpop_verifier.mjs';
import { makeSeatServer } from './seat_mcp_server.mjs';

export const MAX_REQUEST_BYTES = 2 * 1024 * 1024;
const OWN_KID = 'seat-peer-minted';
// The version the program sends in MCP-Protocol-Version is newer than this SDK
// knows, and the SDK refuses unknown versions with 400. The seat's behaviour
// does not depend on it, so the guard hands the SDK its latest version instead.
const PER_REQUEST_VERSION = '2026-07-28';
const SDK_VERSION = '2025-11-25';

function initialConfig(options) {
  return {
    nonce: null,
    mode: options.mode ?? 'json',
    delayMs: 0,
    progress: 0,
    instructions: options.instructions ?? 'This seat is a test seat.',
  };
}

export async function install(peer, allOptions = {}) {
  const options = allOptions.seat ?? {};
  const seatPath = options.path ?? '/mcp';
  const seatUrl = `${peer.url}${seatPath}`;
  const ownKeys = await jose.generateKeyPair('ES256');
  const state = {
    seatUrl,
    audience: options.audience ?? seatUrl,
    config: initialConfig(options),
    queue: [],
    counters: { posts: 0, accepted: 0, refused: [], aborted: 0 },
    verifier: makeDpopVerifier({ maxSkewSeconds: options.maxSkewSeconds ?? 60 }),
    ownKeys,
    issuerKeys: issuerKeySource(peer, options),
  };
  peer.seatUrl = seatUrl;

  peer.route('POST', seatPath, (req, res, body) => handleSeatPost(state, req, res, body));
  peer.admin('seat-mint', (json) => mint(state, json ?? {}));
  peer.admin('seat-config', (json) => {
    for (const name of Object.keys(initialConfig(options))) {
      if (json && name in json) state.config[name] = json[name];
    }
    return state.config;
  });
  peer.admin('seat-refuse', (json) => {
    state.queue.push(...(json?.answers ?? []));
    return { queued: state.queue.length };
  });
  peer.admin('seat-state', () => state.counters);
  peer.onReset(() => {
    state.config = initialConfig(options);
    state.queue.length = 0;
    state.counters = { posts: 0, accepted: 0, refused: [], aborted: 0 };
  });
  return { seatUrl };
}

// ---- the issuer's keys -------------------------------------------------------

// Gives a function that resolves to the issuer's key set, or to null when no
// issuer is known.
function issuerKeySource(peer, options) {
  const localSet = (jwks) => jose.createLocalJWKSet(jwks.keys ? jwks : { keys: [jwks] });
  if (options.issuerJwks) {
    const keySet = localSet(options.issuerJwks);
    return async () => keySet;
  }
  if (options.issuerUrl) {
    let keySet;
    return async () => {
      keySet ??= localSet(await fetchJson(`${options.issuerUrl}/jwks.json`, options.issuerCa ?? peer.caPath));
      return keySet;
    };
  }
  // The issuer module may be installed after this one, so it is looked up late.
  return async () => (peer.issuerKeys?.publicJwk ? localSet(peer.issuerKeys.publicJwk) : null);
}

async function fetchJson(url, caPath) {
  const ca = caPath ? await readFile(caPath) : undefined;
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        } catch (error) {
          reject(error);
        }
      });
    }).on('error', reject);
  });
}

async function mint(state, { jwk, aud, expiresIn = 300, plan = 'team', tier = 'gold', sub = 'agent', jkt }) {
  const publicJwk = typeof jwk === 'string' ? JSON.parse(jwk) : jwk;
  const binding = jkt ?? (publicJwk ? await jose.calculateJwkThumbprint(publicJwk, 'sha256') : undefined);
  if (!binding) throw new Error('seat-mint needs the jwk (or jkt) the token is bound to');
  const now = Math.floor(Date.now() / 1000);
  const token = await new jose.SignJWT({ morquil: { plan, tier }, cnf: { jkt: binding } })
    .setProtectedHeader({ alg: 'ES256', typ: 'at+jwt', kid: OWN_KID })
    .setIssuer(`${state.seatUrl}#minted`)
    .setSubject(sub)
    .setAudience(aud ?? state.audience)
    .setIssuedAt(now)
    .setExpirationTime(now + expiresIn)
    .sign(state.ownKeys.privateKey);
  return { token, jkt: binding };
}

// ---- the guard -------------------------------------------------------------------

class Refusal extends Error {
  constructor(status, reason, { error, challenge, nonce } = {}) {
    super(reason);
    this.status = status;
    this.error = error;
    this.challenge = challenge;
    this.nonce = nonce;
  }
}

// The reason goes inside a quoted challenge parameter, so its own quotes must not end it.
const unauthorized = (error, reason) =>
  new Refusal(401, reason, {
    error,
    challenge: `DPoP algs="ES256", error="${error}", error_description="${reason.replace(/["\\]/g, "'")}"`,
  });

function single(req, name) {
  const value = req.headers[name];
  return Array.isArray(value) ? undefined : value;
}

async function checkProof(state, req, token) {
  const proof = single(req, 'dpop');
  if (!proof) throw unauthorized('invalid_dpop_proof', 'exactly one DPoP header is needed');
  try {
    const checked = await state.verifier.verify(proof, {
      htm: 'POST',
      htu: state.seatUrl,
      accessToken: token,
      nonce: state.config.nonce ?? undefined,
    });
    // The verifier ignores the query as RFC 9449 allows; this seat wants the exact address.
    if (checked.payload.htu !== state.seatUrl) throw unauthorized('invalid_dpop_proof', 'htu is not the seat address');
    return checked;
  } catch (error) {
    if (error instanceof Refusal) throw error;
    if (error.code === 'use_dpop_nonce') {
      const refusal = unauthorized('use_dpop_nonce', error.message);
      refusal.nonce = state.config.nonce;
      throw refusal;
    }
    throw unauthorized('invalid_dpop_proof', error.message);
  }
}

async function checkToken(state, token, jkt) {
  const issuerKeys = await state.issuerKeys();
  const keyFor = async (header, jws) => {
    if (header.kid === OWN_KID) return state.ownKeys.publicKey;
    if (!issuerKeys) throw new Error('no issuer keys are configured');
    return issuerKeys(header, jws);
  };
  let payload;
  try {
    ({ payload } = await jose.jwtVerify(token, keyFor, {
      algorithms: ['ES256'],
      audience: state.audience,
      requiredClaims: ['exp'],
    }));
  } catch (error) {
    throw unauthorized('invalid_token', `the seat token does not verify: ${error.message}`);
  }
  if (payload.cnf?.jkt !== jkt) throw unauthorized('invalid_token', 'the seat token is bound to another key');
  return payload;
}

// The routing headers must say what the body says, or a proxy routing on them
// would send the request somewhere the body does not mean.
function checkRoutingHeaders(req, message) {
  const refuse = (reason) => new Refusal(400, reason, { rpc: true });
  if (single(req, 'mcp-method') !== message?.method) throw refuse('Mcp-Method does not match the body');
  const params = message?.params ?? {};
  const target = typeof params.name === 'string' ? params.name : typeof params.uri === 'string' ? params.uri : undefined;
  const header = single(req, 'mcp-name');
  if (target === undefined && header === undefined) return;
  const encoded = /^=\?base64\?(.*)\?=$/s.exec(header ?? '');
  const named = encoded ? Buffer.from(encoded[1], 'base64').toString('utf8') : header;
  if (named !== target) throw refuse(`Mcp-Name ${JSON.stringify(header)} does not match the target ${JSON.stringify(target)}`);
}

async function guard(state, req, body) {
  if (body.length > MAX_REQUEST_BYTES) throw new Refusal(413, 'the request is larger than 2 MiB', { error: 'too_large' });
  const authorization = single(req, 'authorization') ?? '';
  const match = /^DPoP (\S+)$/.exec(authorization);
  if (!match) throw unauthorized('invalid_token', 'a DPoP seat token is needed');
  const token = match[1];
  const { jkt } = await checkProof(state, req, token);
  await checkToken(state, token, jkt);
  let message;
  try {
    message = JSON.parse(body.toString('utf8'));
  } catch {
    message = undefined;
  }
  checkRoutingHeaders(req, message);
}

// ---- answering -------------------------------------------------------------------

// Unreferenced: a long scripted delay must not keep a finished test run alive.
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms).unref(); });

function nonceHeaders(state, refusal) {
  const nonce = refusal?.nonce ?? state.config.nonce;
  return nonce ? [['DPoP-Nonce', nonce]] : [];
}

function sendRefusal(state, res, refusal, id) {
  const headers = [['Content-Type', 'application/json'], ...nonceHeaders(state, refusal)];
  if (refusal.challenge) headers.push(['WWW-Authenticate', refusal.challenge]);
  const body = refusal.status === 400
    ? { jsonrpc: '2.0', id: id ?? null, error: { code: -32600, message: refusal.message } }
    : { error: refusal.error, error_description: refusal.message };
  res.writeHead(refusal.status, headers.flat());
  res.end(JSON.stringify(body));
}

function playScripted(res, answer) {
  const headers = (answer.headers ?? []).map(([n, v]) => [String(n), String(v)]);
  let text = answer.body ?? '';
  if (typeof text !== 'string') {
    text = JSON.stringify(text);
    if (!headers.some(([n]) => n.toLowerCase() === 'content-type')) headers.push(['Content-Type', 'application/json']);
  }
  res.writeHead(answer.status ?? 200, headers.flat());
  res.end(text);
}

function webRequest(state, req, body) {
  const headers = new Headers();
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.append(req.rawHeaders[i], req.rawHeaders[i + 1]);
  if (headers.get('mcp-protocol-version') === PER_REQUEST_VERSION) headers.set('mcp-protocol-version', SDK_VERSION);
  return new Request(state.seatUrl, { method: 'POST', headers, body });
}

async function answerWithMcp(state, req, res, body) {
  const server = makeSeatServer(state);
  const transport = new WebStandardStreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: state.config.mode !== 'sse',
  });
  try {
    await server.connect(transport);
    const response = await transport.handleRequest(webRequest(state, req, body));
    const headers = [...response.headers.entries(), ...nonceHeaders(state)];
    res.writeHead(response.status, headers.flat());
    if (response.body) {
      const reader = response.body.getReader();
      res.on('close', () => reader.cancel().catch(() => {}));
      for (let chunk = await reader.read(); !chunk.done; chunk = await reader.read()) res.write(chunk.value);
    }
    res.end();
  } finally {
    await transport.close();
    await server.close();
  }
}

async function handleSeatPost(state, req, res, body) {
  state.counters.posts += 1;
  res.on('close', () => { if (!res.writableFinished) state.counters.aborted += 1; });
  const scripted = state.queue.shift();
  if (scripted) {
    if (scripted.delayMs) await sleep(scripted.delayMs);
    return playScripted(res, scripted);
  }
  try {
    await guard(state, req, body);
  } catch (error) {
    if (!(error instanceof Refusal)) throw error;
    state.counters.refused.push({ status: error.status, reason: error.message });
    let id;
    try { id = JSON.parse(body.toString('utf8')).id; } catch { id = undefined; }
    return sendRefusal(state, res, error, id);
  }
  state.counters.accepted += 1;
  if (state.config.delayMs) await sleep(state.config.delayMs);
  return answerWithMcp(state, req, res, body);
}
