#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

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

std::chrono::nanoseconds KeySetMaxAge(std::string_view cache_control, std::chrono::nanoseconds fallback,
                                      std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  std::optional<std::chrono::nanoseconds> named;
  while (!cache_control.empty()) {
    size_t comma = cache_control.find(',');
    std::string_view part = text::TrimOWS(cache_control.substr(0, comma));
    cache_control = comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    std::string_view name = part.substr(0, part.find('='));
    if (text::EqualFoldASCII(name, "no-cache") || text::EqualFoldASCII(name, "no-store")) {
      named = std::chrono::nanoseconds(0);
      break;
    }
    if (!text::EqualFoldASCII(name, "max-age") || name.size() == part.size()) continue;
    std::string_view value = part.substr(name.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (end != value.data() + value.size() || value.empty()) continue;
    // A number too long to read is longer than any bound.
    if (ec == std::errc::result_out_of_range)
      seconds = std::numeric_limits<uint32_t>::max();
    else if (ec != std::errc())
      continue;
    named = std::chrono::seconds(std::min<uint64_t>(seconds, std::numeric_limits<uint32_t>::max()));
  }
  return std::clamp(named.value_or(fallback), min, max);
}

struct RemoteKeySet::Impl : std::enable_shared_from_this<RemoteKeySet::Impl> {
  using TimePoint = std::chrono::steady_clock::time_point;

  httpclient::Client client{nullptr};
  std::string url;
  RemoteKeySetOptions options;

  mutable sync::Mutex mu;
  mutable sync::CondVar cv;  // a fetch ended; a timer of the test clock fired
  // Current keys; replaced whole, so readers keep a consistent set.
  std::shared_ptr<const jose::KeySet> keys LANTORA_GUARDED_BY(mu);
  // Until when `keys` may be trusted.
  std::optional<TimePoint> expires LANTORA_GUARDED_BY(mu);
  bool fetching LANTORA_GUARDED_BY(mu) = false;
  // The end of the last fetch that counts against the refetch limit, and
  // its failure (none when it succeeded).
  std::optional<TimePoint> last_fetch LANTORA_GUARDED_BY(mu);
  std::optional<Error> last_error LANTORA_GUARDED_BY(mu);
  // Completed fetches that count against the limit: a caller that found no
  // key compares it with the one it verified against.
  uint64_t generation LANTORA_GUARDED_BY(mu) = 0;
  std::atomic<int> fetches{0};

  struct Snapshot {
    std::shared_ptr<const jose::KeySet> keys;
    uint64_t generation = 0;
  };

  TimePoint Now() const {
    if (options.clock != nullptr) return options.clock->Now();
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  static Error unavailable(const Error& cause) { return Error::Wrapping(cause.Text(), {ErrKeysUnavailable(), cause}); }

  Result<std::pair<std::shared_ptr<const jose::KeySet>, std::chrono::nanoseconds>> fetchOnce(const Context& ctx) const {
    auto resp = detail::Send(ctx, client, httpclient::NewJSONGet(url), options.max_body_bytes);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) {
      return Fail(httpclient::StatusError(
          resp->status, Errorf("fetch {}: unexpected HTTP status {}", httpclient::RedactURL(url), resp->status)));
    }
    auto set = jose::ParseJWKSet(resp->body);
    if (!set) return Fail("decode {}: {}", httpclient::RedactURL(url), set.error());
    auto max_age = KeySetMaxAge(resp->headers.Get("Cache-Control").value_or(""), options.default_max_age,
                                options.min_max_age, options.max_max_age);
    return std::make_pair(std::make_shared<const jose::KeySet>(std::move(*set)), max_age);
  }

  // Waits with the lock held until `at`, a completed fetch or the end of
  // ctx; false when ctx ended.
  bool waitUntil(sync::MutexLock& lock, const Context& ctx, TimePoint at, uint64_t since) LANTORA_REQUIRES(mu) {
    auto due = [&]() LANTORA_REQUIRES(mu) { return !fetching && (generation != since || Now() >= at); };
    if (options.clock != nullptr) {
      // The clock may be a test's: its timer wakes the wait.
      Timer timer = options.clock->AfterFunc(at, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          sync::MutexLock l(self->mu);
          self->cv.NotifyAll();
        }
      });
      bool ok = cv.Wait(lock, ctx.StopToken(), due);
      timer.Stop();
      return ok;
    }
    while (!due()) {
      auto left = std::max<std::chrono::nanoseconds>(at - Now(), std::chrono::milliseconds(1));
      (void)cv.WaitFor(lock, ctx.StopToken(), left, due);  // the loop reads the outcome
      if (ctx.Done()) return false;
    }
    return true;
  }

  // Keys to verify with. Without `seen`: the cached set while it may be
  // trusted, else a fetch. With `seen` (the generation of a set in which the
  // caller found no key): a set newer than that, waiting for the refetch
  // limit when needed. One fetch runs at a time; others take its result.
  Result<Snapshot> Get(const Context& ctx, std::optional<uint64_t> seen) {
    sync::MutexLock lock(mu);
    for (;;) {
      if (!cv.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(mu) { return !fetching; })) {
        return Fail(unavailable(ctx.Err().value_or(ErrCanceled())));
      }
      TimePoint now = Now();
      bool fresh = keys && expires && now < *expires;
      if (seen && generation != *seen) {
        // Someone fetched after the caller's set: its outcome is the answer.
        if (last_error || !fresh) return Fail(unavailable(last_error.value_or(Error::New("key set expired"))));
        return Snapshot{keys, generation};
      }
      if (!seen && fresh) return Snapshot{keys, generation};
      TimePoint allowed = last_fetch ? *last_fetch + options.min_refetch : now;
      if (now < allowed) {
        if (!seen) {
          // No set to trust, and the last fetch failed a moment ago.
          return Fail(unavailable(last_error.value_or(Error::New("key set expired"))));
        }
        if (auto deadline = ctx.Deadline(); deadline && *deadline < allowed) {
          return Fail(unavailable(Error::New("the key set may not be fetched again before the request's deadline")));
        }
        if (!waitUntil(lock, ctx, allowed, generation)) return Fail(unavailable(ctx.Err().value_or(ErrCanceled())));
        continue;
      }
      break;
    }
    // A caller that may not wait gets the cached set or nothing: a fetch it
    // would abandon at once says nothing and counts for nothing.
    if (ctx.Done()) return Fail(unavailable(ctx.Err().value_or(ErrCanceled())));
    fetching = true;
    lock.Unlock();
    auto fetched = fetchOnce(ctx);
    lock.Lock();
    fetching = false;
    fetches.fetch_add(1, std::memory_order_relaxed);
    if (fetched) {
      keys = fetched->first;
      last_fetch = Now();
      expires = *last_fetch + fetched->second;
      last_error.reset();
      ++generation;
    } else if (!ctx.Done()) {
      // A fetch that the caller abandoned says nothing about the provider.
      last_error = fetched.error();
      last_fetch = Now();
      ++generation;
    }
    cv.NotifyAll();
    if (!fetched) return Fail(unavailable(fetched.error()));
    return Snapshot{keys, generation};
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

std::optional<std::chrono::steady_clock::time_point> RemoteKeySet::Expiry() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->expires;
}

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
  auto keys = impl_->Get(ctx, std::nullopt);
  if (!keys) return Fail(keys.error());
  auto verified = jose::VerifyWithKeySet(jws, *keys->keys, jose::Ambiguity::Refuse);
  if (!verified && Is(verified.error(), jose::ErrNoMatchingKey())) {
    // The provider may have rotated its keys since the last fetch.
    auto newer = impl_->Get(ctx, keys->generation);
    if (!newer) return Fail(newer.error());
    verified = jose::VerifyWithKeySet(jws, *newer->keys, jose::Ambiguity::Refuse);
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
