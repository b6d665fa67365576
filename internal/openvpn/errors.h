// Error values of the management client, compared by identity through
// wrapping, and the error of an "ERROR:" answer.
#pragma once

#include <string>

#include "internal/platform/errors/error.h"

namespace lantora::openvpn {

const Error& ErrTimeout();
const Error& ErrEmptyResponse();
const Error& ErrUnknownProtocol();
const Error& ErrInvalidPassword();
const Error& ErrErrorResponse();
const Error& ErrConnectionTerminated();
const Error& ErrUnknownClientReason();
const Error& ErrUnexpectedVersionResponse();
const Error& ErrVersionTooOld();
const Error& ErrShimUniqueUser();
const Error& ErrShimSSF();
const Error& ErrSessionStateInvalid();

// The payload of the error for an "ERROR:" answer; reach it with
// As<ManagementCommandError>(err). The error wraps ErrErrorResponse.
struct ManagementCommandError {
  std::string Command;   // the command as shown in errors
  std::string Response;  // the answer, white space trimmed
};

Error NewManagementCommandError(std::string command, std::string response);

}  // namespace lantora::openvpn
