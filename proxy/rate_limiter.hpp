#pragma once
// Per-address and per-subnet request limits in one-second windows, with
// blocks for addresses and subnets that go over their hard limits and an
// optional cap on the bytes one address moves within a short time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

struct RateBucket {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> window_start{0};   // Unix seconds; 0 until the first count
  std::atomic<int64_t> blocked_until{0};  // Unix nanoseconds
};

struct RateLimits {
  int64_t subnet_warning = 2000000;
  int64_t subnet_limit = 3000000;
  int64_t ip_soft = 500000;
  int64_t ip_hard = 1000000;
  int64_t amplification = 104857600;
  size_t ip_bucket_cap = 100000;
  size_t subnet_bucket_cap = 20000;
};

struct RateDecision {
  bool allowed = true;
  bool soft = false;
  std::string_view reason;  // static text
};

// A concurrent table of buckets, split in shards so lookups of different keys
// rarely meet on one lock. Buckets are shared so a cleanup never frees one a
// request still holds.
class BucketTable {
 public:
  std::shared_ptr<RateBucket> LoadOrStore(std::string_view key);
  std::shared_ptr<RateBucket> Find(std::string_view key) const;
  size_t Size() const;
  // Removes stale buckets, then the oldest past the cap; returns (stale + evicted, evicted).
  std::pair<size_t, size_t> Cleanup(int64_t now_sec, int64_t max_age_sec, size_t cap);

 private:
  static constexpr size_t kShards = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<RateBucket>, Hash, std::equal_to<>> map;
  };
  Shard& ShardFor(std::string_view key) const;
  mutable Shard shards_[kShards];
};

class ProxyRateLimiter {
 public:
  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  // cache holds the amplification totals; it may be null (no amplification check).
  explicit ProxyRateLimiter(store::Cache* cache, RateLimits limits = {}, Clock clock = {});

  RateDecision AllowRequest(std::string_view address, int64_t size);
  // One cleanup pass (the owner runs it every 300 seconds).
  void Cleanup();

  size_t IpBuckets() const { return ip_.Size(); }
  size_t SubnetBuckets() const { return subnet_.Size(); }
  std::shared_ptr<RateBucket> IpBucket(std::string_view address) const { return ip_.Find(address); }
  std::shared_ptr<RateBucket> SubnetBucket(std::string_view subnet) const { return subnet_.Find(subnet); }
  const RateLimits& limits() const { return limits_; }

  // "192.0.2.0/24" for IPv4, the /64 for IPv6 (mapped addresses included); "" when not an address.
  static std::string SubnetOf(std::string_view address);

 private:
  // An address's two buckets as one thread last found them.
  struct Found {
    std::shared_ptr<RateBucket> ip, subnet;
    std::string subnet_text;
  };
  struct Memo;
  // The calling thread's memos of the last few limiters it used.
  static std::unique_ptr<Memo>* ThreadMemos();
  // The calling thread's memo of this limiter, emptied when a cleanup ran since.
  Memo& LocalMemo();
  int64_t Now() const;

  store::Cache* cache_;
  RateLimits limits_;
  Clock clock_;
  BucketTable ip_;
  BucketTable subnet_;
  const uint64_t serial_;  // tells this limiter from an earlier one at the same address
  // Raised by every cleanup: a thread's memo may hold buckets it removed.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace tolvu::proxy
