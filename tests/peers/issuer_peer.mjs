// The OAuth issuer, as a module for peer_server.mjs: authorization server
// metadata, and a token endpoint that takes the token exchange of a sign-in
// session (from signin_peer.mjs installed in the same peer) and the refresh
// grant of a device sign-in. Every token request must carry a valid DPoP
// proof for the token endpoint; seat tokens are ES256 JWTs signed with a key
// made at start and bound to the proof's key by cnf.jkt.
//
// options.issuer: { path = '' (the issuer address is peer.url + path), seats = [addresses the
//                   issuer grants tokens for], plan = 'team', tier = 'gold', expiresIn = 300,
//                   maxSkewSeconds = 60 (iat window of proofs) }
// peer.issuerKeys = {issuer, publicJwk} for a seat module in the same peer; the public key is
// also served at GET {path}/jwks.json.
//
// Admin calls (POST /__admin/<name>):
//   issuer-script  {nonceDemands: n, refusals: [{status, body, headers, delayMs}], expiresIn,
//                   plan, tier, seats}
//                  nonceDemands: the next n token and device authorization requests are answered
//                  400 "use_dpop_nonce" with a new "dpop-nonce" each (a large n demands always);
//                  from the first demand on, proofs must carry the latest nonce, and a device
//                  authorization answer brings a new one. refusals answer the next token requests
//                  in order, after the proof and nonce checks; body undefined sends no body.
//                  expiresIn: any JSON for "expires_in", or null to leave it out.
//                  rotate: true makes every device refresh grant answer a new refresh token and
//                  spend the one sent; a spent token sent again ends its whole family (reuse
//                  detection) and is refused "invalid_grant".
//   issuer-device-grant {refresh_token, client_id, resource} registers a device sign-in's
//                  refresh token (the device flow will add these itself).
//   issuer-device  {clients, confirmAfterPolls, deny, interval, expiresIn, nonceDemands,
//                  pollAnswers: [{status, body, headers}], userCode}: the device flow; the person
//                  confirms at the given poll (the first by default) unless deny; the next
//                  nonceDemands polls are answered "use_dpop_nonce" with a new nonce, then
//                  scripted poll answers come.
//                  A confirmed code gives a refresh token for the first registered seat.
//   issuer-device-live {refresh_token} -> {live}: whether the token still gives seat tokens
//   issuer-device-reused -> {reused}: spent refresh tokens sent again since the last reset
//   issuer-counts  -> {metadata, token, exchange, refresh, granted, device, poll, revoke}
//   issuer-issued  -> {device_codes, refresh_tokens, seat_tokens}: every one handed out since the
//                  start (resets keep them), for tests that look for secrets where none belong
// POST {path}/revoke ends a device sign-in's refresh token (token, token_type_hint, client_id).
import { randomBytes } from 'node:crypto';
import * as jose from 'jose';

import { makeDpopVerifier } from './dpop_verifier.mjs';

const EXCHANGE = 'urn:ietf:params:oauth:grant-type:token-exchange';
const ACCESS_TOKEN_TYPE = 'urn:ietf:params:oauth:token-type:access_token';

// `headers` is a list of [name, value] pairs or an object of them.
function answer(res, status, body, headers = []) {
  const flat = (Array.isArray(headers) ? headers : Object.entries(headers)).flat().map(String);
  if (body === undefined) {
    res.writeHead(status, flat);
    return res.end();
  }
  const isText = typeof body === 'string';
  const text = isText ? body : JSON.stringify(body);
  res.writeHead(status, ['content-type', isText ? 'text/plain' : 'application/json', 'cache-control', 'no-store', ...flat]);
  res.end(text);
}

const DEVICE_CODE = 'urn:ietf:params:oauth:grant-type:device_code';

const oauthError = (res, status, error, description, headers = []) =>
  answer(res, status, { error, error_description: description }, headers);

export async function install(peer, options = {}) {
  const config = { path: '', seats: [], plan: 'team', tier: 'gold', expiresIn: 300, maxSkewSeconds: 60,
    ...(options.issuer ?? {}) };
  const issuer = peer.url + config.path;
  const tokenEndpoint = `${issuer}/token`;
  const deviceEndpoint = `${issuer}/device/code`;
  const deviceCodes = new Map(); // device code -> {client_id, fingerprint, polls}
  const { privateKey, publicKey } = await jose.generateKeyPair('ES256');
  const kid = randomBytes(8).toString('hex');
  const publicJwk = { ...(await jose.exportJWK(publicKey)), kid, alg: 'ES256', use: 'sig' };
  peer.issuerKeys = { issuer, publicJwk };

  const deviceGrants = new Map(); // refresh token -> {client_id, resource, family}
  const spent = new Map(); // rotated refresh token -> its family
  const issued = { device_codes: [], refresh_tokens: [], seat_tokens: [] };
  const fresh = () => ({
    verifier: makeDpopVerifier({ maxSkewSeconds: config.maxSkewSeconds }),
    nonceDemands: 0, nonce: null, refusals: [], rotate: false, reused: 0,
    expiresIn: config.expiresIn, plan: config.plan, tier: config.tier, seats: [...config.seats],
    counts: { metadata: 0, token: 0, exchange: 0, refresh: 0, granted: 0, device: 0, poll: 0, revoke: 0 },
    device: { clients: ['demo-agent', 'e2e-agent'], confirmAfterPolls: 1, deny: false, interval: 0, nonceDemands: 0,
      expiresIn: 600, pollAnswers: [], userCode: 'ABCD1234' },
  });
  let state = fresh();
  peer.onReset(() => { state = fresh(); spent.clear(); });

  peer.route('GET', `${config.path}/.well-known/oauth-authorization-server`, async (req, res) => {
    state.counts.metadata += 1;
    answer(res, 200, {
      issuer,
      token_endpoint: tokenEndpoint,
      // The device flow's endpoint; its routes are added with the device sign-in.
      device_authorization_endpoint: deviceEndpoint,
      revocation_endpoint: `${issuer}/revoke`,
      jwks_uri: `${issuer}/jwks.json`,
      grant_types_supported: [EXCHANGE, 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
      dpop_signing_alg_values_supported: ['ES256'],
      token_endpoint_auth_methods_supported: ['none'],
    });
  });

  peer.route('GET', `${config.path}/jwks.json`, async (req, res) => answer(res, 200, { keys: [publicJwk] }));

  const newNonce = () => {
    state.nonce = randomBytes(12).toString('base64url');
    return [['dpop-nonce', state.nonce]];
  };

  const seatToken = async (jkt, resource, subject) => {
    const now = Math.floor(Date.now() / 1000);
    const lifetime = Number.isSafeInteger(state.expiresIn) && state.expiresIn >= 0 ? state.expiresIn : 300;
    return new jose.SignJWT({ morquil: { plan: state.plan, tier: state.tier }, cnf: { jkt } })
      .setProtectedHeader({ alg: 'ES256', typ: 'at+jwt', kid })
      .setIssuer(issuer).setAudience(resource).setSubject(subject)
      .setIssuedAt(now).setExpirationTime(now + lifetime)
      .setJti(randomBytes(12).toString('base64url'))
      .sign(privateKey);
  };

  // Exactly the fields of each grant, nothing more.
  const grantFields = {
    [EXCHANGE]: ['grant_type', 'subject_token', 'subject_token_type', 'resource'],
    refresh_token: ['grant_type', 'refresh_token', 'client_id'],
    [DEVICE_CODE]: ['grant_type', 'device_code', 'client_id'],
  };

  const checkGrant = (form) => {
    const fields = grantFields[form.get('grant_type')];
    if (!fields) return ['unsupported_grant_type', 'this grant is not supported'];
    const names = [...form.keys()];
    if (names.length !== fields.length || names.some((n, i) => n !== fields[i])) {
      return ['invalid_request', `expected the fields ${fields.join(', ')} in order, got ${names.join(', ')}`];
    }
    return null;
  };

  // Gives [resource, subject] for the grant, or answers a refusal and gives null.
  const grantFor = (res, form) => {
    if (form.get('grant_type') === EXCHANGE) {
      state.counts.exchange += 1;
      const session = peer.signinSessions?.get(form.get('subject_token'));
      if (form.get('subject_token_type') !== ACCESS_TOKEN_TYPE || !session
          || session.expiresAt <= Date.now() / 1000) {
        oauthError(res, 400, 'invalid_grant', 'the subject token is not a live sign-in session');
        return null;
      }
      if (!state.seats.includes(form.get('resource'))) {
        oauthError(res, 400, 'invalid_target', 'no such seat');
        return null;
      }
      return [form.get('resource'), session.email];
    }
    state.counts.refresh += 1;
    const grant = deviceGrants.get(form.get('refresh_token'));
    if (spent.has(form.get('refresh_token'))) {
      state.reused += 1;
      const family = spent.get(form.get('refresh_token'));
      for (const [token, held] of deviceGrants) if (held.family === family) deviceGrants.delete(token);
    }
    if (!grant || grant.client_id !== form.get('client_id')) {
      oauthError(res, 400, 'invalid_grant', 'unknown refresh token');
      return null;
    }
    return [grant.resource, grant.client_id];
  };

  // Spends the refresh token the grant sent and gives the one that replaces it.
  const rotate = (form) => {
    const old = form.get('refresh_token');
    const grant = deviceGrants.get(old);
    const next = `rt-${randomBytes(18).toString('base64url')}`;
    issued.refresh_tokens.push(next);
    deviceGrants.delete(old);
    spent.set(old, grant.family);
    deviceGrants.set(next, grant);
    return next;
  };

  peer.route('POST', `${config.path}/token`, async (req, res, body) => {
    state.counts.token += 1;
    if (req.headers['content-type'] !== 'application/x-www-form-urlencoded' || req.headers.authorization) {
      return oauthError(res, 400, 'invalid_request', 'a form without client authentication is expected');
    }
    let proof;
    try {
      proof = await state.verifier.verify(req.headers.dpop, {
        htm: 'POST', htu: tokenEndpoint, nonce: state.nonce ?? undefined,
      });
    } catch (error) {
      if (error.code === 'use_dpop_nonce') return oauthError(res, 400, 'use_dpop_nonce', error.message, newNonce());
      return oauthError(res, 400, 'invalid_dpop_proof', error.message);
    }
    if (state.nonceDemands > 0) {
      state.nonceDemands -= 1;
      return oauthError(res, 400, 'use_dpop_nonce', 'a new nonce is required', newNonce());
    }
    const refusal = state.refusals.shift();
    if (refusal) {
      if (refusal.delayMs) await new Promise((resolve) => setTimeout(resolve, refusal.delayMs));
      return answer(res, refusal.status ?? 400, refusal.body, refusal.headers ?? []);
    }
    const form = new URLSearchParams(body.toString('utf8'));
    const bad = checkGrant(form);
    if (bad) return oauthError(res, 400, ...bad);
    if (form.get('grant_type') === DEVICE_CODE) return pollDevice(res, form);
    const granted = grantFor(res, form);
    if (!granted) return undefined;
    state.counts.granted += 1;
    const result = { access_token: await seatToken(proof.jkt, ...granted), token_type: 'DPoP' };
    issued.seat_tokens.push(result.access_token);
    if (state.expiresIn !== null) result.expires_in = state.expiresIn;
    if (state.rotate && form.get('grant_type') === 'refresh_token') result.refresh_token = rotate(form);
    return answer(res, 200, result);
  });

  // The device authorization grant: a code for the person to confirm, then
  // polls that the person's answer (scripted per test) decides.
  peer.route('POST', `${config.path}/device/code`, async (req, res, body) => {
    state.counts.device += 1;
    try {
      await state.verifier.verify(req.headers.dpop, { htm: 'POST', htu: deviceEndpoint, nonce: state.nonce ?? undefined });
    } catch (error) {
      if (error.code === 'use_dpop_nonce') return oauthError(res, 400, 'use_dpop_nonce', error.message, newNonce());
      return oauthError(res, 400, 'invalid_dpop_proof', error.message);
    }
    if (state.nonceDemands > 0) {
      state.nonceDemands -= 1;
      return oauthError(res, 400, 'use_dpop_nonce', 'a new nonce is required', newNonce());
    }
    const form = new URLSearchParams(body.toString('utf8'));
    const names = [...form.keys()].join(',');
    if (names !== 'client_id,scope,device_fingerprint,device_platform' || form.get('scope') !== 'seat'
        || !/^[0-9a-f]{64}$/.test(form.get('device_fingerprint')) || form.get('device_platform') !== 'windows') {
      return oauthError(res, 400, 'invalid_request', `unexpected form: ${names}`);
    }
    if (!state.device.clients.includes(form.get('client_id'))) {
      return oauthError(res, 400, 'invalid_client', 'no such agent');
    }
    const deviceCode = randomBytes(24).toString('base64url');
    issued.device_codes.push(deviceCode);
    deviceCodes.set(deviceCode, { client_id: form.get('client_id'), fingerprint: form.get('device_fingerprint'), polls: 0 });
    const { userCode } = state.device;
    const result = {
      device_code: deviceCode, user_code: userCode, verification_uri: `${issuer}/activate`,
      verification_uri_complete: `${issuer}/activate?user_code=${userCode}`, interval: state.device.interval,
    };
    if (state.device.expiresIn !== null) result.expires_in = state.device.expiresIn;
    // Once nonces are in play, the answer brings the one the first poll must carry.
    return answer(res, 200, result, state.nonce ? newNonce() : []);
  });

  const pollDevice = (res, form) => {
    state.counts.poll += 1;
    const code = deviceCodes.get(form.get('device_code'));
    if (!code || code.client_id !== form.get('client_id')) return oauthError(res, 400, 'invalid_grant', 'unknown device code');
    if (state.device.nonceDemands > 0) {
      state.device.nonceDemands -= 1;
      return oauthError(res, 400, 'use_dpop_nonce', 'a new nonce is required', newNonce());
    }
    code.polls += 1;
    const scripted = state.device.pollAnswers.shift();
    if (scripted) return answer(res, scripted.status ?? 400, scripted.body, scripted.headers ?? []);
    if (state.device.deny) return oauthError(res, 400, 'access_denied', 'the person said no');
    if (code.polls < state.device.confirmAfterPolls) return oauthError(res, 400, 'authorization_pending', 'waiting');
    deviceCodes.delete(form.get('device_code'));
    const refresh = `rt-${randomBytes(18).toString('base64url')}`;
    issued.refresh_tokens.push(refresh);
    const resource = state.seats[0];
    deviceGrants.set(refresh, { client_id: code.client_id, resource, family: refresh });
    return answer(res, 200, { refresh_token: refresh, resource, token_type: 'DPoP' });
  };

  peer.route('POST', `${config.path}/revoke`, async (req, res, body) => {
    state.counts.revoke += 1;
    const form = new URLSearchParams(body.toString('utf8'));
    // A public client identifies itself (RFC 7009 section 2.1), and may end
    // only its own tokens.
    if ([...form.keys()].join(',') !== 'token,token_type_hint,client_id' || req.headers.dpop) {
      return oauthError(res, 400, 'invalid_request', 'token, token_type_hint and client_id only');
    }
    if (deviceGrants.get(form.get('token'))?.client_id === form.get('client_id')) {
      deviceGrants.delete(form.get('token'));
    }
    res.writeHead(200);
    return res.end();
  });

  peer.admin('issuer-device', async (json = {}) => {
    Object.assign(state.device, json);
    return { ...state.device };
  });
  peer.admin('issuer-script', async (json = {}) => {
    if ('nonceDemands' in json) state.nonceDemands = json.nonceDemands;
    if (json.refusals) state.refusals = [...json.refusals];
    for (const key of ['expiresIn', 'plan', 'tier', 'seats', 'rotate']) if (key in json) state[key] = json[key];
    return {};
  });
  peer.admin('issuer-device-grant', async ({ refresh_token: refresh, client_id: clientId, resource } = {}) => {
    deviceGrants.set(refresh, { client_id: clientId, resource, family: refresh });
    return {};
  });
  peer.admin('issuer-device-reused', async () => ({ reused: state.reused }));
  peer.admin('issuer-device-live', async ({ refresh_token: refresh } = {}) => ({ live: deviceGrants.has(refresh) }));
  peer.admin('issuer-issued', async () => structuredClone(issued));
  peer.admin('issuer-counts', async () => ({ ...state.counts }));
}
