// Memory tier of the cache: sections, expiry, usage accounting, counters,
// prefixes, the value model, the background sweep and concurrent use.
#include "store/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "store/cache_lock.hpp"
#include "tests/store/cache_test_support.hpp"

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TestOptions;

// Compared as a whole by the accessor test. It is stored without being registered, since a codec
// matters only for values that leave memory.
struct Sample {
  std::string host;
  int64_t requests = 0;
  bool operator==(const Sample&) const = default;
};

// Fixture for tests that run on fake time: expiry moves only when a test advances the clock, so
// exact deadlines can be checked.
class CacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> Make(int64_t memory_limit = 0) {
    return std::make_unique<Cache>(TestOptions(dir.path(), clock, memory_limit));
  }
  tolvu::test::TempDir dir;
  FakeClock clock;
};

TEST(CacheSections, Fnv1aSelectsStableSectionsThatCoverAll) {
  // FNV-1a 32 of "" is the offset basis, of "a" 0xe40c292c, of "foobar" 0xbf9cf968.
  EXPECT_EQ(CacheSectionFor("", 16), static_cast<int>(2166136261u % 16));
  EXPECT_EQ(CacheSectionFor("a", 16), static_cast<int>(0xe40c292cu % 16));
  // Seven is not a power of two, so the section must come from a true remainder: 0xbf9cf968 % 7 is
  // 0.
  EXPECT_EQ(CacheSectionFor("foobar", 7), static_cast<int>(0xbf9cf968u % 7));
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string k = "pcache:host" + std::to_string(i);
    int s = CacheSectionFor(k, 16);
    EXPECT_EQ(s, CacheSectionFor(k, 16));
    ASSERT_GE(s, 0);
    ASSERT_LT(s, 16);
    seen.insert(s);
  }
  // A thousand similar keys must reach all the sections, so that no section lock or directory
  // stays unused.
  EXPECT_EQ(seen.size(), 16u);
}

TEST(CacheSections, EntryFileStemIsSplitSha256Hex) {
  // The first two of the 64 hex digits become a directory and the other 62 the file name, which
  // spreads the files over up to 256 directories per section.
  EXPECT_EQ(CacheEntryFileStem("abc"), "ba/7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(CacheTest, TtlExpiryAndRemovalOnLookup) {
  auto c = Make();
  c->Set("forever", CacheValue::Text("x"), 0s);
  // A negative lifetime is treated like 0, no expiry, and not as already expired: the key is still
  // found 10000 hours later.
  c->Set("negative", CacheValue::Text("x"), -5s);
  c->Set("short", CacheValue::Text("x"), 1s);
  EXPECT_TRUE(c->Get("short"));
  clock.Advance(1s);
  EXPECT_TRUE(c->Get("short")) << "expiry is strictly after the deadline";
  clock.Advance(1s);
  // Taken after expiry but before the lookup. The drop of 257 (256 plus one byte of text) shows
  // that an expired entry is charged until something removes it.
  int64_t before = c->GetMemoryUsage();
  EXPECT_FALSE(c->Get("short"));
  EXPECT_EQ(c->Size(), 2u) << "the lookup removed the expired entry";
  EXPECT_EQ(c->GetMemoryUsage(), before - 257);
  clock.Advance(10000h);
  EXPECT_TRUE(c->Get("forever"));
  EXPECT_TRUE(c->Get("negative"));
  EXPECT_FALSE(c->Exists("short"));

  // Every store starts the lifetime again.
  c->Set("renew", CacheValue::Int(1), 10s);
  clock.Advance(8s);
  // Stored at 8 s with 10 s to live, so it lasts until 18 s. The lookup at 16 s would miss if the
  // first deadline of 10 s still applied.
  c->Set("renew", CacheValue::Int(2), 10s);
  clock.Advance(8s);
  ASSERT_TRUE(c->Get("renew"));
  EXPECT_EQ(c->Get("renew")->AsInt(), 2);

  c->SetWithExpiration("abs", CacheValue::Bool(true), clock.Now().Add(3s));
  auto t = c->GetWithTTL("abs");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remaining, 3s);
  // A remaining time of 0 stands for an entry without expiry; an expired one gives no result at
  // all.
  EXPECT_EQ(c->GetWithTTL("forever")->remaining, 0s);
  clock.Advance(4s);
  EXPECT_FALSE(c->GetWithTTL("abs"));
  EXPECT_FALSE(c->Get("abs"));
}

// Changes the cache by each kind of store and removal and compares the running total with sums
// worked out by hand.
TEST_F(CacheTest, UsageFollowsEveryPath) {
  auto c = Make();
  EXPECT_EQ(c->GetMemoryUsage(), 0);
  c->Set("k", CacheValue::Text("hello"), 0s);
  // 256 bytes for the entry plus 5 for the text.
  EXPECT_EQ(c->GetMemoryUsage(), 261);
  c->Set("k", CacheValue::Text("hello"), 0s);
  EXPECT_EQ(c->GetMemoryUsage(), 261) << "a second Set of a key counts one entry";
  c->Set("k", CacheValue::Binary(std::string(1000, 'x')), 0s);
  EXPECT_EQ(c->GetMemoryUsage(), 1256);
  c->Set("n", CacheValue::Double(1.5), 0s);
  c->Set("b", CacheValue::Bool(true), 0s);
  c->Set("j", CacheValue::FromJson(Json::array({1, 2, 3})), 0s);
  c->Set("m", CacheValue::FromJson(Json{{"a", 1}, {"b", 2}}), 0s);
  c->Set("none", CacheValue(), 0s);
  // On top of the fixed 256, a number costs 8, a bool 1, an array element 64 and an object member
  // 256, while an empty value adds nothing. The total is 3249.
  EXPECT_EQ(c->GetMemoryUsage(), 1256 + 264 + 257 + (256 + 3 * 64) + (256 + 2 * 256) + 256);

  c->Clear();
  EXPECT_EQ(c->GetMemoryUsage(), 0);
  EXPECT_EQ(c->Size(), 0u);

  c->Increment("ctr", 1, 0s);
  EXPECT_EQ(c->GetMemoryUsage(), 264) << "counters count when stored";
  c->Increment("ctr", 1, 0s);
  EXPECT_EQ(c->GetMemoryUsage(), 264);
  c->SetWithExpiration("abs", CacheValue::Text("abc"), clock.Now().Add(1s));
  EXPECT_EQ(c->GetMemoryUsage(), 264 + 259);
  testing::ChunkReader r("0123456789", 3);
  ASSERT_TRUE(c->StreamingSet("s", r, 5s));
  EXPECT_EQ(c->GetMemoryUsage(), 264 + 259 + 266) << "streamed values count when stored";

  int64_t tracked = c->GetMemoryUsage();
  // Recounts from the stored entries, so a store or removal that missed its update would show up
  // as a difference.
  c->RecalcMemoryUsage();
  EXPECT_EQ(c->GetMemoryUsage(), tracked) << "incremental tracking agrees with a recount";

  clock.Advance(2s);
  c->CleanupExpired();
  // Two seconds in, the entry with one second to live is gone and the stream with five remains.
  EXPECT_EQ(c->GetMemoryUsage(), 264 + 266);
  EXPECT_TRUE(c->Delete("ctr"));
  EXPECT_FALSE(c->Delete("ctr")) << "deleting a missing key changes nothing";
  EXPECT_EQ(c->GetMemoryUsage(), 266);
  clock.Advance(5s);
  // Seven seconds have passed, so the stream has expired. The lookups alone, without a sweep, must
  // bring the usage to 0.
  EXPECT_FALSE(c->StreamingGet("s"));
  EXPECT_FALSE(c->Get("s"));
  EXPECT_EQ(c->GetMemoryUsage(), 0);
}

TEST_F(CacheTest, IncrementAndDecrement) {
  auto c = Make();
  EXPECT_EQ(c->Increment("missing", 5, 0s), 5);
  EXPECT_EQ(c->Increment("missing", 5, 0s), 10);
  EXPECT_EQ(c->Decrement("missing", 12, 0s), -2);
  c->Set("text", CacheValue::Text("12"), 0s);
  EXPECT_EQ(c->Increment("text", 3, 0s), 3) << "a text is not a number";
  c->Set("float", CacheValue::Double(-2.9), 0s);
  // -2.9 becomes -2, and adding 1 gives -1. Rounding down would start from -3 and give -2.
  EXPECT_EQ(c->Increment("float", 1, 0s), -1) << "floats truncate toward zero";
  c->Set("uint", CacheValue::Uint(7), 0s);
  EXPECT_EQ(c->Increment("uint", 1, 0s), 8);
  // Incrementing stores the result as a signed integer, whatever numeric kind was there before.
  EXPECT_EQ(c->Get("uint")->kind(), CacheValue::Kind::kInt);
  EXPECT_EQ(c->Increment("big", INT64_MAX, 0s), INT64_MAX);
  EXPECT_EQ(c->Increment("big", 1, 0s), INT64_MIN) << "wraps instead of overflowing";

  // A ttl renews the expiry; ttl 0 keeps the earlier one, even an expired one.
  EXPECT_EQ(c->Increment("ttl", 1, 10s), 1);
  clock.Advance(6s);
  // At 6 s the deadline of 10 s is kept, not moved to 16 s, so the lookup at 12 s misses.
  EXPECT_EQ(c->Increment("ttl", 1, 0s), 2);
  clock.Advance(6s);
  EXPECT_FALSE(c->Get("ttl"));
  EXPECT_EQ(c->Increment("gone", 1, 1s), 1);
  clock.Advance(2s);
  EXPECT_EQ(c->Increment("gone", 4, 0s), 4) << "an expired entry counts as 0";
  // Lifetime 0 keeps the old deadline, which has passed. The caller gets the count, but later
  // lookups find nothing.
  EXPECT_FALSE(c->Exists("gone")) << "the stored value is already expired";
}

TEST_F(CacheTest, PrefixListAndDelete) {
  auto c = Make();
  c->Set("dns:a.example.:1", CacheValue::Text("a"), 0s);
  c->Set("dns:b.example.:1", CacheValue::Text("b"), 0s);
  c->Set("dns:old.:1", CacheValue::Text("old"), 1s);
  // Contains the searched text but does not start with it, so it must be neither listed nor
  // deleted.
  c->Set("metrics:dns:1", CacheValue::Int(1), 0s);
  clock.Advance(2s);

  auto dns = c->ListByPrefix("dns:");
  std::set<std::string> keys;
  for (auto& it : dns) keys.insert(it.key);
  EXPECT_EQ(keys, (std::set<std::string>{"dns:a.example.:1", "dns:b.example.:1"})) << "expired entries are not listed";
  EXPECT_EQ(c->ListByPrefix("").size(), 3u);
  EXPECT_TRUE(c->ListByPrefix("nothing:").empty());

  // The listing skipped the expired key without removing it, so it is still there to be deleted
  // and counted.
  EXPECT_EQ(c->DeleteByPrefix("dns:"), 3u) << "expired entries are deleted too";
  EXPECT_EQ(c->Size(), 1u);
  EXPECT_EQ(c->GetMemoryUsage(), 264);
  EXPECT_EQ(c->DeleteByPrefix("dns:"), 0u);
}

// A family is a key prefix, and a group is the text after it up to the first slash, or the whole
// rest if there is none. A clear mark means that no stored key belongs to the group.
TEST_F(CacheTest, WatchedFamiliesMarkTheGroupsOfEveryStoredKey) {
  auto c = Make();
  c->Set("ans:before.host/a", CacheValue::Text("x"), 0s);
  const int f = c->WatchFamily("ans:");
  ASSERT_GE(f, 0);
  EXPECT_EQ(c->WatchFamily("ans:"), f) << "one family per prefix";
  EXPECT_TRUE(c->MayHoldGroup(f, "before.host")) << "a key stored before the family was watched";

  // Every way a key enters the cache marks its group; keys of other
  // prefixes and other groups leave them clear.
  struct Case {
    std::string key, group;
    std::function<void(Cache&, const std::string&)> store;
  } cases[] = {
      {"ans:set.host/x?q", "set.host", [](Cache& c, const std::string& k) { c.Set(k, CacheValue::Text("v"), 1s); }},
      {"ans:at.host/", "at.host",
       [this](Cache& c, const std::string& k) { c.SetWithExpiration(k, CacheValue::Int(1), clock.Now().Add(1h)); }},
      {"ans:stream.host/long", "stream.host",
       [](Cache& c, const std::string& k) {
         testing::ChunkReader r("body", 2);
         ASSERT_TRUE(c.StreamingSet(k, r, 0s));
       }},
      {"ans:count.host/n", "count.host", [](Cache& c, const std::string& k) { c.Increment(k, 1, 0s); }},
      {"ans:no-slash", "no-slash", [](Cache& c, const std::string& k) { c.Set(k, CacheValue::Text("v"), 0s); }},
  };
  for (const auto& cs : cases) {
    // Checked before the store, so the positive answer afterwards can only come from that store.
    EXPECT_FALSE(c->MayHoldGroup(f, cs.group)) << cs.key;
    c->Set("other:" + cs.group + "/x", CacheValue::Text("v"), 0s);
    EXPECT_FALSE(c->MayHoldGroup(f, cs.group)) << "another prefix: " << cs.key;
    cs.store(*c, cs.key);
    EXPECT_TRUE(c->MayHoldGroup(f, cs.group)) << cs.key;
  }
  EXPECT_FALSE(c->MayHoldGroup(f, "never.host"));
  EXPECT_FALSE(c->MayHoldGroup(f, "set.hos")) << "the group is the whole text up to '/'";

  // Past the limit a family has no marks to keep: every group may hold keys.
  for (int i = 1; i < Cache::kMaxFamilies; ++i) EXPECT_GE(c->WatchFamily("more" + std::to_string(i) + ":"), 0);
  EXPECT_EQ(c->WatchFamily("one:too:many:"), -1);
  // The refused id is still valid to ask with. It answers yes for any group, so a caller may do
  // needless work but never overlooks a key.
  EXPECT_TRUE(c->MayHoldGroup(-1, "never.host"));
}

TEST_F(CacheTest, WatchingWhileStoringMissesNoKey) {
  // Keys stored from other threads while the family is watched: each is
  // marked either by the scan or by its own store.
  for (int round = 0; round < 20; ++round) {
    auto c = Make();
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
      writers.emplace_back([&, t] {
        // Holds the writers until all threads exist, so their stores overlap the scan instead of
        // finishing before it.
        while (!go.load()) {
        }
        for (int i = 0; i < 20; ++i) c->Set(fmt::format("race:h{}-{}/x", t, i), CacheValue::Int(i), 0s);
      });
    go.store(true);
    const int f = c->WatchFamily("race:");
    // Marks are checked once all stores are done; before that, a missing mark could just mean a
    // key not stored yet.
    for (auto& w : writers) w.join();
    for (int t = 0; t < 3; ++t)
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(c->MayHoldGroup(f, fmt::format("h{}-{}", t, i))) << round << " " << t << " " << i;
  }
}

TEST_F(CacheTest, ValueModelAccessors) {
  auto c = Make();
  c->Set("text", CacheValue::Text("hi"), 0s);
  // The length is given because the first byte is zero, at which a plain C string would end.
  c->Set("bytes", CacheValue::Binary(std::string("\0\1\2", 3)), 0s);
  c->Set("obj", CacheValue::Object(Sample{"a.example", 3}), 0s);
  auto t = c->Get("text");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->AsText(), "hi");
  EXPECT_EQ(t->AsBytes(), nullptr) << "text and bytes are different kinds";
  EXPECT_EQ(t->As<Sample>(), nullptr);
  EXPECT_EQ(c->Get("bytes")->AsBytes()->size(), 3u);
  auto o = c->Get("obj");
  ASSERT_TRUE(o);
  auto s = o->As<Sample>();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Sample{"a.example", 3}));
  // Asking for a type other than the stored one gives null instead of a misread object.
  EXPECT_EQ(o->As<std::string>(), nullptr);
  EXPECT_FALSE(o->AsInt());
  EXPECT_EQ(c->GetObject<Sample>("obj")->requests, 3);
  // A value of another kind and a missing key look the same here: both give null.
  EXPECT_EQ(c->GetObject<Sample>("text"), nullptr);
  EXPECT_EQ(c->GetObject<Sample>("missing"), nullptr);
}

TEST_F(CacheTest, StatsReportSectionsAndTotals) {
  auto c = Make(10000);
  c->Set("a", CacheValue::Text("x"), 0s);
  c->Set("b", CacheValue::Text("x"), 1s);
  clock.Advance(2s);
  auto st = c->GetStats();
  EXPECT_EQ(st["section_count"], 16);
  // The expired entry still counts in the total, because nothing has removed it; active items are
  // the total minus the expired.
  EXPECT_EQ(st["total_items"], 2);
  EXPECT_EQ(st["total_expired"], 1);
  EXPECT_EQ(st["active_items"], 1);
  EXPECT_EQ(st["memory_usage_bytes"], 514);
  // Two entries of 257 bytes make 514, which is 5.14 percent of the 10000-byte limit.
  EXPECT_DOUBLE_EQ(st["memory_usage_pct"], 5.14);
  EXPECT_EQ(st["disk_limit_bytes"], 1073741824);
  double sum = 0;
  for (int i = 0; i < 16; ++i) sum += st[fmt::format("section_{}_items", i)];
  // The section counts must add up to the total, whichever sections the two keys hash to.
  EXPECT_EQ(sum, 2);
}

TEST(CacheBackground, SweepRunsOnItsOwnAndStopJoins) {
  tolvu::test::TempDir dir;
  FakeClock clock;
  auto o = TestOptions(dir.path(), clock);
  o.background = true;
  // Short intervals let both threads run many times within the deadline below.
  o.sweep_interval = 5ms;
  o.snapshot_interval = 5ms;
  auto c = std::make_unique<Cache>(o);
  c->Set("short", CacheValue::Text("x"), 1s);
  c->Set("long", CacheValue::Text("x"), 0s);
  // Expiry follows the fake clock while the waiting below uses real time, so the entry expires
  // here and the test then waits for the sweep to notice.
  clock.Advance(2s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c->Size() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c->Size(), 1u) << "the sweep removed the expired entry without a lookup";
  auto snap = dir.path() + "/persistent/cache_snapshot.msgpack";
  while (!std::filesystem::exists(snap) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(std::filesystem::exists(snap)) << "the snapshot thread wrote a snapshot";
  c->Stop();
  // A second Stop must do nothing and return, since the threads are already joined.
  c->Stop();
  c->Set("after", CacheValue::Int(1), 0s);
  EXPECT_TRUE(c->Get("after")) << "the cache stays usable after Stop";
}

// Writers see no reader and no other writer; readers never see a half-done write.
TEST(CacheSectionLock, ExcludesWritersFromReadersAndEachOther) {
  CacheSectionLock mu;
  int64_t a = 0, b = 0;  // plain data: only the lock orders access to it
  // Atomic because several readers change it at once while they share the lock.
  std::atomic<int> readers_in{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Two writers and four readers. Each writer adds 1 to both numbers 20000 times, so a lost
        // update would leave a total below 40000.
        if (t < 2) {
          std::unique_lock l(mu);
          if (readers_in.load() != 0) bad = true;
          ++a;
          ++b;
        } else {
          std::shared_lock l(mu);
          readers_in.fetch_add(1);
          // The writer changes a and b in two steps, so a reader let in between them would see
          // them differ.
          if (a != b) bad = true;
          readers_in.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(a, 40000);
  EXPECT_EQ(b, 40000);
  EXPECT_TRUE(mu.try_lock_shared());
  // Tried while this thread still holds the shared lock: even one reader must keep a writer out.
  EXPECT_FALSE(mu.try_lock()) << "a reader holds it";
  mu.unlock_shared();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Parallel Set/Get/Delete/Increment/streams with a small budget, so spills and
// promotions run all the time. Run under ThreadSanitizer by scripts/tsan-cache.
TEST_F(CacheTest, ConcurrentUseKeepsAccountingExact) {
  auto c = Make(1 << 20);
  constexpr int kThreads = 8;
  constexpr int kOps = 400;
  std::vector<std::thread> threads;
  // Plain integer: only thread 0 writes it, and it is read after the join.
  int64_t most_on_disk = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // All threads draw from the same 40 keys, so stores, deletes and lookups of one key
        // collide often.
        std::string key = "k" + std::to_string((i * 7 + t) % 40);
        // Adding the thread number shifts the sequence, so at the same step the threads are doing
        // different things.
        switch ((i + t) % 8) {
          case 0:
          case 1:
            c->Set(key, CacheValue::Binary(std::string(140000 + i, 'v')), (i % 3) ? 0s : 1s);
            break;
          case 2:
            c->Set(key, CacheValue::Text("small"), 0s);
            break;
          case 3:
            c->Delete(key);
            break;
          case 4:
            c->Increment("ctr" + std::to_string(i % 4), 1, 0s);
            break;
          case 5: {
            // The long body goes to a file and the short one stays in memory, so streams of both
            // forms replace values of other kinds.
            testing::ChunkReader r(std::string((i % 2) ? 40000 : 100, 's'), 4096);
            (void)c->StreamingSet(key, r, 0s);
            if (auto rd = c->StreamingGet(key)) (void)ReadAll(*rd);
            break;
          }
          case 6:
            if (i % 50 == 0) c->CleanupExpired();
            if (i % 50 == 25) c->SpillToDisk();
            [[fallthrough]];
          default:
            if (auto v = c->Get(key); v && v->AsBytes()) {
              // A whole value of one writer, never a mix.
              const std::string& b = *v->AsBytes();
              ASSERT_FALSE(b.empty());
              EXPECT_EQ(b.front(), b.back());
              // Values of 'v' are at least 140000 bytes and the short stream is 100 bytes of 's',
              // so a length that does not fit its letter would mean two stores were mixed.
              EXPECT_EQ(b.size() > 100, b.front() == 'v');
            }
            (void)c->Exists(key);
        }
        if (t == 0) {
          most_on_disk = std::max(most_on_disk, c->GetDiskUsage());
          // Four steps of 700 ms make 2.8 s in total, enough for entries stored with one second to
          // live to expire during the run.
          if (i % 100 == 0) clock.Advance(700ms);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(most_on_disk, 0) << "the budget is small enough that spills ran alongside";
  int64_t mem = c->GetMemoryUsage();
  c->RecalcMemoryUsage();
  EXPECT_EQ(c->GetMemoryUsage(), mem) << "no update was lost";
  // Removes everything from both tiers. Any count or file left after it would belong to an entry
  // the cache had lost track of.
  c->DeleteByPrefix("");
  EXPECT_EQ(c->GetMemoryUsage(), 0);
  EXPECT_EQ(c->GetDiskUsage(), 0);
  EXPECT_TRUE(testing::FilesWithExt(dir.path(), ".msgpack").empty());
  EXPECT_TRUE(testing::FilesWithExt(dir.path(), ".cache").empty());

  // The spill still finds a large idle entry after all that.
  c->Set("large", CacheValue::Binary(std::string(300000, 'l')), 0s);
  clock.Advance(1s);
  for (int i = 0; i < 8; ++i) c->Set("small" + std::to_string(i), CacheValue::Binary(std::string(100000, 's')), 0s);
  // The total of 1102304 bytes is over the limit, and the large entry is the only one big enough
  // to move: 300000 bytes plus 256.
  EXPECT_EQ(c->GetDiskUsage(), 300256);
}

}  // namespace
}  // namespace tolvu::store
