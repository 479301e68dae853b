#pragma once
// A parsed certificate chain and its private key, ready to be handed to a
// TLS handshake; the OpenSSL objects stay inside http/.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::http {

class TlsCertificate {
 public:
  struct Native;
  explicit TlsCertificate(std::unique_ptr<Native> native);
  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  // The chain (leaf first) and the leaf's key; fails when either does not
  // parse or they do not belong together.
  static Result<std::shared_ptr<const TlsCertificate>> FromPem(std::string_view chain_pem, std::string_view key_pem);

  // The leaf's subject common name ("" when it has none).
  std::string CommonName() const;
  const Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// Picks the certificate of a handshake by its server name ("" when the client
// sent none). Null keeps the context's own certificate.
using CertificateSelector = std::function<std::shared_ptr<const TlsCertificate>(std::string_view server_name)>;

}  // namespace tolvu::http
