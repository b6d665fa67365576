/*
 * Looks up a denial reason's text and whether it is internal in one table, indexed by the reason's
 * number. The log level follows from that flag, and an error built here carries its reason as
 * payload for ReasonOf to read back.
 */
#include "internal/openvpn/reason.h"

#include <array>

namespace lantora::openvpn {

namespace {
struct Row {
  std::string_view text;
  bool internal;
};
// Rows must stay in the order of Reason's values, since nothing but the position links them.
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

const Row& RowOf(Reason r) {
  auto i = static_cast<size_t>(r);
  // A number past the table falls back to row 0, "internal error", and so logs at Error level.
  return kReasons[i < kReasons.size() ? i : 0];
}
}  // namespace

std::string_view ReasonText(Reason r) { return RowOf(r).text; }
bool ReasonInternal(Reason r) { return RowOf(r).internal; }
platform::log::Level ReasonLogLevel(Reason r) {
  return ReasonInternal(r) ? platform::log::Level::Error : platform::log::Level::Warn;
}

Error NewDenyError(const Error& err, Reason reason) { return Error::WithPayload(err.Text(), DenyError{reason}, {err}); }

Reason ReasonOf(const Error& err, Reason def) {
  // Errors without this payload give the caller's default.
  if (const auto* d = As<DenyError>(err)) return d->reason;
  return def;
}

}  // namespace lantora::openvpn
