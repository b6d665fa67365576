// Feeds raw bytes through request parsing and the router with static files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/httphandler/router.h"

namespace {

// Each handler writes one request value back as the body, or an empty body when it is missing.
// Start and callback read the query, profile submit and confirm read the posted form, so both
// decoders run on fuzzed bytes.
class NoOAuth2 : public lantora::httphandler::OAuth2Handlers {
 public:
  void OAuth2Start(lantora::httpserver::ResponseWriter& w, const lantora::httpserver::Request& r) override {
    w.Write(r.QueryValue("state").value_or(""));
  }
  void OAuth2Callback(lantora::httpserver::ResponseWriter& w, const lantora::httpserver::Request& r) override {
    w.Write(r.QueryValue("code").value_or(""));
  }
  void OAuth2ProfileSubmit(lantora::httpserver::ResponseWriter& w, const lantora::httpserver::Request& r) override {
    w.Write(r.PostFormValue("profile").value_or(""));
  }
  void OAuth2Confirm(lantora::httpserver::ResponseWriter& w, const lantora::httpserver::Request& r) override {
    w.Write(r.PostFormValue("confirm").value_or(""));
  }
};

lantora::httpserver::Handler& Router() {
  // Built on the first input and reused by later ones, so whatever the router keeps carries over
  // between inputs. The URL result is dereferenced unchecked, which relies on the literal parsing.
  static auto router = [] {
    lantora::config::Config c = lantora::config::Default();
    c.HTTP.BaseURL = *lantora::config::types::NewURL("https://vpn.example.com/base/");
    return lantora::httphandler::New(c, std::make_shared<NoOAuth2>());
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = lantora::httpserver::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size), 64 << 10,
                                               64 << 10);
  // A refused request is a normal outcome; only parsed ones reach the router.
  if (!req) return 0;
  lantora::httpserver::BufferedResponse w;
  Router().ServeHTTP(w, *req);
  int status = w.Status();
  // Whichever route answers, a status such as 0 or 600 traps.
  if (status < 100 || status > 599) __builtin_trap();
  return 0;
}
