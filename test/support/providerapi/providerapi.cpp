/*
 * Turns a CA file and connect mappings into transport settings, with an explicitly assigned empty
 * proxy configuration, and has utils::NewHTTPClient build the client from them.
 */
#include "test/support/providerapi/providerapi.h"

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/utils/useragent.h"

namespace lantora::testsupport {

platform::httpclient::Client APIClient(const std::string& caFile, const std::vector<std::string>& connectTo) {
  platform::httpclient::TransportSettings settings;
  settings.ca_file = caFile;
  settings.connect_to = connectTo;
  settings.proxy = platform::httpclient::ProxyConfig{};
  return utils::NewHTTPClient(settings);
}

}  // namespace lantora::testsupport
