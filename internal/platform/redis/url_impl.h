// Reading the connection URL into where to connect and how to log in.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::platform::redis {

struct Endpoint {
  bool tls = false;
  // A UNIX socket when path is set, else host and port.
  std::string path;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  int db = 0;

  // host:port or the socket path, for messages.
  std::string Address() const;
};

// Reads url (see Options::url); password is the one given on its own.
// hostOptional allows an URL without host (Sentinel names the master).
// Error texts never contain either password.
Result<Endpoint> ParseURL(std::string_view url, std::string password, bool hostOptional);

}  // namespace lantora::platform::redis
