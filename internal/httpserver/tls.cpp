// The TLS side of the listener: key-pair loading, hot reload, the
// per-handshake certificate choice and ALPN.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "internal/platform/sync/mutex.h"

#include "internal/httpserver/server_impl.h"

namespace lantora::httpserver {

namespace log = platform::log;

// Owns the three OpenSSL objects of one key pair. The free functions accept null, so LoadKeyPair
// can return early with only some fields filled and nothing leaks.
struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

// The text is cut to fit the buffer, so a subject longer than 511 characters comes back shortened.
std::string Certificate::Subject() const {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(impl_->leaf), buf, sizeof buf);
  return buf;
}

// Defined here, where the TLS context type is complete.
Server::Impl::Impl() = default;
Server::Impl::~Impl() = default;

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first, and joins the texts with
// "; ". Errors left in the queue would otherwise turn up in the message of a later, unrelated
// failure.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    code = ERR_get_error();
  }
  return text.empty() ? "unknown error" : text;
}

// The order inside certFile matters: the first certificate becomes the leaf, and those after it
// become the chain sent along with it.
Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  auto impl = std::make_unique<Certificate::Impl>();
  BIO* in = BIO_new_file(certFile.c_str(), "r");
  if (in == nullptr) return Fail("open {}: {}", certFile, OpenSSLError());
  impl->leaf = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  if (impl->leaf == nullptr) {
    BIO_free(in);
    return Fail("no certificate in {}", certFile);
  }
  impl->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, extra);
  BIO_free(in);
  // The loop above ends on a failed read, which leaves an error in the queue even at the normal
  // end of the file. It is cleared so that a failure to open the key file reports only its own
  // cause.
  ERR_clear_error();
  in = BIO_new_file(keyFile.c_str(), "r");
  if (in == nullptr) return Fail("open {}: {}", keyFile, OpenSSLError());
  impl->key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (impl->key == nullptr) return Fail("no private key in {}", keyFile);
  // A mismatched pair is refused at load time, so Reload never installs it and handshakes go on
  // with the previous certificate.
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return std::make_shared<const Certificate>(std::move(impl));
}

// OpenSSL calls this during each handshake; returning 0 makes the handshake fail.
int SelectCertificate(SSL* ssl, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  std::shared_ptr<const Certificate> cert;
  {
    // The lock covers only the copy of the shared pointer. That copy keeps the pair alive if
    // Reload swaps in a new one meanwhile, and the SSL object takes its own references before this
    // function returns.
    platform::sync::ReaderLock lock(impl->tlsCertificateMu);
    cert = impl->tlsCertificate;
  }
  if (!cert) return 0;
  const auto& c = cert->impl();
  if (SSL_use_certificate(ssl, c.leaf) != 1 || SSL_use_PrivateKey(ssl, c.key) != 1) return 0;
  if (c.chain != nullptr && sk_X509_num(c.chain) > 0 && SSL_set1_chain(ssl, c.chain) != 1) return 0;
  return 1;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Each name is preceded by its length, and the order is the server's preference: a client
  // offering "http/1.1" and then "h2" gets "h2". The array is static because the selected pointer
  // may point into it after the return.
  static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // Without a common protocol the handshake goes on, just with no ALPN answer.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The files are read before the writer lock is taken, so handshakes do not wait for the disk. If
// loading fails, the current certificate stays in use. The first load is not logged, since nothing
// is replaced.
Status Server::Impl::Reload() {
  if (!http.TLS) return {};
  auto pair = LoadKeyPair(http.CertFile, http.KeyFile);
  if (!pair) return Fail("load TLS key pair: {}", pair.error());
  platform::sync::WriterLock lock(tlsCertificateMu);
  if (tlsCertificate) logger.Info("reloading TLS certificate", log::String("name", name));
  tlsCertificate = std::move(*pair);
  return {};
}

Status Server::Impl::SetUpTLS() {
  try {
    tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail("TLS context: {}", e.what());
  }
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The context keeps a raw pointer to this object, so the object must outlive every handshake. No
  // certificate is loaded here: until Reload has succeeded once, SelectCertificate fails each
  // handshake.
  SSL_CTX_set_cert_cb(ctx, SelectCertificate, this);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return {};
}

}  // namespace lantora::httpserver
