/*
 * Checks the JOSE library end to end: published example vectors, freshly generated keys and
 * hand-damaged input go through parsing, signing and verification, and each failure is matched
 * against the sentinel error it must wrap. Example files are read below a source root taken from
 * the environment, and their JSON supplies keys, payloads and expected tokens. Most tests follow
 * one path, from a key to a signed compact token, to a parsed JWS, to a verdict from a public key
 * or key set. Generated keys are kept between uses in a function-local map and in a fixture's
 * static vector, because RSA generation dominates the running time.
 */
#include "internal/platform/jose/jose.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "test/support/matchers/matchers.h"

namespace lantora::platform::jose {
namespace {

namespace json = boost::json;
using lantora::testing::ErrorIs;
using lantora::testing::IsOk;

// Without the environment variable the path is relative to the working directory, so the tests
// then have to run from the source root. A file that cannot be opened is recorded as a failure and
// yields an empty string; callers that go on to parse it as JSON then get an exception from the
// parser.
std::string fixture(std::string_view name) {
  const char* root = std::getenv("LANTORA_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/internal/platform/jose/testdata/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::object example(std::string_view name) { return json::parse(fixture(name)).as_object(); }

// Throws when the value is not a string, so an example file of the wrong shape stops the test
// instead of comparing against an empty text.
std::string str(const json::value& v) { return std::string(v.as_string()); }

// Replaces the character at pos with another base64url character.
std::string flip(std::string s, size_t pos) {
  // The result always differs from the input and stays within the alphabet: 'A' becomes 'B' and
  // any other character becomes 'A'. The caller must pass a position inside the string, and not
  // that of a dot, or the token would lose a part.
  s[pos] = s[pos] == 'A' ? 'B' : 'A';
  return s;
}

// Generated keys, one per type and curve: RSA generation is slow.
const PrivateKey& testKey(Algorithm alg) {
  // References into a std::map stay valid when entries are added, so a test may hold several of
  // these keys at once while later calls generate more. The map has no lock of its own.
  static std::map<std::string, PrivateKey> keys;
  // PS256, PS384 and PS512 all look up "RS", because one RSA key serves them all. Every other
  // algorithm is looked up under its full name, so RS256 and RS384 have separate entries.
  std::string family(AlgorithmName(alg).substr(0, 2) == "PS" ? "RS" : AlgorithmName(alg));
  auto it = keys.find(family);
  if (it == keys.end()) it = keys.emplace(family, PrivateKey::Generate(alg).value()).first;
  return it->second;
}

// One example file and the algorithm it uses. The deterministic flag says whether signing the same
// input twice gives the same bytes: true for RSA PKCS#1 v1.5 and Ed25519, false for PSS with its
// random salt and for ECDSA with its random nonce.
struct Vector {
  const char* file;
  Algorithm alg;
  bool deterministic;
  // Makes GoogleTest show the file name in failure messages instead of the bytes of the struct.
  friend void PrintTo(const Vector& v, std::ostream* os) { *os << v.file; }
};

class CookbookTest : public ::testing::TestWithParam<Vector> {};

// Verifies the published token first, then damaged copies of it, then a token signed here with the
// example's private key. The last step shows that signing agrees with the published form, not
// merely with this library's own verification.
TEST_P(CookbookTest, VerifiesTheExampleAndSignsLikeIt) {
  json::object ex = example(GetParam().file);
  // A reference into ex, which therefore has to stay alive for the whole test. The object holds
  // the private members too: ParseJWK ignores them, and PrivateKey::FromJWK needs them further
  // down.
  const json::object& key = ex["input"].as_object()["key"].as_object();
  std::string payload = str(ex["input"].as_object()["payload"]);
  std::string compact = str(ex["output"].as_object()["compact"]);

  auto pub = ParseJWK(key);
  ASSERT_THAT(pub, IsOk());
  auto jws = JWS::Parse(compact);
  ASSERT_THAT(jws, IsOk());
  EXPECT_EQ(jws->ProtectedHeader().alg, GetParam().alg);
  EXPECT_EQ(jws->Payload(), payload);
  EXPECT_EQ(jws->SigningInput(), str(ex["signing"].as_object()["sig-input"]));
  EXPECT_THAT(Verify(*jws, *pub), IsOk());

  // Any change to what was signed, or to the signature, breaks it.
  size_t dot = compact.find('.');
  // The altered header is still valid JSON with the same algorithm, so it passes parsing and only
  // the signature check can notice the added member.
  json::object header = ex["signing"].as_object()["protected"].as_object();
  header["typ"] = "JWT";
  std::vector<std::string> altered = {Base64URLEncode(json::serialize(header)) + compact.substr(dot),
                                      flip(compact, dot + 5), flip(compact, compact.size() - 5)};
  // Each token must still parse, or the test would prove nothing about verification. That is why
  // the signature is changed five characters from its end: the last character can carry unused
  // bits that must be zero, and changing it could fail in base64url decoding instead.
  for (const std::string& token : altered) {
    auto bad = JWS::Parse(token);
    ASSERT_THAT(bad, IsOk());
    EXPECT_THAT(Verify(*bad, *pub), ErrorIs(ErrInvalidSignature())) << token;
  }

  auto priv = PrivateKey::FromJWK(key);
  ASSERT_THAT(priv, IsOk());
  auto resigned = SignCompact(GetParam().alg, *priv, payload, pub->KeyID());
  ASSERT_THAT(resigned, IsOk());
  // A repeatable signature must reproduce the published token byte for byte, which also fixes the
  // order and spacing of the header's members. For the others only verification can be compared.
  if (GetParam().deterministic) {
    EXPECT_EQ(*resigned, compact);
  } else {
    auto again = JWS::Parse(*resigned);
    ASSERT_THAT(again, IsOk());
    EXPECT_THAT(Verify(*again, *pub), IsOk());
  }
}

// The last argument names each case after its algorithm. GoogleTest requires these names to be
// unique and alphanumeric, so a second file for the same algorithm would need another naming
// scheme.
INSTANTIATE_TEST_SUITE_P(Examples, CookbookTest,
                         ::testing::Values(Vector{"rs256.json", Algorithm::RS256, true},
                                           Vector{"ps384.json", Algorithm::PS384, false},
                                           Vector{"es512.json", Algorithm::ES512, false},
                                           Vector{"eddsa.json", Algorithm::EdDSA, true}),
                         [](const auto& info) { return std::string(AlgorithmName(info.param.alg)); });

// The token is signed by the key re-read from PEM but verified by a JWK taken from the original
// key. Success therefore shows that both conversions kept the same key material, which a check
// within a single form would not.
TEST(JoseTest, EveryAlgorithmRoundTripsThroughPEMAndJWK) {
  for (Algorithm alg : kAllAlgorithms) {
    SCOPED_TRACE(AlgorithmName(alg));
    const PrivateKey* key = &testKey(alg);
    EXPECT_TRUE(key->Fits(alg));
    auto reread = PrivateKey::FromPEM(key->ToPEM());
    ASSERT_THAT(reread, IsOk());
    auto token = SignCompact(alg, *reread, R"({"sub":"alice"})", "k1", json::object{{"typ", "JWT"}});
    ASSERT_THAT(token, IsOk());

    // The published JWK, read back, verifies what the re-read key signed.
    json::object jwk = key->Public("k1", alg).ToJWK();
    // For RSA, EC and Ed25519 alike, "d" holds the private value, so its absence shows that the
    // public half carries no private key.
    EXPECT_FALSE(jwk.contains("d"));
    auto pub = ParseJWK(json::serialize(jwk));
    ASSERT_THAT(pub, IsOk());
    EXPECT_EQ(pub->KeyID(), "k1");
    EXPECT_EQ(pub->Alg(), alg);
    auto jws = JWS::Parse(*token);
    ASSERT_THAT(jws, IsOk());
    EXPECT_EQ(jws->ProtectedHeader().kid, "k1");
    EXPECT_EQ(jws->ProtectedHeader().typ, "JWT");
    EXPECT_EQ(jws->Payload(), R"({"sub":"alice"})");
    EXPECT_THAT(Verify(*jws, *pub), IsOk());
  }
}

TEST(JoseTest, SignedHeaderKeepsAlgFirstAndTheCallersMembers) {
  auto key = PrivateKey::Generate(Algorithm::EdDSA);
  ASSERT_THAT(key, IsOk());
  // "alg" and "kid" in the extra header are replaced, never duplicated.
  auto token =
      SignCompact(Algorithm::EdDSA, *key, "x", "k2", json::object{{"alg", "none"}, {"kid", "other"}, {"typ", "JWT"}});
  ASSERT_THAT(token, IsOk());
  auto header = Base64URLDecode(token->substr(0, token->find('.')));
  ASSERT_THAT(header, IsOk());
  // The comparison is on the decoded text, not on a parsed object, because a JSON object
  // comparison would hide the order of members and a duplicate that the parser had merged.
  EXPECT_EQ(*header, R"({"alg":"EdDSA","kid":"k2","typ":"JWT"})");
}

TEST(JoseTest, KeysMustFitTheAlgorithm) {
  const PrivateKey* rsa = &testKey(Algorithm::RS256);
  const PrivateKey* p256 = &testKey(Algorithm::ES256);
  const PrivateKey* p384 = &testKey(Algorithm::ES384);
  const PrivateKey* ed = &testKey(Algorithm::EdDSA);

  // Three ways to misfit when signing: a wrong key type, the right type on the wrong curve (P-256
  // for ES384), and an Ed25519 key for an RSA algorithm. Each is refused before any signature is
  // returned.
  EXPECT_THAT(SignCompact(Algorithm::ES256, *rsa, "x"), ErrorIs(ErrKeyMismatch()));
  EXPECT_THAT(SignCompact(Algorithm::ES384, *p256, "x"), ErrorIs(ErrKeyMismatch()));
  EXPECT_THAT(SignCompact(Algorithm::RS256, *ed, "x"), ErrorIs(ErrKeyMismatch()));

  auto es256 = SignCompact(Algorithm::ES256, *p256, "x");
  ASSERT_THAT(es256, IsOk());
  auto jws = JWS::Parse(*es256);
  ASSERT_THAT(jws, IsOk());
  EXPECT_THAT(Verify(*jws, p384->Public()), ErrorIs(ErrKeyMismatch()));
  EXPECT_THAT(Verify(*jws, rsa->Public()), ErrorIs(ErrKeyMismatch()));
  // A key published for another algorithm is not used for this one.
  EXPECT_THAT(Verify(*jws, p256->Public("", Algorithm::ES384)), ErrorIs(ErrKeyMismatch()));
  // The same key without an "alg" member verifies the token, so the refusal just before it came
  // from that member alone.
  EXPECT_THAT(Verify(*jws, p256->Public()), IsOk());

  auto rs = SignCompact(Algorithm::RS256, *rsa, "x");
  ASSERT_THAT(rs, IsOk());
  auto rsJWS = JWS::Parse(*rs);
  ASSERT_THAT(rsJWS, IsOk());
  // RS256 and PS256 use the same kind of RSA key, so only the key's own "alg" can tell them apart
  // here.
  EXPECT_THAT(Verify(*rsJWS, rsa->Public("", Algorithm::PS256)), ErrorIs(ErrKeyMismatch()));
  EXPECT_THAT(Verify(*rsJWS, ed->Public()), ErrorIs(ErrKeyMismatch()));
}

TEST(JoseTest, ECSignaturesMustBeRawAndFullLength) {
  auto key = PrivateKey::Generate(Algorithm::ES256);
  ASSERT_THAT(key, IsOk());
  std::string input = "header.payload";
  auto sig = SignBytes(Algorithm::ES256, *key, input);
  ASSERT_THAT(sig, IsOk());
  // P-256 has 32-byte r and s, so the raw signature is 64 bytes. The two length cases below are 63
  // bytes (first byte dropped) and 65 bytes (a zero appended).
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_THAT(VerifyBytes(Algorithm::ES256, key->Public(), input, *sig), IsOk());
  EXPECT_THAT(VerifyBytes(Algorithm::ES256, key->Public(), input, sig->substr(1)), ErrorIs(ErrInvalidSignature()));
  EXPECT_THAT(VerifyBytes(Algorithm::ES256, key->Public(), input, *sig + '\0'), ErrorIs(ErrInvalidSignature()));
  // The DER form OpenSSL itself would produce is not a JOSE signature.
  std::string der = "\x30\x44\x02\x20" + sig->substr(0, 32) + "\x02\x20" + sig->substr(32);
  // The hand-built DER sequence holds two 32-byte integers with a 2-byte prefix each, giving a
  // content length of 68 (0x44) and 70 bytes in total, not the 64 that ES256 demands.
  EXPECT_THAT(VerifyBytes(Algorithm::ES256, key->Public(), input, der), ErrorIs(ErrInvalidSignature()));
}

TEST(JoseTest, NoneAndHMACAreRefusedByName) {
  // RFC 7520 4.4 is a valid HS256 token; no public key may ever verify it.
  json::object ex = example("hs256.json");
  EXPECT_THAT(JWS::Parse(str(ex["output"].as_object()["compact"])), ErrorIs(ErrUnsupportedAlgorithm()));
  // Names are matched exactly, so a trailing space or lower case makes an unknown algorithm. In
  // the last header "alg" occurs twice and the later value counts, so the token is treated as
  // "none" although RS256 comes first.
  for (const char* header : {R"({"alg":"none"})", R"({"alg":"HS256"})", R"({"alg":"RS256 "})", R"({"alg":"rs256"})",
                             R"({"alg":"RS256","alg":"none"})"}) {
    std::string token = Base64URLEncode(header) + "." + Base64URLEncode("{}") + ".c2ln";
    EXPECT_THAT(JWS::Parse(token), ErrorIs(ErrUnsupportedAlgorithm())) << header;
  }
  // An empty signature is otherwise malformed, as the next test shows. Expecting the algorithm
  // error here means that "alg" has to be judged before the signature part.
  std::string unsecured = Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode("{}") + ".";
  EXPECT_THAT(JWS::Parse(unsecured), ErrorIs(ErrUnsupportedAlgorithm()));

  std::string rs = Base64URLEncode(R"({"alg":"RS256"})") + ".e30.c2ln";
  // The same token is refused or accepted purely by the caller's list. The signature is a
  // placeholder, which is enough because parsing never checks it cryptographically.
  EXPECT_THAT(JWS::Parse(rs, {.algorithms = {Algorithm::ES256, Algorithm::EdDSA}}), ErrorIs(ErrUnsupportedAlgorithm()));
  EXPECT_THAT(JWS::Parse(rs, {.algorithms = {Algorithm::RS256}}), IsOk());
}

TEST(JoseTest, MalformedCompactFormsAreRefused) {
  auto part = [](std::string_view header) { return Base64URLEncode(header); };
  // A header that is valid by itself, so that each case built on it fails only for the defect in
  // its name.
  const std::string ok = part(R"({"alg":"ES256"})");
  struct Case {
    std::string name, token;
  };
  std::vector<Case> cases = {
      {"two parts", ok + ".e30"},
      {"four parts", ok + ".e30.c2ln.c2ln"},
      {"five parts (JWE)", ok + "..e30.c2ln.c2ln"},
      {"empty header", ".e30.c2ln"},
      {"empty signature", ok + ".e30."},
      {"padding", ok + ".e30=.c2ln"},
      {"standard alphabet", ok + ".e30+.c2ln"},
      {"non-canonical trailing bits", ok + ".e31.c2ln"},
      {"header not JSON", part("{alg:ES256}") + ".e30.c2ln"},
      {"header not an object", part(R"(["ES256"])") + ".e30.c2ln"},
      {"no alg", part(R"({"kid":"a"})") + ".e30.c2ln"},
      {"alg not a string", part(R"({"alg":7})") + ".e30.c2ln"},
      {"kid not a string", part(R"({"alg":"ES256","kid":1})") + ".e30.c2ln"},
      {"unknown critical header", part(R"({"alg":"ES256","crit":["exp"],"exp":1})") + ".e30.c2ln"},
      {"empty crit", part(R"({"alg":"ES256","crit":[]})") + ".e30.c2ln"},
      {"unencoded payload", part(R"({"alg":"ES256","b64":false,"crit":["b64"]})") + ".e30.c2ln"},
  };
  for (const Case& c : cases) {
    // "b64" is declared as understood so that the unencoded payload case cannot fail merely as an
    // unknown critical name; it has to be refused for the value false. "exp" is not declared, so
    // that case still tests the unknown name.
    EXPECT_THAT(JWS::Parse(c.token, {.understoodCritical = {"b64"}}), ErrorIs(ErrMalformed())) << c.name;
  }

  std::string crit = part(R"({"alg":"ES256","crit":["urn:x"],"urn:x":1})") + ".e30.c2ln";
  EXPECT_THAT(JWS::Parse(crit, {.understoodCritical = {"urn:x"}}), IsOk());
  // Listed as understood but absent from the header.
  std::string absent = part(R"({"alg":"ES256","crit":["urn:x"]})") + ".e30.c2ln";
  EXPECT_THAT(JWS::Parse(absent, {.understoodCritical = {"urn:x"}}), ErrorIs(ErrMalformed()));

  // 2000 is a multiple of four and 'A' stands for zero bits, so the payload is valid base64url and
  // size is the only possible objection. The limit is inclusive: a maxSize equal to the token's
  // length passes.
  std::string big = ok + "." + std::string(2000, 'A') + ".c2ln";
  EXPECT_THAT(JWS::Parse(big, {.maxSize = 1000}), ErrorIs(ErrTooLarge()));
  EXPECT_THAT(JWS::Parse(big, {.maxSize = big.size()}), IsOk());
}

TEST(JoseTest, Base64URLIsStrict) {
  // The lengths cover each remainder modulo three, which decides whether the final group has two,
  // three or four characters.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, s);
  }
  // The bits 111110 111111 1111, filled up with two zeros, are the values 62, 63 and 60. The first
  // two are the characters where base64url differs from standard base64, giving "-", "_" and "8".
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_THAT(Base64URLDecode("Zm9v="), ErrorIs(ErrMalformed()));
  // One character carries six bits, less than a byte, so no input encodes to this length.
  EXPECT_THAT(Base64URLDecode("Z"), ErrorIs(ErrMalformed()));
  EXPECT_THAT(Base64URLDecode("Zm9=v"), ErrorIs(ErrMalformed()));
  EXPECT_THAT(Base64URLDecode("Zh"), ErrorIs(ErrMalformed()));  // "Zg" is the one encoding of "f"
}

TEST(JoseTest, JWKMembersAreChecked) {
  // The key is copied out before the temporary example is destroyed. It becomes the valid base
  // from which each case changes or removes a single member.
  json::object ec = example("es512.json")["input"].as_object()["key"].as_object();
  ec.erase("d");
  ASSERT_THAT(ParseJWK(ec), IsOk());

  struct Case {
    std::string name;
    json::object jwk;
    const Error& err;
  };
  auto with = [&](std::string_view member, json::value v) {
    json::object o = ec;
    o[member] = std::move(v);
    return o;
  };
  auto without = [&](std::string_view member) {
    json::object o = ec;
    o.erase(member);
    return o;
  };
  std::string x = str(ec["x"]);
  std::string y = str(ec["y"]);
  // The same y with its last bit flipped is not on the curve.
  std::string yBytes = *Base64URLDecode(y);
  // The length stays the same, so it is the curve equation that refuses this point. The short
  // coordinate case covers the length: P-521 coordinates take 66 bytes, and dropping the first
  // leaves 65.
  yBytes.back() ^= 1;
  std::vector<Case> cases = {
      {"off the curve", with("y", json::string(Base64URLEncode(yBytes))), ErrMalformed()},
      {"short coordinate", with("x", json::string(Base64URLEncode(Base64URLDecode(x)->substr(1)))), ErrMalformed()},
      {"no y", without("y"), ErrMalformed()},
      {"no kty", without("kty"), ErrMalformed()},
      {"kty not a string", with("kty", 1), ErrMalformed()},
      {"unknown curve", with("crv", "P-192"), ErrUnsupportedKey()},
      {"symmetric key", json::object{{"kty", "oct"}, {"k", "c2VjcmV0"}}, ErrUnsupportedKey()},
      {"alg of another family", with("alg", "RS256"), ErrUnsupportedKey()},
      {"HMAC alg", with("alg", "HS256"), ErrUnsupportedKey()},
      {"encryption-only key_ops", with("key_ops", json::array{"encrypt"}), ErrUnsupportedKey()},
      {"X25519", json::object{{"kty", "OKP"}, {"crv", "X25519"}, {"x", x}}, ErrUnsupportedKey()},
      {"short Ed25519", json::object{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "AAAA"}}, ErrMalformed()},
  };
  // The expected errors separate broken input from a well-formed key that is not supported. The
  // X25519 case reuses the P-521 x, which has the wrong length for that curve, yet expects the
  // unsupported error, so the curve has to be judged before the coordinate.
  for (const Case& c : cases) EXPECT_THAT(ParseJWK(c.jwk), ErrorIs(c.err)) << c.name;

  EXPECT_THAT(ParseJWK("{"), ErrorIs(ErrMalformed()));
  EXPECT_THAT(ParseJWK("[]"), ErrorIs(ErrMalformed()));
}

TEST(JoseTest, RSAKeySizes) {
  auto small = PrivateKey::FromPEM(fixture("rsa1024_pkcs8.pem"));
  EXPECT_THAT(small, ErrorIs(ErrUnsupportedKey()));
  json::object rsa = example("rs256.json")["input"].as_object()["key"].as_object();
  // The decoded modulus is the raw material for the other cases. Its first 128 bytes make a
  // modulus of at most 1024 bits, under the 2048-bit minimum.
  std::string n = *Base64URLDecode(str(rsa["n"]));
  json::object shortKey{{"kty", "RSA"}, {"n", Base64URLEncode(n.substr(0, 128))}, {"e", "AQAB"}};
  EXPECT_THAT(ParseJWK(shortKey), ErrorIs(ErrUnsupportedKey()));
  // Leading zero bytes neither make a small key pass nor a good key fail.
  shortKey["n"] = Base64URLEncode(std::string(128, '\0') + n.substr(0, 128));
  // The text now decodes to 256 bytes, as many as a 2048-bit modulus, but half of them are leading
  // zeros. The size must come from the number's value, not from the length of the member.
  EXPECT_THAT(ParseJWK(shortKey), ErrorIs(ErrUnsupportedKey()));
  json::object padded{{"kty", "RSA"}, {"n", Base64URLEncode('\0' + n)}, {"e", "AAEAAQ"}};
  auto key = ParseJWK(padded);
  ASSERT_THAT(key, IsOk());
  // Writing the key out again drops the extra zero byte, so both spellings of a modulus give the
  // same JWK member.
  EXPECT_EQ(key->ToJWK()["n"], rsa["n"]);
  // Nine bytes of 0x01 make a 65-bit exponent, just too wide for a 64-bit integer.
  json::object bigExponent{{"kty", "RSA"}, {"n", rsa["n"]}, {"e", Base64URLEncode(std::string(9, '\x01'))}};
  EXPECT_THAT(ParseJWK(bigExponent), ErrorIs(ErrUnsupportedKey()));
}

// A published modulus need not be the product of two primes that RSA key
// generation makes. Whether such a key is read must not depend on chance (a
// randomised primality test), or one process accepts a key set that the next
// refuses.
TEST(JoseTest, RSAKeyChecksGiveOneAnswer) {
  // 2048 bits, odd, no small factor, but not an RSA modulus.
  const std::string odd =
      "n8EPtAOCc9AlkeQHPzHStgAbgs7bTZLwUBZdR8_KuKPEHLd4rHVTeT-O-XV2jRokdNhxJWTDvNd7nqQ0VEiZQHz_AJmSCpMaJMRB"
      "SFKrKb2wqVwGU_NsYOYL-QtiWN3lbzcEe6XC0dApy5rdQLrHqkHHig3RBordaZ6Aj-oBHqFEHYpPe7Tpe-OfVfHd1E6cS6M1FZcD"
      "1NNLYD5lFHpPI2bTwJlsde3uhGqC0ZCuEHg8lhzwOHstIQbS0FVbb0k3-tVTU4fg_3L_vniUFAKwuCLqKnS2BYwdq_mzSnbLY7h_"
      "qixoR7jig3__kRhuaxwUkRz5iaiQkqgc5gHdrNP5zw";
  // 2048 bits, a probable prime.
  const std::string prime =
      "1nBVitdHOzDWvs0MNNs1SyehvIDK4oREkG4Jfvhskmlhlvy9kZc69hZ4c_H2eAup1NK-"
      "P12rlQzN4xqSNMleP4q614CqjMdvGwMtycsX8G9ZGJbqzgyilHat"
      "HTjYHYAVQOV4dGysNGEUS5Z8zz3OP5xrAiKr2kll4hrmwUxx6CZ22u-YIa9Ny3xb7vb-T47OWrThwIfvQfE7zA-woy8Kq3xeiPKrfb5nB_"
      "61ZSbldTQZdIbZ"
      "5re0tEnX5FzYpiIIs8Vl9yTExl_QrDZR_NX2Su_pxFDvfi8OR5ajxV8ufYZg2mQ07uF4LBKobVtbbdwDroALv-OdkTvHhlJTdiUMjw";
  std::string bytes = *Base64URLDecode(odd);
  std::string even = bytes;
  even.back() &= '\xfe';
  // The same length, odd, and a multiple of 3 (256 is 1 modulo 3, so the
  // bytes' sum is the number's residue).
  std::string multipleOf3 = bytes;
  // Lowers the last byte until the number is odd and divisible by 3, so that the small factor and
  // not evenness is the reason for refusal. One in six consecutive integers qualifies, so at most
  // five steps are needed. As an example of the residue rule, the bytes 1 and 2 form 258 and sum
  // to 3, and both are multiples of 3.
  for (;;) {
    unsigned sum = 0;
    for (unsigned char c : multipleOf3) sum += c;
    if (sum % 3 == 0 && (multipleOf3.back() & 1) != 0) break;
    --multipleOf3.back();
  }
  struct Case {
    std::string name;
    std::string n, e;
    bool ok;
  };
  std::vector<Case> cases = {
      {.name = "odd modulus of no RSA key", .n = odd, .e = "AAQB", .ok = true},
      {.name = "even modulus", .n = Base64URLEncode(even), .e = "AQAB", .ok = false},
      {.name = "modulus with a small factor", .n = Base64URLEncode(multipleOf3), .e = "AQAB", .ok = false},
      {.name = "even exponent", .n = odd, .e = "AQAA", .ok = false},
      {.name = "exponent 1", .n = odd, .e = "AQ", .ok = false},
      {.name = "prime modulus", .n = prime, .e = "AQAB", .ok = false},
  };
  for (const Case& c : cases) {
    json::object jwk{{"kty", "RSA"}, {"n", c.n}, {"e", c.e}};
    // The accepting verdict is the one that was left to chance; a refusal
    // (a prime modulus takes all of Miller-Rabin's rounds) is read twice.
    const int reads = c.ok ? 64 : 2;
    // Repetition is what exposes a random verdict. A check that wrongly refused one read in ten
    // would still pass a single read nine times in ten, but would pass 64 reads only about once in
    // 850.
    for (int i = 0; i < reads; ++i) {
      auto key = ParseJWK(jwk);
      if (c.ok) {
        ASSERT_THAT(key, IsOk()) << c.name << ", read " << i;
        // Acceptance alone is not enough: the modulus must come back unchanged.
        EXPECT_EQ(key->ToJWK()["n"], jwk["n"]) << c.name;
      } else {
        ASSERT_THAT(key, ErrorIs(ErrMalformed())) << c.name << ", read " << i;
      }
    }
  }
}

TEST(JoseTest, PrivateKeysFromPEM) {
  struct Case {
    const char* file;
    KeyType type;
    Algorithm alg;
  };
  // The two RSA files cover both PEM containers, PKCS#1 and PKCS#8. Each key is also used to sign
  // and verify, since a key can report the right type and still lack usable private values.
  for (const Case& c :
       {Case{"rsa_pkcs1.pem", KeyType::RSA, Algorithm::RS256}, Case{"rsa_pkcs8.pem", KeyType::RSA, Algorithm::RS256},
        Case{"ec_p256_pkcs8.pem", KeyType::EC, Algorithm::ES256},
        Case{"ed25519_pkcs8.pem", KeyType::OKP, Algorithm::EdDSA}}) {
    SCOPED_TRACE(c.file);
    auto key = PrivateKey::FromPEM(fixture(c.file));
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(key->Type(), c.type);
    EXPECT_EQ(key->DefaultAlgorithm(), c.alg);
    auto token = SignCompact(c.alg, *key, "assertion", "kid-1");
    ASSERT_THAT(token, IsOk());
    auto jws = JWS::Parse(*token);
    ASSERT_THAT(jws, IsOk());
    EXPECT_THAT(Verify(*jws, key->Public()), IsOk());
  }
  // An encrypted key counts as malformed, like text that is not PEM, while a readable key on P-224
  // is reported as unsupported.
  EXPECT_THAT(PrivateKey::FromPEM(fixture("encrypted_pkcs8.pem")), ErrorIs(ErrMalformed()));
  EXPECT_THAT(PrivateKey::FromPEM(fixture("ec_p224_pkcs8.pem")), ErrorIs(ErrUnsupportedKey()));
  EXPECT_THAT(PrivateKey::FromPEM("not a key"), ErrorIs(ErrMalformed()));
  EXPECT_THAT(PrivateKey::FromPEM(""), ErrorIs(ErrMalformed()));
}

TEST(JoseTest, ThumbprintFollowsRFC7638) {
  // RFC 8037 appendix A.3.
  json::object key = example("eddsa.json")["input"].as_object()["key"].as_object();
  auto pub = ParseJWK(key);
  ASSERT_THAT(pub, IsOk());
  // The thumbprint hashes only the required public members in a fixed order, so the private value
  // in the example's key has no influence on it.
  EXPECT_EQ(pub->Thumbprint(), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
}

class KeySetTest : public ::testing::Test {
 protected:
  // RSA key generation is slow: one set of keys for the suite.
  static void SetUpTestSuite() {
    // Indexes 0 and 1 are two different RSA keys and index 2 is a P-256 key; the tests refer to
    // them by these positions. Two RSA keys are needed to produce a wrong key of the right type
    // and an ambiguous set.
    for (Algorithm alg : {Algorithm::RS256, Algorithm::RS256, Algorithm::ES256}) {
      auto key = PrivateKey::Generate(alg);
      ASSERT_THAT(key, IsOk());
      keys_.push_back(*key);
    }
  }
  // Releases the keys when the suite ends instead of leaving them to static destruction.
  static void TearDownTestSuite() { keys_.clear(); }
  // An empty kid leaves the member out of the header. If signing fails, the failure is recorded
  // and an empty token is returned, which parse() cannot turn into a JWS.
  std::string token(size_t key, Algorithm alg, std::string_view kid) {
    auto t = SignCompact(alg, keys_[key], "{}", kid);
    EXPECT_THAT(t, IsOk());
    return t.value_or("");
  }
  JWS parse(const std::string& t) { return JWS::Parse(t).value(); }
  static inline std::vector<PrivateKey> keys_;
};

TEST_F(KeySetTest, ReadsUsableKeysAndSkipsTheRest) {
  json::array entries = {
      keys_[0].Public("r1").ToJWK(),
      keys_[2].Public("e1", Algorithm::ES256).ToJWK(),
      json::object{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "h"}},
      json::object{{"kty", "OKP"}, {"crv", "Ed448"}, {"x", "AAAA"}},
      json::object{{"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}},
      "not an object",
  };
  // A good RSA key in every other respect, so only "use" can cause it to be skipped.
  json::object enc = keys_[1].Public("enc").ToJWK();
  enc["use"] = "enc";
  entries.push_back(enc);
  auto set = ParseJWKSet(json::serialize(json::object{{"keys", entries}}));
  ASSERT_THAT(set, IsOk());
  // Seven entries go in: two are kept and five are skipped, including the one that is not even an
  // object. One bad entry must not cost the caller the good keys beside it.
  ASSERT_EQ(set->Keys().size(), 2u);
  EXPECT_EQ(set->Skipped(), 5u);
  EXPECT_EQ(set->Keys()[0].KeyID(), "r1");

  EXPECT_THAT(ParseJWKSet(R"({"keys":[]})"), IsOk());
  EXPECT_THAT(ParseJWKSet(R"({"keys":{}})"), ErrorIs(ErrMalformed()));
  EXPECT_THAT(ParseJWKSet(R"({"key":[]})"), ErrorIs(ErrMalformed()));
  EXPECT_THAT(ParseJWKSet(R"([])"), ErrorIs(ErrMalformed()));
  // None of the three entries is usable, yet the limit of 2 is exceeded, so it counts entries as
  // sent and not keys kept.
  EXPECT_THAT(ParseJWKSet(R"({"keys":[{},{},{}]})", 2), ErrorIs(ErrTooLarge()));
}

TEST_F(KeySetTest, ChoosesTheKeyByKidAndAlg) {
  KeySet set({keys_[0].Public("r1"), keys_[1].Public("r2"), keys_[2].Public("e1")});

  auto verified = VerifyWithKeySet(parse(token(1, Algorithm::RS256, "r2")), set);
  ASSERT_THAT(verified, IsOk());
  EXPECT_EQ(verified->KeyID(), "r2");
  // The right key under the wrong kid fails; an unknown kid finds nothing.
  EXPECT_THAT(VerifyWithKeySet(parse(token(1, Algorithm::RS256, "r1")), set), ErrorIs(ErrInvalidSignature()));
  // An unknown kid does not fall back to the other RSA keys, although one of them made this
  // signature.
  EXPECT_THAT(VerifyWithKeySet(parse(token(1, Algorithm::RS256, "r9")), set), ErrorIs(ErrNoMatchingKey()));
  // The kid names an RSA key, the token says ES256.
  EXPECT_THAT(VerifyWithKeySet(parse(token(2, Algorithm::ES256, "r1")), set), ErrorIs(ErrNoMatchingKey()));
  // PS256 by the RSA key the set publishes for RS256 only.
  KeySet pinned({keys_[0].Public("r1", Algorithm::RS256)});
  // The kid matches and the key is RSA, but its published "alg" removes it from the candidates.
  // The result is therefore a missing key, not a key mismatch.
  EXPECT_THAT(VerifyWithKeySet(parse(token(0, Algorithm::PS256, "r1")), pinned), ErrorIs(ErrNoMatchingKey()));
}

TEST_F(KeySetTest, TokenWithoutKid) {
  // One fitting key: used, whatever the other types in the set.
  KeySet one({keys_[0].Public("r1"), keys_[2].Public("e1")});
  // The algorithm alone narrows each token to one candidate, so the default refusal of ambiguity
  // does not apply.
  EXPECT_THAT(VerifyWithKeySet(parse(token(0, Algorithm::RS256, "")), one), IsOk());
  EXPECT_THAT(VerifyWithKeySet(parse(token(2, Algorithm::ES256, "")), one), IsOk());

  // Several fitting keys: the caller decides.
  KeySet two({keys_[0].Public("r1"), keys_[1].Public("r2")});
  JWS jws = parse(token(1, Algorithm::RS256, ""));
  // Refused even though one of the two keys would verify the token: the number of candidates
  // decides, before any signature check.
  EXPECT_THAT(VerifyWithKeySet(jws, two), ErrorIs(ErrAmbiguousKey()));
  auto tried = VerifyWithKeySet(jws, two, Ambiguity::TryEach);
  ASSERT_THAT(tried, IsOk());
  // The returned key tells the caller which candidate verified, here the second after the first
  // had failed.
  EXPECT_EQ(tried->KeyID(), "r2");
  JWS foreign = parse(token(2, Algorithm::ES256, ""));
  // Trying each key does not widen the choice. No RSA key fits ES256, so there is nothing to try
  // and the error is not an invalid signature.
  EXPECT_THAT(VerifyWithKeySet(foreign, two, Ambiguity::TryEach), ErrorIs(ErrNoMatchingKey()));
  EXPECT_EQ(two.Candidates(Algorithm::RS256, "").size(), 2u);
}

}  // namespace
}  // namespace lantora::platform::jose
