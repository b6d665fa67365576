/*
 * Supplies the helpers the OIDC code shares: random and hex strings, a clock, JSON and form
 * decoding, and HTTP calls. ParseObject turns text into an object, and the member readers then
 * take typed values out of it, treating a missing member and a null alike. No state is kept
 * between calls. Decoding and HTTP failures come back as Result errors, while RandomBytes aborts
 * the process.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/json/parse.hpp>

#include "internal/platform/oidc/internal.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::oidc::detail {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes fails only when the generator cannot be seeded; there is no
  // safe value to fall back to, so stop rather than hand out guessable bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // c is unsigned, so the shift gives 0 to 15; a negative char would index before the table.
    // 0xAF gives 10 and 15, written "af".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ; only a difference in length
  // returns early. Two empty views skip it, since their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::chrono::system_clock::time_point Now(const SystemClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

Result<boost::json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail("decode {}: {}", what, ec.message());
  if (!v.is_object()) return Fail("decode {}: not a JSON object", what);
  // v dies on return, so the object is moved out instead of copying the tree.
  return std::move(v.as_object());
}

// A missing or null member gives an empty string, so a caller that requires the member must test
// for empty, as Verify does for "sub".
Result<std::string> StringMember(const boost::json::object& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return Fail("{} is not a string", text::Quote(name));
  return std::string(it->value().as_string());
}

Result<std::vector<std::string>> StringListMember(const boost::json::object& obj, std::string_view name) {
  std::vector<std::string> out;
  auto it = obj.find(name);
  if (it == obj.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return Fail("{} is not a list of strings", text::Quote(name));
  for (const auto& v : it->value().as_array()) {
    // One element of another type fails the whole list; the caller does not get a shortened one.
    if (!v.is_string()) return Fail("{} is not a list of strings", text::Quote(name));
    out.emplace_back(v.as_string());
  }
  return out;
}

// The Result carries a wrong type and the inner optional an absent member, so a claim of 0 stays
// distinct from no claim.
Result<std::optional<double>> NumberMember(const boost::json::object& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->value().is_null()) return std::optional<double>();
  const auto& v = it->value();
  double d = 0;
  if (v.is_int64()) {
    d = static_cast<double>(v.as_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.as_uint64());
  } else if (v.is_double()) {
    d = v.as_double();
  } else {
    return Fail("{} is not a number", text::Quote(name));
  }
  if (!std::isfinite(d)) return Fail("{} is not a finite number", text::Quote(name));
  return std::optional<double>(d);
}

Result<std::vector<std::pair<std::string, std::string>>> FormDecode(std::string_view form) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!form.empty()) {
    size_t amp = form.find('&');
    std::string_view part = form.substr(0, amp);
    // form advances before part is examined, so the continue below cannot loop forever.
    // "a=1&&b=x=y&c" gives (a, 1), (b, x=y) and (c, empty).
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = text::QueryUnescape(part.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = text::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<httpclient::Response> Send(const Context& ctx, const httpclient::Client& client, httpclient::Request req,
                                  size_t max_body_bytes) {
  httpclient::Options opts;
  opts.max_body_bytes = max_body_bytes;
  auto resp = client.Do(ctx, std::move(req), opts);
  if (!resp) return Fail(resp.error());
  return resp;
}

std::string ContentType(const httpclient::Response& resp) {
  // "Text/HTML; charset=utf-8" gives "text/html". Without a ';' find returns npos and the whole
  // value stays; without the header the result is empty.
  std::string ct = resp.headers.Get("Content-Type").value_or("");
  return text::ToLowerASCII(text::TrimOWS(std::string_view(ct).substr(0, ct.find(';'))));
}

}  // namespace lantora::platform::oidc::detail
