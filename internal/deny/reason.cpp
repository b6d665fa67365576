/*
 * Turns a denial reason into its text, severity, HTTP status and log level through one table, and
 * carries reasons inside errors. The status and the level both follow from the row's internal
 * flag, so they cannot disagree. NewError attaches a reason as a payload, and ReasonOf finds it
 * again in the wrapping chain.
 */
#include "internal/deny/reason.h"

#include <array>

namespace lantora::deny {

namespace {

struct Row {
  std::string_view text;
  bool internal;
};

// Indexed by the Reason value, so rows must keep the enum's order.
constexpr std::array<Row, 12> kReasons{{
    {"internal error", true},
    {"client rejected", false},
    {"OpenVPN Client does not support SSO authentication via webauth", false},
    {"client re-authentication not enabled", false},
    {"client session state invalid or expired", false},
    {"invalid client config", false},
    {"invalid profile selection", false},
    {"internal error", true},
    {"unable to fetch user data", true},
    {"unable to create profile selector", true},
    {"client configuration not found", true},
    {"authentication acceptance failed", true},
}};

const Row& rowOf(Reason r) {
  auto i = static_cast<size_t>(r);
  // A value past the table, such as 12, falls back to row 0.
  return kReasons[i < kReasons.size() ? i : 0];
}

}  // namespace

std::string_view String(Reason r) { return rowOf(r).text; }
bool Internal(Reason r) { return rowOf(r).internal; }
int HTTPStatus(Reason r) { return Internal(r) ? 500 : 403; }
platform::log::Level LogLevel(Reason r) {
  return Internal(r) ? platform::log::Level::Error : platform::log::Level::Warn;
}

lantora::Error NewError(const lantora::Error& err, Reason reason) {
  return lantora::Error::WithPayload(err.Text(), Error{reason}, {err});
}

Reason ReasonOf(const lantora::Error& err, Reason def) {
  if (const auto* d = As<Error>(err)) return d->reason;
  return def;
}

}  // namespace lantora::deny
