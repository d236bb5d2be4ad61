// The password sign-in service, as a module for peer_server.mjs: password and
// refresh grants under /auth/v1/token, session end under /auth/v1/logout,
// every request checked for the publishable key in "apikey".
//
// options.signin: { apikey = 'pk-test', users = [{email, password}],
//                   sessionSeconds = 3600 }
// Sessions it hands out are recorded in peer.signinSessions (access token ->
// {email, expiresAt}); the issuer module in the same peer accepts exactly
// those for its token exchange. Refresh tokens rotate: each one works once.
//
// Admin calls (POST /__admin/<name>):
//   signin-seed     {email}             -> {refresh_token} for a registered user, as a login would
//   signin-use      {refresh_token}     uses a refresh token as another client would -> {refresh_token}
//   signin-script   {refusals: [{status, body, headers}], expiresIn, delayMs, reusedDelayMs}
//                   refusals answer the next token or logout requests in order, before any check;
//                   a string body is sent as text/plain. expiresIn (any JSON, or null to leave it
//                   out) replaces "expires_in" of the sessions handed out. delayMs holds every
//                   refresh answer that long after the token is used up; reusedDelayMs holds the
//                   refusal of a used-up refresh token that long (a client that lost a race to
//                   another then finds the winner's token saved).
//   signin-live     {refresh_token}     -> {live, email}: whether that refresh token would still work,
//                                       and whose it is (null for one never handed out)
//   signin-reused   -> {reused}: how many refresh requests came with a used-up token
//   signin-counts   -> {password, refresh, logout, refused}
//   signin-issued   -> {refresh_tokens, session_tokens}: every token handed out since the start
//                   (resets keep them), for tests that look for secrets where none belong
import { randomBytes } from 'node:crypto';

const DEFAULTS = {
  apikey: 'pk-test',
  users: [{ email: 'ada@example.test', password: 'correct horse' }],
  sessionSeconds: 3600,
};

// `headers` is a list of [name, value] pairs or an object of them.
function answer(res, status, body, headers = []) {
  const flat = (Array.isArray(headers) ? headers : Object.entries(headers)).flat().map(String);
  if (body === undefined) {
    res.writeHead(status, flat);
    return res.end();
  }
  const isText = typeof body === 'string';
  const text = isText ? body : JSON.stringify(body);
  res.writeHead(status, ['content-type', isText ? 'text/plain' : 'application/json', ...flat]);
  res.end(text);
}

const sleep = (ms) => (ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve());

const token = (prefix) => `${prefix}-${randomBytes(18).toString('base64url')}`;

export function install(peer, options = {}) {
  const config = { ...DEFAULTS, ...(options.signin ?? {}) };
  const sessions = new Map();
  peer.signinSessions = sessions;
  const refreshTokens = new Map(); // token -> {email, used}
  const issued = { refresh_tokens: [], session_tokens: [] };
  const fresh = () => ({
    refusals: [], expiresIn: config.sessionSeconds, delayMs: 0, reusedDelayMs: 0, reused: 0,
    counts: { password: 0, refresh: 0, logout: 0, refused: 0 },
  });
  let state = fresh();
  peer.onReset(() => { state = fresh(); });

  const issueRefresh = (email) => {
    const refresh = token('rt');
    refreshTokens.set(refresh, { email, used: false });
    issued.refresh_tokens.push(refresh);
    return refresh;
  };

  const issueSession = (email) => {
    const accessToken = token('session');
    issued.session_tokens.push(accessToken);
    const lifetime = typeof state.expiresIn === 'number' && state.expiresIn >= 0
      ? state.expiresIn : config.sessionSeconds;
    sessions.set(accessToken, { email, expiresAt: Date.now() / 1000 + lifetime });
    const body = { access_token: accessToken, token_type: 'bearer', refresh_token: issueRefresh(email), user: { email } };
    if (state.expiresIn !== null) body.expires_in = state.expiresIn;
    return body;
  };

  const useRefresh = (refresh) => {
    const entry = refreshTokens.get(refresh);
    if (!entry || entry.used) return null;
    entry.used = true;
    return entry.email;
  };

  // A scripted refusal, or a missing or wrong key, answers before anything else.
  const refusedUpFront = (req, res) => {
    const scripted = state.refusals.shift();
    if (scripted) {
      state.counts.refused += 1;
      answer(res, scripted.status ?? 400, scripted.body, scripted.headers ?? []);
      return true;
    }
    if (req.headers.apikey !== config.apikey) {
      state.counts.refused += 1;
      answer(res, 401, { message: 'Invalid API key' });
      return true;
    }
    return false;
  };

  peer.route('POST', '/auth/v1/token', async (req, res, body) => {
    if (refusedUpFront(req, res)) return;
    const grantType = new URL(req.url, 'https://peer').searchParams.get('grant_type');
    let json;
    try {
      json = JSON.parse(body.toString('utf8'));
    } catch {
      return answer(res, 400, { error_code: 'bad_json', msg: 'Could not parse request body as JSON' });
    }
    if (!/^application\/json/.test(req.headers['content-type'] ?? '') || req.headers.authorization) {
      return answer(res, 400, { error_code: 'bad_request', msg: 'unexpected headers' });
    }
    if (grantType === 'password') {
      state.counts.password += 1;
      const user = config.users.find((u) => u.email === json.email && u.password === json.password);
      if (!user) {
        return answer(res, 400, { error: 'invalid_grant', error_description: 'Invalid login credentials' });
      }
      return answer(res, 200, issueSession(user.email));
    }
    if (grantType === 'refresh_token') {
      state.counts.refresh += 1;
      const email = typeof json.refresh_token === 'string' ? useRefresh(json.refresh_token) : null;
      if (!email) {
        state.reused += 1;
        await sleep(state.reusedDelayMs);
        return answer(res, 400, {
          code: 400, error_code: 'refresh_token_already_used', msg: 'Invalid Refresh Token: Already Used',
        });
      }
      const session = issueSession(email);
      await sleep(state.delayMs);
      return answer(res, 200, session);
    }
    return answer(res, 400, { error_code: 'unsupported_grant_type', msg: `unsupported grant_type ${grantType}` });
  });

  peer.route('POST', '/auth/v1/logout', async (req, res) => {
    if (refusedUpFront(req, res)) return;
    state.counts.logout += 1;
    const scope = new URL(req.url, 'https://peer').searchParams.get('scope');
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    if (scope !== 'local' || !bearer || !sessions.has(bearer[1])) {
      return answer(res, 401, { msg: 'invalid JWT: session not found' });
    }
    sessions.delete(bearer[1]);
    return answer(res, 204);
  });

  peer.admin('signin-seed', async ({ email } = {}) => {
    if (!config.users.some((u) => u.email === email)) throw new Error(`no user ${email}`);
    return { refresh_token: issueRefresh(email) };
  });
  peer.admin('signin-issued', async () => structuredClone(issued));
  peer.admin('signin-use', async ({ refresh_token: refresh } = {}) => {
    const email = useRefresh(refresh);
    if (!email) throw new Error('that refresh token does not work');
    return { refresh_token: issueRefresh(email) };
  });
  peer.admin('signin-script', async (json = {}) => {
    if (json.refusals) state.refusals = [...json.refusals];
    for (const key of ['expiresIn', 'delayMs', 'reusedDelayMs']) if (key in json) state[key] = json[key];
    return {};
  });
  peer.admin('signin-live', async ({ refresh_token: refresh } = {}) => {
    const entry = refreshTokens.get(refresh);
    return { live: Boolean(entry && !entry.used), email: entry?.email ?? null };
  });
  peer.admin('signin-counts', async () => ({ ...state.counts }));
  peer.admin('signin-reused', async () => ({ reused: state.reused }));
}
