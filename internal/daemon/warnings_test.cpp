/*
 * Runs StartupWarnings over a table of base URLs, listen addresses and flags, each row applied to
 * a fresh default configuration. A row lists a fragment of each warning it expects, in the order
 * they are returned; a row without any expects silence.
 */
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
    std::vector<std::string> proxies{};
    bool socketActivated = false;
    // Fields a row leaves out mean plain HTTP, no proxy, no socket activation and no warnings.
    std::vector<std::string> want{};  // a part of each warning, in order
  } cases[] = {
      {.name = "same port", .baseurl = "http://vpn.example.com:9000/", .listen = ":9000"},
      {.name = "default port of http", .baseurl = "http://vpn.example.com/", .listen = "0.0.0.0:80"},
      {.name = "other port",
       .baseurl = "http://vpn.example.com:8080/",
       .listen = "127.0.0.1:9000",
       .want = {"http.baseurl names port 8080 but http.listen listens on port 9000"}},
      {.name = "https without tls",
       .baseurl = "https://vpn.example.com:9000/",
       .listen = ":9000",
       .want = {"http.baseurl starts with https:// but the listener serves plain HTTP"}},
      {.name = "https on 443 in front of a plain :9000",
       .baseurl = "https://vpn.example.com/",
       .listen = ":9000",
       .want = {"names port 443 but http.listen listens on port 9000", "serves plain HTTP (http.tls is false)"}},
      {.name = "https served by lantora", .baseurl = "https://vpn.example.com/", .listen = "[::]:443", .tls = true},
      {.name = "behind a trusted proxy",
       .baseurl = "https://vpn.example.com/",
       .listen = "127.0.0.1:9000",
       .proxies = {"127.0.0.1/32"}},
      {.name = "port chosen by the kernel", .baseurl = "http://localhost:9000/", .listen = "127.0.0.1:0"},
      {.name = "socket from systemd", .baseurl = "http://vpn.example.com/", .listen = ":9000", .socketActivated = true},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no setting carries over from the row before.
    config::Config cfg = config::Default();
    cfg.HTTP.BaseURL = config::types::NewURL(c.baseurl).value();
    cfg.HTTP.Listen = c.listen;
    cfg.HTTP.TLS = c.tls;
    cfg.HTTP.TrustedProxies = c.proxies;
    auto got = StartupWarnings(cfg, c.socketActivated);
    // Has to be an ASSERT: the loop below indexes want by the size of got, and a surplus warning
    // would read past its end.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i].message, HasSubstr(c.want[i])) << c.name;
      // The base URL must be the first setting and come back exactly as the row spelled it,
      // trailing slash included.
      EXPECT_EQ(got[i].settings.front(), (std::pair<std::string, std::string>{"baseurl", c.baseurl})) << c.name;
    }
  }
}

}  // namespace
}  // namespace lantora::daemon
