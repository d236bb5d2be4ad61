// A second issuer that nobody here wrote: oidc-provider, configured as a
// strict, standards-following authorization server would be, on its own HTTPS
// port on 127.0.0.1 (certificates of the sandbox's test CA).
//
//   const oidc = await startOidcIssuer({ ca, seat, signinSessions, rotation: 'always' });
//   oidc.url                     the issuer address (no trailing "/")
//   oidc.publicJwk               the key its seat tokens are signed with
//   oidc.clientId                the device sign-in's agent
//   oidc.seen                    what the provider did: {rotations, reused, revoked, refreshes,
//                                exchanges, polls, nonceDemands, errors: [{event, error, description}]}
//   await oidc.refreshTokenLive(token)   whether the provider would still take this refresh token
//   await oidc.close()
//
// Configuration (all by the provider's own settings): DPoP on, with nonces
// required on every request that checks a proof (nonceSecret, requireNonce),
// and proofs bound to access and refresh tokens of the public client; the
// device flow with the provider's own pages (devInteractions for login and
// consent); refresh tokens issued to the device client, rotated always
// (rotation: 'always') or by the provider's default policy (rotation:
// 'default': a sender-constrained token of a public client rotates once 70 %
// of its lifetime has passed), with its built-in reuse detection (a used-up
// refresh token presented again revokes the whole grant); resource
// indicators with the seat as the one resource (JWT access tokens, ES256,
// aud = seat, cnf.jkt); revocation at {issuer}/revoke.
//
// What the provider cannot do by configuration is done by the least
// middleware, here and nowhere else:
// - the device-code grant's answer gains a "resource" member, the seat the
//   issued access token is for (the provider answers with the token alone);
// - the token exchange of a sign-in session token (RFC 8693) is a grant
//   registered with registerGrantType; the provider authenticates every token
//   request's client, and the exchange names none, so a token request of that
//   grant that names no client is given the exchange's public client_id
//   before the provider reads it.
import { randomBytes } from 'node:crypto';
import https from 'node:https';
import * as jose from 'jose';
import Provider, { errors } from 'oidc-provider';
import validateDpop, { checkDpopReplay } from 'oidc-provider/lib/helpers/validate_dpop.js';

const EXCHANGE = 'urn:ietf:params:oauth:grant-type:token-exchange';
const DEVICE_CODE = 'urn:ietf:params:oauth:grant-type:device_code';
const ACCESS_TOKEN_TYPE = 'urn:ietf:params:oauth:token-type:access_token';
const EXCHANGE_CLIENT = 'halvane-exchange';

export async function startOidcIssuer({
  ca, seat, signinSessions = new Map(), rotation = 'always', clientId = 'e2e-agent',
  accessTokenSeconds = 30, refreshTokenSeconds = 14 * 24 * 3600, plan = 'team', tier = 'gold',
}) {
  const server = https.createServer({ key: ca.keyPem, cert: ca.certPem });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const url = `https://127.0.0.1:${server.address().port}`;
  const { privateKey } = await jose.generateKeyPair('ES256', { extractable: true });
  const kid = randomBytes(8).toString('hex');
  const privateJwk = { ...(await jose.exportJWK(privateKey)), kid, alg: 'ES256', use: 'sig' };
  const { d, ...publicJwk } = privateJwk;

  const resourceServer = {
    scope: 'seat',
    audience: seat,
    accessTokenTTL: accessTokenSeconds,
    accessTokenFormat: 'jwt',
    jwt: { sign: { alg: 'ES256' } },
  };
  const provider = new Provider(url, {
    clients: [
      {
        client_id: clientId,
        token_endpoint_auth_method: 'none',
        grant_types: [DEVICE_CODE, 'refresh_token'],
        response_types: [],
        redirect_uris: [],
        dpop_bound_access_tokens: true,
        id_token_signed_response_alg: 'ES256',
      },
      {
        client_id: EXCHANGE_CLIENT,
        token_endpoint_auth_method: 'none',
        grant_types: [EXCHANGE],
        response_types: [],
        redirect_uris: [],
        dpop_bound_access_tokens: true,
        id_token_signed_response_alg: 'ES256',
      },
    ],
    jwks: { keys: [privateJwk] },
    enabledJWA: { dPoPSigningAlgValues: ['ES256'], idTokenSigningAlgValues: ['ES256'] },
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    routes: { revocation: '/revoke' },
    scopes: ['seat'],
    features: {
      devInteractions: { enabled: true },
      deviceFlow: { enabled: true },
      revocation: { enabled: true },
      dPoP: { enabled: true, nonceSecret: randomBytes(32), requireNonce: () => true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => seat,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator) => {
          if (indicator !== seat) throw new errors.InvalidTarget();
          return resourceServer;
        },
      },
    },
    ttl: {
      AccessToken: accessTokenSeconds,
      RefreshToken: refreshTokenSeconds,
      DeviceCode: 600,
    },
    // The device sign-in asks for the seat only, not offline_access.
    issueRefreshToken: (ctx, client) => client.grantTypeAllowed('refresh_token'),
    ...(rotation === 'always' ? { rotateRefreshToken: true } : {}),
    extraTokenClaims: () => ({ morquil: { plan, tier } }),
    findAccount: (ctx, sub) => ({ accountId: sub, claims: () => ({ sub }) }),
  });

  const seen = {
    rotations: 0, reused: 0, revoked: 0, refreshes: 0, exchanges: 0, polls: 0, nonceDemands: 0,
    errors: [],
  };
  provider.on('grant.success', (ctx) => {
    const grant = ctx.oidc.params.grant_type;
    if (grant === 'refresh_token') seen.refreshes += 1;
    if (grant === EXCHANGE) seen.exchanges += 1;
    if (grant === DEVICE_CODE) seen.polls += 1;
    if (ctx.oidc.entities.RotatedRefreshToken) seen.rotations += 1;
  });
  provider.on('grant.error', (ctx, error) => {
    if (ctx.oidc?.params?.grant_type === DEVICE_CODE) seen.polls += 1;
    if (error.error === 'use_dpop_nonce') {
      seen.nonceDemands += 1;
      return;
    }
    if (error.error === 'authorization_pending') return;
    if (error.error_description === 'refresh token already used') seen.reused += 1;
    seen.errors.push({ event: 'grant.error', error: error.error, description: error.error_description });
  });
  provider.on('revocation.error', (ctx, error) => {
    seen.errors.push({ event: 'revocation.error', error: error.error, description: error.error_description });
  });
  // 9.x tells no revocation.success: a revocation is the grant it ends.
  provider.on('grant.revoked', (ctx) => { if (ctx.oidc?.route === 'revocation') seen.revoked += 1; });

  provider.registerGrantType(EXCHANGE, exchangeGrant(provider, signinSessions, seat, resourceServer),
    ['subject_token', 'subject_token_type', 'resource']);
  provider.use(namelessExchangeClient);
  provider.use(deviceAnswerResource);

  const callback = provider.callback();
  server.on('request', callback);
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  return {
    url,
    provider,
    publicJwk,
    clientId,
    seen,
    async refreshTokenLive(token) {
      const found = await provider.RefreshToken.find(token);
      if (!found || found.consumed || found.isExpired) return false;
      return Boolean(await provider.Grant.find(found.grantId));
    },
    async close() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets) socket.destroy();
      await closed;
    },
  };
}

async function readRaw(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

// The exchange names no client; the provider authenticates every token
// request's client. Only a token-exchange request without client_id and
// without client authentication is touched: it gains the exchange client's
// id. The provider reads a body parsed upstream from request.body.
async function namelessExchangeClient(ctx, next) {
  if (ctx.method !== 'POST' || ctx.path !== '/token' || !ctx.is('application/x-www-form-urlencoded')) {
    return next();
  }
  const form = new URLSearchParams(await readRaw(ctx.req));
  if (form.get('grant_type') === EXCHANGE && !form.has('client_id') && !ctx.get('authorization')) {
    form.append('client_id', EXCHANGE_CLIENT);
  }
  ctx.request.body = form.toString();
  return next();
}

// The device-code grant's answer carries the token alone; the sign-in needs
// to know which seat it is for: the resource of the access token it issued.
async function deviceAnswerResource(ctx, next) {
  await next();
  if (ctx.path !== '/token' || ctx.status !== 200 || ctx.oidc?.params?.grant_type !== DEVICE_CODE) return;
  const resource = ctx.oidc.entities.AccessToken?.resourceServer?.identifier();
  if (typeof resource === 'string' && ctx.body && typeof ctx.body === 'object') {
    ctx.body = { ...ctx.body, resource };
  }
}

// RFC 8693 for a sign-in session token of the sandbox's sign-in service: the
// provider's own DPoP checks (nonce, iat, htm, htu, jti replay), then an
// access token for the seat bound to the proof's key.
function exchangeGrant(provider, signinSessions, seat, resourceServer) {
  return async (ctx) => {
    const dPoP = await validateDpop(provider, ctx);
    if (!dPoP) throw new errors.InvalidDpopProof('DPoP proof JWT not provided');
    await checkDpopReplay(provider, ctx, dPoP, ctx.oidc.client.clientId);
    const { subject_token: subject, subject_token_type: type, resource } = ctx.oidc.params;
    const session = signinSessions.get(subject);
    if (type !== ACCESS_TOKEN_TYPE || !session || session.expiresAt <= Date.now() / 1000) {
      throw new errors.InvalidGrant('the subject token is not a live sign-in session');
    }
    if (resource !== seat) throw new errors.InvalidTarget();
    const token = new provider.AccessToken({
      accountId: session.email,
      client: ctx.oidc.client,
      gty: 'token-exchange',
      scope: 'seat',
    });
    token.setThumbprint('jkt', dPoP.thumbprint);
    token.resourceServer = new provider.ResourceServer(seat, resourceServer);
    ctx.oidc.entity('AccessToken', token);
    const value = await token.save();
    ctx.body = {
      access_token: value,
      issued_token_type: ACCESS_TOKEN_TYPE,
      token_type: 'DPoP',
      expires_in: token.expiration,
    };
  };
}
