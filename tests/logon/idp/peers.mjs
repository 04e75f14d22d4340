// Two OpenID providers for the identity-provider logon tests, both over https on 127.0.0.1 with
// the certificate and key named on the command line:
//   oidc-provider: client credentials with client_secret_basic (client1) and client_secret_post
//     (client2), JWT access tokens carrying exp and email;
//   oauth2-mock-server: the password grant (which oidc-provider does not offer), its tokens
//     carrying exp and the user name as email.
// Prints "OIDC <port>", "MOCK <port>" and "MOCKKEY <base64 of the PEM public key>" once both
// listen; ends when standard input ends.
import { readFileSync } from 'node:fs';
import { createPublicKey } from 'node:crypto';
import https from 'node:https';
import Provider from 'oidc-provider';
import { OAuth2Server } from 'oauth2-mock-server';

const [certPath, keyPath] = process.argv.slice(2);
const tls = { cert: readFileSync(certPath), key: readFileSync(keyPath) };

const server = https.createServer(tls);
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;
const provider = new Provider(`https://127.0.0.1:${port}`, {
  clients: [
    { client_id: 'client1', client_secret: 'secret1', grant_types: ['client_credentials'], redirect_uris: [],
      response_types: [], token_endpoint_auth_method: 'client_secret_basic' },
    { client_id: 'client2', client_secret: 'secret2', grant_types: ['client_credentials'], redirect_uris: [],
      response_types: [], token_endpoint_auth_method: 'client_secret_post' },
  ],
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => 'urn:kelvorin:db',
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: 'api', accessTokenFormat: 'jwt', accessTokenTTL: 3600 }),
    },
  },
  extraTokenClaims: (ctx, token) => ({ email: `${token.clientId}@example.com` }),
});
server.on('request', provider.callback());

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
