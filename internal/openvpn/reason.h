// Denial reasons: the closed list of texts sent with "client-deny", and the
// error that carries the reason a caller should deny with.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"

namespace lantora::openvpn {

enum class Reason : uint8_t {
  Unspecified = 0,
  ClientRejected,
  SSONotSupported,
  ReauthDisabled,
  SessionStateInvalid,
  InvalidClientConfig,
  InvalidProfile,
  InternalError,
  UserDataUnavailable,
  ProfileSelectorFailed,
  ClientConfigNotFound,
  AcceptFailed,
};

// The text sent to OpenVPN; a value outside the list behaves like Unspecified.
std::string_view ReasonText(Reason r);
// Whether the refusal counts as an internal failure.
bool ReasonInternal(Reason r);
// error for internal reasons, warning otherwise.
platform::log::Level ReasonLogLevel(Reason r);

// The payload of an error that imposes a denial reason (reach it with
// As<DenyError>); the error's text is the wrapped error's text.
struct DenyError {
  Reason reason = Reason::Unspecified;
};
Error NewDenyError(const Error& err, Reason reason);

// The reason carried by err or anything it wraps, else def.
Reason ReasonOf(const Error& err, Reason def);

}  // namespace lantora::openvpn
