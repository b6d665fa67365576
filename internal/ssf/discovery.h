// Finding an SSF transmitter from its issuer URL: the transmitter
// configuration metadata, a check of its JWK Set, and the one stream the
// transmitter keeps for this receiver; also the bearer tokens that the stream
// configuration and poll requests carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/oidc/oidc.h"

namespace lantora::ssf {

inline constexpr std::string_view kWellKnownPath = "/.well-known/ssf-configuration";
// RFC 8936 poll delivery.
inline constexpr std::string_view kPollDeliveryMethod = "urn:ietf:rfc:8936";
// Largest body read from the metadata, JWK Set and stream configuration.
inline constexpr std::size_t kMaxResponseBytes = 1 << 20;
// A cached bearer token is reused while more than this much of it remains.
inline constexpr std::chrono::seconds kTokenExpiryDelta{10};

// The "aud" of a stream or of an event token: one string or an array of
// strings in JSON, always a list here.
using Audience = std::vector<std::string>;
// Anything but a string or an array of strings fails with "aud is neither a
// string nor an array of strings".
Result<Audience> DecodeAudience(const boost::json::value& value);

struct TransmitterMetadata {
  std::string Issuer;                                 // "issuer"
  std::string JWKSURI;                                // "jwks_uri"
  std::string ConfigurationEndpoint;                  // "configuration_endpoint"
  std::vector<std::string> DeliveryMethodsSupported;  // "delivery_methods_supported"
  std::vector<std::string> CriticalSubjectMembers;    // "critical_subject_members"

  bool operator==(const TransmitterMetadata&) const = default;
};

struct Delivery {
  std::string Method;       // "method"
  std::string EndpointURL;  // "endpoint_url"

  bool operator==(const Delivery&) const = default;
};

struct StreamConfiguration {
  ssf::Delivery Delivery;                    // "delivery"
  std::string StreamID;                      // "stream_id"
  std::string Issuer;                        // "iss"
  ssf::Audience Audience;                    // "aud"
  std::vector<std::string> EventsDelivered;  // "events_delivered"

  bool operator==(const StreamConfiguration&) const = default;
};

// The payload of an error for an HTTP answer with an unexpected status; reach
// it with As<ssf::StatusError>(err).
struct StatusError {
  std::string URL;
  int StatusCode = 0;
  // The transmitter's Retry-After; zero unless a poll filled it.
  std::chrono::nanoseconds RetryAfter{0};

  // "<url>: unexpected HTTP status <code> <reason phrase>"
  std::string Text() const;
};
// An error whose text is the status error's and which carries it.
Error NewStatusError(StatusError status);

// Supplies the bearer token of the requests to the transmitter.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Drops a cached token, so that the next Token fetches a fresh one (after
  // the transmitter refused the current one).
  virtual void Invalidate() = 0;
  // Of the token set, the access token and its expiry are used.
  virtual Result<platform::oidc::Tokens> Token(const Context& ctx) = 0;
};

using TokenFunc = std::function<Result<platform::oidc::Tokens>(const Context& ctx)>;
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// A fixed access token without expiry (ssf.poll.token).
std::shared_ptr<TokenSource> StaticToken(std::string access_token);

// Fetches a token through fetch and reuses it while more than
// kTokenExpiryDelta of its lifetime remain (a token without expiry forever).
// One fetch at a time: concurrent callers wait for it. now defaults to the
// system clock.
std::shared_ptr<TokenSource> CachedTokenSource(TokenFunc fetch, NowFunc now = {});

// The metadata URLs to try for an issuer, in order: the well-known path
// inserted between host and path, then (for an issuer with a path) appended
// to the path. Fails only when the issuer is not a URL.
Result<std::vector<std::string>> MetadataURLs(std::string_view issuer);

struct Discovery {
  StreamConfiguration Stream;
  TransmitterMetadata Metadata;
};

// Reads and validates the transmitter's metadata, checks that its JWK Set has
// keys, and reads and validates this receiver's one stream. The first failing
// step's error is returned as it is.
Result<Discovery> Discover(const Context& ctx, const platform::httpclient::Client& client, std::string_view issuer,
                           const std::shared_ptr<TokenSource>& tokens);

}  // namespace lantora::ssf
