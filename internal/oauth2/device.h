// Sign-in without a browser: the OAuth 2.0 device authorization grant
// (RFC 8628) behind an OpenVPN text challenge. The checks of the provider's
// answer are here; the grants and their polling live in the Client.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/oidc/oidc.h"

namespace lantora::oauth2 {

// The bounds a device authorization answer must keep.
inline constexpr std::chrono::seconds kDeviceDefaultInterval{5};
inline constexpr std::chrono::seconds kDeviceMinInterval{1};
inline constexpr std::chrono::seconds kDeviceMaxInterval{60};
inline constexpr std::chrono::seconds kDeviceMinExpiresIn{60};
inline constexpr std::chrono::seconds kDeviceMaxExpiresIn{std::chrono::hours(24)};
// RFC 8628 section 3.5: each slow_down adds 5 seconds.
inline constexpr std::chrono::seconds kDeviceSlowDown{5};
// OpenVPN 2.x clients cut the ">INFOMSG:" line of the challenge at 256 bytes
// (its CR LF included).
inline constexpr size_t kMaxInfoMessageLine = 255;

// A device authorization answer that passed the checks.
struct DeviceGrantOffer {
  std::string deviceCode;
  std::string text;  // what the VPN client shows
  std::chrono::seconds interval{kDeviceDefaultInterval};
  std::chrono::seconds expiresIn{0};
};

// Checks the provider's answer and builds the challenge text: the members
// RFC 8628 requires, the bounds above, and user code and URLs of printable
// ASCII without quotes or backslashes (they go into a command line).
// When the provider's URLs make every text too long, ownLink (when given)
// makes a shorter URL of this daemon's that redirects to the provider's.
using DeviceLinkMaker = std::function<Result<std::string>(std::string_view target)>;
Result<DeviceGrantOffer> checkDeviceAuthorization(const platform::oidc::DeviceAuthorizationResponse& answer,
                                                  const DeviceLinkMaker& ownLink = {});

// The challenge text naming the complete URL, or the URL and the code, or
// the daemon's own link and the code; fails when none fits the client's line.
Result<std::string> deviceChallengeText(std::string_view uri, std::string_view uriComplete, std::string_view userCode,
                                        const DeviceLinkMaker& ownLink = {});

}  // namespace lantora::oauth2
