// Test account service for KelvoClient: the organisation's OAuth authorisation server
// (oidc-provider), the discovery document, the configuration download and the sign-out
// request (express), served over HTTPS, with switches for the faults the client handles.
// A development tool for tests and the demo only.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import process from 'node:process';

import express from 'express';
import Provider from 'oidc-provider';

const usage = `usage: node server.mjs --cert FILE --key FILE [options]
  --host ADDR              listen address (127.0.0.1)
  --port N                 HTTPS port (8443)
  --base-url URL           origin the documents name (https://accounts.velmora.test:PORT)
  --untrusted-port N       also serve on this port with --untrusted-cert / --untrusted-key
  --org NAME[=ADDR]        organisation served by discovery (repeatable; velmora); with ADDR it
                           has a gateway of its own (that "kelvo_ip", a key made for the run)
                           and its own configuration address
  --client-id ID           the application's OAuth client identifier (42 letters and digits)
  --user NAME --password PW  the test account (tester / kelvo-test)
  --access-ttl S           access-token lifetime in seconds (3600)
  --gateway-ip ADDR        "kelvo_ip" of the configuration document (10.231.2.2)
  --gateway-public-key F   PEM public key for "fpm_public_key" (made for the run when absent)
  --agent-token-file F     base64 agent token for "kelvo_token" (made for the run when absent)
  --fault NAME[:COUNT]     turn a fault on (repeatable; COUNT answers, then off)
  --slow-ms N              delay of the "slow" fault (5000)
  --huge-bytes N           size of the "huge-body" fault's extra member (4194304)
  --control                accept POST /test-control/faults, /test-control/token, /test-control/revoke,
                           /test-control/release (sends the answers held), /test-control/grants
                           (the number of live grants)
faults: slow broken-json missing-field huge-body redirect config-400 config-401
        token-402 refresh-invalid-grant logout-error
        discovery-no-answer (the discovery's connection closed without an answer)
        discovery-elsewhere (a discovery document whose sign-out and download name another
        host, localhost, which the certificate also names)
        hold-token (the code exchange's answer) hold-refresh (a token refresh's answer)
        hold-config (the configuration document) hold-logout (the sign-out's answer):
        held until POST /test-control/release`;

const FAULTS = new Set(['slow', 'broken-json', 'missing-field', 'huge-body', 'redirect', 'config-400',
  'config-401', 'token-402', 'refresh-invalid-grant', 'logout-error', 'hold-token', 'hold-refresh', 'hold-config',
  'hold-logout', 'discovery-no-answer', 'discovery-elsewhere']);

function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1', port: 8443, orgs: [], clientId: 'KelvoClientLinuxTest0123456789abcdefghijkl',
    user: 'tester', password: 'kelvo-test', accessTtl: 3600, gatewayIp: '10.231.2.2',
    slowMs: 5000, hugeBytes: 4 * 1024 * 1024, faults: [], control: false,
  };
  const valued = {
    '--cert': 'cert', '--key': 'key', '--host': 'host', '--port': 'port', '--base-url': 'baseUrl',
    '--untrusted-port': 'untrustedPort', '--untrusted-cert': 'untrustedCert', '--untrusted-key': 'untrustedKey',
    '--client-id': 'clientId', '--user': 'user', '--password': 'password', '--access-ttl': 'accessTtl',
    '--gateway-ip': 'gatewayIp', '--gateway-public-key': 'gatewayPublicKey', '--agent-token-file': 'agentTokenFile',
    '--slow-ms': 'slowMs', '--huge-bytes': 'hugeBytes',
  };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    if (a === '--help' || a === '-h') { console.log(usage); process.exit(0); }
    if (a === '--control') { opts.control = true; continue; }
    if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
    const v = argv[i += 1];
    if (a === '--org') opts.orgs.push(v);
    else if (a === '--fault') opts.faults.push(v);
    else if (valued[a]) opts[valued[a]] = v;
    else throw new Error(`unknown switch ${a}`);
  }
  if (!opts.cert || !opts.key) throw new Error('--cert and --key are required');
  for (const k of ['port', 'untrustedPort', 'accessTtl', 'slowMs', 'hugeBytes']) {
    if (opts[k] !== undefined) {
      opts[k] = Number(opts[k]);
      if (!Number.isInteger(opts[k]) || opts[k] < 0) throw new Error(`bad number for ${k}`);
    }
  }
  if (!/^[A-Za-z0-9]{42}$/.test(opts.clientId)) throw new Error('--client-id must be 42 letters and digits');
  if (opts.orgs.length === 0) opts.orgs.push('velmora');
  opts.baseUrl ||= `https://accounts.velmora.test:${opts.port}`;
  return opts;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  console.error(`account service: ${e.message}\n${usage}`);
  process.exit(2);
}

// Active faults: name -> answers left (Infinity while on).
const faults = new Map();
function setFault(setting) {
  const [name, count] = String(setting).split(':');
  if (!FAULTS.has(name)) throw new Error(`unknown fault ${name}`);
  const n = count === undefined ? Infinity : Number(count);
  if (!(n >= 0)) throw new Error(`bad fault count in ${setting}`);
  if (n === 0) faults.delete(name); else faults.set(name, n);
}
function takeFault(name) {
  const left = faults.get(name);
  if (!left) return false;
  if (left === 1) faults.delete(name); else faults.set(name, left - 1);
  return true;
}
try {
  opts.faults.forEach(setFault);
} catch (e) {
  console.error(`account service: ${e.message}`);
  process.exit(2);
}

const makePublicKey = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
  .publicKey.export({ type: 'spki', format: 'pem' });
const gatewayPublicKey = opts.gatewayPublicKey ? fs.readFileSync(opts.gatewayPublicKey, 'utf8') : makePublicKey();
// Organisations: name -> its own gateway { ip, publicKey }, or null for the default one.
const orgs = new Map(opts.orgs.map((o) => {
  const [name, ip] = o.split('=');
  return [name, ip ? { ip, publicKey: makePublicKey() } : null];
}));
const agentToken = opts.agentTokenFile
  ? fs.readFileSync(opts.agentTokenFile, 'utf8').trim()
  : crypto.randomBytes(32).toString('base64');

const issuer = `${opts.baseUrl}/oauth`;
const paths = {
  discovery: '/api/v1/kelvo/network_aliases/:org/.well-known/oauth-authorization-server',
  configs: '/api/v1/kelvo/travo_configs',
  logout: '/api/v1/kelvo/logout',
};

const provider = new Provider(issuer, {
  clients: [{
    client_id: opts.clientId,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: ['skyvane://oauth-callback'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  }],
  scopes: ['travo'],
  pkce: { methods: ['S256'], required: () => true },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: [crypto.randomBytes(32).toString('base64')] },
  ttl: {
    AccessToken: opts.accessTtl, AuthorizationCode: 120, Grant: 14 * 86400, Interaction: 3600,
    RefreshToken: 14 * 86400, Session: 14 * 86400,
  },
  features: { devInteractions: { enabled: false }, revocation: { enabled: true } },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  renderError: async (ctx, out) => {
    ctx.type = 'html';
    ctx.body = `<!DOCTYPE html><title>Error</title><h1>${escapeHtml(out.error)}</h1>`
      + `<p id="error">${escapeHtml(out.error_description || '')}</p>`;
  },
});

// The registered redirect "skyvane://oauth-callback" is a private-use scheme without a dot;
// the application's redirect is fixed, so only that one check is relaxed.
const originalInvalidate = provider.Client.Schema.prototype.invalidate;
provider.Client.Schema.prototype.invalidate = function invalidate(message, code) {
  if (/Custom URI scheme should use reverse domain/.test(message)) return;
  originalInvalidate.call(this, message, code);
};

const grantIds = new Set();
provider.on('access_token.saved', (token) => { if (token.grantId) grantIds.add(token.grantId); });
provider.on('server_error', (ctx, err) => console.error(`account service: server error: ${err.stack}`));

// The redirect that carries an authorisation code to the application: a line before it goes out.
provider.use(async (ctx, next) => {
  await next();
  const location = ctx.response.get('location');
  if (location.startsWith('skyvane://') && /[?&]code=/.test(location)) {
    console.error('account service: sending the redirect with the authorisation code');
  }
});

// Token endpoint: faults, and the agent token beside the standard members.
provider.use(async (ctx, next) => {
  await next();
  if (ctx.oidc?.route !== 'token') return;
  const grantType = ctx.oidc.params?.grant_type;
  if (grantType === 'authorization_code' && takeFault('token-402')) {
    ctx.status = 402;
    ctx.body = { error: 'access_denied', error_description: 'sign-in refused for this account' };
    return;
  }
  if (grantType === 'refresh_token' && takeFault('refresh-invalid-grant')) {
    ctx.status = 400;
    ctx.body = { error: 'invalid_grant', error_description: 'grant request is invalid' };
    return;
  }
  if (ctx.status === 200 && ctx.body && typeof ctx.body === 'object' && ctx.body.access_token) {
    ctx.body = { ...ctx.body, kelvo_token: agentToken };
    // The tokens are issued: only their answer waits.
    if (grantType === 'authorization_code') await holdFor('hold-token', 'the code exchange\'s answer');
    if (grantType === 'refresh_token') await holdFor('hold-refresh', 'a token refresh\'s answer');
  }
});

async function revokeGrant(grantId) {
  await Promise.all([
    provider.AccessToken.revokeByGrantId(grantId),
    provider.RefreshToken.revokeByGrantId(grantId),
    provider.AuthorizationCode.revokeByGrantId(grantId),
    provider.Grant.adapter.destroy(grantId),
  ]);
  grantIds.delete(grantId);
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  }[c]));
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Answers held by the hold faults, each waiting for the release.
const held = [];
async function holdFor(fault, what) {
  if (!takeFault(fault)) return;
  console.error(`account service: holding ${what}`);
  await new Promise((resolve) => { held.push(resolve); });
  console.error(`account service: released ${what}`);
}

// Sends a document through the body faults; dropField removes one required member.
async function sendDocument(res, doc, dropField) {
  if (takeFault('slow')) await sleep(opts.slowMs);
  if (takeFault('missing-field')) dropField(doc);
  if (takeFault('huge-body')) doc.padding = 'x'.repeat(opts.hugeBytes);
  let body = JSON.stringify(doc);
  if (takeFault('broken-json')) body = body.slice(0, Math.max(1, body.length >> 1));
  res.status(200).type('application/json').send(body);
}

const app = express();
app.disable('x-powered-by');
app.use((req, res, next) => {
  res.on('finish', () => console.error(`account service: ${req.method} ${req.originalUrl.split('?')[0]} -> ${res.statusCode}`));
  next();
});

// Requests that name a host other than the documents' own: the tests' "another host".
const ownHost = new URL(opts.baseUrl).host;
app.use((req, res, next) => {
  const host = req.get('host') || '';
  if (host !== ownHost) {
    console.error(`account service: ${req.method} ${req.originalUrl.split('?')[0]} sent to another host ${host}`
      + `${req.get('authorization') ? ' with a token' : ''}`);
  }
  next();
});

app.get(paths.discovery, async (req, res) => {
  if (takeFault('discovery-no-answer')) {
    req.socket.destroy();
    return;
  }
  if (takeFault('redirect')) {
    res.redirect(302, `${opts.baseUrl}${paths.configs}`);
    return;
  }
  if (!orgs.has(req.params.org)) {
    res.status(404).json({ error: 'not_found' });
    return;
  }
  const doc = {
    issuer,
    authorization_endpoint: `${issuer}/auth`,
    token_endpoint: `${issuer}/token`,
    logout_endpoint: `${opts.baseUrl}${paths.logout}`,
    travo_configs: orgs.get(req.params.org)
      ? `${opts.baseUrl}${paths.configs}/${encodeURIComponent(req.params.org)}` : `${opts.baseUrl}${paths.configs}`,
    response_types_supported: ['code'],
    grant_types_supported: ['authorization_code', 'refresh_token'],
    code_challenge_methods_supported: ['S256'],
    scopes_supported: ['travo'],
  };
  if (takeFault('discovery-elsewhere')) {
    const other = new URL(opts.baseUrl);
    other.hostname = 'localhost';
    doc.logout_endpoint = doc.logout_endpoint.replace(opts.baseUrl, other.origin);
    doc.travo_configs = doc.travo_configs.replace(opts.baseUrl, other.origin);
  }
  await sendDocument(res, doc, (d) => { delete d.logout_endpoint; });
});

app.get([paths.configs, `${paths.configs}/:org`], async (req, res) => {
  const gateway = req.params.org === undefined ? null : orgs.get(req.params.org);
  if (gateway === undefined || (req.params.org !== undefined && !gateway)) {
    res.status(404).json({ error: 'not_found' });
    return;
  }
  if (takeFault('config-400')) { res.status(400).json({ error: 'revoked' }); return; }
  if (takeFault('config-401')) { res.status(401).json({ error: 'invalid_token' }); return; }
  const m = /^Bearer (.+)$/.exec(req.get('authorization') || '');
  const token = m ? await provider.AccessToken.find(m[1]) : undefined;
  if (!token || token.isExpired) { res.status(401).json({ error: 'invalid_token' }); return; }
  await holdFor('hold-config', 'the configuration document');
  const doc = {
    data: {
      type: 'travo_configs',
      id: '1',
      attributes: {
        kelvo_ip: gateway ? gateway.ip : opts.gatewayIp,
        fpm_public_key: gateway ? gateway.publicKey : gatewayPublicKey,
      },
    },
  };
  await sendDocument(res, doc, (d) => { delete d.data.attributes.fpm_public_key; });
});

app.post(paths.logout, express.raw({ type: () => true, limit: '16kb' }), async (req, res) => {
  if (takeFault('slow')) await sleep(opts.slowMs);
  if (takeFault('logout-error')) { res.status(500).json({ error: 'server_error' }); return; }
  await holdFor('hold-logout', 'the sign-out\'s answer');
  const params = new URLSearchParams(Buffer.isBuffer(req.body) ? req.body.toString('utf8') : '');
  if (params.get('client_id') !== opts.clientId) { res.status(400).json({ error: 'invalid_client' }); return; }
  const refresh = params.get('token') ? await provider.RefreshToken.find(params.get('token')) : undefined;
  if (refresh?.grantId) await revokeGrant(refresh.grantId);
  console.error(`account service: sign-out ${refresh?.grantId ? 'revoked a grant' : 'for no known grant'}`);
  res.status(200).json({});
});

// Sign-in pages of the authorisation server.
app.get('/interaction/:uid', async (req, res, next) => {
  try {
    const details = await provider.interactionDetails(req, res);
    if (details.prompt.name === 'consent') {
      await finishConsent(req, res, details);
      return;
    }
    res.type('html').send(loginPage(details.uid, ''));
  } catch (e) { next(e); }
});

app.post('/interaction/:uid/login', express.urlencoded({ extended: false, limit: '16kb' }), async (req, res, next) => {
  try {
    const details = await provider.interactionDetails(req, res);
    if (req.body?.username !== opts.user || req.body?.password !== opts.password) {
      res.status(200).type('html').send(loginPage(details.uid, 'Wrong user name or password.'));
      return;
    }
    await provider.interactionFinished(req, res, { login: { accountId: opts.user } }, { mergeWithLastSubmission: false });
  } catch (e) { next(e); }
});

app.get('/interaction/:uid/abort', async (req, res, next) => {
  try {
    await provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'sign-in abandoned' },
      { mergeWithLastSubmission: false });
  } catch (e) { next(e); }
});

// The application is the organisation's own client: consent is granted without a page.
async function finishConsent(req, res, details) {
  const { prompt: { details: missing }, params, session: { accountId } } = details;
  let grant = details.grantId ? await provider.Grant.find(details.grantId) : undefined;
  if (!grant) grant = new provider.Grant({ accountId, clientId: params.client_id });
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
}

function loginPage(uid, message) {
  const action = `/interaction/${encodeURIComponent(uid)}/login`;
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<h1>Sign in to Velmora</h1>
<p id="message">${escapeHtml(message)}</p>
<form method="post" action="${escapeHtml(action)}" autocomplete="off">
<label>User name <input id="username" name="username" autofocus></label><br>
<label>Password <input id="password" name="password" type="password"></label><br>
<button id="sign-in" type="submit">Sign in</button>
</form>
<p><a id="abort" href="/interaction/${escapeHtml(encodeURIComponent(uid))}/abort">Cancel</a></p>
</body></html>`;
}

if (opts.control) {
  app.post('/test-control/faults', express.json({ limit: '16kb' }), (req, res) => {
    try {
      if (req.body?.clear) faults.clear();
      (req.body?.set || []).forEach(setFault);
      res.json({ faults: Object.fromEntries([...faults].map(([k, v]) => [k, v === Infinity ? 'on' : v])) });
    } catch (e) {
      res.status(400).json({ error: e.message });
    }
  });
  // Tokens for the test account without the browser flow: an access token and a refresh token
  // of a new grant, as a code exchange gives them.
  app.post('/test-control/token', async (req, res, next) => {
    try {
      const client = await provider.Client.find(opts.clientId);
      const grant = new provider.Grant({ accountId: opts.user, clientId: opts.clientId });
      grant.addOIDCScope('travo');
      const grantId = await grant.save();
      const token = new provider.AccessToken({
        accountId: opts.user, client, grantId, scope: 'travo', gty: 'authorization_code',
      });
      const value = await token.save();
      const refresh = new provider.RefreshToken({
        accountId: opts.user, client, grantId, scope: 'travo', gty: 'authorization_code',
      });
      const refreshValue = await refresh.save();
      res.json({
        access_token: value, token_type: 'Bearer', expires_in: token.expiration, refresh_token: refreshValue,
        scope: 'travo', kelvo_token: agentToken,
      });
    } catch (e) { next(e); }
  });
  app.post('/test-control/release', (req, res) => {
    const waiting = held.splice(0);
    waiting.forEach((resolve) => resolve());
    res.json({ released: waiting.length });
  });
  // The grants that tokens were issued for and no sign-out or revocation has ended.
  app.post('/test-control/grants', async (req, res, next) => {
    try {
      const found = await Promise.all([...grantIds].map((id) => provider.Grant.find(id)));
      res.json({ live: found.filter(Boolean).length });
    } catch (e) { next(e); }
  });
  app.post('/test-control/revoke', async (req, res) => {
    const ids = [...grantIds];
    await Promise.all(ids.map(revokeGrant));
    res.json({ revoked: ids.length });
  });
}

app.use('/oauth', provider.callback());

app.use((err, req, res, next) => { // eslint-disable-line no-unused-vars
  console.error(`account service: ${req.method} ${req.originalUrl}: ${err.message}`);
  if (!res.headersSent) res.status(err.statusCode || 500).type('text').send(err.message);
});

const servers = [];
function listen(port, certFile, keyFile) {
  const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, app);
  server.listen(port, opts.host, () => {
    console.error(`account service: listening on https://${opts.host}:${server.address().port}`);
  });
  servers.push(server);
}
listen(opts.port, opts.cert, opts.key);
if (opts.untrustedPort !== undefined) {
  if (!opts.untrustedCert || !opts.untrustedKey) {
    console.error('account service: --untrusted-port needs --untrusted-cert and --untrusted-key');
    process.exit(2);
  }
  listen(opts.untrustedPort, opts.untrustedCert, opts.untrustedKey);
}

function stop(signal) {
  console.error(`account service: ${signal}, stopping`);
  servers.forEach((s) => { s.close(); s.closeAllConnections?.(); });
  setTimeout(() => process.exit(0), 200).unref();
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
