// Reading the client list of the "status 3" answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::openvpn {

// A "Real Address" of the client list. OpenVPN 2.7 writes the protocol in
// front ("udp4:192.0.2.1:1194"); 2.6 writes the address and port alone.
struct StatusAddress {
  std::string protocol;  // "udp4", "tcp6-server"...; empty when not given
  std::string host;      // without brackets
  std::string port;
};
StatusAddress ParseStatusAddress(std::string_view text);

// One CLIENT_LIST row: a client OpenVPN lists, admitted or still pending.
struct StatusClient {
  uint64_t cid = 0;
  std::string commonName;  // empty when the header names no such column
  StatusAddress address;
  // "Connected Since (time_t)": Unix seconds; 0 when not given.
  int64_t connectedSince = 0;
};

// The client list, each client ID once, in the order listed. The header must
// name the "Client ID" column.
Result<std::vector<StatusClient>> StatusClients(std::string_view status);

}  // namespace lantora::openvpn
