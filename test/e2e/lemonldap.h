// LemonLDAP::NG as a second real OpenID provider of the end-to-end tests:
// Debian's portal under its FastCGI server behind Debian's nginx, in a
// network namespace, configured entirely here (the Demo user backend, RS256
// keys, one relying party per client, offline refresh tokens behind the
// portal's own consent page).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "test/integration/openvpn/process.h"

namespace lantora::e2e {

// Why LemonLDAP::NG cannot run here (not installed); nothing when it can.
std::optional<std::string> LemonLDAPUnavailable();

struct LemonLDAPClient {
  std::string id;
  std::string secret;
  // The user's claims in the ID token too (else only in the user-info
  // answer, LemonLDAP::NG's default).
  bool claimsInIDToken = true;
  // The ID-token signature algorithm (LemonLDAP::NG's default is HS512).
  std::string signAlg = "RS256";
  std::vector<std::string> redirectURIs{};
};

class LemonLDAP {
 public:
  // Listens on 127.0.0.1:port of the namespace nsFd. The Demo backend's users
  // sign in with their name as password: dwho (groups timelords, users and,
  // from the configuration, vpn-users), rtyler and msmith (earthlings,
  // users). Each client's claims: email, name, preferred_username, groups
  // (always a list) and memberOf (one value: "vpn-users" for dwho, "staff"
  // for the others).
  static Result<std::unique_ptr<LemonLDAP>> Start(int nsFd, int port, const std::vector<LemonLDAPClient>& clients);
  ~LemonLDAP();
  LemonLDAP(const LemonLDAP&) = delete;
  LemonLDAP& operator=(const LemonLDAP&) = delete;

  const std::string& Issuer() const { return issuer_; }
  // The portal's log (LemonLDAP::NG's own lines, debug level).
  std::string LogPath() const { return dir_ + "/portal.log"; }
  // nginx's access log: one line per request, with its path.
  std::string AccessLogPath() const { return dir_ + "/access.log"; }
  const std::string& KeyID() const { return keyID_; }

  // Replaces the signing key by a new one with a new "kid", without overlap
  // (the old key leaves the key set), as a new configuration the portal
  // loads; returns once the portal publishes the new key.
  Status RotateKey();
  // GET path from the portal, from inside its namespace.
  Result<std::string> Get(const std::string& path) const;

 private:
  LemonLDAP() = default;
  Status writeConfig();
  Status waitForKey(const std::string& kid, std::chrono::milliseconds timeout) const;

  int nsFd_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string issuer_;
  std::vector<LemonLDAPClient> clients_;
  int configNumber_ = 0;
  int keys_ = 0;
  std::string keyID_;
  std::string privateKeyPEM_;
  std::string publicKeyPEM_;
  testsupport::Process portal_;
  testsupport::Process nginx_;
};

}  // namespace lantora::e2e
