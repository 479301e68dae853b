#include "waf/blocklist.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/mesh/mesh_log_capture.hpp"

namespace tolvu::waf {
namespace {

using namespace std::chrono_literals;
using mesh::test::LogCapture;

mesh::IpAddr Ip(std::string_view s) {
  auto a = mesh::IpAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(mesh::IpAddr{});
}
mesh::IpNet Net(std::string_view s) {
  auto n = mesh::ParseCidr(s);
  EXPECT_TRUE(n.has_value()) << s;
  return n.value_or(mesh::IpNet{});
}

struct FakeClock {
  int64_t now = int64_t{1'800'000'000} * 1'000'000'000;
  NanoClock Fn() {
    return [this] { return now; };
  }
  void Advance(Duration d) { now += d.count(); }
};

TEST(Blocklist, ExactKeysAndNetworksCoverWhatTheyShould) {
  FakeClock clock;
  Blocklist bl(100, clock.Fn());
  bl.Block(Ip("2001:db8:1:2::1"), 5min, "v6", "r", 1);
  bl.BlockPrefix(Net("198.51.100.0/24"), 5min, "net24");
  bl.BlockPrefix(Net("203.0.0.0/16"), 5min, "net16");
  bl.BlockPrefix(Net("2001:db8:9::/48"), 5min, "net48");
  bl.Block(Ip("192.0.2.0"), 5min, "dot-zero", "r", 1);

  struct Case {
    const char* addr;
    const char* reason;  // "" = not blocked
  } cases[] = {
      {"2001:db8:1:2::ffff", "v6"},  // same /64
      {"2001:db8:1:3::1", ""},
      {"198.51.100.77", "net24"},
      {"198.51.101.77", ""},
      {"203.0.200.1", "net16"},  // a /16 covers all of its range
      {"2001:db8:9:ffff::1", "net48"},
      {"2001:db8:a::1", ""},
      {"192.0.2.0", "dot-zero"},
      {"192.0.2.1", ""},                 // an exact block of a .0 address is not a network block
      {"::ffff:198.51.100.5", "net24"},  // mapped form is the IPv4 address
  };
  for (const auto& c : cases) {
    auto r = bl.BlockReason(Ip(c.addr));
    EXPECT_EQ(r.value_or(""), c.reason) << c.addr;
    EXPECT_EQ(bl.IsBlocked(Ip(c.addr)), *c.reason != 0) << c.addr;
  }
  EXPECT_EQ(bl.Count(), 5u);

  // The network's address is the key shown and the key that removes it.
  bool shown = false;
  for (const auto& e : bl.Entries()) {
    if (e.key == "198.51.100.0") {
      shown = true;
      EXPECT_EQ(e.rule_id, "");
      EXPECT_EQ(e.offense_count, 0);
      EXPECT_EQ(e.expires_at, clock.now + Duration(5min).count());
    }
  }
  EXPECT_TRUE(shown);
  bl.Unblock(Ip("198.51.100.0"));
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.77")));
  bl.Unblock(Ip("2001:db8:1:2::99"));  // any address of the /64
  EXPECT_FALSE(bl.IsBlocked(Ip("2001:db8:1:2::1")));
  bl.Unblock(Ip("198.51.100.7"));  // not blocked: no effect, no failure
  EXPECT_EQ(bl.Count(), 3u);
}

TEST(Blocklist, ExpiryCleanupAndClamping) {
  FakeClock clock;
  Blocklist bl(100, clock.Fn());
  bl.Block(Ip("198.51.100.7"), 10s, "short", "r", 1);
  bl.Block(Ip("198.51.100.8"), 0s, "zero", "r", 1);         // raised to the minimum
  bl.Block(Ip("198.51.100.9"), 24h * 365, "long", "r", 1);  // cut to the maximum
  bl.Block(Ip("198.51.100.10"), -5h, "negative", "r", 1);
  for (const auto& e : bl.Entries()) {
    int64_t left = e.expires_at - clock.now;
    EXPECT_GE(left, kMinBlockDuration.count()) << e.key;
    EXPECT_LE(left, kMaxBlockDuration.count()) << e.key;
  }
  clock.Advance(11s);
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.7")));
  EXPECT_TRUE(bl.IsBlocked(Ip("198.51.100.9")));
  EXPECT_EQ(bl.Count(), 1u);
  EXPECT_EQ(bl.Entries().size(), 1u);
  // Expired keys still count against the capacity until cleaned up.
  LogCapture cap;
  EXPECT_EQ(bl.Cleanup(), 3u);
  EXPECT_NE(cap.Take().find("Blocklist: Cleaned up 3 expired entries"), std::string::npos);
  EXPECT_EQ(bl.Cleanup(), 0u);
  clock.Advance(25h);
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.9")));
}

// Without a test clock the check reads the coarse clock and the stored
// expiry the precise one: a block is in force at once, its listed expiry is
// no earlier than the precise time it was made plus its length, and an
// expired one (network or address) no longer blocks.
TEST(Blocklist, SystemClocksBlockAtOnceAndListThePreciseExpiry) {
  Blocklist bl(100);
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.7")));  // an empty list answers without a clock read
  const int64_t before = SystemNanos();
  bl.Block(Ip("198.51.100.7"), 1s, "exact", "r", 1);
  bl.BlockPrefix(Net("203.0.113.0/24"), 1s, "net");
  const int64_t after = SystemNanos();
  EXPECT_EQ(bl.BlockReason(Ip("198.51.100.7")), "exact");
  EXPECT_EQ(bl.BlockReason(Ip("203.0.113.9")), "net");
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.8")));
  for (const auto& e : bl.Entries()) {
    EXPECT_GE(e.expires_at, before + Duration(1s).count()) << e.key;
    EXPECT_LE(e.expires_at, after + Duration(1s).count()) << e.key;
  }
  // Past the expiry by far more than a tick of the coarse clock.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.7")));
  EXPECT_FALSE(bl.IsBlocked(Ip("203.0.113.9")));
}

TEST(Blocklist, CapacityRefusesNewKeysButRefreshesExistingOnes) {
  FakeClock clock;
  Blocklist bl(2, clock.Fn());
  bl.Block(Ip("198.51.100.1"), 1min, "a", "r", 1);
  bl.Block(Ip("198.51.100.2"), 1min, "b", "r", 1);
  LogCapture cap("warn");
  bl.Block(Ip("198.51.100.3"), 1min, "c", "r", 1);
  bl.BlockPrefix(Net("203.0.113.0/24"), 1min, "n");
  std::string out = cap.Take();
  EXPECT_NE(out.find("Blocklist: at capacity (2 entries), not adding new block for 198.51.100.3 (reason: c)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("not adding new block for 203.0.113.0/24 (reason: n)"), std::string::npos) << out;
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.3")));
  clock.Advance(50s);
  bl.Block(Ip("198.51.100.1"), 1min, "again", "r2", 2);
  clock.Advance(30s);
  EXPECT_EQ(bl.BlockReason(Ip("198.51.100.1")).value_or(""), "again");
  EXPECT_FALSE(bl.IsBlocked(Ip("198.51.100.2")));
}

TEST(Blocklist, ExemptAddressesAreNeverBlocked) {
  Blocklist bl(100);
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.5.5", "192.168.1.1", "::1", "fd00::1"}) {
    bl.Block(Ip(a), 1h, "x", "manual", 1);
    EXPECT_FALSE(bl.IsBlocked(Ip(a))) << a;
    EXPECT_TRUE(IsExemptAddress(Ip(a))) << a;
  }
  bl.BlockPrefix(Net("10.0.0.0/8"), 1h, "x");
  bl.BlockPrefix(Net("fc00::/7"), 1h, "x");
  EXPECT_EQ(bl.Count(), 0u);
  EXPECT_FALSE(IsExemptAddress(Ip("172.32.0.1")));
  EXPECT_FALSE(IsExemptAddress(Ip("198.51.100.1")));
}

TEST(OffenseTracker, CountRestartsAfterADayIdle) {
  FakeClock clock;
  OffenseTracker t(clock.Fn());
  EXPECT_EQ(t.RecordOffense("198.51.100.7"), 1);
  clock.Advance(1h);
  EXPECT_EQ(t.RecordOffense("198.51.100.7"), 2);
  EXPECT_EQ(t.RecordOffense("2001:db8::/64"), 1);
  clock.Advance(29h);
  EXPECT_EQ(t.RecordOffense("198.51.100.7"), 1);
  clock.Advance(24h);
  EXPECT_EQ(t.RecordOffense("198.51.100.7"), 2);  // exactly 24 hours: still counts up
}

}  // namespace
}  // namespace tolvu::waf
