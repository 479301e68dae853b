#pragma once
// Server-side TLS settings shared by the HTTP engines: TLS 1.3 only, ALPN,
// optional client certificates. The OpenSSL context itself stays inside
// http/ (.cpp files); callers hold it through this small handle.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "http/tls_certificate.hpp"

namespace tolvu::http {

struct TlsOptions {
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;   // private key of the leaf
  // Trusted client CAs. When the file is readable and holds at least one PEM
  // certificate, a certificate a client presents must verify against them; a
  // client without a certificate is still accepted. Otherwise (empty path,
  // unreadable file, no certificate in it) client certificates are not requested.
  std::string client_ca_file;
  // Offered in this order of preference; clients offering none of them are
  // served without ALPN (HTTP/1.1).
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // Chooses the certificate of each handshake by server name; when unset or
  // when it returns null, cert_pem/key_pem serve.
  CertificateSelector select_certificate;
  // Keeps slow selections (a database read) off the event loop. When both
  // are set and certificate_ready(name) says the answer is not in memory,
  // the handshake pauses and load_certificate(name, done) runs where it may
  // wait; it calls `done` (from any thread) once select_certificate can
  // answer from memory, and the handshake resumes. One pause per handshake.
  std::function<bool(std::string_view name)> certificate_ready;
  std::function<void(std::string name, std::function<void()> done)> load_certificate;
};

class TlsContext {
 public:
  struct Impl;
  explicit TlsContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // True when client certificates are requested and verified.
  bool client_auth() const;
  // Number of client CA certificates loaded from client_ca_file.
  size_t client_ca_count() const;
  // Lowest accepted protocol version (0x0304).
  int min_version() const { return 0x0304; }
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the context. Fails on an unusable certificate or key ("failed to load
// TLS certificate: ...", "failed to load TLS key: ...", "TLS key does not match certificate").
Result<std::shared_ptr<TlsContext>> NewTlsContext(const TlsOptions& options);

// Reads a PEM file pair into options (cert_pem, key_pem).
Status LoadTlsKeyPair(TlsOptions& options, const std::string& cert_file, const std::string& key_file);

}  // namespace tolvu::http
