#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/text/quote.h"

namespace lantora::platform::oidc {

const Error& ErrIDTokenMissing() {
  static const Error err = Error::New("id_token missing");
  return err;
}
const Error& ErrKeysUnavailable() {
  static const Error err = Error::New("signing keys unavailable");
  return err;
}
const Error& ErrNoMatchingKey() { return jose::ErrNoMatchingKey(); }
const Error& ErrAmbiguousKey() { return jose::ErrAmbiguousKey(); }
const Error& ErrInvalidSignature() { return jose::ErrInvalidSignature(); }
const Error& ErrUnsupportedAlgorithm() { return jose::ErrUnsupportedAlgorithm(); }
const Error& ErrTokenEndpoint() {
  static const Error err = Error::New("oauth2 error response");
  return err;
}

struct RemoteKeySet::Impl {
  httpclient::Client client{nullptr};
  std::string url;
  RemoteKeySetOptions options;

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  // Current keys; replaced whole, so readers keep a consistent set.
  std::shared_ptr<const jose::KeySet> keys;
  bool fetching = false;
  // The end of the last fetch that counts against the refetch limit.
  std::optional<std::chrono::steady_clock::time_point> last_fetch;
  std::optional<Error> last_error;
  std::atomic<int> fetches{0};

  std::chrono::steady_clock::time_point Now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  Result<std::shared_ptr<const jose::KeySet>> fetchOnce(const Context& ctx) const {
    auto resp = detail::Send(ctx, client, httpclient::NewJSONGet(url), options.max_body_bytes);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) {
      return Fail(httpclient::StatusError(
          resp->status, Errorf("fetch {}: unexpected HTTP status {}", httpclient::RedactURL(url), resp->status)));
    }
    auto set = jose::ParseJWKSet(resp->body);
    if (!set) return Fail("decode {}: {}", httpclient::RedactURL(url), set.error());
    return std::make_shared<const jose::KeySet>(std::move(*set));
  }

  // Keys to verify with. With `stale` (the keys a caller found no key in),
  // fetches again unless the limit forbids it, then hands back the newest
  // set. Only one fetch runs at a time; others wait for its result.
  Result<std::shared_ptr<const jose::KeySet>> Get(const Context& ctx,
                                                  const std::shared_ptr<const jose::KeySet>& stale) {
    std::unique_lock lock(mu);
    // Another caller's fetch in progress gives what we would get.
    if (!cv.wait(lock, ctx.StopToken(), [&] { return !fetching; })) return Fail(ctx.Err().value_or(ErrCanceled()));
    if (keys && keys != stale) return keys;
    auto now = Now();
    if (last_fetch && now - *last_fetch < options.min_refetch) {
      if (keys) return keys;  // the caller's set is the newest allowed
      Error cause = last_error.value_or(Error::New("key set not fetched yet"));
      return Fail(Error::Wrapping(cause.Text(), {ErrKeysUnavailable(), cause}));
    }
    fetching = true;
    lock.unlock();
    auto fetched = fetchOnce(ctx);
    lock.lock();
    fetching = false;
    fetches.fetch_add(1, std::memory_order_relaxed);
    if (fetched) {
      keys = *fetched;
      last_error.reset();
      last_fetch = Now();
    } else if (!ctx.Done()) {
      // A fetch that the caller abandoned says nothing about the provider.
      last_error = fetched.error();
      last_fetch = Now();
    }
    cv.notify_all();
    if (!fetched) {
      return Fail(Error::Wrapping(fetched.error().Text(), {ErrKeysUnavailable(), fetched.error()}));
    }
    return keys;
  }
};

RemoteKeySet::RemoteKeySet(httpclient::Client client, std::string jwks_url, RemoteKeySetOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->client = std::move(client);
  impl_->url = std::move(jwks_url);
  impl_->options = std::move(options);
}

RemoteKeySet::~RemoteKeySet() = default;

const std::string& RemoteKeySet::URL() const { return impl_->url; }
int RemoteKeySet::Fetches() const { return impl_->fetches.load(std::memory_order_relaxed); }

Result<VerifiedJWS> RemoteKeySet::Verify(const Context& ctx, std::string_view compact,
                                         std::span<const std::string> algorithms) const {
  jose::ParseOptions popts;
  for (const auto& name : algorithms) {
    // "none" and HMAC names do not parse: they never become acceptable.
    if (auto alg = jose::ParseAlgorithm(name)) popts.algorithms.push_back(*alg);
  }
  if (popts.algorithms.empty()) return Fail("{}: no acceptable signature algorithm", ErrUnsupportedAlgorithm());
  auto jws = jose::JWS::Parse(compact, popts);
  if (!jws) return Fail("malformed jws: {}", jws.error());
  return Verify(ctx, *jws);
}

Result<VerifiedJWS> RemoteKeySet::Verify(const Context& ctx, const jose::JWS& jws) const {
  auto keys = impl_->Get(ctx, nullptr);
  if (!keys) return Fail(keys.error());
  auto verified = jose::VerifyWithKeySet(jws, **keys, jose::Ambiguity::Refuse);
  if (!verified && Is(verified.error(), jose::ErrNoMatchingKey())) {
    // The provider may have rotated its keys since the last fetch.
    auto newer = impl_->Get(ctx, *keys);
    if (!newer) return Fail(newer.error());
    if (*newer != *keys) verified = jose::VerifyWithKeySet(jws, **newer, jose::Ambiguity::Refuse);
  }
  if (!verified) return Fail(verified.error());

  VerifiedJWS out;
  out.Algorithm = std::string(jose::AlgorithmName(jws.ProtectedHeader().alg));
  out.KeyID = jws.ProtectedHeader().kid;
  out.Header = jws.ProtectedHeader().raw;
  out.Payload = jws.Payload();
  return out;
}

}  // namespace lantora::platform::oidc
