// The browser's result pages: "Access granted", and "Access denied" with an
// error ID that ties the page to its log line.
#include <openssl/evp.h>

#include <ctime>

#include "internal/oauth2/client.h"
#include "internal/oauth2/client_internal.h"
#include "internal/platform/htmltemplate/template.h"

namespace lantora::oauth2 {

namespace log = platform::log;
namespace htmltemplate = platform::htmltemplate;

// Builds an RFC 3339 text of the time, with up to nine fractional digits and the local offset, and
// returns its SHA-256 as 64 hex digits. Nothing random goes in: the same instant in the same time
// zone gives the same ID.
std::string errorID(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For ns =
  // -1, secs is 0 and frac -1; the correction makes them -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = date;
  // Trailing zeros are dropped: 120000000 ns becomes ".12". The test for zero also guarantees that
  // the trimming loop meets a digit other than 0 and stops.
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    text += "Z";
  } else {
    // The sign is taken off first so that the hour and minute parts are both positive: -12600
    // seconds gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    text += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * n);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

namespace {

void writePage(ResponseWriter& w, const Logger& logger, const config::Config& conf, int status,
               const htmltemplate::Value::Map& data) {
  // Rendered into a string before anything is sent, so a template failure can still be answered
  // with a bare 500 instead of half a page.
  std::string page;
  if (auto st = conf.HTTP.Template.Execute(page, htmltemplate::Value(data)); !st) {
    logger.Error("template error", log::Err(st.error()));
    w.WriteHeader(500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(page);
}

}  // namespace

void Client::writeHTTPError(ResponseWriter& w, const Logger& logger, int status, std::string_view title,
                            std::string_view message) const {
  writeHTTPErrorWithLevel(w, logger, status, log::Level::Warn, title, message);
}

// The title and message go to the log only. The browser gets a fixed text and the error ID, which
// is the way to find the log line for a page.
void Client::writeHTTPErrorWithLevel(ResponseWriter& w, const Logger& logger, int status, log::Level level,
                                     std::string_view title, std::string_view message) const {
  std::string id = errorID(now_());
  const log::Attr attrs[] = {log::String("error_id", id)};
  logger.Log(level, fmt::format("{}: {}", title, message), attrs);
  // HTTP expects a WWW-Authenticate challenge with a 401, and none is set here, so the browser is
  // told 403.
  if (status == 401) status = 403;
  writePage(w, logger, conf_, status,
            {{"title", "Access denied"}, {"message", "Please contact your administrator."}, {"errorID", id}});
}

void Client::writeHTTPSuccess(ResponseWriter& w, const Logger& logger) const {
  writePage(w, logger, conf_, 200, {{"title", "Access granted"}, {"message", "You can close this window now."}});
}

// The cause is logged, not shown; the user is only told to start the connection again, under
// status 400.
void Client::writeInvalidLinkPage(ResponseWriter& w, const Logger& logger, std::string_view cause) const {
  std::string id = errorID(now_());
  logger.Warn(cause, log::String("error_id", id));
  writePage(w, logger, conf_, 400,
            {{"title", "Access denied"},
             {"message", "This login link is no longer valid. Start the VPN connection again."},
             {"errorID", id}});
}

// OAuth2Confirm reads the state and the value back from the form fields "state" and "confirm", so
// the template has to post them under those names. The matching cookie must be added before this
// call, because the headers go out with the page.
void Client::writeConfirmationPage(ResponseWriter& w, const Logger& logger, std::string_view commonName,
                                   std::string_view address, std::string_view requestedAt, std::string_view rawState,
                                   std::string_view value) const {
  writePage(w, logger, conf_, 200,
            {{"title", "Confirm the VPN login"},
             {"message", "Continue only if you started this VPN connection yourself."},
             {"confirmCommonName", commonName},
             {"confirmAddress", address},
             {"confirmTime", requestedAt},
             {"confirmState", rawState},
             {"confirmToken", value}});
}

// Does not claim the state's decision, unlike httpErrorHandler, so the caller must make sure that
// no other decision is sent. OAuth2ProfileSubmit does so by consuming its one-time token first.
// OpenVPN is told before the page is written.
void Client::denyClient(const Context& ctx, ResponseWriter& w, const Logger& logger, deny::Reason reason,
                        std::string_view errorType, const state::ClientIdentifier& client, std::string_view message,
                        deny::Retry retry) const {
  (void)ctx;  // the request's context may have ended; the decision has its own
  auto [decision, done] = decisionContext();
  openvpn_->DenyClient(decision, logger, client, reason, retry);
  done();
  writeHTTPErrorWithLevel(w, logger, deny::HTTPStatus(reason), deny::LogLevel(reason), errorType, message);
}

// Without a readable state there is no client to deny, so only the page is written, through the
// general logger. With one, the client is denied as well, unless the state was decided before. The
// page is written on each of these paths.
void Client::httpErrorHandler(const Context& ctx, ResponseWriter& w, int status, std::string_view errorType,
                              std::string_view description, std::string_view rawState, deny::Retry retry) const {
  Logger logger = logger_;
  state::State st;
  if (auto dec = state::Decrypt(stateCrypto_.get(), rawState, st); !dec) {
    logger.Debug("httpErrorHandler: " + dec.error().Text());
  } else {
    logger = createSessionLogger(st);
    // A late or repeated callback must not send a denial after a decision has already gone out for
    // this state.
    if (claimDecision(ctx, logger, rawState, st)) {
      auto [decision, done] = decisionContext();
      openvpn_->DenyClient(decision, logger, st.Client, deny::Reason::ClientRejected, retry);
      done();
    }
  }
  writeHTTPErrorWithLevel(w, logger, status, log::Level::Warn, errorType, description);
}

}  // namespace lantora::oauth2
