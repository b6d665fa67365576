/*
 * Answers a provider's logout request by ending the sessions its token names. A request passes the
 * method, media type and form checks, then the token is verified, recorded against replay and
 * handed to the revoker. Verification runs first without waiting, and again with a deadline only
 * if keys are missing, in a limited number of slots shared by all requests. Each way out counts
 * one outcome before it writes its answer, so a client that has the answer finds it counted.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2::backchannel {

namespace log = platform::log;

// Token ids are unique only within their issuer, so the same id from two issuers must not collide
// in the cache.
std::string ReplayScope(std::string_view issuer) { return "logout:" + std::string(issuer); }

// --- receiver ---

namespace {

// Senders get only these fixed texts; which check failed goes to the log.
constexpr std::string_view kInvalidToken = "invalid logout token";
constexpr std::string_view kInvalidBody = "the request must carry one logout_token";
constexpr std::string_view kLogoutFailed = "the logout failed";

void answer(httpserver::ResponseWriter& w, int status) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Pragma", "no-cache");
  w.WriteHeader(status);
}

void answerError(httpserver::ResponseWriter& w, std::string_view description) {
  // Must be set before answer(), which sends the status and with it the headers.
  w.header().Set("Content-Type", "application/json");
  answer(w, 400);
  w.Write(
      boost::json::serialize(boost::json::object{{"error", "invalid_request"}, {"error_description", description}}));
}

// The media type of a Content-Type value, without parameters.
std::string_view mediaType(std::string_view value) { return platform::text::TrimOWS(value.substr(0, value.find(';'))); }

std::string remoteIP(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

Receiver::Receiver(log::Logger logger, ReceiverConfig conf) : logger_(std::move(logger)), conf_(std::move(conf)) {}

void Receiver::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const log::Logger logger = logger_.With({log::String("ip", remoteIP(r.remoteAddr))});
  auto count = [&](std::string_view outcome) {
    if (conf_.Metrics) conf_.Metrics->BackchannelLogout(outcome);
  };
  auto refused = [&](std::string_view outcome, std::string_view reason, const Error& err) {
    logger.Warn("refused back-channel logout request", log::String("reason", reason), log::Err(err));
    count(outcome);
  };

  if (r.method != "POST") {
    refused("method_not_allowed", "method", Errorf("method {} is not POST", r.method));
    w.header().Set("Allow", "POST");
    answer(w, 405);
    return;
  }
  const std::string contentType = r.header.Get("Content-Type");
  if (!platform::text::EqualFoldASCII(mediaType(contentType), "application/x-www-form-urlencoded")) {
    // Serializing as JSON quotes and escapes the sender's text, so control characters cannot break
    // up the log line.
    refused("unsupported_media_type", "content_type",
            Errorf("content type {} is not application/x-www-form-urlencoded",
                   boost::json::serialize(boost::json::string(contentType))));
    answer(w, 415);
    return;
  }
  auto token = LogoutTokenFromForm(r.body);
  if (!token) {
    refused("invalid", CheckName(Check::Body), token.error());
    answerError(w, kInvalidBody);
    return;
  }

  // First without waiting: a token whose key is in the cached set, or one
  // refused for certain, needs no slot and is answered at once.
  std::optional<Result<LogoutToken>> verified;
  {
    auto [nowCtx, cancel] = WithCancel(r.context);
    // Cancelled before use, so this pass cannot wait for a fetch.
    cancel();
    verified = conf_.Verifier->Verify(nowCtx, *token);
  }
  auto keysUnavailable = [](const Result<LogoutToken>& v) {
    const Refusal* why = v ? nullptr : As<Refusal>(v.error());
    return why != nullptr && why->Check == Check::KeysUnavailable;
  };
  if (keysUnavailable(*verified)) {
    // Waiting for the key set (a fetch, or the refetch limit): empty while
    // kMaxVerifying others wait.
    verified.reset();
    // Yields the count before the addition, so with kMaxVerifying others inside the test fails.
    // Relaxed order suffices, as the counter guards no other data.
    if (verifying_.fetch_add(1, std::memory_order_relaxed) < kMaxVerifying) {
      auto [verifyCtx, cancel] =
          WithTimeout(r.context, kVerifyTimeout, conf_.Clock != nullptr ? *conf_.Clock : ::lantora::Clock::Real());
      verified = conf_.Verifier->Verify(verifyCtx, *token);
      cancel();
    }
    // Undoes the addition in both cases, slot or no slot; skipping either would use up slots for
    // good.
    verifying_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!verified) {
    refused("busy", "busy", Errorf("{} logout tokens are waiting for the key set already", kMaxVerifying));
    w.header().Set("Retry-After", std::to_string(kVerifyTimeout.count()));
    answer(w, 503);
    return;
  }
  const Context& ctx = r.context;
  if (!*verified) {
    const Refusal* why = As<Refusal>(verified->error());
    // An error that is not a Refusal is reported as a failed claims check.
    const Check check = why != nullptr ? why->Check : Check::Claims;
    if (check == Check::KeysUnavailable) {
      refused("error", CheckName(check), verified->error());
      answerError(w, kLogoutFailed);
      return;
    }
    refused("invalid", CheckName(check), verified->error());
    answerError(w, kInvalidToken);
    return;
  }

  // Recorded until the token could pass the age check no more.
  const VerifierConfig& vc = conf_.Verifier->Config();
  const LogoutToken& logout = **verified;
  TimePoint until = logout.IssuedAt + std::chrono::duration_cast<TimePoint::duration>(vc.MaxAge);
  // The earlier limit wins. With a MaxAge of five minutes, a token issued at 12:00 and expiring at
  // 12:02 is kept until 12:02, without an expiry until 12:05.
  if (logout.Expiry && *logout.Expiry < until) until = *logout.Expiry;
  // Checking and recording are one call made before the revocation, so of several simultaneous
  // deliveries only one goes on.
  auto seen = conf_.Replay->CheckAndAdd(ctx, ReplayScope(logout.Issuer), logout.JTI, until);
  // If the cache cannot tell, the token is refused and no session ends.
  if (!seen) {
    refused("error", "replay_cache", seen.error());
    answerError(w, kLogoutFailed);
    return;
  }
  if (*seen) {
    refused("replay", CheckName(Check::Replay), Errorf("jti {} was already used", logout.JTI));
    answerError(w, kInvalidToken);
    return;
  }

  const log::Logger session =
      logger.With({log::String("subject_sub", logout.Subject), log::String("subject_sid", logout.SessionID),
                   log::String("jti", logout.JTI)});
  RevokeOutcome out = conf_.Revoker->RevokeSessions(ctx, LogoutIdentity(logout));
  if (!out.status) {
    session.Error("back-channel logout failed", log::Int("revoked", out.revoked), log::Err(out.status.error()));
    count("error");
    answerError(w, kLogoutFailed);
    return;
  }
  session.Info("back-channel logout", log::Int("revoked", out.revoked));
  // Ending nothing is still a success for the provider; only the outcome differs.
  count(out.revoked > 0 ? "revoked" : "no_match");
  answer(w, 200);
}

}  // namespace lantora::oauth2::backchannel
