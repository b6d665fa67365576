// The helpers of the login's files and their tests: not part of the OAuth2
// side's interface.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/oauth2/client.h"

namespace lantora::oauth2 {

// getAuthorizeParams reads oauth2.authorize-params as a query string; a key
// given twice keeps its first value. Errors: "unable to parse '%s': %w".
Result<AuthorizeParams> getAuthorizeParams(std::string_view text);

// newNonce: 16 random bytes as 32 lowercase hexadecimal characters.
// Errors: "generate nonce: %w".
Result<std::string> newNonce();

// The attributes of the state and PKCE cookies derived from http.baseurl and
// how long a pending login may take.
platform::oidc::CookieOptions cookieOptions(const config::Config& conf, std::chrono::nanoseconds pendingTimeout);
// http.baseurl with "/oauth2/callback" joined to its path.
std::string redirectURL(const config::Config& conf);

// The browser-address check.
const Error& ErrClientRejected();  // "client rejected"
// addrTrustedProxy: whether addr parses as an IP address inside one of the
// CIDR prefixes (entries that do not parse are skipped).
bool addrTrustedProxy(std::string_view addr, const config::types::CIDRSlice& trustedProxies);
// clientIPFromForwardedChain walks X-Forwarded-For from the right while the
// current address is a trusted proxy.
std::string clientIPFromForwardedChain(std::string_view remoteHost, std::span<const std::string> headerLines,
                                       const config::types::CIDRSlice& trustedProxies);
// checkClientIPAddr compares the browser's address (through trusted proxies
// when enabled) with the VPN client's.
Status checkClientIPAddr(const Request& r, const state::State& st, const config::Config& conf);
// The browser's address as the check sees it (through trusted proxies when
// enabled).
Result<std::string> browserAddress(const Request& r, const config::Config& conf);

// Whether a provider's authorization error is about the redirect URI
// (error=invalid_request naming redirect_uri, or an error code that does).
bool redirectURIRefused(std::string_view error, std::string_view description);

// Whether a failed step of a login is the identity provider's or the
// network's (unreachable, too slow, a 5xx answer): the VPN client may try
// again later. A refusal by the provider (invalid_grant, say) is final.
deny::Retry retryAfter(const Error& err);
// The same for the "error" a provider redirects back with: server_error and
// temporarily_unavailable are its own failures.
deny::Retry retryAfterProviderError(std::string_view error);

// errorID is the SHA-256 (hex) of the time written in RFC 3339 with nanoseconds.
std::string errorID(std::chrono::system_clock::time_point t);

// The path (after the base URL's) of the short device links, before the handle.
inline constexpr std::string_view kDeviceLinkPath = "/oauth2/start?device=";

// The storage name of a sealed state: 128 bits of its SHA-256, in hex.
std::string stateKey(std::string_view rawState);

}  // namespace lantora::oauth2
