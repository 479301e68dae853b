#pragma once
// The daemon's own API certificate when none exists: one self-signed ECDSA
// P-256 certificate for the local host, valid fifty years, written as the
// server certificate, its key and the trust anchor local clients verify against.

#include <string>

#include "foundation/result.hpp"

namespace tolvu {

// A certificate with its private key, both PEM, checked to belong together:
// what a TLS server context loads (SSL_CTX_use_certificate / _PrivateKey).
struct TlsCertificate {
  std::string cert_pem;  // "CERTIFICATE" block
  std::string key_pem;   // "EC PRIVATE KEY" block (SEC 1)
};

// Names: DNS `host` (an IP literal goes in as an IP address; empty is left out)
// and "localhost", IP 127.0.0.1 and ::1, in a critical subject-alternative-name
// extension; subject and issuer "O=Molvex, CN=Tolvu local API" (not empty:
// RFC 5280 needs an issuer and clients such as libcurl refuse an empty one);
// extended key usage server authentication
// only. When both `cert_path` and `key_path` are given the key (0600), the
// certificate (0644) and, when `ca_path` is given, the certificate again as CA
// file (0644) are written, each replacing the old file atomically; missing
// directories are created 0755. With either path empty nothing is written.
Result<TlsCertificate> GenerateLocalCertificates(const std::string& cert_path, const std::string& key_path,
                                                 const std::string& ca_path, const std::string& host);

// Parses a certificate and key PEM pair and checks that the key matches.
Result<TlsCertificate> LoadTlsCertificate(std::string cert_pem, std::string key_pem);

}  // namespace tolvu
