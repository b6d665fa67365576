// Denial reasons: the closed list of refusals of a VPN client. A reason fixes
// the texts sent with "client-deny" (for the server's log and for the VPN
// client), whether the refusal is an internal failure,
// the HTTP status of the browser's error page and the level it is logged at.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"

namespace lantora::deny {

// Values outside the list behave like Unspecified.
enum class Reason : uint8_t {
  Unspecified = 0,
  ClientRejected = 1,
  SSONotSupported = 2,
  ReauthDisabled = 3,
  SessionStateInvalid = 4,
  InvalidClientConfig = 5,
  InvalidProfile = 6,
  InternalError = 7,
  UserDataUnavailable = 8,
  ProfileSelectorFailed = 9,
  ClientConfigNotFound = 10,
  AcceptFailed = 11,
};

// Whether the VPN client should try again: a refusal stands, while a failure
// of the identity provider or of the network (unreachable, too slow, a 5xx
// answer) may pass, and the client retries after a back-off.
enum class Retry : uint8_t { No, Later };

// The text sent to OpenVPN verbatim.
std::string_view String(Reason r);
// The client reason of "client-deny": what the VPN client shows with its
// AUTH_FAILED. "TEMP[...]: ..." for failures of the identity provider or the
// network, which the client retries after a back-off: the reasons that are
// such failures, and every reason with Retry::Later.
std::string_view ClientReason(Reason r, Retry retry = Retry::No);
// Whether the refusal counts as an internal failure.
bool Internal(Reason r);
// 500 for internal reasons, 403 otherwise.
int HTTPStatus(Reason r);
// Error for internal reasons, warning otherwise.
platform::log::Level LogLevel(Reason r);

// The payload of an error that imposes a denial reason; reach it with
// As<deny::Error>(err). The error's own text is the wrapped error's text.
struct Error {
  Reason reason = Reason::Unspecified;
};

// An error with err's text that wraps err and carries reason.
lantora::Error NewError(const lantora::Error& err, Reason reason);

// The reason of the first deny error in err's chain, else def.
Reason ReasonOf(const lantora::Error& err, Reason def);

}  // namespace lantora::deny
