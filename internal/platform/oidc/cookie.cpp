/*
 * Builds Set-Cookie values, finds and decodes cookies in request headers, and makes the PKCE
 * verifier and challenge. A CookieHandler pairs one codec with one set of options: SetCookie
 * encodes and adds the attributes, GetCookie searches and decodes, and CheckCookie compares the
 * decoded value with an expected one. Its methods are const and share no changing state of their
 * own.
 */
#include <openssl/evp.h>

#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/securecookie/securecookie.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::oidc {

// Being defined here, it is an incomplete type in the class declaration, which can hold only a
// pointer to it.
struct CookieHandler::Codec {
  securecookie::Codec codec;
};

CookieHandler::CookieHandler(std::shared_ptr<const Codec> codec, CookieOptions options)
    : codec_(std::move(codec)), options_(std::move(options)) {}

Result<std::shared_ptr<const CookieHandler>> CookieHandler::New(std::string_view secret, CookieOptions options) {
  securecookie::Options sc;
  // The same max_age goes to the codec and later into the Max-Age attribute. Both it and the clock
  // are copied before options is moved away at the end.
  sc.maxAge = options.max_age;
  sc.clock = options.now;
  auto codec = securecookie::Codec::New(secret, sc);
  if (!codec) return Fail(codec.error());
  auto c = std::make_shared<const Codec>(Codec{std::move(*codec)});
  return std::shared_ptr<const CookieHandler>(new CookieHandler(std::move(c), std::move(options)));
}

namespace {

std::string_view SameSiteName(SameSite s) {
  switch (s) {
    case SameSite::Strict:
      return "Strict";
    case SameSite::None:
      return "None";
    case SameSite::Lax:
      break;
  }
  // Reached for Lax and also for a value outside the enum, so the attribute is never empty.
  return "Lax";
}

}  // namespace

// Setting and deleting share this function because a browser replaces a cookie only when name,
// domain and path agree. A max_age of zero or less selects the expiring form.
static std::string CookieAttributes(const CookieOptions& o, long max_age) {
  std::string out;
  if (!o.path.empty()) out += "; Path=" + o.path;
  if (!o.domain.empty()) out += "; Domain=" + o.domain;
  if (max_age > 0) {
    out += "; Max-Age=" + std::to_string(max_age);
  } else {
    out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  }
  if (o.http_only) out += "; HttpOnly";
  if (o.secure) out += "; Secure";
  out += "; SameSite=";
  out += SameSiteName(o.same_site);
  return out;
}

Result<std::string> CookieHandler::SetCookie(std::string_view name, std::string_view value) const {
  // The name goes into the encoding along with the value, and GetCookie passes the same name when
  // it decodes.
  auto encoded = codec_->codec.Encode(name, value);
  if (!encoded) return Fail(encoded.error());
  return std::string(name) + "=" + *encoded + CookieAttributes(options_, static_cast<long>(options_.max_age.count()));
}

std::string CookieHandler::DeleteCookie(std::string_view name) const {
  // The value stays empty and nothing is encoded, so deleting has no error to return.
  return std::string(name) + "=" + CookieAttributes(options_, 0);
}

Result<std::string> CookieHandler::GetCookie(std::span<const std::string> cookie_headers, std::string_view name) const {
  // A browser may send several cookies of one name (set for other paths);
  // the first one that decodes is ours.
  std::optional<Error> first_error;
  for (const std::string& header : cookie_headers) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = text::TrimOWS(rest.substr(0, semi));
      // Without another semicolon rest becomes empty, which ends the loop after this pair.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // Names are compared with case. A piece without an equals sign is skipped rather than
      // failing the header.
      if (eq == std::string_view::npos || text::TrimOWS(pair.substr(0, eq)) != name) continue;
      std::string_view value = text::TrimOWS(pair.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      auto decoded = codec_->codec.Decode(name, value);
      if (decoded) return decoded;
      // Keeps searching after a failure. With two cookies of the name, a bad first and a good
      // second give the second; if both fail, the first error is reported.
      if (!first_error) first_error = decoded.error();
    }
  }
  // Separates a cookie that was sent but did not decode from one that was not sent at all.
  if (first_error) return Fail("cookie {}: {}", text::Quote(name), *first_error);
  return Fail("cookie {} not present", text::Quote(name));
}

Result<std::string> CookieHandler::CheckCookie(std::span<const std::string> cookie_headers, std::string_view name,
                                               std::string_view expected) const {
  auto value = GetCookie(cookie_headers, name);
  if (!value) return value;
  // Compares the decoded value, not the cookie text, so a cookie that fails to decode has already
  // returned its own error.
  if (!detail::ConstantTimeEqual(*value, expected)) {
    return Fail("{} does not compare to the {} cookie", text::Quote(name), text::Quote(name));
  }
  return value;
}

// 32 bytes need 43 base64url characters, the shortest verifier PKCE permits.
std::string NewCodeVerifier() { return jose::Base64URLEncode(detail::RandomBytes(32)); }

std::string CodeChallengeS256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the verifier's text as it is sent, not the random bytes behind it, because the server
  // only has the text to hash. len becomes 32 for SHA-256.
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace lantora::platform::oidc
