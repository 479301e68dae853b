/*
 * Picks the TLS certificate for a server name by looking first in a copy kept by the thread, then
 * in the shared map under mu_, then in the stored records through reader_. A name without a usable
 * record is held as a miss for a while, so repeated handshakes for it do not read the records
 * again. Forget raises a generation number that ties the layers together: thread copies with an
 * older number are emptied on next use, and a load that began under an older number is not stored.
 */
#include "proxy/certificates.hpp"

#include <algorithm>
#include <chrono>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::proxy {
namespace {
constexpr int64_t kMissLifetimeNs = 5'000'000'000;
}

namespace {

// Ids start at 1, so the owner 0 of a fresh LocalCerts matches no cache.
std::atomic<uint64_t> next_cache_id{1};
constexpr size_t kLocalCap = 1024;

struct LocalCerts {
  uint64_t owner = 0;
  uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const http::TlsCertificate>> loaded;
};

// This thread's copy for cache `id` at `gen`, emptied when it was another's.
LocalCerts& Local(uint64_t id, uint64_t gen) {
  // There is one copy per thread, not per cache: two caches used in turn on one thread empty it at
  // each change.
  thread_local LocalCerts local;
  if (local.owner != id || local.generation != gen) {
    local.owner = id;
    local.generation = gen;
    local.loaded.clear();
  }
  return local;
}

}  // namespace

CertificateCache::CertificateCache(Reader reader, std::shared_ptr<const http::TlsCertificate> default_cert, Clock clock)
    : reader_(std::move(reader)),
      default_(std::move(default_cert)),
      clock_(std::move(clock)),
      id_(next_cache_id.fetch_add(1)) {}

int64_t CertificateCache::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null covers a missing or inactive record, an empty key half and PEM that does not parse, so Load
// simply goes on to its next candidate.
std::shared_ptr<const http::TlsCertificate> CertificateCache::Usable(const std::string& key) {
  auto rec = reader_(key);
  if (!rec || rec->state != "active" || rec->publicKey.empty() || rec->privateKey.empty()) return nullptr;
  auto cert = http::TlsCertificate::FromPem(rec->publicKey, rec->privateKey);
  if (!cert) {
    LogDebug("Proxy: Stored certificate at {} is unusable: {}", key, cert.error());
    return nullptr;
  }
  return *cert;
}

std::shared_ptr<const http::TlsCertificate> CertificateCache::Load(const std::string& name) {
  // Noted before the records are read, because mu_ is not held during the reads and Forget may run
  // meanwhile.
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    gen = generation_.load(std::memory_order_relaxed);
    auto it = misses_.find(name);
    if (it != misses_.end()) {
      if (it->second > Now()) return nullptr;
      misses_.erase(it);
    }
  }
  // The caller gets the certificate even if Forget ran meanwhile; it is then just not stored.
  auto keep = [&](std::shared_ptr<const http::TlsCertificate> c) {
    std::lock_guard l(mu_);
    if (gen == generation_.load(std::memory_order_relaxed)) {
      loaded_[name] = c;
      misses_.erase(name);
    }
    return c;
  };
  if (auto c = Usable("/certs/" + name)) {
    LogDebug("Proxy: Loaded cert for domain {} from DB", name);
    return keep(std::move(c));
  }
  // Nearest parent first: a.b.c tries /certs/.b.c, then /certs/.c, and the catch-all follows after
  // the loop.
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (dot + 1 >= name.size()) break;
    if (auto c = Usable("/certs/." + name.substr(dot + 1))) {
      LogDebug("Proxy: Loaded wildcard cert for domain {} from DB", name);
      return keep(std::move(c));
    }
  }
  if (auto c = Usable("/certs/.*")) {
    LogDebug("Proxy: Loaded catch-all wildcard cert for domain {} from DB", name);
    return keep(std::move(c));
  }
  std::lock_guard l(mu_);
  // A miss found before a Forget must not be recorded after it, or it would hide a newly stored
  // certificate until it expired.
  if (gen == generation_.load(std::memory_order_relaxed)) misses_[name] = Now() + kMissLifetimeNs;
  return nullptr;
}

std::shared_ptr<const http::TlsCertificate> CertificateCache::Select(std::string_view server_name, bool http3) {
  if (server_name.empty()) return default_;
  std::string name = AsciiLower(server_name);
  uint64_t gen = generation_.load(std::memory_order_acquire);
  LocalCerts& local = Local(id_, gen);
  if (auto it = local.loaded.find(name); it != local.loaded.end()) return it->second;
  {
    std::lock_guard l(mu_);
    auto it = loaded_.find(name);
    // The thread's copy is labelled with gen, so only an entry of that same generation goes into
    // it; a newer one is still served below.
    if (it != loaded_.end() && generation_.load(std::memory_order_relaxed) == gen) {
      if (local.loaded.size() >= kLocalCap) local.loaded.clear();  // names come from clients
      local.loaded.emplace(name, it->second);
      return it->second;
    }
    if (it != loaded_.end()) return it->second;
  }
  if (auto c = Load(name)) return c;
  if (http3)
    LogDebug("Proxy: HTTP3 No cert found for domain {}, using default", name);
  else
    LogDebug("Proxy: No cert found for domain {}, using default", name);
  return default_;
}

bool CertificateCache::Ready(std::string_view server_name) {
  if (server_name.empty()) return true;
  std::string name = AsciiLower(server_name);
  LocalCerts& local = Local(id_, generation_.load(std::memory_order_acquire));
  if (local.loaded.contains(name)) return true;
  std::lock_guard l(mu_);
  if (loaded_.contains(name)) return true;
  auto miss = misses_.find(name);
  // An unexpired miss counts as ready, since Select then answers with the default without a read.
  return miss != misses_.end() && miss->second > Now();
}

void CertificateCache::Forget() {
  std::lock_guard l(mu_);
  // Raised under mu_, so a racing Load either stored its result before the clearing below or sees
  // the new number and stores nothing.
  generation_.fetch_add(1, std::memory_order_release);
  loaded_.clear();
  misses_.clear();
}

size_t CertificateCache::Loaded() const {
  std::lock_guard l(mu_);
  return loaded_.size();
}

}  // namespace tolvu::proxy
