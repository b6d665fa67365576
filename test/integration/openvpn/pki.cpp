/*
 * Builds a small certificate authority with OpenSSL and writes certificates and keys as PEM files.
 * Create makes the CA pair, saves it to the directory and keeps it in Impl, from which Issue later
 * takes the signing key and the issuer name. Both paths share the helpers for keys, certificates,
 * extensions and PEM output. When a checked step fails, the error is returned at once, and files
 * written before it stay on disk.
 */
#include "test/integration/openvpn/pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

namespace lantora::testsupport {

namespace {

// Takes the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so that a
// later failure is not reported with a stale cause. With an empty queue the text stays "unknown
// error".
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("{}: {}", what, std::string(buf));
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Result<Key> newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(sslError("generate key"));
  return key;
}

// The context carries issuer and cert because some values are computed from them: "hash" is
// derived from the public key of cert, which must therefore be set before the call.
Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return std::unexpected(sslError("certificate extension"));
  // X509_add_ext appends (-1) a copy, so ext still belongs to this function and is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// A null issuer gives a self-signed CA certificate: subject and issuer name are the same and key
// signs itself. With an issuer no extensions are added here, so the caller adds its own and must
// sign again.
Result<Cert> newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  // X.509 versions are encoded from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, which tolerates small clock differences, and ends 172800 seconds
  // (two days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  // Points into cert, which keeps ownership; it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signerCert = issuer != nullptr ? issuer : cert.get();
  if (issuer == nullptr) {
    if (auto st = addExt(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE"); !st)
      return std::unexpected(st.error());
    if (auto st = addExt(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign"); !st)
      return std::unexpected(st.error());
    if (auto st = addExt(cert.get(), signerCert, NID_subject_key_identifier, "hash"); !st)
      return std::unexpected(st.error());
  }
  // The signature covers the extensions, so it has to come after the addExt calls.
  if (!X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256())) {
    return std::unexpected(sslError("sign certificate"));
  }
  return cert;
}

Status writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Fail("open {}: failed", path);
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  if (!ok) return std::unexpected(sslError("write " + path));
  return {};
}

Status writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Fail("open {}: failed", path);
  // The mode is narrowed before the key goes in, because fopen creates the file with the wider
  // default mode and the PEM below is not encrypted.
  chmod(path.c_str(), 0600);
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) return std::unexpected(sslError("write " + path));
  return {};
}

}  // namespace

// Keeps the OpenSSL types out of the header; the CA pair lives here for as long as certificates
// are to be issued.
struct TestPKI::Impl {
  Key caKey;
  Cert caCert;
};

TestPKI::TestPKI(std::unique_ptr<Impl> impl, std::string dir, std::string caCert)
    : impl_(std::move(impl)), dir_(std::move(dir)), caCert_(std::move(caCert)) {}
// Defined here because unique_ptr can delete Impl only where that type is complete.
TestPKI::~TestPKI() = default;

Result<std::unique_ptr<TestPKI>> TestPKI::Create(const std::string& dir) {
  auto impl = std::make_unique<Impl>();
  auto key = newKey();
  if (!key) return std::unexpected(key.error());
  impl->caKey = std::move(*key);
  auto cert = newCert("lantora-test-ca", impl->caKey.get(), nullptr, nullptr, 1);
  if (!cert) return std::unexpected(cert.error());
  impl->caCert = std::move(*cert);
  const std::string caPath = dir + "/ca.crt";
  if (auto st = writeCert(caPath, impl->caCert.get()); !st) return std::unexpected(st.error());
  if (auto st = writeKey(dir + "/ca.key", impl->caKey.get()); !st) return std::unexpected(st.error());
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<TestPKI>(new TestPKI(std::move(impl), dir, caPath));
}

Result<CertFiles> TestPKI::Issue(const std::string& commonName, bool server) {
  auto key = newKey();
  if (!key) return std::unexpected(key.error());
  // serial_ starts at 1, the number the CA itself got, and is raised first, so issued certificates
  // get 2, 3 and so on. A failure further down still uses up its number.
  auto cert = newCert(commonName, key->get(), impl_->caCert.get(), impl_->caKey.get(), ++serial_);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // Extensions go in before the (re-)signature below.
  if (auto st = addExt(c, impl_->caCert.get(), NID_basic_constraints, "CA:FALSE"); !st)
    return std::unexpected(st.error());
  if (auto st = addExt(c, impl_->caCert.get(), NID_key_usage, "critical,digitalSignature"); !st)
    return std::unexpected(st.error());
  if (auto st = addExt(c, impl_->caCert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth"); !st)
    return std::unexpected(st.error());
  // The signature made in newCert does not cover the three extensions just added; this one
  // replaces it.
  if (!X509_sign(c, impl_->caKey.get(), EVP_sha256())) return std::unexpected(sslError("sign certificate"));

  // Paths are built from the common name, so issuing the same name again overwrites the earlier
  // pair.
  CertFiles files{dir_ + "/" + commonName + ".crt", dir_ + "/" + commonName + ".key"};
  if (auto st = writeCert(files.cert, c); !st) return std::unexpected(st.error());
  if (auto st = writeKey(files.key, key->get()); !st) return std::unexpected(st.error());
  return files;
}

}  // namespace lantora::testsupport
