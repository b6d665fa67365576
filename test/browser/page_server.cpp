// Serves the result pages from a running listener and router, with login
// handlers that render the built-in template as the real ones would:
//   /oauth2/start     -> "Access granted" page (closes itself)
//   /oauth2/callback  -> "Access denied" page with an error ID
//   /oauth2/profile   -> the profile selector (GET /oauth2/start?profiles=1)
// Prints the listening address on the first line of standard output.
#include <cstdio>
#include <iostream>
#include <thread>

#include "internal/config/config.h"
#include "internal/httphandler/router.h"
#include "internal/httpserver/server.h"

namespace {

using lantora::httpserver::Request;
using lantora::httpserver::ResponseWriter;
namespace ht = lantora::platform::htmltemplate;

class Pages : public lantora::httphandler::OAuth2Handlers {
 public:
  explicit Pages(lantora::config::types::Template tmpl) : tmpl_(std::move(tmpl)) {}

  void OAuth2Start(ResponseWriter& w, const Request& r) override {
    if (r.QueryValue("profiles")) {
      Render(
          w, 200,
          {{"title", "Select Profile"},
           {"message", "Please select your client configuration profile."},
           {"clientConfigProfiles", ht::Value::Strings({"full-tunnel", "split-tunnel", "admin"})},
           {"clientConfigProfileLabels", ht::Value(ht::Value::List{
                                             Label("full-tunnel", "Full tunnel", "All traffic goes through the VPN."),
                                             Label("split-tunnel", "Office networks only",
                                                   "Only 10.0.0.0/8 goes through the VPN; the rest "
                                                   "stays on your own connection."),
                                             Label("admin", "admin", ""),
                                         })},
           {"token", "opaque-token"}});
      return;
    }
    Render(w, 200, {{"title", "Access granted"}, {"message", "You can close this window now."}});
  }
  void OAuth2Callback(ResponseWriter& w, const Request&) override {
    Render(w, 403,
           {{"title", "Access denied"},
            {"message", "Please contact your administrator."},
            // As long as the real IDs: a SHA-256 in hex.
            {"errorID", "d41d8cd98f00b204e9800998ecf8427ee3b0c44298fc1c149afbf4c8996fb924"}});
  }
  void OAuth2ProfileSubmit(ResponseWriter& w, const Request& r) override {
    Render(w, 200, {{"title", "Access granted"}, {"message", r.PostFormValue("profile").value_or("?")}});
  }
  void OAuth2Confirm(ResponseWriter& w, const Request&) override { w.WriteHeader(404); }

 private:
  static ht::Value Label(std::string name, std::string title, std::string description) {
    return ht::Value(ht::Value::Map{
        {"name", std::move(name)}, {"title", std::move(title)}, {"description", std::move(description)}});
  }
  void Render(ResponseWriter& w, int status, ht::Value::Map data) {
    std::string out;
    if (auto st = tmpl_.Execute(out, ht::Value(std::move(data))); !st) {
      w.WriteHeader(500);
      w.Write(st.error().Text());
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    w.Write(out);
  }
  lantora::config::types::Template tmpl_;
};

}  // namespace

int main(int argc, char** argv) {
  lantora::config::Config c = lantora::config::Default();
  c.HTTP.Listen = argc > 1 ? argv[1] : "127.0.0.1:0";
  c.HTTP.BaseURL = *lantora::config::types::NewURL(argc > 2 ? argv[2] : "http://localhost/");
  auto router = lantora::httphandler::New(c, std::make_shared<Pages>(c.HTTP.Template));
  auto server = lantora::httpserver::NewHTTPServer("server", lantora::platform::log::Logger(), router, c.HTTP);
  auto [ctx, cancel] = lantora::WithCancel(lantora::Context::Background());
  std::jthread announce([&] {
    std::cout << server->WaitAddr(std::chrono::seconds(10)) << std::endl;
    // Ends when standard input closes, so the test never leaves it behind.
    while (std::cin.get() != EOF) {
    }
    cancel();
  });
  auto st = server->Listen(ctx);
  if (!st) {
    std::cerr << st.error().Text() << "\n";
    std::_Exit(1);
  }
  return 0;
}
