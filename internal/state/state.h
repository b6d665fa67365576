// The login state carried through the VPN user's browser: which OpenVPN client
// connection a returning browser belongs to, packed into a compact binary form
// and sealed as a timed token, so the daemon keeps no table of pending logins.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/crypto/cipher.h"
#include "internal/platform/errors/error.h"

namespace lantora::state {

// One OpenVPN client connection.
struct ClientIdentifier {
  std::string SessionID;  // empty when the caller does not carry it
  std::string CommonName;
  uint64_t CID = 0;
  uint64_t KID = 0;
  int UsernameIsDefined = 0;  // the token keeps only zero / non-zero

  bool operator==(const ClientIdentifier&) const = default;
};

struct State {
  std::string IPAddr;        // the VPN client's address as text (may be empty)
  std::string IPPort;        // its source port as text (may be empty)
  std::string SessionState;  // OpenVPN session state name, e.g. "Authenticated"
  std::string Nonce;
  ClientIdentifier Client;

  bool operator==(const State&) const = default;
};

// Seals the state as a timed token with the state cipher.
// Errors: "cipher is required", "encrypt state: %w".
Result<std::string> Encrypt(const crypto::Cipher* cipher, const State& state);

// Opens and decodes a state token into out. On any error out is left empty.
// Errors: "cipher is required", "decrypt state: %w", "decode state: %w".
// With issued, also the time the token was sealed (whole seconds).
Status Decrypt(const crypto::Cipher* cipher, std::string_view token, State& out,
               std::chrono::system_clock::time_point* issued = nullptr);

}  // namespace lantora::state
