// The denial reasons as the management client names them (the deny package's).
#pragma once

#include <string_view>

#include "internal/deny/reason.h"

namespace lantora::openvpn {

using deny::Reason;
using deny::ReasonOf;
using DenyError = deny::Error;

inline Error NewDenyError(const Error& err, Reason reason) { return deny::NewError(err, reason); }
inline std::string_view ReasonText(Reason r) { return deny::String(r); }
inline platform::log::Level ReasonLogLevel(Reason r) { return deny::LogLevel(r); }

}  // namespace lantora::openvpn
