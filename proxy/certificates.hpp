#pragma once
// The certificate of a TLS handshake by server name: the stored record of
// the name, of its nearest wildcard parent, the catch-all, or the default.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/tls_certificate.hpp"

namespace tolvu::proxy {

struct StoredCert {
  std::string state;
  std::string publicKey;
  std::string privateKey;
};

class CertificateCache {
 public:
  // reader: the record at a database key ("/certs/a.b"), or none.
  using Reader = std::function<std::optional<StoredCert>(const std::string& key)>;
  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  CertificateCache(Reader reader, std::shared_ptr<const http::TlsCertificate> default_cert, Clock clock = {});

  // Never fails: names without a usable record get the default (which may be
  // null). A certificate this thread has served before comes from its own
  // copy, so handshakes on different event loops meet on no lock.
  // `http3`: the handshake is the QUIC listener's (only the log line differs).
  std::shared_ptr<const http::TlsCertificate> Select(std::string_view server_name, bool http3 = false);
  // True when Select(server_name) answers from memory, without a database read.
  bool Ready(std::string_view server_name);
  // From the stored records only; none when no record is usable (the miss is remembered for 5 s).
  std::shared_ptr<const http::TlsCertificate> Load(const std::string& lower_name);
  // A stored certificate changed: later handshakes read the records again.
  void Forget();

  size_t Loaded() const;

 private:
  std::shared_ptr<const http::TlsCertificate> Usable(const std::string& key);
  int64_t Now() const;

  Reader reader_;
  std::shared_ptr<const http::TlsCertificate> default_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const http::TlsCertificate>> loaded_;
  std::unordered_map<std::string, int64_t> misses_;
  // Bumped (under mu_) by Forget, so a load that raced it is not kept and
  // the per-thread copies of loaded_ know they are stale.
  std::atomic<uint64_t> generation_{0};
  const uint64_t id_;  // tells per-thread copies of different caches apart
};

}  // namespace tolvu::proxy
