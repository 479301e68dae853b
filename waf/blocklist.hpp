#pragma once
// Whom the WAF refuses: blocked client addresses and networks, each with an
// expiry, a reason, the rule that caused it and an offense number, plus the
// offense tracker that picks growing block durations. Memory only.
//
// Readers (every proxied request) take one atomic load of an immutable
// snapshot; writers build a new snapshot under a mutex and swap it in.
// Exact addresses (an IPv4 address, an IPv6 /64) and networks live in
// separate tables, and a network block covers its whole range.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/time.hpp"
#include "mesh/mesh_net.hpp"
#include "waf/snapshot_slot.hpp"

namespace tolvu::waf {

// Unix time in nanoseconds; tests replace it.
using NanoClock = std::function<int64_t()>;
int64_t SystemNanos();

// Every block lasts at least this and at most that, whatever the caller asks.
inline constexpr Duration kMinBlockDuration = std::chrono::seconds(1);
inline constexpr Duration kMaxBlockDuration = std::chrono::hours(24);
Duration ClampBlockDuration(Duration d);

using BlockKey = std::array<uint8_t, 16>;  // IPv6 form; IPv4 as ::ffff:a.b.c.d

// IPv4: the address; IPv6: its /64 network.
BlockKey ExactBlockKey(const mesh::IpAddr& a);
// IPv4: the /24 network; IPv6: the /48 network.
mesh::IpNet PrefixOf(const mesh::IpAddr& a);

struct BlockEntry {
  int64_t expires_at = 0;  // Unix nanoseconds
  std::string reason;
  std::string rule_id;
  int offense_count = 0;
};

// One live entry as the API lists it.
struct BlockInfo {
  std::string key;  // address text, no prefix length
  std::string reason;
  std::string rule_id;
  int64_t expires_at = 0;
  int offense_count = 0;
  bool operator==(const BlockInfo&) const = default;
};

// Loopback (127.0.0.0/8, ::1) and private (RFC 1918, fc00::/7) addresses.
bool IsExemptAddress(const mesh::IpAddr& a);

class Blocklist {
 public:
  // clock: a test's clock; unset, the expiries stored and listed come from
  // the precise clock and the check on every request reads the coarse one (a
  // block may outlast its expiry by one tick).
  explicit Blocklist(int64_t capacity, NanoClock clock = {});

  bool IsBlocked(const mesh::IpAddr& a) const { return BlockReason(a).has_value(); }
  // The reason of a live entry covering the address: its exact entry first,
  // then the most specific network holding it.
  std::optional<std::string> BlockReason(const mesh::IpAddr& a) const;

  // Exempt addresses and networks are skipped silently; a full table refuses
  // new keys (WARN) but still refreshes existing ones.
  void Block(const mesh::IpAddr& a, Duration d, std::string reason, std::string rule_id, int offense);
  void BlockPrefix(const mesh::IpNet& net, Duration d, std::string reason);
  // Removes the address's exact entry and every network block whose network
  // address it is (the key the list shows).
  void Unblock(const mesh::IpAddr& a);

  size_t Count() const;  // live entries
  std::vector<BlockInfo> Entries() const;
  // Removes expired entries; returns how many.
  size_t Cleanup();

  int64_t capacity() const { return capacity_; }

 private:
  struct KeyHash {
    size_t operator()(const BlockKey& k) const;
  };
  struct NetKey {
    int bits = 0;  // prefix length over the 16-byte form (IPv4 /24 = 120)
    BlockKey net{};
    auto operator<=>(const NetKey&) const = default;
  };
  struct Tables {
    std::unordered_map<BlockKey, std::shared_ptr<const BlockEntry>, KeyHash> exact;
    std::map<NetKey, std::shared_ptr<const BlockEntry>> networks;
    // Distinct prefix lengths present, longest first, with their use counts.
    std::map<int, int, std::greater<>> lengths;
    size_t Size() const { return exact.size() + networks.size(); }
  };
  // Builds a changed copy under the writer mutex and publishes it.
  void Insert(std::optional<BlockKey> exact, std::optional<NetKey> net, BlockEntry entry, const std::string& shown);

  int64_t Now() const { return clock_ ? clock_() : SystemNanos(); }
  int64_t CheckNow() const;

  int64_t capacity_;
  NanoClock clock_;
  std::mutex write_mu_;
  SnapshotSlot<Tables> tables_;
};

// How often the analyzer had to block one source; a record idle for more
// than 24 hours starts again at 1.
class OffenseTracker {
 public:
  explicit OffenseTracker(NanoClock clock = SystemNanos) : clock_(std::move(clock)) {}
  int RecordOffense(const std::string& source_key);

 private:
  struct Record {
    int count = 0;
    int64_t last = 0;
  };
  NanoClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace tolvu::waf
