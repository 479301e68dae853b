#include "proxy/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

constexpr int64_t kSec = 1000000000;

struct FakeClock {
  int64_t now = 1'700'000'000 * kSec + 100;
  ProxyRateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

// Small limits keep the ladders quick; one test runs the real ones.
RateLimits Small() {
  RateLimits l;
  l.ip_soft = 5;
  l.ip_hard = 10;
  l.subnet_warning = 20;
  l.subnet_limit = 30;
  l.amplification = 10000;
  l.ip_bucket_cap = 3;
  l.subnet_bucket_cap = 2;
  return l;
}

TEST(ProxyRateLimiter, IpLadderSoftThenHardWithBlock) {
  FakeClock clock;
  ProxyRateLimiter rl(nullptr, Small(), clock.fn());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 0).allowed) << i;
  for (int i = 6; i <= 10; ++i) {
    auto d = rl.AllowRequest("192.0.2.1", 0);
    EXPECT_FALSE(d.allowed);
    EXPECT_TRUE(d.soft);
    EXPECT_EQ(d.reason, "ip_soft_limit_exceeded");
  }
  auto hard = rl.AllowRequest("192.0.2.1", 0);
  EXPECT_FALSE(hard.allowed);
  EXPECT_FALSE(hard.soft);
  EXPECT_EQ(hard.reason, "ip_hard_limit_exceeded");
  // Blocked for 11/100 + 5 = 5 s: later seconds stay refused and are not counted.
  int64_t counted = rl.IpBucket("192.0.2.1")->count.load();
  clock.now += 4 * kSec;
  EXPECT_EQ(rl.AllowRequest("192.0.2.1", 0).reason, "ip_hard_limit_exceeded");
  EXPECT_EQ(rl.IpBucket("192.0.2.1")->count.load(), counted);
  clock.now += 1 * kSec;  // the block has ended: a fresh window
  EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 0).allowed);
  EXPECT_EQ(rl.IpBucket("192.0.2.1")->count.load(), 1);
  // Other addresses never saw the block.
  EXPECT_TRUE(rl.AllowRequest("192.0.2.2", 0).allowed);
}

TEST(ProxyRateLimiter, RealLimitsBlockForFiveMinutes) {
  FakeClock clock;
  ProxyRateLimiter rl(nullptr, RateLimits{}, clock.fn());
  for (int i = 1; i <= 500000; ++i) ASSERT_TRUE(rl.AllowRequest("198.51.100.9", 0).allowed) << i;
  for (int i = 500001; i <= 1000000; ++i)
    ASSERT_EQ(rl.AllowRequest("198.51.100.9", 0).reason, "ip_soft_limit_exceeded");
  EXPECT_EQ(rl.AllowRequest("198.51.100.9", 0).reason, "ip_hard_limit_exceeded");
  clock.now += 299 * kSec;
  EXPECT_EQ(rl.AllowRequest("198.51.100.9", 0).reason, "ip_hard_limit_exceeded");
  clock.now += 1 * kSec;
  EXPECT_TRUE(rl.AllowRequest("198.51.100.9", 0).allowed);
}

TEST(ProxyRateLimiter, WindowsFollowTheWallClockSecond) {
  FakeClock clock;
  clock.now = 1'700'000'000 * kSec + kSec - 1;  // the last nanosecond of a second
  ProxyRateLimiter rl(nullptr, Small(), clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 0).allowed);
  clock.now += 1;  // next second: counting starts again
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 0).allowed);
  EXPECT_FALSE(rl.AllowRequest("192.0.2.1", 0).allowed);
}

TEST(ProxyRateLimiter, SubnetLadderAndBlock) {
  FakeClock clock;
  ProxyRateLimiter rl(nullptr, Small(), clock.fn());
  // Thirty addresses of one /24 pass one each; the 31st request blocks the subnet.
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(rl.AllowRequest("192.0.2." + std::to_string(i), 0).allowed) << i;
  auto d = rl.AllowRequest("192.0.2.200", 0);
  EXPECT_FALSE(d.allowed);
  EXPECT_TRUE(d.soft);
  EXPECT_EQ(d.reason, "subnet_rate_limit_exceeded");
  // Blocked 31/200 + 10 = 10 s, for every address of the subnet, not for its neighbours.
  clock.now += 9 * kSec;
  EXPECT_EQ(rl.AllowRequest("192.0.2.77", 0).reason, "subnet_rate_limit_exceeded");
  EXPECT_TRUE(rl.AllowRequest("192.0.3.1", 0).allowed);
  clock.now += 1 * kSec;
  EXPECT_TRUE(rl.AllowRequest("192.0.2.77", 0).allowed);
}

TEST(ProxyRateLimiter, SubnetsOfAddresses) {
  EXPECT_EQ(ProxyRateLimiter::SubnetOf("192.0.2.200"), "192.0.2.0/24");
  EXPECT_EQ(ProxyRateLimiter::SubnetOf("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ProxyRateLimiter::SubnetOf("::ffff:192.0.2.1"), "::/64");
  EXPECT_EQ(ProxyRateLimiter::SubnetOf("example.com"), "");
  EXPECT_EQ(ProxyRateLimiter::SubnetOf("192.0.2.1:80"), "");
}

TEST(ProxyRateLimiter, NonAddressesPassWithoutBuckets) {
  ProxyRateLimiter rl(nullptr, Small());
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(rl.AllowRequest("example.com", 0).allowed);
    EXPECT_TRUE(rl.AllowRequest("192.0.2.1:80", 0).allowed);
  }
  EXPECT_EQ(rl.IpBuckets(), 0u);
  EXPECT_EQ(rl.SubnetBuckets(), 0u);
}

TEST(ProxyRateLimiter, AmplificationTotalsInTheCache) {
  test::TempDir dir;
  auto cache = store::NewCache(4, 1 << 20, dir.path());
  FakeClock clock;
  RateLimits l = Small();
  l.ip_soft = l.ip_hard = 1000;
  ProxyRateLimiter rl(cache.get(), l, clock.fn());
  // 512 bytes never count.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 512).allowed);
  EXPECT_FALSE(cache->Get("proxy_ratelimit_amp:192.0.2.1"));
  // 513 + ... up to the limit pass; the next one goes over.
  EXPECT_TRUE(rl.AllowRequest("198.51.100.2", 513).allowed);
  EXPECT_TRUE(rl.AllowRequest("198.51.100.2", 10000 - 513).allowed);
  auto d = rl.AllowRequest("198.51.100.2", 513);
  EXPECT_FALSE(d.allowed);
  EXPECT_TRUE(d.soft);
  EXPECT_EQ(d.reason, "amplification_limit_exceeded");
  EXPECT_EQ(cache->Get("proxy_ratelimit_amp:198.51.100.2")->AsInt(), 10513);
  // After a pause of more than a second the total starts again.
  clock.now += 2 * kSec;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the cache's own clock runs the lifetime
  EXPECT_TRUE(rl.AllowRequest("198.51.100.2", 9000).allowed);
  cache->Stop();
}

TEST(ProxyRateLimiter, CleanupDropsStaleThenOldest) {
  FakeClock clock;
  ProxyRateLimiter rl(nullptr, Small(), clock.fn());
  const int64_t t0 = clock.now;
  // Window starts 601, 600, 10, 5, 3 and 1 s before the cleanup, one address and subnet each.
  int ages[] = {601, 600, 10, 5, 3, 1};
  for (int i = 0; i < 6; ++i) {
    clock.now = t0 - ages[i] * kSec;
    ASSERT_TRUE(rl.AllowRequest(fmt::format("10.{}.0.1", i), 0).allowed);
  }
  clock.now = t0;
  rl.Cleanup();
  // The 601 s one is stale; of the five left the cap of 3 keeps the newest.
  EXPECT_EQ(rl.IpBuckets(), 3u);
  EXPECT_FALSE(rl.IpBucket("10.0.0.1"));
  EXPECT_FALSE(rl.IpBucket("10.1.0.1"));
  EXPECT_FALSE(rl.IpBucket("10.2.0.1"));
  EXPECT_TRUE(rl.IpBucket("10.3.0.1"));
  EXPECT_TRUE(rl.IpBucket("10.5.0.1"));
  EXPECT_EQ(rl.SubnetBuckets(), 2u);
  EXPECT_TRUE(rl.SubnetBucket("10.5.0.0/24"));
  EXPECT_TRUE(rl.SubnetBucket("10.4.0.0/24"));
}

// Each thread remembers the buckets it found; the limits still count one
// client across every thread, and a bucket a cleanup removed is never
// counted into again by a thread that remembered it.
TEST(ProxyRateLimiter, LimitsCountAClientAcrossThreadsAndCleanups) {
  FakeClock clock;
  ProxyRateLimiter rl(nullptr, Small(), clock.fn());
  auto on_other_thread = [&](int n) {
    std::vector<RateDecision> out;
    std::thread t([&] {
      for (int i = 0; i < n; ++i) out.push_back(rl.AllowRequest("192.0.2.1", 0));
    });
    t.join();
    return out;
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 0).allowed);
  for (const auto& d : on_other_thread(2)) EXPECT_TRUE(d.allowed);
  EXPECT_EQ(rl.AllowRequest("192.0.2.1", 0).reason, "ip_soft_limit_exceeded");  // the sixth of the second
  EXPECT_EQ(rl.IpBucket("192.0.2.1")->count.load(), 6);

  // The bucket goes stale and is removed; this thread still remembers it.
  clock.now += 601 * kSec;
  rl.Cleanup();
  EXPECT_FALSE(rl.IpBucket("192.0.2.1"));
  EXPECT_TRUE(rl.AllowRequest("192.0.2.1", 0).allowed);
  ASSERT_TRUE(rl.IpBucket("192.0.2.1"));
  EXPECT_EQ(rl.IpBucket("192.0.2.1")->count.load(), 1);
  for (const auto& d : on_other_thread(4)) EXPECT_TRUE(d.allowed);
  EXPECT_EQ(rl.IpBucket("192.0.2.1")->count.load(), 5);
  EXPECT_FALSE(rl.AllowRequest("192.0.2.1", 0).allowed);
  EXPECT_EQ(rl.SubnetBucket("192.0.2.0/24")->count.load(), 5);
}

TEST(ProxyRateLimiter, ExactlySixHundredSecondsStays) {
  FakeClock clock;
  ProxyRateLimiter rl(nullptr, Small(), clock.fn());
  int64_t t0 = clock.now;
  clock.now = t0 - 600 * kSec;
  ASSERT_TRUE(rl.AllowRequest("10.9.0.1", 0).allowed);
  clock.now = t0;
  rl.Cleanup();
  EXPECT_TRUE(rl.IpBucket("10.9.0.1"));
}

}  // namespace
}  // namespace tolvu::proxy
