// The records kept in the token storage for silent re-authentication, and
// their byte forms. Every form is text; the storage encrypts it.
//
//   provider record        "\0\0refresh-token:" + {"identity":…,"refresh-token":…,"nonce":…,"client-config-names":[…]}
//   bare provider token    the refresh token itself (older records, and records with nothing else to say)
//   internal record        "\0\0client-config:" + {"identity":…,"username":…,"client-config-names":[…]}
//   empty internal record  "\0\0"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/platform/errors/error.h"
#include "internal/sessionregistry/registry.h"

namespace lantora::oauth2 {

inline constexpr std::string_view kProviderRecordPrefix{"\0\0refresh-token:", 16};
inline constexpr std::string_view kInternalRecordPrefix{"\0\0client-config:", 16};
inline constexpr std::string_view kEmptyInternalRecord{"\0\0", 2};

// What a provider refresh token is stored with (oauth2.refresh.validate-user on).
struct ProviderRefreshToken {
  sessionregistry::Identity Identity;
  std::string RefreshToken;
  // The nonce of the browser login that created the record.
  std::string Nonce;
  std::vector<std::string> ClientConfigNames;

  bool operator==(const ProviderRefreshToken&) const = default;
};

// What is remembered of a login when the provider is not asked again
// (oauth2.refresh.validate-user off).
struct InternalRefreshToken {
  sessionregistry::Identity Identity;
  std::string Username;
  std::vector<std::string> ClientConfigNames;

  bool operator==(const InternalRefreshToken&) const = default;
};

// The provider record, or the bare refresh token when identity, nonce and
// names are all empty. The record fails on text that is not valid UTF-8 (it
// could not be read back).
Result<std::string> EncodeProviderRefreshToken(const ProviderRefreshToken& record);

// A value with the provider prefix is decoded as a provider record (errors
// "unable to parse provider refresh token: %w", "provider refresh token is
// empty", or the names' validation error); any other value is a bare refresh
// token.
Result<ProviderRefreshToken> DecodeProviderRefreshToken(std::string_view value);

// The internal record, or the empty internal record when identity, username
// and names are all empty. Fails on text that is not valid UTF-8.
Result<std::string> EncodeInternalRefreshToken(const InternalRefreshToken& record);

// A value with the internal prefix is decoded as an internal record (errors
// "unable to parse internal refresh token: %w" or the names' validation
// error); any other value is an empty record.
Result<InternalRefreshToken> DecodeInternalRefreshToken(std::string_view value);

// The "identity" member shared by the stored records and the profile
// selector: "iss", "sub", "sid", "email", each left out when empty.
boost::json::object IdentityToJSON(const sessionregistry::Identity& identity);
// Reads that member back; unknown members are ignored, a member that is not
// a string is an error.
Result<sessionregistry::Identity> IdentityFromJSON(const boost::json::value& value);

}  // namespace lantora::oauth2
