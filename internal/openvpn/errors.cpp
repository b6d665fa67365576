/*
 * Defines the fixed error values of the management client and builds the error for a command that
 * was answered with a failure. Each accessor owns one static object and returns it by reference,
 * which is what lets callers compare errors by identity.
 */
#include "internal/openvpn/errors.h"

#include "internal/platform/text/quote.h"

namespace lantora::openvpn {

// The function-local static is built on the first call, and safely so when threads race, so other
// static initialisers may use these errors in any order.
#define LANTORA_SENTINEL(name, text)         \
  const Error& name() {                      \
    static const Error e = Error::New(text); \
    return e;                                \
  }

LANTORA_SENTINEL(ErrTimeout, "timeout")
LANTORA_SENTINEL(ErrEmptyResponse, "empty response")
LANTORA_SENTINEL(ErrUnknownProtocol, "unknown protocol")
LANTORA_SENTINEL(ErrInvalidPassword, "invalid password")
LANTORA_SENTINEL(ErrErrorResponse, "error response")
LANTORA_SENTINEL(ErrConnectionTerminated, "openvpn management interface connection terminated")
LANTORA_SENTINEL(ErrUnknownClientReason, "unknown client reason")
LANTORA_SENTINEL(ErrUnexpectedVersionResponse, "unexpected response from version command")
LANTORA_SENTINEL(ErrVersionTooOld, "lantora requires OpenVPN management interface version 5 or higher")
LANTORA_SENTINEL(ErrShimUniqueUser,
                 "openvpn.enforce-unique-user requires a direct OpenVPN management interface; the OpenVPN plugin "
                 "shim is not supported")
LANTORA_SENTINEL(ErrShimSSF,
                 "ssf.enabled requires a direct OpenVPN management interface; the OpenVPN plugin shim is not "
                 "supported")
LANTORA_SENTINEL(ErrSessionStateInvalid, "client session state invalid or expired")

#undef LANTORA_SENTINEL

Error NewManagementCommandError(std::string command, std::string response) {
  // Format the text first: the next statement moves command and response into the payload.
  std::string text = fmt::format("command error {}: {}", platform::text::Quote(command), response);
  // Wrapping ErrErrorResponse lets a caller test for the general case without looking at the
  // payload.
  return Error::WithPayload(std::move(text), ManagementCommandError{std::move(command), std::move(response)},
                            {ErrErrorResponse()});
}

}  // namespace lantora::openvpn
