#include "internal/platform/redis/url_impl.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

#include "internal/platform/text/quote.h"

namespace lantora::platform::redis {

namespace {

Result<int> parseDB(std::string_view text) {
  int db = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  if (ec != std::errc() || end != text.data() + text.size() || db < 0) {
    return Fail("redis: the database must be a number, not {}", text::Quote(text));
  }
  return db;
}

}  // namespace

std::string Endpoint::Address() const {
  if (!path.empty()) return path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<Endpoint> ParseURL(std::string_view url, std::string password, bool hostOptional) {
  Endpoint ep;
  if (url.empty()) {
    if (!hostOptional) return Fail("redis: no URL");
    ep.password = std::move(password);
    return ep;
  }
  // The URL is never quoted back: it may hold the password.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Fail("redis: the URL does not parse (want redis://host:port/db, rediss://... or unix:///path)");
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = u.scheme();
  if (scheme == "rediss") {
    ep.tls = true;
  } else if (scheme != "redis" && scheme != "unix") {
    return Fail("redis: unsupported URL scheme {} (want redis, rediss or unix)", text::Quote(scheme));
  }
  if (u.has_password() && !password.empty()) {
    return Fail("redis: a password is both in the URL and given separately: give one");
  }
  ep.user = u.user();
  ep.password = u.has_password() ? std::string(u.password()) : std::move(password);
  if (u.has_fragment()) return Fail("redis: the URL has a fragment");

  std::string dbText;
  for (auto param : u.params()) {
    if (param.key == "db" && param.has_value) {
      dbText = param.value;
    } else {
      return Fail("redis: unknown URL parameter {}", text::Quote(param.key));
    }
  }

  if (scheme == "unix") {
    if (!u.encoded_host().empty()) return Fail("redis: a unix URL has no host (unix:///path/to/socket)");
    ep.path = u.path();
    if (ep.path.empty() || ep.path.front() != '/') return Fail("redis: a unix URL needs an absolute socket path");
  } else {
    ep.host = u.host();
    if (u.host_type() == boost::urls::host_type::ipv6) {
      ep.host = u.host_ipv6_address().to_string();
    }
    ep.port = u.has_port() ? std::string(u.port()) : "6379";
    if (ep.host.empty() && !hostOptional) return Fail("redis: the URL has no host");
    if (u.port_number() == 0 && u.has_port()) return Fail("redis: the URL's port is not a port number");
    const std::string path = u.path();
    if (!path.empty() && path != "/") {
      if (!dbText.empty()) return Fail("redis: the database is given twice (path and db parameter)");
      dbText = path.substr(1);
    }
  }
  if (!dbText.empty()) {
    auto db = parseDB(dbText);
    if (!db) return std::unexpected(db.error());
    ep.db = *db;
  }
  return ep;
}

}  // namespace lantora::platform::redis
