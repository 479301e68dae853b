#include "proxy/rate_limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "foundation/coarse_clock.hpp"
#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Starts a new window when the bucket's one lies in an earlier second. Two
// stores, not one: a request at the turn of a second may be missed.
void RollWindow(RateBucket& b, int64_t now_sec) {
  if (b.window_start.load(std::memory_order_relaxed) < now_sec) {
    b.count.store(0, std::memory_order_relaxed);
    b.window_start.store(now_sec, std::memory_order_relaxed);
  }
}

bool Blocked(const RateBucket& b, int64_t now_ns) {
  int64_t until = b.blocked_until.load(std::memory_order_relaxed);
  return until > 0 && until > now_ns;
}

}  // namespace

BucketTable::Shard& BucketTable::ShardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::shared_ptr<RateBucket> BucketTable::LoadOrStore(std::string_view key) {
  Shard& s = ShardFor(key);
  {
    std::shared_lock l(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) return it->second;
  }
  std::unique_lock l(s.mu);
  auto [it, inserted] = s.map.try_emplace(std::string(key));
  if (inserted) it->second = std::make_shared<RateBucket>();
  return it->second;
}

std::shared_ptr<RateBucket> BucketTable::Find(std::string_view key) const {
  Shard& s = ShardFor(key);
  std::shared_lock l(s.mu);
  auto it = s.map.find(key);
  return it == s.map.end() ? nullptr : it->second;
}

size_t BucketTable::Size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock l(s.mu);
    n += s.map.size();
  }
  return n;
}

std::pair<size_t, size_t> BucketTable::Cleanup(int64_t now_sec, int64_t max_age_sec, size_t cap) {
  size_t stale = 0;
  std::vector<std::pair<int64_t, std::string>> left;
  for (auto& s : shards_) {
    std::unique_lock l(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      int64_t start = it->second->window_start.load(std::memory_order_relaxed);
      if (start == 0 || now_sec - start > max_age_sec) {
        it = s.map.erase(it);
        ++stale;
      } else {
        left.emplace_back(start, it->first);
        ++it;
      }
    }
  }
  size_t evicted = 0;
  if (left.size() > cap) {
    size_t excess = left.size() - cap;
    std::nth_element(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(excess - 1), left.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < excess; ++i) {
      Shard& s = ShardFor(left[i].second);
      std::unique_lock l(s.mu);
      evicted += s.map.erase(left[i].second);
    }
  }
  return {stale + evicted, evicted};
}

namespace {

std::atomic<uint64_t> g_limiter_serial{0};
// Addresses one thread remembers per limiter; past it the memo starts over.
constexpr size_t kMemoAddresses = 4096;
constexpr size_t kMemoLimiters = 4;

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// The buckets this thread found per address: a request of a known client
// touches no lock and no reference count shared with other loops, only the
// bucket's own counters (which every loop serving that client shares, so a
// limit stays per client across the process).
struct ProxyRateLimiter::Memo {
  uint64_t serial = 0;
  uint64_t generation = 0;
  std::unordered_map<std::string, Found, ViewHash, std::equal_to<>> found;
};

std::unique_ptr<ProxyRateLimiter::Memo>* ProxyRateLimiter::ThreadMemos() {
  thread_local std::unique_ptr<Memo> memos[kMemoLimiters];
  return memos;
}

namespace {
thread_local size_t t_limiter_memo_next = 0;
}  // namespace

ProxyRateLimiter::ProxyRateLimiter(store::Cache* cache, RateLimits limits, Clock clock)
    : cache_(cache),
      limits_(limits),
      clock_(std::move(clock)),
      serial_(g_limiter_serial.fetch_add(1, std::memory_order_relaxed) + 1) {}

ProxyRateLimiter::Memo& ProxyRateLimiter::LocalMemo() {
  Memo* memo = nullptr;
  std::unique_ptr<Memo>* memos = ThreadMemos();
  for (size_t i = 0; i < kMemoLimiters; ++i)
    if (memos[i] && memos[i]->serial == serial_) memo = memos[i].get();
  if (!memo) {
    auto& slot = memos[t_limiter_memo_next++ % kMemoLimiters];
    slot = std::make_unique<Memo>();
    slot->serial = serial_;
    slot->generation = generation_.load(std::memory_order_acquire);
    memo = slot.get();
  }
  uint64_t g = generation_.load(std::memory_order_acquire);
  if (memo->generation != g) {
    memo->found.clear();
    memo->generation = g;
  }
  return *memo;
}

// Windows are whole seconds and blocks last seconds: the coarse clock, a
// tick behind at most, serves every request at a fraction of the cost.
int64_t ProxyRateLimiter::Now() const { return clock_ ? clock_() : CoarseUnixNanos(); }

std::string ProxyRateLimiter::SubnetOf(std::string_view address) {
  std::string text(address);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    std::memset(b + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, b, out, sizeof out)) return "";
    // inet_ntop writes a masked mapped prefix as "::", as wanted ("::/64").
    return std::string(out) + "/64";
  }
  return "";
}

RateDecision ProxyRateLimiter::AllowRequest(std::string_view address, int64_t size) {
  Memo& memo = LocalMemo();
  auto known = memo.found.find(address);
  if (known == memo.found.end()) {
    std::string subnet = SubnetOf(address);
    if (subnet.empty()) return {};
    if (memo.found.size() >= kMemoAddresses) memo.found.clear();
    Found f{ip_.LoadOrStore(address), nullptr, std::move(subnet)};
    known = memo.found.try_emplace(std::string(address), std::move(f)).first;
  }
  Found& found = known->second;
  RateBucket* ip = found.ip.get();
  const std::string& subnet = found.subnet_text;

  const int64_t now_ns = Now();
  const int64_t now_sec = now_ns / kNsPerSec;

  if (Blocked(*ip, now_ns)) return {false, false, "ip_hard_limit_exceeded"};
  RollWindow(*ip, now_sec);
  int64_t n = ip->count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n > limits_.ip_hard) {
    int64_t secs = std::min<int64_t>(n / 100 + 5, 300);
    ip->blocked_until.store(now_ns + secs * kNsPerSec, std::memory_order_relaxed);
    LogWarn("Proxy: IP {} exceeded hard limit (count: {}), blocking for {}", address, n,
            DurationString(std::chrono::seconds(secs)));
    return {false, false, "ip_hard_limit_exceeded"};
  }

  int64_t count = ip->count.load(std::memory_order_relaxed);
  if (count > limits_.ip_soft) {
    LogDebug("Proxy: IP {} exceeded soft limit ({}/{})", address, count, limits_.ip_soft);
    return {false, true, "ip_soft_limit_exceeded"};
  }

  // The subnet's bucket is made by the first request that gets this far, as the table had it.
  if (!found.subnet) found.subnet = subnet_.LoadOrStore(subnet);
  RateBucket* sn = found.subnet.get();
  if (Blocked(*sn, now_ns)) return {false, true, "subnet_rate_limit_exceeded"};
  RollWindow(*sn, now_sec);
  int64_t m = sn->count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (m > limits_.subnet_limit) {
    int64_t secs = std::min<int64_t>(m / 200 + 10, 600);
    sn->blocked_until.store(now_ns + secs * kNsPerSec, std::memory_order_relaxed);
    LogDebug("Proxy: Subnet {} rate limit exceeded (count: {}), blocking for {}", subnet, m,
             DurationString(std::chrono::seconds(secs)));
    return {false, true, "subnet_rate_limit_exceeded"};
  }
  if (m > limits_.subnet_warning)
    LogDebug("Proxy: Subnet {} near rate limit ({}/{})", subnet, m, limits_.subnet_warning);

  if (size > 512 && cache_) {
    std::string key = fmt::format("proxy_ratelimit_amp:{}", address);
    int64_t total = 0;
    if (auto v = cache_->Get(key)) {
      if (auto i = v->AsInt()) total = *i;
    }
    total += size;
    cache_->Set(key, store::CacheValue::Int(total), std::chrono::seconds(1));
    if (total > limits_.amplification) {
      LogWarn("Proxy: IP {} exceeded amplification limit ({}/{} bytes)", address, total, limits_.amplification);
      return {false, true, "amplification_limit_exceeded"};
    }
  }
  return {};
}

void ProxyRateLimiter::Cleanup() {
  int64_t now_sec = Now() / kNsPerSec;
  auto [ip_removed, ip_evicted] = ip_.Cleanup(now_sec, 600, limits_.ip_bucket_cap);
  if (ip_evicted > 0)
    LogWarn("Proxy: Rate limiter IP bucket limit reached ({}), evicted {} oldest entries", limits_.ip_bucket_cap,
            ip_evicted);
  auto [sn_removed, sn_evicted] = subnet_.Cleanup(now_sec, 600, limits_.subnet_bucket_cap);
  // Raised once the buckets are gone, not before: a memo filled in between
  // would keep a removed bucket under the new generation, and its thread
  // would count that client apart from the others until the next cleanup.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (sn_evicted > 0)
    LogWarn("Proxy: Rate limiter subnet bucket limit reached ({}), evicted {} oldest entries",
            limits_.subnet_bucket_cap, sn_evicted);
  if (ip_removed > 0 || sn_removed > 0)
    LogDebug("Proxy: Rate limiter cleanup: removed {} IP buckets and {} subnet buckets (totals: {} IPs, {} subnets)",
             ip_removed, sn_removed, ip_.Size(), subnet_.Size());
}

}  // namespace tolvu::proxy
