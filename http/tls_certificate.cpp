/*
 * Parses PEM text into OpenSSL objects that a shared, immutable certificate owns until its last
 * holder lets go. FromPem fills a Native step by step and wraps it only once the key is shown to
 * match the leaf. The handshake callback in the TLS context later reads those objects through
 * native().
 */
#include "http/tls_certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http/tls_context_impl.hpp"

namespace tolvu::http {

TlsCertificate::TlsCertificate(std::unique_ptr<Native> native) : native_(std::move(native)) {}

// Defaulted here because deleting a Native needs its full definition, which the public header only
// declares.
TlsCertificate::~TlsCertificate() = default;

// Skips members never set, so FromPem can return early with a half-filled Native.
TlsCertificate::Native::~Native() {
  if (leaf) X509_free(leaf);
  if (key) EVP_PKEY_free(key);
  if (chain) sk_X509_pop_free(chain, X509_free);
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPem(std::string_view chain_pem,
                                                                      std::string_view key_pem) {
  auto native = std::make_unique<Native>();
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  native->leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!native->leaf) {
    BIO_free(bio);
    ERR_clear_error();
    return Fail("failed to load TLS certificate: no certificate in PEM");
  }
  native->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(native->chain, extra);
  BIO_free(bio);
  // The loop above ends on a failed read, which leaves an error queued even for a good chain.
  ERR_clear_error();

  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  native->key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  if (!native->key) {
    ERR_clear_error();
    return Fail("failed to load TLS key: no private key in PEM");
  }
  if (X509_check_private_key(native->leaf, native->key) != 1) {
    ERR_clear_error();
    return Fail("TLS key does not match certificate");
  }
  native->chain_pem = std::string(chain_pem);
  native->key_pem = std::string(key_pem);
  return std::shared_ptr<const TlsCertificate>(std::make_shared<TlsCertificate>(std::move(native)));
}

std::string TlsCertificate::CommonName() const {
  X509_NAME* subject = X509_get_subject_name(native_->leaf);
  char buf[256];
  // Negative when the subject has no common name, which becomes the empty string.
  int n = X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace tolvu::http
