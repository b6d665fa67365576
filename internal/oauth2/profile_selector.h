// The one-time token of the client-configuration profile page: what the
// daemon needs to finish a login after the user has picked a profile. It is
// sealed with the state cipher's timed encryption and travels through the
// page; a copy in the token storage makes it usable once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/sessionregistry/registry.h"

namespace lantora::oauth2 {

struct ClientConfigToken {
  sessionregistry::Identity Identity;
  std::string Username;  // "" travels as "-"
  std::string State;     // the raw encrypted login state of the callback
  std::vector<std::string> Profiles;

  bool operator==(const ClientConfigToken&) const = default;
};

// The JSON text: "identity", "username", "state", "profiles" in this order,
// empty members left out (the username is never empty: "-" stands for none).
std::string MarshalClientConfigToken(const ClientConfigToken& token);

// Reads the JSON text back, "-" as the empty username. Unknown members are
// ignored; a member of the wrong type or text that is not a JSON object
// fails.
Result<ClientConfigToken> ParseClientConfigToken(std::string_view json);

// What the selector page shows for a profile: a title and a description
// from the comment lines at the top of its file,
//   # title: Lab network only
//   # description: Only the lab's addresses go through the VPN.
// (";" comments too). Without a title the name is shown; a file that cannot
// be read shows the name alone.
struct ProfileLabel {
  std::string Name;
  std::string Title;
  std::string Description;
};
ProfileLabel ParseProfileLabel(std::string_view name, std::string_view fileHead);

// The storage key of a token handed to the client with this client ID: the
// ID, "-token-" and the first 8 bytes of the token text's SHA-256 in hex.
std::string ClientConfigTokenKey(std::string_view clientID, std::string_view token);

// Whether a token-storage key belongs to one browser login (its links, its
// decision and confirmation marks, its selector tokens): the browser brings
// these back to the daemon that made them, so they need no shared store.
bool IsLoginFlowKey(std::string_view key);

}  // namespace lantora::oauth2
