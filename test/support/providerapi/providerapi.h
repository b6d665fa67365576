// What tests of the GitHub and Google providers share: the daemon's own
// outgoing client pointed at an API stub, and a fixture that holds a stub, a
// configuration, that client and a logger.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/oauth2/types/types.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/log/logger.h"

namespace lantora::testsupport {

// The daemon's shared outgoing client (user agent, redirect rule, time-out)
// with each "host:port:127.0.0.1:port" entry of connectTo mapped to loopback
// and caFile trusted: the stubs answer for the fixed API hosts while the URL
// checks, the Host header and the certificate check stay those of the real
// hosts. No proxy is taken from the environment.
platform::httpclient::Client APIClient(const std::string& caFile, const std::vector<std::string>& connectTo);

// The client for one stub (anything with CAFile() and ConnectTo()).
template <typename Stub>
platform::httpclient::Client APIClient(const Stub& stub) {
  return APIClient(stub.CAFile(), {stub.ConnectTo()});
}

// A stub, the default configuration, the client that reaches the stub and a
// logger that keeps its records; provider() builds the provider under test
// from the configuration as it is at the time of the call.
template <typename Stub, typename Provider>
struct ProviderFixture {
  Stub api;
  config::Config conf = config::Default();
  platform::httpclient::Client client = APIClient(api);
  std::shared_ptr<platform::log::StringSink> sink = std::make_shared<platform::log::StringSink>();
  platform::log::Logger logger{platform::log::Format::Console, platform::log::Level::Debug, sink};

  Provider provider() const { return Provider(conf, client); }

  Result<oauth2::types::UserInfo> getUser(const oauth2::types::Tokens& tokens,
                                          const Context& ctx = Context::Background()) const {
    return provider().GetUser(ctx, logger, &tokens, nullptr);
  }
};

}  // namespace lantora::testsupport
