// The repair digests on their own: newest-wins observation, digests that
// depend only on the set of versions (never on the order they arrived in),
// and the bucket comparison that names exactly what differs.

#include "cluster/repair_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tolvu::cluster {
namespace {

TEST(RepairIndexTest, ObserveIsNewestWinsWithTiesToTheHigherOrigin) {
  RepairIndex ix;
  EXPECT_TRUE(ix.Observe("/k", {10, "a", false}));
  EXPECT_FALSE(ix.Observe("/k", {9, "z", false})) << "older";
  EXPECT_FALSE(ix.Observe("/k", {10, "a", false})) << "the same";
  EXPECT_TRUE(ix.Observe("/k", {10, "b", true})) << "equal time, higher origin";
  EXPECT_FALSE(ix.Observe("/k", {10, "a", false}));
  EXPECT_EQ(ix.Find("/k"), (RecordVersion{10, "b", true}));
  EXPECT_FALSE(ix.Find("/other").has_value());
  EXPECT_EQ(ix.Size(), 1u);
}

TEST(RepairIndexTest, DigestsDependOnlyOnTheVersionsHeld) {
  std::vector<std::pair<std::string, RecordVersion>> versions;
  for (int i = 0; i < 2000; ++i) {
    versions.push_back({"/k" + std::to_string(i % 700), RecordVersion{1000 + i, i % 3 ? "a" : "b", i % 11 == 0}});
  }
  RepairIndex in_order, shuffled;
  for (auto& [k, v] : versions) (void)in_order.Observe(k, v);
  std::mt19937 rng(7);
  std::shuffle(versions.begin(), versions.end(), rng);
  for (auto& [k, v] : versions) (void)shuffled.Observe(k, v);
  EXPECT_EQ(in_order.Size(), 700u);
  EXPECT_EQ(in_order.Root(), shuffled.Root());
  EXPECT_EQ(in_order.BucketDigests(), shuffled.BucketDigests());
  EXPECT_TRUE(in_order.DifferingBuckets(shuffled.BucketDigests()).empty());

  // The root changes with any one field of any one entry, and back again.
  const uint64_t root = in_order.Root();
  struct Case {
    const char* what;
    RecordVersion v;
  } cases[] = {{"time", {999999, "b", false}}, {"origin", {2999, "zz", false}}, {"deleted", {2999, "a", true}}};
  for (auto& c : cases) {
    RepairIndex one;
    (void)one.Observe("/x", {2999, "a", false});
    RepairIndex other;
    (void)other.Observe("/x", c.v);
    EXPECT_NE(one.Root(), other.Root()) << c.what;
  }
  (void)shuffled.Observe("/new", {1, "a", false});
  EXPECT_NE(shuffled.Root(), root);
}

TEST(RepairIndexTest, DifferingBucketsNameExactlyWhereTwoIndexesDiffer) {
  RepairIndex a, b;
  for (int i = 0; i < 5000; ++i) {
    std::string k = "/key/" + std::to_string(i);
    (void)a.Observe(k, {100, "s1", false});
    (void)b.Observe(k, {100, "s1", false});
  }
  const std::vector<std::string> changed{"/key/17", "/key/4242", "/only-in-a"};
  (void)a.Observe(changed[0], {200, "s1", false});
  (void)a.Observe(changed[1], {100, "s2", true});
  (void)a.Observe(changed[2], {5, "s1", false});
  auto differ = a.DifferingBuckets(b.BucketDigests());
  std::vector<size_t> expected;
  for (auto& k : changed) expected.push_back(RepairIndex::BucketOf(k));
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(differ, expected);
  // Their entries hold the changed keys, and only a small part of the index.
  auto entries = a.EntriesIn(differ);
  for (auto& k : changed) {
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.first == k; })) << k;
  }
  EXPECT_LT(entries.size(), 5000u / 10);
  // A malformed digest list differs everywhere instead of nowhere.
  EXPECT_EQ(a.DifferingBuckets("short").size(), RepairIndex::kBuckets);
}

}  // namespace
}  // namespace tolvu::cluster
