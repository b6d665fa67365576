// The main listener with the router and built-in assets, for load tests:
//   lantora_http_bench_server <listen address> [<cert.pem> <key.pem>]
// Prints the bound address, then serves until standard input closes.
#include <iostream>
#include <thread>

#include "internal/config/config.h"
#include "internal/httphandler/router.h"
#include "internal/httpserver/server.h"

int main(int argc, char** argv) {
  lantora::config::Config c = lantora::config::Default();
  c.HTTP.Listen = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (argc > 3) {  // TLS, with HTTP/2 through ALPN
    c.HTTP.TLS = true;
    c.HTTP.CertFile = argv[2];
    c.HTTP.KeyFile = argv[3];
  }
  auto router = lantora::httphandler::New(c, nullptr, {[] { return true; }});
  auto server = lantora::httpserver::NewHTTPServer("server", lantora::platform::log::Logger(), router, c.HTTP);
  auto [ctx, cancel] = lantora::WithCancel(lantora::Context::Background());
  std::thread([&, cancel = cancel] {
    std::cout << server->WaitAddr(std::chrono::seconds(10)) << std::endl;
    while (std::cin.get() != EOF) {
    }
    cancel();
  }).detach();
  auto st = server->Listen(ctx);
  if (!st) {
    std::cerr << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}
