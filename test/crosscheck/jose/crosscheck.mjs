// Tokens signed by npm jose must verify in lantora for every algorithm (and
// altered, unsigned or HMAC tokens must not); tokens and client assertions
// signed by lantora must verify in npm jose.
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, createPublicKey } from 'node:crypto';
import * as jose from 'jose';

const tool = process.argv[2];
const algs = ['RS256', 'RS384', 'RS512', 'PS256', 'PS384', 'PS512', 'ES256', 'ES384', 'ES512', 'EdDSA'];
const failures = [];

function runTool(request) {
  // The tool answers at once; the deadline only bounds a hang.
  const out = execFileSync(tool, [], { input: JSON.stringify(request), timeout: 60_000, maxBuffer: 16 << 20 });
  return JSON.parse(out.toString());
}

// --- npm jose signs, lantora verifies -------------------------------------
const verify = [];
const expected = [];
function expectVerify(name, jwk, token, ok) {
  verify.push({ jwk, token });
  expected.push({ name, ok });
}
let rsaJWK;
for (const alg of algs) {
  const { publicKey, privateKey } = await jose.generateKeyPair(alg, { extractable: true });
  const jwk = { ...(await jose.exportJWK(publicKey)), kid: `npm-${alg}`, alg, use: 'sig' };
  if (alg === 'RS256') rsaJWK = jwk;
  const token = await new jose.SignJWT({ sub: 'alice', nonce: `n-${alg}` })
    .setProtectedHeader({ alg, kid: jwk.kid, typ: 'JWT' })
    .setIssuer('https://idp.example')
    .setAudience('lantora')
    .setIssuedAt()
    .setExpirationTime('5m')
    .sign(privateKey);
  expectVerify(`${alg} token signed by npm jose`, jwk, token, true);
  const [h, , s] = token.split('.');
  const forged = jose.base64url.encode(JSON.stringify({ sub: 'mallory' }));
  expectVerify(`${alg} token with another payload`, jwk, `${h}.${forged}.${s}`, false);
}
// The RSA key's own public bytes as an HMAC secret: the classic confusion.
const hmacSecret = new TextEncoder().encode(JSON.stringify(rsaJWK));
const hs256 = await new jose.SignJWT({ sub: 'mallory' }).setProtectedHeader({ alg: 'HS256', kid: rsaJWK.kid }).sign(hmacSecret);
expectVerify('HS256 token against the RSA key', rsaJWK, hs256, false);
expectVerify('unsecured token', rsaJWK, new jose.UnsecuredJWT({ sub: 'mallory' }).encode(), false);

const verifyAnswer = runTool({ verify }).verify;
expected.forEach((e, i) => {
  const got = verifyAnswer[i];
  if (got.ok !== e.ok) failures.push(`${e.name}: lantora says ${got.ok ? 'valid' : `invalid (${got.error})`}`);
  if (e.ok && got.ok && JSON.parse(got.payload).sub !== 'alice') failures.push(`${e.name}: payload ${got.payload}`);
});

// --- lantora signs, npm jose verifies ---------------------------------------
const clientID = 'lantora-vpn';
const tokenURL = 'https://idp.example/token';
function assertion(jti) {
  const now = Math.floor(Date.now() / 1000);
  return JSON.stringify({ iss: clientID, sub: clientID, aud: tokenURL, jti, iat: now, exp: now + 60 });
}
const sign = [];
const verifiers = [];
for (const alg of algs) {
  sign.push({ alg, kid: `ours-${alg}`, payload: assertion(`jti-${alg}`) });
  verifiers.push({ name: `${alg} assertion signed by lantora`, alg, key: null });
}
// Client keys in the PEM forms an operator configures, made by Node.
const pemKeys = [
  ['RS256', 'PKCS#1 RSA', generateKeyPairSync('rsa', { modulusLength: 2048 }), 'pkcs1'],
  ['RS256', 'PKCS#8 RSA', generateKeyPairSync('rsa', { modulusLength: 2048 }), 'pkcs8'],
  ['ES256', 'PKCS#8 EC', generateKeyPairSync('ec', { namedCurve: 'P-256' }), 'pkcs8'],
  ['EdDSA', 'PKCS#8 Ed25519', generateKeyPairSync('ed25519'), 'pkcs8'],
];
for (const [alg, form, pair, type] of pemKeys) {
  const pem = pair.privateKey.export({ type, format: 'pem' });
  sign.push({ alg, kid: 'client-key', payload: assertion(`jti-${form}`), pem });
  verifiers.push({ name: `${alg} assertion signed by lantora with a ${form} key`, alg, key: createPublicKey(pair.privateKey) });
}

const signAnswer = runTool({ sign }).sign;
for (const [i, v] of verifiers.entries()) {
  const got = signAnswer[i];
  if (got.error) {
    failures.push(`${v.name}: lantora failed: ${got.error}`);
    continue;
  }
  try {
    const key = v.key ?? (await jose.importJWK(got.jwk, v.alg));
    const { payload, protectedHeader } = await jose.jwtVerify(got.token, key, {
      algorithms: [v.alg],
      issuer: clientID,
      subject: clientID,
      audience: tokenURL,
      maxTokenAge: '60s',
    });
    if (protectedHeader.typ !== 'JWT' || protectedHeader.kid !== sign[i].kid) failures.push(`${v.name}: header ${JSON.stringify(protectedHeader)}`);
    if (payload.exp - payload.iat !== 60) failures.push(`${v.name}: payload ${JSON.stringify(payload)}`);
    // And the published JWK is the key that signed.
    if (v.key) {
      const jwk = await jose.exportJWK(v.key);
      if (jwk.n !== got.jwk.n || jwk.x !== got.jwk.x || jwk.y !== got.jwk.y) failures.push(`${v.name}: JWK differs from the key`);
    }
  } catch (err) {
    failures.push(`${v.name}: npm jose refuses it: ${err.message}`);
  }
}

const total = expected.length + verifiers.length;
if (failures.length) {
  console.error(failures.join('\n'));
  console.error(`${failures.length} of ${total} checks failed`);
  process.exit(1);
}
console.log(`all ${total} checks agree with npm jose`);
