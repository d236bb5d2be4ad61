// Checks DPoP proofs (RFC 9449) the way a seat or an issuer would, with jose.
// One verifier remembers every jti it accepted, so a replayed proof fails.
import { createHash } from 'node:crypto';
import * as jose from 'jose';

// Thrown for every refusal. `code` is the OAuth error a server would answer
// with: "use_dpop_nonce" when the nonce is missing or stale, else
// "invalid_dpop_proof".
export class DpopError extends Error {
  constructor(reason, code = 'invalid_dpop_proof') {
    super(reason);
    this.name = 'DpopError';
    this.code = code;
  }
}

function fail(reason, code) {
  throw new DpopError(reason, code);
}

export function accessTokenHash(accessToken) {
  return createHash('sha256').update(accessToken, 'utf8').digest('base64url');
}

// RFC 9449 section 4.3: htu is compared without query and fragment.
function comparableUri(text, what) {
  let url;
  try {
    url = new URL(text);
  } catch {
    fail(`${what} is not a URL: ${JSON.stringify(text)}`);
  }
  url.search = '';
  url.hash = '';
  return url.href;
}

function checkHeader(header) {
  if (header.typ !== 'dpop+jwt') fail(`typ is ${JSON.stringify(header.typ)}, not "dpop+jwt"`);
  if (header.alg !== 'ES256') fail(`alg is ${JSON.stringify(header.alg)}, not "ES256"`);
  const jwk = header.jwk;
  if (jwk === null || typeof jwk !== 'object' || Array.isArray(jwk)) fail('the header has no jwk');
  if (jwk.kty !== 'EC' || jwk.crv !== 'P-256') fail('the jwk is not a P-256 key');
  if ('d' in jwk) fail('the jwk carries a private key');
}

function checkClaims(payload, { htm, htu, accessToken, nonce }, now, maxSkewSeconds) {
  if (htm !== undefined && payload.htm !== htm) {
    fail(`htm is ${JSON.stringify(payload.htm)}, expected ${JSON.stringify(htm)}`);
  }
  if (htu !== undefined) {
    if (typeof payload.htu !== 'string') fail('htu is missing');
    if (comparableUri(payload.htu, 'htu') !== comparableUri(htu, 'the expected htu')) {
      fail(`htu is ${JSON.stringify(payload.htu)}, expected ${JSON.stringify(htu)}`);
    }
  }
  if (!Number.isSafeInteger(payload.iat)) fail('iat is not an integer');
  if (Math.abs(now - payload.iat) > maxSkewSeconds) {
    fail(`iat ${payload.iat} is more than ${maxSkewSeconds} s from ${now}`);
  }
  if (typeof payload.jti !== 'string' || payload.jti.length === 0) fail('jti is missing');
  if (accessToken !== undefined && accessToken !== null) {
    if (payload.ath !== accessTokenHash(accessToken)) fail('ath does not match the access token');
  }
  if (nonce !== undefined && nonce !== null && payload.nonce !== nonce) {
    fail(
      payload.nonce === undefined ? 'the nonce is missing' : 'the nonce is stale',
      'use_dpop_nonce',
    );
  }
}

// options: maxSkewSeconds (iat window either side of now), now() in seconds.
export function makeDpopVerifier({
  maxSkewSeconds = 60,
  now = () => Math.floor(Date.now() / 1000),
} = {}) {
  const seenJti = new Set();
  return {
    // expect: {htm, htu, accessToken, nonce, now}; any of them may be left out
    // to skip that check (a given nonce is required to match). Resolves to
    // {jkt, header, payload}; rejects with a DpopError naming the reason.
    async verify(proof, expect = {}) {
      if (typeof proof !== 'string' || proof.length === 0) fail('no DPoP proof');
      let header;
      try {
        header = jose.decodeProtectedHeader(proof);
      } catch (e) {
        fail(`the proof is not a JWS: ${e.message}`);
      }
      checkHeader(header);
      let payload;
      try {
        const key = await jose.importJWK(header.jwk, 'ES256');
        ({ payload } = await jose.jwtVerify(proof, key, {
          typ: 'dpop+jwt',
          algorithms: ['ES256'],
        }));
      } catch (e) {
        fail(`the proof does not verify with its jwk: ${e.message}`);
      }
      checkClaims(payload, expect, expect.now ?? now(), maxSkewSeconds);
      if (seenJti.has(payload.jti)) fail(`jti ${payload.jti} was used before`);
      seenJti.add(payload.jti);
      const jkt = await jose.calculateJwkThumbprint(header.jwk, 'sha256');
      return { jkt, header, payload };
    },
  };
}
