#pragma once
// Inside http/ only: the OpenSSL context behind TlsContext.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "http/tls_certificate.hpp"
#include "http/tls_context.hpp"

namespace tolvu::http {

namespace asio = boost::asio;

struct TlsContext::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::string alpn_wire;
  size_t client_ca_count = 0;
  CertificateSelector select_certificate;
  std::function<bool(std::string_view name)> certificate_ready;
  std::function<void(std::string name, std::function<void()> done)> load_certificate;
};

// The SSL ex_data slot that marks a handshake whose certificate was already
// loaded off the loop: it selects from memory from then on.
int TlsLoadedIndex();

struct TlsCertificate::Native {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;
  // The PEM text, for the QUIC listener's TLS stack, which builds its own
  // credentials from it once (quic_credentials, under quic_once).
  std::string chain_pem;
  std::string key_pem;
  mutable std::once_flag quic_once;
  mutable std::shared_ptr<void> quic_credentials;
  Native() = default;
  ~Native();
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
};

}  // namespace tolvu::http
