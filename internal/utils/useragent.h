// Identifies the daemon's outgoing requests as "lantora".
#pragma once

#include <memory>

#include "internal/platform/httpclient/httpclient.h"

namespace lantora::utils {

// Wraps the real transport and appends "lantora" to the request's
// "User-Agent" values. Only the first value is sent, so a request that
// already names a user agent keeps it.
class UserAgentTransport final : public platform::httpclient::Transport {
 public:
  explicit UserAgentTransport(std::shared_ptr<platform::httpclient::Transport> rt) : rt_(std::move(rt)) {}

  Result<platform::httpclient::Response> RoundTrip(const Context& ctx, platform::httpclient::Request& req,
                                                   const platform::httpclient::Options& opts) override;

 private:
  std::shared_ptr<platform::httpclient::Transport> rt_;
};

}  // namespace lantora::utils

#include <chrono>

#include "internal/platform/httpclient/curl_transport.h"

namespace lantora::utils {

// The daemon's shared outgoing client: 30 s per request, "lantora" as user
// agent, CheckOAuth2ProviderRedirect as redirect rule, over a libcurl
// transport with the given settings (defaults: connect 30 s, keep-alive 30 s,
// HTTP/2 preferred, 128 idle connections kept 90 s, TLS handshake 10 s,
// 100-continue wait 1 s, proxy from the environment).
platform::httpclient::Client NewHTTPClient(const platform::httpclient::TransportSettings& settings = {},
                                           std::chrono::nanoseconds timeout = std::chrono::seconds(30));

}  // namespace lantora::utils
