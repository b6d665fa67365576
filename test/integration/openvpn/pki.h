// A throw-away PKI for OpenVPN test peers: one CA with ECDSA P-256 keys, a
// server certificate and client certificates with chosen common names.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors/error.h"

namespace lantora::testsupport {

struct CertFiles {
  std::string cert;  // PEM certificate path
  std::string key;   // PEM private key path (mode 0600)
};

// Thread safety: one thread at a time.
class TestPKI {
 public:
  // Creates the CA in dir (ca.crt, ca.key).
  static Result<std::unique_ptr<TestPKI>> Create(const std::string& dir);
  ~TestPKI();

  const std::string& CAPath() const { return caCert_; }
  // Issues <name>.crt/<name>.key signed by the CA; server certificates carry
  // the serverAuth usage, client certificates clientAuth.
  Result<CertFiles> Issue(const std::string& commonName, bool server);

 private:
  struct Impl;
  explicit TestPKI(std::unique_ptr<Impl> impl, std::string dir, std::string caCert);
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string caCert_;
  long serial_ = 1;
};

}  // namespace lantora::testsupport
