#pragma once
// The request check the proxy calls for every proxied HTTP request: the
// blocklist on every request, then (sampled under load) the inline rules of
// the active ruleset. It takes no lock: counters are atomic, the ruleset and
// the blocklist are immutable snapshots read by one atomic load each.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/time.hpp"
#include "mesh/mesh_net.hpp"
#include "proxy/waf_checker.hpp"
#include "waf/blocklist.hpp"
#include "waf/ruleset.hpp"
#include "waf/snapshot_slot.hpp"

namespace tolvu::waf {

// One blocked request as the WAF log records it.
struct WafLogEntry {
  Time time;  // zero: stamped when recorded
  std::string client_ip;
  std::string method;
  std::string host;
  std::string path;
  std::string action;  // "block" or "suspect"
  std::string rule_id;
  std::string category;
  std::string reason;
};

// Where the check hands its log entries; Record must never wait.
class WafLogSink {
 public:
  virtual ~WafLogSink() = default;
  virtual void Record(WafLogEntry entry) = 0;
};

struct WafSettings {
  bool blocking = false;
  int64_t scan_sample_threshold = 5000;  // requests per second scanned in full
  int64_t max_block_entries = 100000;
  std::vector<mesh::IpNet> allowlist;
};

struct WafCounters {
  uint64_t checks = 0;
  uint64_t blocked = 0;
  uint64_t suspect = 0;
  uint64_t scanned = 0;
};

// Entries that parse as a CIDR prefix or a single address (stored as /32 or
// /128); others are logged and skipped. Entries are not trimmed.
std::vector<mesh::IpNet> ParseAllowlist(const std::vector<std::string>& entries);

// IPv4-mapped IPv6 addresses become IPv4 addresses.
mesh::IpAddr Unmapped(const mesh::IpAddr& a);

class WafEngine : public proxy::WafChecker {
 public:
  // Settings are taken as given; defaults for zero values are the caller's.
  // clock: a test's clock; unset, the system's (see Blocklist; the sampling
  // second comes from the coarse clock).
  explicit WafEngine(WafSettings settings, NanoClock clock = {});

  proxy::WafVerdict Check(const mesh::IpAddr& client, std::string_view method, std::string_view host,
                          std::string_view path, std::string_view raw_query, std::string_view user_agent) override;

  // Adaptive sampling: every request is scanned up to the threshold per
  // second; above it one in count/threshold of the next second's requests.
  bool ShouldScan();

  std::shared_ptr<const Ruleset> ruleset() const { return ruleset_.Load(); }
  void SetRuleset(std::shared_ptr<const Ruleset> rs) { ruleset_.Store(std::move(rs)); }
  Blocklist& blocklist() { return blocklist_; }
  const Blocklist& blocklist() const { return blocklist_; }
  bool BlockingEnabled() const { return blocking_.load(std::memory_order_relaxed); }
  int64_t SampleEvery() const { return sample_every_.load(std::memory_order_relaxed); }
  bool IsAllowlisted(const mesh::IpAddr& a) const;
  size_t AllowlistSize() const { return allowlist_.size(); }
  const std::vector<mesh::IpNet>& AllowlistPrefixes() const { return allowlist_; }
  WafCounters Counters() const;

  // Set before the engine is published; the check only reads it.
  void SetLogSink(std::shared_ptr<WafLogSink> sink) { log_ = std::move(sink); }

 private:
  NanoClock clock_;
  std::atomic<bool> blocking_;
  const int64_t threshold_;
  const std::vector<mesh::IpNet> allowlist_;
  Blocklist blocklist_;
  SnapshotSlot<Ruleset> ruleset_;
  std::shared_ptr<WafLogSink> log_;

  // The counts of the threads that share a stripe (a thread takes one by
  // the order it first checked in): a check writes no cache line that
  // another loop writes; readers add the stripes up.
  struct alignas(64) Stripe {
    std::atomic<uint64_t> checks{0};
    std::atomic<uint64_t> blocked{0};
    std::atomic<uint64_t> suspect{0};
    std::atomic<uint64_t> scanned{0};
    std::atomic<int64_t> second_count{0};  // requests in the current sampling second
    std::atomic<uint64_t> sample_counter{0};
  };
  static constexpr size_t kStripes = 64;
  Stripe& LocalStripe();
  int64_t NowSecond() const;

  std::atomic<int64_t> second_{0};
  std::atomic<int64_t> sample_every_{1};
  std::array<Stripe, kStripes> stripes_;
  std::atomic<uint64_t> decisions_{0};
};

}  // namespace tolvu::waf
