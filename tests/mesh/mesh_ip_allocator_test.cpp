/*
 * Pins down how a server id becomes a mesh address: the id is hashed, the hash is reduced to an
 * offset, and the offset is added to the subnet's network address. Most expected addresses are
 * literal, so changing the hash or the reduction shows up here as a different address for the same
 * id. The remaining tests cover what follows when the first choice is taken: stepping on,
 * wrapping, giving up, and returning what an id already holds, also with several threads on one
 * allocator.
 */
#include "mesh/mesh_ip_allocator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tests/mesh/mesh_log_capture.hpp"

namespace tolvu::mesh {
namespace {

// Reports a construction failure with its message and returns null, so a caller has to assert the
// pointer before using it.
std::unique_ptr<MeshIpAllocator> Make(std::string_view v4, std::string_view v6) {
  auto a = NewMeshIpAllocator(v4, v6);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? std::move(*a) : nullptr;
}

// The hash starts at 0 and becomes hash * 31 + code point for each one: "abc" gives 97, then 97 *
// 31 + 98 = 3105, then 3105 * 31 + 99 = 96354.
TEST(MeshIpAllocatorTest, HashOverCodePoints) {
  struct Case {
    std::string id;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"abc", 96354},
      // "é" is one code point (233), not its two UTF-8 bytes.
      {"\xc3\xa9", 233},
      {"a\xc3\xa9", 97u * 31u + 233u},
      // A stray byte counts as U+FFFD.
      {"\xff", 0xfffd},
      // Four-byte sequence: U+1F600.
      {"\xf0\x9f\x98\x80", 0x1f600},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerIdHash(c.id), c.hash) << c.id;
  // Wraps modulo 2^32 instead of overflowing.
  uint32_t expect = 0;
  // Each 'z' is one ASCII byte and so one code point, which lets the loop below work on bytes.
  std::string long_id(40, 'z');
  for (char ch : long_id) expect = expect * 31u + static_cast<uint8_t>(ch);
  EXPECT_EQ(ServerIdHash(long_id), expect);
}

// For "abc" the hash 96354 is taken modulo the IPv4 subnet's size: 30818 (0x7862) in a /16 ends in
// .120.98, and 98 in a /24 ends in .98. IPv6 uses modulo 1000 whatever the prefix, so 354 (0x162)
// gives ::162.
TEST(MeshIpAllocatorTest, AllocatesFromHashAndKeepsAllocation) {
  auto a = Make("10.0.0.0/16", "fd00::/48");
  ASSERT_TRUE(a);
  struct Case {
    std::string v4, v6, id, want4, want6;
  } cases[] = {
      {"10.0.0.0/16", "fd00::/48", "abc", "10.0.120.98/32", "fd00::162/128"},
      // Host bits of the configured subnet are cleared before adding the offset.
      {"10.9.1.77/16", "fd00:1:2:3::99/64", "abc", "10.9.120.98/32", "fd00:1:2:3::162/128"},
      {"192.168.4.0/24", "fd00::/48", "abc", "192.168.4.98/32", "fd00::162/128"},
      // Offset 0 (the network address itself) is a valid result.
      {"10.0.0.0/16", "fd00::/48", "", "10.0.0.0/32", "fd00::/128"},
  };
  for (const auto& c : cases) {
    // A fresh allocator per case keeps earlier ids from occupying the expected offset.
    auto al = Make(c.v4, c.v6);
    ASSERT_TRUE(al);
    auto r4 = al->AllocateIPv4(c.id);
    auto r6 = al->AllocateIPv6(c.id);
    ASSERT_TRUE(r4 && r6) << c.v4 << " " << c.v6;
    EXPECT_EQ(*r4, c.want4);
    EXPECT_EQ(*r6, c.want6);
  }

  ASSERT_TRUE(a->AllocateIPv4("abc"));
  ASSERT_TRUE(a->AllocateIPv6("abc"));
  {
    test::LogCapture cap;
    auto again = a->AllocateIPv4("abc");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "10.0.120.98/32");
    EXPECT_EQ(cap.Take().find("Allocated IPv4"), std::string::npos) << "a repeat allocation logs nothing";
  }
  EXPECT_EQ(a->GetAllocatedIPv4("abc").value_or(""), "10.0.120.98/32");
  EXPECT_EQ(a->GetAllocatedIPv6("abc").value_or(""), "fd00::162/128");
  EXPECT_FALSE(a->GetAllocatedIPv4("other").has_value());

  // Taken before "later" is added, so its size tells a copy from a live view.
  auto all = a->GetAllAllocations();
  ASSERT_TRUE(a->AllocateIPv4("later"));
  EXPECT_EQ(all["ipv4"].size(), 1u) << "a returned map is a copy";
  EXPECT_EQ(all["ipv6"].at("abc"), "fd00::162/128");
  EXPECT_EQ(a->GetAllAllocations()["ipv4"].size(), 2u);
}

TEST(MeshIpAllocatorTest, FirstAllocationLogsDebug) {
  auto a = Make("10.0.0.0/16", "fd00::/48");
  ASSERT_TRUE(a);
  test::LogCapture cap;
  ASSERT_TRUE(a->AllocateIPv4("abc"));
  ASSERT_TRUE(a->AllocateIPv6("abc"));
  std::string out = cap.Take();
  EXPECT_NE(out.find("DEBUG: Allocated IPv4 10.0.120.98/32 for server abc"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: Allocated IPv6 fd00::162/128 for server abc"), std::string::npos) << out;
}

TEST(MeshIpAllocatorTest, CollisionStepsToNextAddress) {
  // "Aa" and "BB" share the hash 2112.
  ASSERT_EQ(ServerIdHash("Aa"), ServerIdHash("BB"));
  auto a = Make("10.0.0.0/16", "fd00::/48");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AllocateIPv4("Aa").value_or(""), "10.0.8.64/32");
  EXPECT_EQ(a->AllocateIPv4("BB").value_or(""), "10.0.8.65/32");
  EXPECT_EQ(a->AllocateIPv6("Aa").value_or(""), "fd00::70/128");  // 2112 mod 1000 = 112
  EXPECT_EQ(a->AllocateIPv6("BB").value_or(""), "fd00::71/128");
}

// The IPv4 search may visit the entire subnet, starting at the hash offset and continuing at 0
// after the highest address. It fails once no address is left, so a /30 serves four ids, a /31 two
// and a /32 one.
TEST(MeshIpAllocatorTest, IPv4WrapsAroundAndExhausts) {
  auto a = Make("10.1.2.0/30", "");
  ASSERT_TRUE(a);
  std::set<std::string> seen;
  for (const char* id : {"a", "b", "c", "d"}) {
    auto r = a->AllocateIPv4(id);
    ASSERT_TRUE(r) << id;
    seen.insert(*r);
  }
  // Every address of the /30, the highest and the network address included.
  EXPECT_EQ(seen, (std::set<std::string>{"10.1.2.0/32", "10.1.2.1/32", "10.1.2.2/32", "10.1.2.3/32"}));
  auto fifth = a->AllocateIPv4("e");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "IPv4 subnet exhausted");
  // Ids holding an address still get theirs back.
  EXPECT_TRUE(a->AllocateIPv4("a"));

  // "d" hashes to 100 -> offset 0 in a /30; "a" (97) -> 1, "b" -> 2, "c" -> 3;
  // in a /31, "c" (odd) collides with "a" and wraps to offset 0.
  auto b = Make("10.0.0.0/31", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->AllocateIPv4("a").value_or(""), "10.0.0.1/32");
  EXPECT_EQ(b->AllocateIPv4("c").value_or(""), "10.0.0.0/32");
  EXPECT_FALSE(b->AllocateIPv4("e"));

  auto single = Make("10.0.0.7/32", "");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->AllocateIPv4("abc").value_or(""), "10.0.0.7/32");
  EXPECT_FALSE(single->AllocateIPv4("x"));
}

TEST(MeshIpAllocatorTest, IPv6AttemptLimit) {
  auto a = Make("", "fd00::/48");
  ASSERT_TRUE(a);
  // 101 ids whose hashes share one remainder modulo 1000.
  const uint32_t r = ServerIdHash("n0") % 1000;
  std::vector<std::string> ids;
  // The loop also meets "n0" itself, whose hash 110 * 31 + 48 = 3458 makes r 458. The bound on i
  // only ends the search if too few ids match.
  for (int i = 0; ids.size() < 101 && i < 10000000; ++i) {
    std::string id = "n" + std::to_string(i);
    if (ServerIdHash(id) % 1000 == r) ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 101u);
  std::set<std::string> got;
  for (size_t i = 0; i < 100; ++i) {
    auto res = a->AllocateIPv6(ids[i]);
    ASSERT_TRUE(res) << i;
    got.insert(*res);
  }
  std::set<std::string> want;
  // All ids start at offset 458, so the hundred successes fill 458 to 557 in order. The next id
  // finds each of its 100 tries taken, although the /48 has plenty of room.
  for (uint32_t off = r; off < r + 100; ++off)
    want.insert(AddOffset(*IpAddr::Parse("fd00::"), off).ToString() + "/128");
  EXPECT_EQ(got, want);
  auto last = a->AllocateIPv6(ids[100]);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "IPv6 subnet exhausted after 100 attempts");
}

// An empty subnet is accepted at construction and only fails when that family is asked for, while
// a malformed one fails construction. IPv4 is checked first: with both strings bad, the message
// names the IPv4 one.
TEST(MeshIpAllocatorTest, UnconfiguredAndBadSubnets) {
  auto only4 = Make("10.0.0.0/16", "");
  ASSERT_TRUE(only4);
  EXPECT_TRUE(only4->AllocateIPv4("abc"));
  auto r6 = only4->AllocateIPv6("abc");
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().message(), "IPv6 subnet not configured");
  EXPECT_EQ(only4->IPv6Subnet(), "");
  EXPECT_EQ(only4->IPv4Subnet(), "10.0.0.0/16");

  auto only6 = Make("", "fd00::/48");
  ASSERT_TRUE(only6);
  auto r4 = only6->AllocateIPv4("abc");
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), "IPv4 subnet not configured");

  struct Bad {
    std::string v4, v6, message;
  } bad[] = {
      {"10.0.0/16", "fd00::/48", "invalid IPv4 subnet 10.0.0/16: invalid CIDR address: 10.0.0/16"},
      {"10.0.0.0", "fd00::/48", "invalid IPv4 subnet 10.0.0.0: invalid CIDR address: 10.0.0.0"},
      {"10.0.0.0/33", "fd00::/48", "invalid IPv4 subnet 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0/-1", "", "invalid IPv4 subnet 10.0.0.0/-1: invalid CIDR address: 10.0.0.0/-1"},
      {"garbage", "also-garbage", "invalid IPv4 subnet garbage: invalid CIDR address: garbage"},
      {"0.0.0.0/0", "", "invalid IPv4 subnet 0.0.0.0/0: prefix length must be at least 1"},
      {"fd00::/48", "", "invalid IPv4 subnet fd00::/48: not an IPv4 network"},
      {"10.0.0.0/16", "fd00::/129", "invalid IPv6 subnet fd00::/129: invalid CIDR address: fd00::/129"},
      {"10.0.0.0/16", "fd00::zz/48", "invalid IPv6 subnet fd00::zz/48: invalid CIDR address: fd00::zz/48"},
      {"10.0.0.0/16", "10.1.0.0/16", "invalid IPv6 subnet 10.1.0.0/16: not an IPv6 network"},
  };
  for (const auto& b : bad) {
    auto res = NewMeshIpAllocator(b.v4, b.v6);
    ASSERT_FALSE(res) << b.v4 << " " << b.v6;
    EXPECT_EQ(res.error().message(), b.message);
  }
}

// The offset is added byte by byte: 0x01 + 0x01 = 0x02 and 0x00 + 0x62 = 0x62, which turns ::100
// into ::262.
TEST(MeshIpAllocatorTest, SmallIPv6SubnetAddsBytesWithoutCarry) {
  // Offsets are not checked against an IPv6 subnet's size: "abc" (offset
  // 354 = 0x0162) lands outside a /120.
  auto a = Make("", "fd00::100/120");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AllocateIPv6("abc").value_or(""), "fd00::262/128");
  auto b = Make("", "fd00::ff:ff00/120");
  ASSERT_TRUE(b);
  // 0xff + 0x01 wraps to 0x00 in its own byte and carries nothing.
  EXPECT_EQ(b->AllocateIPv6("abc").value_or(""), "fd00::ff:62/128");
}

// Four threads ask for 240 different ids in a subnet of 256 addresses, so each IPv4 request can
// succeed. Finding a free address and recording it must be one step, or two threads could pick the
// same one.
TEST(MeshIpAllocatorTest, ConcurrentAllocationsNeverShareAnAddress) {
  auto a = Make("10.0.0.0/24", "fd00::/48");
  ASSERT_TRUE(a);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        std::string id = "node-" + std::to_string(t) + "-" + std::to_string(i);
        (void)a->AllocateIPv4(id);
        (void)a->AllocateIPv6(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = a->GetAllAllocations();
  for (const char* family : {"ipv4", "ipv6"}) {
    // Two ids holding one address would make the set smaller than the map. IPv6 has no count
    // check, since a request there may give up after 100 tries.
    std::set<std::string> unique;
    for (const auto& [id, addr] : all[family]) unique.insert(addr);
    EXPECT_EQ(unique.size(), all[family].size()) << family;
  }
  EXPECT_EQ(all["ipv4"].size(), 240u);
}

}  // namespace
}  // namespace tolvu::mesh
