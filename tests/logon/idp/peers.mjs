// Two OpenID providers for the identity-provider logon tests, both over https on 127.0.0.1 with
// the certificate and key named on the command line:
//   oidc-provider: client credentials with client_secret_basic (client1), client_secret_post
//     (client2) and private_key_jwt (bearer1, whose public key is the optional third argument, a
//     PEM file); a native public client with PKCE (browser1) whose logins and consents are
//     granted at once (login hint deny@example.com refuses); the device flow (device1, and
//     device-short whose codes live 2 seconds). JWT access tokens carry exp and email.
//   oauth2-mock-server: the password grant (which oidc-provider does not offer) and an
//     authorization endpoint that redirects at once; its tokens carry exp and the user as email.
// Device-flow polls can be scripted: POST /_device with {"script": [...], "interval": n} sets the
// answers of the next polls ("pending": the provider's own, "slow_down", "expired_token",
// "pending401": 401 authorization_pending), after which the code is approved; with an empty
// script a code is approved at once. "interval" is added to device authorization responses.
// GET /_device returns {"polls": n} and resets the count.
// Prints "OIDC <port>", "MOCK <port>" and "MOCKKEY <base64 of the PEM public key>" once both
// listen; ends when standard input ends.
import { readFileSync } from 'node:fs';
import { createPublicKey } from 'node:crypto';
import https from 'node:https';
import Provider from 'oidc-provider';
import { OAuth2Server } from 'oauth2-mock-server';

const [certPath, keyPath, bearerKeyPath] = process.argv.slice(2);
const tls = { cert: readFileSync(certPath), key: readFileSync(keyPath) };
const RESOURCE = 'urn:kelvorin:db';
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';

const clients = [
  { client_id: 'client1', client_secret: 'secret1', grant_types: ['client_credentials'], redirect_uris: [],
    response_types: [], token_endpoint_auth_method: 'client_secret_basic' },
  { client_id: 'client2', client_secret: 'secret2', grant_types: ['client_credentials'], redirect_uris: [],
    response_types: [], token_endpoint_auth_method: 'client_secret_post' },
  { client_id: 'browser1', application_type: 'native', token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code'], response_types: ['code'],
    redirect_uris: ['http://127.0.0.1/openid-callback'] },
  { client_id: 'device1', token_endpoint_auth_method: 'none', grant_types: [DEVICE_GRANT], response_types: [],
    redirect_uris: [] },
  { client_id: 'device-short', token_endpoint_auth_method: 'none', grant_types: [DEVICE_GRANT],
    response_types: [], redirect_uris: [] },
];
if (bearerKeyPath) {
  const jwk = createPublicKey(readFileSync(bearerKeyPath)).export({ format: 'jwk' });
  clients.push({ client_id: 'bearer1', grant_types: ['client_credentials'], redirect_uris: [], response_types: [],
    token_endpoint_auth_method: 'private_key_jwt', jwks: { keys: [{ ...jwk, kid: 'k1', use: 'sig' }] } });
}

const server = https.createServer(tls);
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;
const provider = new Provider(`https://127.0.0.1:${port}`, {
  clients,
  cookies: { keys: ['kv-test-cookie-key'] },
  enabledJWA: { clientAuthSigningAlgValues: ['RS256', 'RS384', 'RS512'] },
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    deviceFlow: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => RESOURCE,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: 'api', accessTokenFormat: 'jwt', accessTokenTTL: 3600 }),
    },
  },
  scopes: ['openid', 'api'],
  ttl: { DeviceCode: (ctx, token, client) => (client.clientId === 'device-short' ? 2 : 600) },
  extraTokenClaims: (ctx, token) => {
    const who = token.accountId ?? token.clientId;
    return { email: who.includes('@') ? who : `${who}@example.com` };
  },
});
provider.on('server_error', (ctx, err) => console.error('server_error', err));

// A grant for everything the request asks for, as a user who agrees to all would give it.
async function grantAll(accountId, clientId, scope) {
  const grant = new provider.Grant({ accountId, clientId });
  grant.addOIDCScope(scope ?? 'openid');
  grant.addResourceScope(RESOURCE, 'api');
  return grant.save();
}

async function approveDeviceCode(deviceCode) {
  const code = await provider.DeviceCode.find(deviceCode);
  if (!code || code.accountId) return;
  code.accountId = 'device-user';
  code.authTime = Math.floor(Date.now() / 1000);
  code.grantId = await grantAll(code.accountId, code.clientId, code.params.scope);
  // What the provider records when the user confirms: the scopes asked for, and the resource.
  code.scope = code.params.scope ?? 'openid';
  code.resource = RESOURCE;
  await code.save();
}

let deviceScript = [];
let deviceInterval;
let devicePolls = 0;
provider.on('device_authorization.success', async (ctx, body) => {
  if (deviceInterval !== undefined) body.interval = deviceInterval;
});
provider.use(async (ctx, next) => {
  if (ctx.path === '/device/auth') {
    await next();
    if (ctx.status === 200 && deviceScript.length === 0) await approveDeviceCode(ctx.body.device_code);
    return;
  }
  await next();
  if (ctx.path !== '/token' || ctx.oidc?.params?.grant_type !== DEVICE_GRANT) return;
  devicePolls += 1;
  const step = deviceScript.shift();
  if (step === 'slow_down') {
    ctx.status = 400;
    ctx.body = { error: 'slow_down', error_description: 'poll less often' };
  } else if (step === 'expired_token') {
    ctx.status = 400;
    ctx.body = { error: 'expired_token', error_description: 'the device code has expired' };
  } else if (step === 'pending401') {
    ctx.status = 401;
    ctx.body = { error: 'authorization_pending' };
  }
  if (step !== undefined && deviceScript.length === 0) await approveDeviceCode(ctx.oidc.params.device_code);
});

// Logins and consents are granted at once; the login hint deny@example.com refuses.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const hint = details.params.login_hint;
  if (hint === 'deny@example.com') {
    await provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'The user said no' },
      { mergeWithLastSubmission: false });
    return;
  }
  if (details.prompt.name === 'login') {
    await provider.interactionFinished(req, res, { login: { accountId: hint || 'browser-user' } });
    return;
  }
  const grantId = await grantAll(details.session.accountId, details.params.client_id, details.params.scope);
  await provider.interactionFinished(req, res, { consent: { grantId } });
}

const callback = provider.callback();
server.on('request', (req, res) => {
  if (req.url === '/_device') {
    if (req.method === 'GET') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ polls: devicePolls }));
      devicePolls = 0;
      return;
    }
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const config = JSON.parse(body);
      deviceScript = config.script ?? [];
      deviceInterval = config.interval;
      res.end('{}');
    });
    return;
  }
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((err) => {
      res.statusCode = 500;
      res.end(String(err));
    });
    return;
  }
  callback(req, res);
});

const mock = new OAuth2Server(keyPath, certPath);
await mock.issuer.keys.generate('RS256');
// The user of each refresh token, so that a refreshed token names the same user.
const refreshUsers = new Map();
const userOf = (req) =>
  req.body.grant_type === 'password' ? req.body.username : refreshUsers.get(req.body.refresh_token);
mock.service.on('beforeTokenSigning', (token, req) => {
  const user = userOf(req);
  if (user && token.payload.scope !== undefined) token.payload.email = user;
});
mock.service.on('beforeResponse', (response, req) => {
  const user = userOf(req);
  if (user && response.body.refresh_token) refreshUsers.set(response.body.refresh_token, user);
});
await mock.start(0, '127.0.0.1');
// Its own issuer URL names localhost; the tests reach it by address.
mock.issuer.url = `https://127.0.0.1:${mock.address().port}`;

console.log(`OIDC ${port}`);
console.log(`MOCK ${mock.address().port}`);
// The public key that verifies the mock's tokens, PEM in base64, for the database's side of a
// JWT logon.
const [jwk] = mock.issuer.keys.toJSON();
const pem = createPublicKey({ key: jwk, format: 'jwk' }).export({ type: 'spki', format: 'pem' });
console.log(`MOCKKEY ${Buffer.from(pem).toString('base64')}`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
