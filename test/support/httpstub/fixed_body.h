// An HTTP client transport without a network that answers every request with
// 200 and the same body: a key set, a document, for code under benchmark or
// fuzzing that fetches it.
//
//   httpclient::Client client(std::make_shared<testsupport::FixedBodyTransport>(jwks_json));
#pragma once

#include <string>
#include <utility>

#include "internal/platform/httpclient/httpclient.h"

namespace lantora::testsupport {

class FixedBodyTransport final : public platform::httpclient::Transport {
 public:
  explicit FixedBodyTransport(std::string body) : body_(std::move(body)) {}
  Result<platform::httpclient::Response> RoundTrip(const Context&, platform::httpclient::Request&,
                                                   const platform::httpclient::Options&) override {
    platform::httpclient::Response resp;
    resp.status = 200;
    resp.body = body_;
    return resp;
  }

 private:
  std::string body_;
};

}  // namespace lantora::testsupport
