// A real OpenID provider (npm oidc-provider) on loopback for the end-to-end
// login tests, with a plain sign-in form that the browser fills.
//
// Usage: node provider.mjs <config.json>
//   {
//     "clients": [ oidc-provider client metadata; a "public_key_file" (PEM)
//                  becomes the client's "jwks" for private_key_jwt; a
//                  "backchannel_logout_uri" gets logout tokens ],
//     "users": { "<login>": { "password": "...", "email": "...", "groups": [...] } }
//   }
// Once it serves, it prints "oidc-provider listening on <issuer>".
import { createPublicKey, generateKeyPairSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import Provider from 'oidc-provider';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const users = config.users ?? {};

function clientMetadata(c) {
  const { public_key_file: keyFile, key_id: kid, ...meta } = c;
  if (keyFile) {
    const jwk = createPublicKey(readFileSync(keyFile, 'utf8')).export({ format: 'jwk' });
    if (kid) jwk.kid = kid;
    meta.jwks = { keys: [jwk] };
  }
  return meta;
}

// A fresh signing key per run: nothing of an earlier run is ever trusted.
const signing = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
signing.kid = 'e2e-signing';
signing.alg = 'RS256';
signing.use = 'sig';

const escape = (s) => String(s).replace(/[&<>"']/g, (ch) => `&#${ch.charCodeAt(0)};`);

function loginPage(uid, message) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<h1>Sign in</h1>${message ? `<p id="signin-error">${escape(message)}</p>` : ''}
<form id="login" method="post" action="/interaction/${escape(uid)}/login">
<label>Username <input id="username" name="username" autocomplete="username"></label>
<label>Password <input id="password" name="password" type="password" autocomplete="current-password"></label>
<button id="submit" type="submit">Sign in</button>
</form></body></html>`;
}

async function readForm(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 16384) throw new Error('form too large');
  }
  return new URLSearchParams(body);
}

function start(server) {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: (config.clients ?? []).map(clientMetadata),
    jwks: { keys: [signing] },
    cookies: { keys: ['lantora-e2e-cookie-key-0123456789'] },
    // Its logout tokens go to relying parties on loopback, which its guard
    // against server-side request forgery refuses: these go out without it.
    fetch: (url, { dispatcher, ...options }) => globalThis.fetch(url, options),
    // Profile claims such as "groups" go into the ID token only this way.
    conformIdTokenClaims: false,
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['preferred_username', 'name', 'groups'],
    },
    // The "claims" request parameter lets a relying party ask for the "sid"
    // claim in its ID tokens (Shared Signals events name sessions by it).
    // Back-channel logout: signing out at the end-session endpoint POSTs a
    // logout token to each client of the session that registered a
    // backchannel_logout_uri (with "sid" when it asked for
    // backchannel_logout_session_required, which also puts "sid" into its ID
    // tokens).
    features: {
      devInteractions: { enabled: false },
      // RFC 8628 for VPN clients without a browser; its pages are plain (the
      // defaults load web fonts from outside).
      deviceFlow: {
        enabled: true,
        async userCodeInputSource(ctx, form, out, err) {
          ctx.body = `<!doctype html><html><head><meta charset="utf-8"><title>Enter code</title></head><body>
<h1>Enter the code</h1>${err ? '<p id="device-error">The code is not valid.</p>' : ''}${form}
<button id="device-submit" type="submit" form="op.deviceInputForm">Continue</button></body></html>`;
        },
        async userCodeConfirmSource(ctx, form, client, deviceInfo, userCode) {
          ctx.body = `<!doctype html><html><head><meta charset="utf-8"><title>Confirm device</title></head><body>
<h1>Confirm the device</h1><p>Code <code id="device-code">${escape(userCode)}</code></p>${form}
<button id="device-confirm" type="submit" form="op.deviceConfirmForm">Continue</button></body></html>`;
        },
        async successSource(ctx) {
          ctx.body = '<!doctype html><html><head><meta charset="utf-8"><title>Device signed in</title></head>'
            + '<body><h1 id="device-success">Device signed in</h1></body></html>';
        },
      },
      claimsParameter: { enabled: true },
      backchannelLogout: { enabled: true },
      rpInitiatedLogout: {
        enabled: true,
        async logoutSource(ctx, form) {
          ctx.body = `<!doctype html><html><head><meta charset="utf-8"><title>Sign out</title></head><body>
<h1>Sign out?</h1>${form}
<button id="logout-confirm" type="submit" form="op.logoutForm" name="logout" value="yes">Sign out</button>
</body></html>`;
        },
        async postLogoutSuccessSource(ctx) {
          ctx.body = '<!doctype html><html><head><meta charset="utf-8"><title>Signed out</title></head>'
            + '<body><h1 id="signed-out">Signed out</h1></body></html>';
        },
      },
    },
    ttl: {
      AccessToken: 3600, AuthorizationCode: 60, Grant: 3600, IdToken: 3600, Interaction: 600, RefreshToken: 86400, Session: 3600,
    },
    async findAccount(ctx, id) {
      const user = users[id];
      if (!user) return undefined;
      return {
        accountId: id,
        async claims() {
          return {
            sub: id,
            preferred_username: id,
            name: id,
            email: user.email ?? `${id}@example.org`,
            email_verified: true,
            ...(user.groups ? { groups: user.groups } : {}),
          };
        },
      };
    },
    // First-party clients: every requested scope and claim is granted
    // without a consent page.
    async loadExistingGrant(ctx) {
      const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
      if (grantId) return ctx.oidc.provider.Grant.find(grantId);
      const grant = new ctx.oidc.provider.Grant({
        clientId: ctx.oidc.client.clientId,
        accountId: ctx.oidc.session.accountId,
      });
      grant.addOIDCScope(ctx.oidc.params.scope ?? 'openid');
      await grant.save();
      return grant;
    },
  });

  // The provider's own failures are what a failed test needs to see.
  for (const event of ['grant.error', 'authorization.error', 'server_error', 'userinfo.error',
    'introspection.error', 'revocation.error']) {
    provider.on(event, (ctx, err) => {
      console.log(`${event}: ${err.name}: ${err.message}${err.error_description ? ` (${err.error_description})` : ''}`);
    });
  }
  // One line per logout token delivered (or refused by the client).
  provider.on('backchannel.success', (ctx, client, accountId, sid) => {
    console.log(`backchannel.success: client ${client.clientId} sub=${accountId} sid=${sid}`);
  });
  provider.on('backchannel.error', (ctx, err, client, accountId, sid) => {
    console.log(`backchannel.error: client ${client.clientId} sub=${accountId} sid=${sid}: ${err.message}`);
  });
  provider.on('end_session.success', () => console.log('end_session.success'));
  // One line per token grant: its type, whether a refresh token came with
  // it, and the subject and session of its ID token.
  provider.on('grant.success', (ctx) => {
    const body = ctx.body ?? {};
    let idToken = '';
    if (typeof body.id_token === 'string') {
      const claims = JSON.parse(Buffer.from(body.id_token.split('.')[1], 'base64url').toString('utf8'));
      idToken = ` sub=${claims.sub} sid=${claims.sid ?? ''}`;
    }
    console.log(`grant.success: client ${ctx.oidc.client?.clientId} grant_type=${ctx.oidc.params?.grant_type}`
      + ` refresh_token=${body.refresh_token ? 'issued' : 'none'}${idToken}`);
  });

  const serveProvider = provider.callback();
  server.on('request', async (req, res) => {
    const url = new URL(req.url, issuer);
    const m = url.pathname.match(/^\/interaction\/([^/]+)(\/login)?$/);
    if (!m) {
      serveProvider(req, res);
      return;
    }
    try {
      const details = await provider.interactionDetails(req, res);
      if (details.uid !== m[1]) throw new Error('interaction does not match');
      if (req.method === 'GET' && !m[2]) {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.end(loginPage(details.uid));
        return;
      }
      if (req.method !== 'POST' || !m[2]) {
        res.writeHead(405).end();
        return;
      }
      const form = await readForm(req);
      const login = form.get('username') ?? '';
      const user = users[login];
      if (!user || user.password !== form.get('password')) {
        console.log(`sign-in refused for ${JSON.stringify(login)}`);
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.end(loginPage(details.uid, 'Wrong username or password.'));
        return;
      }
      console.log(`signed in: ${login}`);
      // First-party clients get no consent page: the sign-in also answers a
      // consent prompt the client asked for (prompt=consent, without which
      // oidc-provider drops the offline_access scope and issues no refresh
      // token).
      await provider.interactionFinished(req, res, { login: { accountId: login }, consent: {} },
        { mergeWithLastSubmission: false });
    } catch (err) {
      console.log(`interaction failed: ${err.message}`);
      if (!res.headersSent) res.writeHead(400, { 'content-type': 'text/plain' });
      res.end(`interaction failed: ${err.message}`);
    }
  });
  console.log(`oidc-provider listening on ${issuer}`);
}

const server = http.createServer();
server.listen(0, '127.0.0.1', () => start(server));
