// The request router of the main listener: routes under the base path of
// http.baseurl, security and no-cache headers, readiness probe, static assets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/httphandler/overlay.h"
#include "internal/httpserver/handler.h"
#include "internal/platform/errors/error.h"

namespace lantora::httphandler {

using httpserver::Request;
using httpserver::ResponseWriter;

// The browser login handlers of the OAuth2 client.
class OAuth2Handlers {
 public:
  virtual ~OAuth2Handlers() = default;
  virtual void OAuth2Start(ResponseWriter& w, const Request& r) = 0;
  virtual void OAuth2Callback(ResponseWriter& w, const Request& r) = 0;
  // The same, free to go on on another thread: the answer goes out once
  // finish is called (w and r stay valid until then).
  virtual void OAuth2CallbackAsync(ResponseWriter& w, const Request& r, std::function<void()> finish) {
    OAuth2Callback(w, r);
    finish();
  }
  virtual void OAuth2ProfileSubmit(ResponseWriter& w, const Request& r) = 0;
  // The user's "continue" on the login confirmation page.
  virtual void OAuth2Confirm(ResponseWriter& w, const Request& r) = 0;
};

using ReadinessCheck = std::function<bool()>;

// Builds the router. Only the first readiness check is used; without one the
// probe always reports ready. Reads http.baseurl and http.assets-path. With a
// backchannelLogout handler, "{base}/oauth2/backchannel-logout" reaches it
// for every method (it answers 405 itself, with security headers only: it
// sets its own Cache-Control).
std::shared_ptr<httpserver::Handler> New(const config::Config& conf, std::shared_ptr<OAuth2Handlers> oauth2,
                                         std::vector<ReadinessCheck> readiness = {},
                                         std::shared_ptr<httpserver::Handler> backchannelLogout = nullptr);

// The header sets added by the routes.
void SetSecurityHeaders(httpserver::Header& h);
void SetNoCacheHeaders(httpserver::Header& h);

// Serves the file `name` of fs with content type, validators and range
// support (what the "/assets/" route does after removing its prefix).
void ServeFile(ResponseWriter& w, const Request& r, const types::FileSystem& fs, std::string_view name);

// The content type for a file name's extension ("" when unknown).
std::string_view ContentTypeByExtension(std::string_view name);

// The path with "." and ".." elements and repeated slashes removed, rooted.
std::string CleanPath(std::string_view path);

}  // namespace lantora::httphandler
