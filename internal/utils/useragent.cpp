/*
 * Assembles the outgoing client in layers: the client holds the time-out and the redirect rule,
 * and its requests pass through UserAgentTransport to the libcurl transport.
 */
#include "internal/utils/useragent.h"

namespace lantora::utils {

Result<platform::httpclient::Response> UserAgentTransport::RoundTrip(const Context& ctx,
                                                                     platform::httpclient::Request& req,
                                                                     const platform::httpclient::Options& opts) {
  // Added, not set, so an agent named by the caller stays first. The header goes into the caller's
  // request, not a copy.
  req.headers.Add("User-Agent", "lantora");
  return rt_->RoundTrip(ctx, req, opts);
}

}  // namespace lantora::utils

#include "internal/utils/redirect.h"

namespace lantora::utils {

platform::httpclient::Client NewHTTPClient(const platform::httpclient::TransportSettings& settings,
                                           std::chrono::nanoseconds timeout) {
  return platform::httpclient::Client(
      std::make_shared<UserAgentTransport>(platform::httpclient::NewCurlTransport(settings)), timeout,
      CheckOAuth2ProviderRedirect);
}

}  // namespace lantora::utils
