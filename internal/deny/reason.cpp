/*
 * Answers questions about a denial reason from one constant table: the accessors find the row and
 * read a column, and HTTP status and log level follow from the internal flag. Reasons also travel
 * inside errors, where NewError attaches one and ReasonOf finds it again further up the call
 * chain.
 */
#include "internal/deny/reason.h"

#include <array>

namespace lantora::deny {

namespace {

struct Row {
  std::string_view text;
  bool internal;
  // What the VPN client is told: fixed, and never the failure itself. A
  // failure of the provider's or the network's uses OpenVPN's TEMP form, so
  // that the client tries again after the back-off instead of giving up.
  std::string_view client;
};

constexpr std::string_view kServiceFailed = "the login service failed, please contact your administrator";

constexpr std::string_view kProviderUnavailable =
    "TEMP[backoff 30,advance no]: the identity provider is not available, retrying";

// Indexed by the numeric value of Reason, so rows must stay in the order of the enum: row 4 is
// SessionStateInvalid. A new reason needs a row and a larger size.
constexpr std::array<Row, 12> kReasons{{
    {"internal error", true, kServiceFailed},
    {"client rejected", false, "access denied"},
    {"OpenVPN Client does not support SSO authentication via webauth", false,
     "this VPN client cannot open the web login (IV_SSO webauth)"},
    {"client re-authentication not enabled", false, "re-authentication is not enabled, please reconnect"},
    {"client session state invalid or expired", false, "the session has expired, please reconnect"},
    {"invalid client config", false, "no valid VPN configuration for this user"},
    {"invalid profile selection", false, "the selected profile is not offered to this user"},
    {"internal error", true, kServiceFailed},
    {"unable to fetch user data", true,
     "TEMP[backoff 30,advance no]: the user data could not be fetched from the identity provider, retrying"},
    {"unable to create profile selector", true, kServiceFailed},
    {"client configuration not found", true, "no VPN configuration for this user"},
    {"authentication acceptance failed", true, kServiceFailed},
}};

// A value past the table falls back to row 0: 200 is not below 12, so it reads as Unspecified.
const Row& rowOf(Reason r) {
  auto i = static_cast<size_t>(r);
  return kReasons[i < kReasons.size() ? i : 0];
}

}  // namespace

std::string_view String(Reason r) { return rowOf(r).text; }
std::string_view ClientReason(Reason r, Retry retry) {
  std::string_view own = rowOf(r).client;
  // A text that is already TEMP stays, as it names the failure more closely; ClientRejected with
  // Retry::Later gets the general provider message instead.
  if (retry == Retry::No || own.starts_with("TEMP")) return own;
  return kProviderUnavailable;
}
bool Internal(Reason r) { return rowOf(r).internal; }
int HTTPStatus(Reason r) { return Internal(r) ? 500 : 403; }
platform::log::Level LogLevel(Reason r) {
  return Internal(r) ? platform::log::Level::Error : platform::log::Level::Warn;
}

// err is kept as the cause, so Is() still finds it behind the new error.
lantora::Error NewError(const lantora::Error& err, Reason reason) {
  return lantora::Error::WithPayload(err.Text(), Error{reason}, {err});
}

Reason ReasonOf(const lantora::Error& err, Reason def) {
  if (const auto* d = As<Error>(err)) return d->reason;
  return def;
}

}  // namespace lantora::deny
