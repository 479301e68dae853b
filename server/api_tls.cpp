/*
 * Prepares the certificate and TLS context of the API, generating a certificate when there is none
 * and loading the configured pair otherwise. Both ways end in the same context setup, whose result
 * StartApiListeners gives to the TCP and the socket server, so this has to run before it.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/atomic_file.hpp"
#include "foundation/local_certificates.hpp"
#include "foundation/log.hpp"
#include "http/tls_context.hpp"
#include "server/server.hpp"

namespace tolvu::server {

Status Server::SetupApiTls() {
  ConfigData cfg = config_->Snapshot();
  const std::string& cert_file = cfg.api.certFile;
  const std::string& key_file = cfg.api.keyFile;

  // Only the certificate is tested: a certificate without its key fails below.
  struct stat st {};
  TlsCertificate cert;
  // Only a missing file leads to generation. Another stat error, such as a denied directory, takes
  // the loading branch and is reported there, so an existing certificate is not replaced.
  if (::stat(cert_file.c_str(), &st) != 0 && errno == ENOENT) {
    LogInfo("API certificate file not found, generating new one: {}", cert_file);
    auto made = GenerateLocalCertificates(cert_file, key_file, cfg.api.caFile, cfg.domain);
    if (!made) return WrapFail("failed to generate API certificates: ", made.error());
    cert = std::move(*made);
  } else {
    auto c = ReadWholeFile(cert_file);
    if (!c) return Failf("failed to load API certificate from {}: {}", cert_file, c.error().message());
    auto k = ReadWholeFile(key_file);
    if (!k) return Failf("failed to load API certificate from {}: {}", cert_file, k.error().message());
    auto loaded = LoadTlsCertificate(std::move(*c), std::move(*k));
    if (!loaded) return Failf("failed to load API certificate from {}: {}", cert_file, loaded.error().message());
    cert = std::move(*loaded);
  }

  http::TlsOptions o;
  o.cert_pem = cert.cert_pem;
  o.key_pem = cert.key_pem;
  // A readable CA file with certificates turns on client-certificate checks;
  // anything else leaves them off.
  o.client_ca_file = cfg.api.caFile;
  o.alpn = {"h2", "http/1.1"};
  auto ctx = http::NewTlsContext(o);
  if (!ctx) return Failf("failed to load API certificate from {}: {}", cert_file, ctx.error().message());
  // The members change only after the context was built, so a failure above leaves them as they
  // were.
  api_certificate_ = std::move(cert);
  api_tls_ = std::move(*ctx);
  return Ok();
}

}  // namespace tolvu::server
