#include "internal/daemon/warnings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lantora::daemon {
namespace {

using ::testing::HasSubstr;

TEST(StartupWarningsTest, BaseURLThatTheListenerCannotServe) {
  struct Case {
    std::string name;
    std::string baseurl;
    std::string listen;
    bool tls = false;
    std::vector<std::string> proxies;
    bool socketActivated = false;
    std::vector<std::string> want;  // a part of each warning, in order
  } cases[] = {
      {"same port", "http://vpn.example.com:9000/", ":9000", false, {}, false, {}},
      {"default port of http", "http://vpn.example.com/", "0.0.0.0:80", false, {}, false, {}},
      {"other port",
       "http://vpn.example.com:8080/",
       "127.0.0.1:9000",
       false,
       {},
       false,
       {"http.baseurl names port 8080 but http.listen listens on port 9000"}},
      {"https without tls",
       "https://vpn.example.com:9000/",
       ":9000",
       false,
       {},
       false,
       {"http.baseurl starts with https:// but the listener serves plain HTTP"}},
      {"https on 443 in front of a plain :9000",
       "https://vpn.example.com/",
       ":9000",
       false,
       {},
       false,
       {"names port 443 but http.listen listens on port 9000", "serves plain HTTP (http.tls is false)"}},
      {"https served by lantora", "https://vpn.example.com/", "[::]:443", true, {}, false, {}},
      {"behind a trusted proxy", "https://vpn.example.com/", "127.0.0.1:9000", false, {"127.0.0.1/32"}, false, {}},
      {"port chosen by the kernel", "http://localhost:9000/", "127.0.0.1:0", false, {}, false, {}},
      {"socket from systemd", "http://vpn.example.com/", ":9000", false, {}, true, {}},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::Default();
    cfg.HTTP.BaseURL = config::types::NewURL(c.baseurl).value();
    cfg.HTTP.Listen = c.listen;
    cfg.HTTP.TLS = c.tls;
    cfg.HTTP.TrustedProxies = c.proxies;
    auto got = StartupWarnings(cfg, c.socketActivated);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i].message, HasSubstr(c.want[i])) << c.name;
      EXPECT_EQ(got[i].settings.front(), (std::pair<std::string, std::string>{"baseurl", c.baseurl})) << c.name;
    }
  }
}

}  // namespace
}  // namespace lantora::daemon
