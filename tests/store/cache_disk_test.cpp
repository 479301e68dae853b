// Disk tier of the cache: spill and promotion, streamed values, file removal,
// the snapshot across instances, and the private directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "store/cache.hpp"
#include "tests/store/cache_test_support.hpp"

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FilesWithExt;
using testing::ModeOf;
using testing::Pattern;
using testing::TestOptions;
namespace fs = std::filesystem;

// Used as the memory limit of the caches that have to spill. An entry is charged 256 bytes on top
// of its payload, so five 200000-byte values fit (1001280) and a sixth does not (1201536).
constexpr int64_t kMiB = 1048576;

// Object type with a codec: the suite registers it, so values of this type can be written to disk
// and rebuilt by a later instance.
struct Record {
  std::string name;
  std::vector<int> ports;
};
void to_json(Json& j, const Record& r) { j = Json{{"name", r.name}, {"ports", r.ports}}; }
// at() throws when a field is missing, so an incomplete record fails to decode instead of coming
// back half filled.
void from_json(const Json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("ports").get_to(r.ports);
}
// Deliberately never registered. Objects of this type have no codec, which lets the tests check
// that they stay in memory and are left out of the snapshot.
struct Unregistered {
  int x = 0;
};

// Fixture whose directory and clock are shared by all caches a test makes, so a second Make()
// after the first cache is destroyed behaves like a process restart.
class CacheDiskTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Registration has to come before a Record is
  // spilled, saved or restored.
  static void SetUpTestSuite() { RegisterCacheType<Record>("test.Record"); }
  std::unique_ptr<Cache> Make(int64_t memory_limit = 0) {
    return std::make_unique<Cache>(TestOptions(dir.path(), clock, memory_limit));
  }
  // Rebuilds the path of a spilled entry. The 16 must equal the section count of the caches under
  // test, or the existence checks would look in the wrong directory. The stem holds a slash
  // itself, which adds one more directory level below the section.
  std::string EntryFile(std::string_view key) const {
    return fmt::format("{}/section_{}/{}.msgpack", dir.path(), CacheSectionFor(key, 16), CacheEntryFileStem(key));
  }
  // Same section and stem as a spilled entry, but with its own extension, so the two kinds of file
  // for one key never share a name.
  std::string StreamFile(std::string_view key) const {
    return fmt::format("{}/section_{}/{}.cache", dir.path(), CacheSectionFor(key, 16), CacheEntryFileStem(key));
  }
  // 8 x 100256 bytes that can never move (below the threshold): puts a 1 MiB cache over budget.
  void Push(Cache& c) {
    // Alone these make 802048 bytes, which fits in 1 MiB. Together with an earlier 300000-byte
    // value the eighth store reaches 1102304, and that older value is the one that has to move.
    for (int i = 0; i < 8; ++i) c.Set("push" + std::to_string(i), CacheValue::Binary(std::string(100000, 'p')), 0s);
  }
  // The caches are locals of the test bodies, so they are destroyed before the directory and the
  // clock.
  tolvu::test::TempDir dir;
  FakeClock clock;
};

// Twenty entries of 100256 bytes make 2005120, almost twice the budget. Being over the limit is
// therefore not enough to cause a spill: an entry must also be large enough to be worth a file.
TEST_F(CacheDiskTest, SmallEntriesNeverSpill) {
  auto c = Make(kMiB);
  for (int i = 0; i < 20; ++i) {
    c->Set("v" + std::to_string(i), CacheValue::Binary(std::string(100000, 'x')), 0s);
    clock.Advance(1s);
  }
  EXPECT_EQ(c->GetDiskUsage(), 0);
  EXPECT_EQ(c->GetMemoryUsage(), 20 * 100256) << "below the threshold nothing moves, over budget or not";
  EXPECT_TRUE(FilesWithExt(dir.path(), ".msgpack").empty());
}

TEST_F(CacheDiskTest, SpillMovesLongestIdleUntilTargetAndGetPromotes) {
  auto c = Make(kMiB);
  auto key = [](int i) { return "v" + std::to_string(i); };
  for (int i = 0; i < 10; ++i) {
    // Each value gets its own letter, so content read back from another key's file would not
    // compare equal.
    c->Set(key(i), CacheValue::Binary(Pattern(200000, static_cast<char>('a' + i))), 0s);
    // Gives each entry a different idle time. Without it the order in which entries spill would
    // not be determined.
    clock.Advance(1s);
    if (i == 5) {
      // 6 x 200256 is 152960 over 1 MiB; the target is that plus 209715, so two move.
      EXPECT_EQ(c->GetDiskUsage(), 2 * 200256);
    }
  }
  // Spills at the 6th, 8th and 10th store, two entries each, oldest first.
  EXPECT_EQ(c->GetMemoryUsage(), 4 * 200256);
  // After two entries move, 801024 bytes remain. The next store fits again and the one after it
  // does not, hence a spill at every second store from the sixth on.
  EXPECT_EQ(c->GetDiskUsage(), 6 * 200256);
  EXPECT_EQ(c->GetStats()["total_disk_items"], 6);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::exists(EntryFile(key(i))), i < 6) << key(i);
  EXPECT_EQ(ModeOf(EntryFile(key(0))), 0600);

  // Fits (4 + 1 entries under 1 MiB): back to memory, file gone.
  auto v0 = c->Get(key(0));
  ASSERT_TRUE(v0);
  ASSERT_TRUE(v0->AsBytes());
  EXPECT_EQ(*v0->AsBytes(), Pattern(200000, 'a'));
  // Promotion moves the entry rather than copying it: one charge of 200256 leaves the disk count
  // and appears in the memory count, so the entry is never counted in both tiers.
  EXPECT_EQ(c->GetMemoryUsage(), 5 * 200256);
  EXPECT_EQ(c->GetDiskUsage(), 5 * 200256);
  EXPECT_FALSE(fs::exists(EntryFile(key(0))));

  // Does not fit: served from disk, stays there.
  auto v1 = c->Get(key(1));
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1->AsBytes(), Pattern(200000, 'b'));
  EXPECT_EQ(c->GetDiskUsage(), 5 * 200256);
  EXPECT_TRUE(fs::exists(EntryFile(key(1))));
  EXPECT_TRUE(c->Exists(key(1)));
  // Four entries that never left memory plus the promoted v0.
  EXPECT_EQ(c->ListByPrefix("v").size(), 5u) << "disk entries are not listed";

  // Every key counted once, files removed with their entries.
  EXPECT_EQ(c->DeleteByPrefix("v"), 10u);
  EXPECT_EQ(c->GetMemoryUsage(), 0);
  EXPECT_EQ(c->GetDiskUsage(), 0);
  EXPECT_TRUE(FilesWithExt(dir.path(), ".msgpack").empty());
}

// Sends one value of each kind through a file and back, and checks that a value which cannot be
// encoded is passed over by the spill instead of being lost.
TEST_F(CacheDiskTest, SpilledValuesOfEveryKindComeBack) {
  auto c = Make(2 * kMiB);
  std::string big = Pattern(300000);
  struct Case {
    std::string key;
    CacheValue value;
  };
  std::vector<Case> cases = {
      {"text", CacheValue::Text(big)},
      {"bytes", CacheValue::Binary(big)},
      {"json", CacheValue::FromJson(Json(std::vector<int>(3000, 7)))},
      {"record", CacheValue::Object(Record{"web", {80, 443}}, 200000)},
  };
  // The one-hour lifetime is what the remaining time at the end of the test is measured against.
  for (auto& cs : cases) c->Set(cs.key, cs.value, 1h);
  // The stated size makes this the largest of the older entries, so it is size-wise a candidate
  // for the spill and only the absent codec holds it back.
  c->Set("unregistered", CacheValue::Object(Unregistered{7}, 400000), 0s);
  clock.Advance(1s);
  c->Set("filler", CacheValue::Binary(std::string(1500000, 'f')), 0s);  // pushes everything older out
  EXPECT_FALSE(fs::exists(EntryFile("unregistered"))) << "a value without a codec cannot be written";
  for (auto& cs : cases) EXPECT_TRUE(fs::exists(EntryFile(cs.key))) << cs.key;
  ASSERT_TRUE(c->Get("unregistered"));
  EXPECT_EQ(c->Get("unregistered")->As<Unregistered>()->x, 7);

  // Frees the memory that the promotions below need. With both gone, the four spilled values fit
  // together under 2 MiB.
  c->Delete("filler");
  c->Delete("unregistered");
  EXPECT_EQ(*c->Get("text")->AsText(), big);
  EXPECT_EQ(*c->Get("bytes")->AsBytes(), big);
  EXPECT_EQ(*c->Get("json")->AsJson(), Json(std::vector<int>(3000, 7)));
  auto r = c->Get("record")->As<Record>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->ports, (std::vector<int>{80, 443}));
  auto ttl = c->GetWithTTL("text");
  ASSERT_TRUE(ttl) << "promoted back to memory";
  // The clock moved one second between the store and this lookup. A lifetime restarted by the
  // spill or by the promotion would show the full hour.
  EXPECT_EQ(ttl->remaining, 1h - 1s) << "the expiry survives the round trip";
}

TEST_F(CacheDiskTest, EveryWriteRemovesTheOlderDiskCopy) {
  // A newer short-lived value replaces the spilled one; once it expires the old one must not resurface.
  const std::vector<std::pair<std::string, std::function<void(Cache&)>>> writers = {
      {"Set", [](Cache& c) { c.Set("k", CacheValue::Text("new"), 1s); }},
      {"SetWithExpiration",
       [this](Cache& c) { c.SetWithExpiration("k", CacheValue::Text("new"), clock.Now().Add(1s)); }},
      {"Increment", [](Cache& c) { c.Increment("k", 1, 1s); }},
      {"StreamingSet",
       [](Cache& c) {
         testing::ChunkReader r("new", 2);
         // ASSERT_TRUE returns from the enclosing function, here just the lambda, so after a
         // failure the test body still runs its own checks.
         ASSERT_TRUE(c.StreamingSet("k", r, 1s));
       }},
  };
  for (auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    auto c = Make(kMiB);
    c->Set("k", CacheValue::Text(Pattern(300000)), 0s);
    clock.Advance(1s);
    Push(*c);
    ASSERT_TRUE(fs::exists(EntryFile("k")));
    // A spilled entry keeps its 256-byte charge on disk, whereas a streamed body is counted on
    // disk by its length alone.
    ASSERT_EQ(c->GetDiskUsage(), 256 + 300000);

    write(*c);
    EXPECT_FALSE(fs::exists(EntryFile("k")));
    EXPECT_EQ(c->GetDiskUsage(), 0);
    EXPECT_EQ(c->GetStats()["total_disk_items"], 0);
    // Lets the one-second value lapse, so the lookups below can succeed only through a stale copy.
    clock.Advance(2s);
    EXPECT_FALSE(c->Get("k"));
    EXPECT_FALSE(c->Exists("k"));
    // The next round opens a cache on the same directory. Clearing keeps entries of this round
    // from being restored there.
    c->Clear();
  }
}

// Puts one file of each kind on disk first: an entry moved out by the spill and a stream body
// above the in-memory size.
TEST_F(CacheDiskTest, ClearRemovesEveryFile) {
  auto c = Make(kMiB);
  c->Set("spilled", CacheValue::Binary(Pattern(300000)), 0s);
  clock.Advance(1s);
  Push(*c);
  // 50000 bytes is above the 32768 a stream may keep in memory, so this body goes to a file at
  // once, without any memory pressure.
  testing::ChunkReader r(Pattern(50000), 4096);
  ASSERT_TRUE(c->StreamingSet("stream", r, 0s));
  ASSERT_EQ(FilesWithExt(dir.path(), ".msgpack").size(), 1u);
  ASSERT_EQ(FilesWithExt(dir.path(), ".cache").size(), 1u);
  c->Clear();
  EXPECT_TRUE(FilesWithExt(dir.path(), ".msgpack").empty());
  EXPECT_TRUE(FilesWithExt(dir.path(), ".cache").empty());
  EXPECT_EQ(c->GetMemoryUsage(), 0);
  EXPECT_EQ(c->GetDiskUsage(), 0);
  EXPECT_EQ(c->Size(), 0u);
  EXPECT_FALSE(c->Get("spilled"));
}

TEST_F(CacheDiskTest, ExpiredDiskEntriesAreDroppedWithTheirFiles) {
  auto c = Make(kMiB);
  c->Set("a", CacheValue::Binary(Pattern(300000)), 5s);
  c->Set("b", CacheValue::Binary(Pattern(300000)), 5s);
  clock.Advance(1s);
  // Both values move, one at a time. The fifth store reaches 1101792 bytes and pushes out the
  // first; the eighth reaches 1102304 and pushes out the second.
  Push(*c);
  ASSERT_TRUE(fs::exists(EntryFile("a")));
  ASSERT_TRUE(fs::exists(EntryFile("b")));
  clock.Advance(10s);
  // The two entries take different routes: the lookup drops the one it hits, while the sweep finds
  // the other without anyone asking for it.
  EXPECT_FALSE(c->Get("a"));
  EXPECT_FALSE(fs::exists(EntryFile("a")));
  c->CleanupExpired();
  EXPECT_FALSE(fs::exists(EntryFile("b")));
  EXPECT_EQ(c->GetDiskUsage(), 0);
}

TEST_F(CacheDiskTest, CorruptEntryFileIsAMiss) {
  auto c = Make(kMiB);
  c->Set("k", CacheValue::Binary(Pattern(300000)), 0s);
  clock.Advance(1s);
  Push(*c);
  ASSERT_TRUE(fs::exists(EntryFile("k")));
  // Overwrites the file behind the cache's back, so its bookkeeping still lists the entry when the
  // lookup fails to decode it.
  ASSERT_TRUE(tolvu::test::WriteFile(EntryFile("k"), "not msgpack", 0600));
  EXPECT_FALSE(c->Get("k"));
  EXPECT_FALSE(fs::exists(EntryFile("k")));
  // The failed entry must also leave the accounting, or its 300256 bytes would count against the
  // disk limit with no file behind them.
  EXPECT_EQ(c->GetDiskUsage(), 0);
}

TEST_F(CacheDiskTest, DiskLimitKeepsEntriesInMemory) {
  auto o = TestOptions(dir.path(), clock, kMiB);
  // Room for two entries of 200256 bytes (400512); a third would need 600768.
  o.disk_limit = 500000;
  Cache c(o);
  for (int i = 0; i < 8; ++i) {
    c.Set("v" + std::to_string(i), CacheValue::Binary(std::string(200000, 'x')), 0s);
    clock.Advance(1s);
  }
  EXPECT_EQ(c.GetDiskUsage(), 2 * 200256) << "a third entry would pass the disk limit";
  // Six entries make 1201536 bytes, over the memory limit. When the disk is full the cache keeps
  // the values and exceeds its budget instead of dropping them.
  EXPECT_EQ(c.GetMemoryUsage(), 6 * 200256);
}

// Follows one streamed key through its storage forms: memory up to 32768 bytes, a file above that,
// and back again, with the file and the counters checked at each change.
TEST_F(CacheDiskTest, StreamBoundaryAndFiles) {
  auto c = Make();
  {
    // Chunks of 1000 bytes do not divide 32768, so the limit is reached inside a chunk and not at
    // the end of one.
    testing::ChunkReader r(Pattern(32768), 1000);
    ASSERT_TRUE(c->StreamingSet("exact", r, 0s));
  }
  EXPECT_FALSE(fs::exists(StreamFile("exact"))) << "32768 bytes stay in memory";
  EXPECT_EQ(c->GetMemoryUsage(), 256 + 32768);
  {
    testing::ChunkReader r(Pattern(32769, 'b'), 1000);
    ASSERT_TRUE(c->StreamingSet("long", r, 0s));
  }
  ASSERT_TRUE(fs::exists(StreamFile("long")));
  EXPECT_EQ(tolvu::test::ReadFile(StreamFile("long")), Pattern(32769, 'b'));
  EXPECT_EQ(ModeOf(StreamFile("long")), 0600);
  EXPECT_EQ(c->GetDiskUsage(), 32769);
  // A body in a file still costs the fixed 256 bytes in memory, for the entry that refers to it.
  EXPECT_EQ(c->GetMemoryUsage(), 256 + 32768 + 256);

  // A reader gives the same result for both storage forms, so callers need not know where a body
  // lives.
  for (const char* k : {"exact", "long"}) {
    auto rd = c->StreamingGet(k);
    ASSERT_TRUE(rd) << k;
    auto body = ReadAll(*rd);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, std::string(k) == "exact" ? Pattern(32768) : Pattern(32769, 'b'));
    rd->Close();
  }
  c->Set("plain", CacheValue::Binary("x"), 0s);
  EXPECT_FALSE(c->StreamingGet("plain")) << "only streamed values are streamed";
  EXPECT_FALSE(c->StreamingGet("missing"));

  // A second long stream replaces the file; a reader opened before keeps the old body.
  auto old_reader = c->StreamingGet("long");
  {
    testing::ChunkReader r(Pattern(100000, 'c'), 7000);
    ASSERT_TRUE(c->StreamingSet("long", r, 0s));
  }
  EXPECT_EQ(*ReadAll(*c->StreamingGet("long")), Pattern(100000, 'c'));
  EXPECT_EQ(*ReadAll(*old_reader), Pattern(32769, 'b'));
  // The old 32769 bytes are taken off when the new body is counted; otherwise this would be
  // 132769.
  EXPECT_EQ(c->GetDiskUsage(), 100000);
  EXPECT_EQ(FilesWithExt(dir.path(), ".cache").size(), 1u);

  // A short stream over a long one removes the file.
  {
    testing::ChunkReader r("short", 2);
    ASSERT_TRUE(c->StreamingSet("long", r, 0s));
  }
  EXPECT_FALSE(fs::exists(StreamFile("long")));
  EXPECT_EQ(c->GetDiskUsage(), 0);
  EXPECT_EQ(*ReadAll(*c->StreamingGet("long")), "short");

  // Delete and overwrite by Set remove the file too.
  for (bool by_delete : {true, false}) {
    testing::ChunkReader r(Pattern(50000), 4096);
    ASSERT_TRUE(c->StreamingSet("f", r, 0s));
    ASSERT_TRUE(fs::exists(StreamFile("f")));
    if (by_delete)
      c->Delete("f");
    else
      c->Set("f", CacheValue::Text("t"), 0s);
    EXPECT_FALSE(fs::exists(StreamFile("f")));
    EXPECT_EQ(c->GetDiskUsage(), 0);
  }
  // Expiry removes it as well.
  {
    testing::ChunkReader r(Pattern(50000), 4096);
    ASSERT_TRUE(c->StreamingSet("e", r, 1s));
  }
  clock.Advance(2s);
  EXPECT_FALSE(c->StreamingGet("e"));
  // A lookup of an expired stream is already a miss. The file is checked after the sweep, by which
  // time it has to be gone.
  c->CleanupExpired();
  EXPECT_FALSE(fs::exists(StreamFile("e")));
}

// Bodies are replaced by a rename: a reader racing a writer gets one body,
// whole, and never finds the key missing.
TEST_F(CacheDiskTest, ConcurrentStreamReadersSeeOneWholeBody) {
  auto c = Make();
  // Two long bodies and a short one, so the writer keeps switching the key between a file and
  // memory, and readers meet both changes as well as file replacing file.
  const std::vector<std::string> bodies = {Pattern(100000, 'a'), Pattern(150000, 'b'), "short body"};
  {
    testing::ChunkReader first(bodies[0], 4096);
    ASSERT_TRUE(c->StreamingSet("pbody:k", first, 0s));
  }
  std::atomic<bool> done{false};
  // A missing key and a wrong body are counted apart: the first means a gap between removing and
  // storing, the second a body that was cut off or mixed.
  std::atomic<int> reads{0}, missing{0}, torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto rd = c->StreamingGet("pbody:k");
        if (!rd) {
          ++missing;
          continue;
        }
        auto got = ReadAll(*rd);
        // Each body differs from the others in length and content, so a result equal to none of
        // them cannot come from one complete store.
        if (!got || std::find(bodies.begin(), bodies.end(), *got) == bodies.end()) ++torn;
        ++reads;
      }
    });
  }
  // Keep writing until the readers have overlapped enough writes, even on a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Starts at 1 because body 0 is already stored, so the first write of the loop changes the
  // content.
  size_t i = 1;
  // At least 299 writes happen in any case. After that the loop goes on until 200 reads are done
  // or the deadline passes.
  for (; i < 300 || (reads.load() < 200 && std::chrono::steady_clock::now() < deadline); ++i) {
    testing::ChunkReader r(bodies[i % bodies.size()], 4096);
    EXPECT_TRUE(c->StreamingSet("pbody:k", r, 0s));
  }
  // Ends on the short body whatever the loop wrote last, so the number of files left over is
  // known.
  testing::ChunkReader last(bodies[2], 4096);
  EXPECT_TRUE(c->StreamingSet("pbody:k", last, 0s));
  done = true;
  for (auto& th : readers) th.join();
  // Without a completed read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(FilesWithExt(dir.path(), ".cache").size(), 0u) << "the last body is short and lives in memory";
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir.path(), ec))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(CacheDiskTest, FailedStreamStoresNothing) {
  auto c = Make();
  // Ten bytes fail while the body still fits in memory; 40000 is past the 32768-byte limit, so
  // there the error comes when the body has already outgrown memory.
  for (size_t fail_after : {size_t{10}, size_t{40000}}) {
    testing::ChunkReader r(Pattern(100000), 4096, fail_after);
    auto st = c->StreamingSet("k", r, 0s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connection reset") << "the read error is returned unchanged";
    EXPECT_FALSE(c->StreamingGet("k"));
    EXPECT_FALSE(c->Exists("k"));
  }
  // Checked after both failures: neither a finished body nor a temporary file may remain.
  EXPECT_TRUE(FilesWithExt(dir.path(), ".cache").empty());
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir.path(), ec))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_EQ(c->GetMemoryUsage(), 0);
}

// The first instance stores values that should survive and values that should not; the second, on
// the same directory and clock, shows which came back.
TEST_F(CacheDiskTest, SnapshotRestoredBySecondInstance) {
  {
    auto c = Make();
    c->Set("keep", CacheValue::Text("v"), 1h);
    c->Set("forever", CacheValue::Int(42), 0s);
    c->Set("soon", CacheValue::Text("v"), 10s);
    c->Set("record", CacheValue::Object(Record{"db", {5432}}), 0s);
    c->Set("local", CacheValue::Object(Unregistered{1}), 0s);
    testing::ChunkReader big(Pattern(60000, 'z'), 8192);
    ASSERT_TRUE(c->StreamingSet("stream:big", big, 0s));
    testing::ChunkReader small("tiny", 10);
    ASSERT_TRUE(c->StreamingSet("stream:small", small, 0s));
    // Long enough for its own file but expired before the restart, so the file is on disk at the
    // next start with no live entry to own it.
    testing::ChunkReader orphan(Pattern(60000), 8192);
    ASSERT_TRUE(c->StreamingSet("stream:orphan", orphan, 10s));
    c->Stop();
  }
  EXPECT_EQ(ModeOf(dir.path()), 0700);
  EXPECT_EQ(ModeOf(dir.path() + "/persistent/cache_snapshot.msgpack"), 0600);
  // Time passes while no cache exists. Expiry must therefore be kept as a point in time and not as
  // a remaining duration.
  clock.Advance(30s);

  auto c = Make();
  EXPECT_EQ(*c->Get("keep")->AsText(), "v");
  EXPECT_EQ(c->GetWithTTL("keep")->remaining, 1h - 30s);
  EXPECT_EQ(c->Get("forever")->AsInt(), 42);
  EXPECT_FALSE(c->Get("soon")) << "expired during the restart";
  EXPECT_FALSE(c->Get("local")) << "unregistered objects are memory-only";
  auto r = c->Get("record")->As<Record>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ports, std::vector<int>{5432});
  EXPECT_EQ(*ReadAll(*c->StreamingGet("stream:big")), Pattern(60000, 'z'));
  EXPECT_EQ(*ReadAll(*c->StreamingGet("stream:small")), "tiny");
  EXPECT_FALSE(c->StreamingGet("stream:orphan"));
  EXPECT_FALSE(fs::exists(StreamFile("stream:orphan"))) << "unreferenced leftovers are removed at start";
  // Only the 60000-byte body counts; the small stream lives in memory and the orphan is gone.
  EXPECT_EQ(c->GetDiskUsage(), 60000);
  int64_t mem = c->GetMemoryUsage();
  c->RecalcMemoryUsage();
  EXPECT_EQ(c->GetMemoryUsage(), mem);
  // Rules out that the two counts agree merely because nothing was restored.
  EXPECT_GT(mem, 0);
}

TEST_F(CacheDiskTest, WatchedFamiliesSeeRestoredAndSpilledKeys) {
  {
    auto c = Make();
    c->Set("ans:kept.host/a", CacheValue::Text("v"), 1h);
    c->Stop();
  }
  {
    // A new instance (a restart): the snapshot's keys are there before anyone watches.
    auto c = Make();
    // Watching starts after the restore, so the marks have to come from a scan of the keys already
    // present.
    const int f = c->WatchFamily("ans:");
    EXPECT_TRUE(c->MayHoldGroup(f, "kept.host"));
    EXPECT_FALSE(c->MayHoldGroup(f, "new.host"));
  }
  // A key that moved to the disk tier before the family was watched.
  auto c = Make(kMiB);
  // Large enough for Push to move it out, so the scan has to include keys whose values are no
  // longer in memory.
  c->Set("ans:big.host/a", CacheValue::Binary(Pattern(300000)), 0s);
  clock.Advance(1s);
  Push(*c);
  ASSERT_TRUE(fs::exists(EntryFile("ans:big.host/a"))) << "the entry is on disk";
  const int f = c->WatchFamily("ans:");
  EXPECT_TRUE(c->MayHoldGroup(f, "big.host"));
}

// Spilled entries belong to the instance that wrote them, so their files are removed at the next
// start, along with temporary files of interrupted writes.
TEST_F(CacheDiskTest, LeftoverSpillFilesAreRemovedAtStart) {
  {
    auto c = Make(kMiB);
    c->Set("old", CacheValue::Binary(Pattern(300000)), 0s);
    clock.Advance(1s);
    Push(*c);
    ASSERT_TRUE(fs::exists(EntryFile("old")));
    ASSERT_TRUE(tolvu::test::WriteFile(EntryFile("old") + ".tmp.1.2", "partial", 0600));
  }
  // An earlier process with more sections left files where this one never looks.
  std::string stem = CacheEntryFileStem("elsewhere");
  // Section 40 cannot occur with 16 sections, so a cleanup limited to the instance's own sections
  // would leave these files behind for good.
  std::string far = dir.path() + "/section_40/" + stem;
  ASSERT_TRUE(fs::create_directories(fs::path(far).parent_path()));
  ASSERT_TRUE(tolvu::test::WriteFile(far + ".msgpack", "entry", 0600));
  ASSERT_TRUE(tolvu::test::WriteFile(far + ".cache", Pattern(50000), 0600));
  ASSERT_TRUE(tolvu::test::WriteFile(dir.path() + "/persistent/cache_snapshot.msgpack.tmp", "partial", 0600));

  auto c = Make(kMiB);
  EXPECT_FALSE(fs::exists(EntryFile("old")));
  EXPECT_FALSE(fs::exists(EntryFile("old") + ".tmp.1.2"));
  EXPECT_FALSE(fs::exists(far + ".msgpack"));
  EXPECT_FALSE(fs::exists(far + ".cache"));
  EXPECT_FALSE(fs::exists(dir.path() + "/persistent/cache_snapshot.msgpack.tmp"));
  EXPECT_EQ(c->GetDiskUsage(), 0);
  // Unlike the entries that were in memory, a spilled value does not survive the restart.
  EXPECT_FALSE(c->Get("old"));
  EXPECT_TRUE(c->Get("push0")) << "the memory tier came back from the snapshot";
}

// Nothing here calls Stop, so destroying a cache must save its state. An emptied cache has to
// replace the older snapshot too, or the third instance would load the purged key again.
TEST_F(CacheDiskTest, EmptiedCacheDoesNotComeBack) {
  {
    auto c = Make();
    c->Set("purged", CacheValue::Text("v"), 0s);
  }
  {
    auto c = Make();
    ASSERT_TRUE(c->Get("purged"));
    // The empty prefix matches all keys; the count of 1 shows the entry had been restored.
    EXPECT_EQ(c->DeleteByPrefix(""), 1u);
  }
  auto c = Make();
  EXPECT_FALSE(c->Get("purged"));
}

TEST_F(CacheDiskTest, UnchangedMemoryTierIsNotRewritten) {
  auto c = Make();
  std::string snap = dir.path() + "/persistent/cache_snapshot.msgpack";
  c->Set("k", CacheValue::Text("v"), 0s);
  ASSERT_TRUE(c->SaveSnapshot());
  // Deleting the file makes a later write visible: if it is still absent after SaveSnapshot,
  // nothing was written, even though the call reports success.
  ASSERT_TRUE(fs::remove(snap));
  ASSERT_TRUE(c->SaveSnapshot());
  EXPECT_FALSE(fs::exists(snap)) << "nothing changed, nothing written";
  (void)c->Get("k");
  ASSERT_TRUE(c->SaveSnapshot());
  EXPECT_FALSE(fs::exists(snap)) << "a lookup is no change";
  c->Increment("n", 1, 0s);
  ASSERT_TRUE(c->SaveSnapshot());
  EXPECT_TRUE(fs::exists(snap));
}

TEST_F(CacheDiskTest, UntrustedSnapshotsAreIgnored) {
  ASSERT_TRUE(fs::create_directories(dir.path() + "/persistent"));
  std::string snap = dir.path() + "/persistent/cache_snapshot.msgpack";
  // Builds a snapshot entry by hand, so single fields can be given values the cache would not
  // write itself. An expiresAt of 0 means no expiry.
  auto entry = [](std::string key, Json value, bool stream, std::string path) {
    return Json{{"key", key},      {"id", 0},   {"value", value},     {"expiresAt", 0},
                {"lastAccess", 0}, {"size", 0}, {"isStream", stream}, {"diskPath", path}};
  };
  std::string outside = dir.path() + "/secret";
  ASSERT_TRUE(tolvu::test::WriteFile(outside, "secret", 0600));
  Json extreme = entry("extreme", Json{{"t", "text"}, {"v", Pattern(200000)}}, false, "");
  // With this value, subtracting it from a clock reading of zero or more does not fit in 64 bits,
  // so idle time cannot be computed by a plain subtraction.
  extreme["lastAccess"] = INT64_MIN;
  extreme["expiresAt"] = INT64_MAX;
  Json doc = {
      {"version", 1},
      {"entries",
       {entry("escape", Json{{"t", "none"}}, true, outside), entry("bad", Json{{"t", "float"}, {"v", "x"}}, false, ""),
        entry("good", Json{{"t", "text"}, {"v", "ok"}}, false, ""), extreme}}};
  auto bytes = Json::to_msgpack(doc);
  ASSERT_TRUE(tolvu::test::WriteFile(snap, std::string(bytes.begin(), bytes.end()), 0600));
  {
    auto c = Make(kMiB);
    Push(*c);  // spill check over the restored entry's odd idle time
    EXPECT_TRUE(c->Get("extreme"));
    EXPECT_FALSE(c->StreamingGet("escape")) << "a stream path outside its own file is refused";
    EXPECT_FALSE(c->Get("bad"));
    EXPECT_EQ(*c->Get("good")->AsText(), "ok") << "one bad entry does not lose the others";
    c->Clear();
  }
  // Read after Clear, which removes the files of the entries it drops. The refused entry must not
  // have led it to this one.
  EXPECT_EQ(tolvu::test::ReadFile(outside), "secret");

  for (std::string garbage : {std::string("garbage"), std::string("\x82\xa7version\x01", 10), std::string()}) {
    ASSERT_TRUE(tolvu::test::WriteFile(snap, garbage, 0600));
    auto c = Make();
    // Content that cannot be used as a snapshot gives an empty cache that works normally, not a
    // failed start.
    EXPECT_EQ(c->Size(), 0u);
    c->Set("k", CacheValue::Text("v"), 0s);
    EXPECT_TRUE(c->Get("k"));
    c->Clear();
  }
}

TEST_F(CacheDiskTest, PrivateDirectoryAndNoSymlinks) {
  std::string cache_dir = dir.path() + "/data/cache";
  auto o = TestOptions(cache_dir, clock);
  {
    Cache c(o);
    EXPECT_EQ(ModeOf(cache_dir), 0700);
    EXPECT_EQ(ModeOf(cache_dir + "/section_0"), 0700);
    EXPECT_EQ(ModeOf(cache_dir + "/persistent"), 0700);
    // Links planted where the snapshot is written are not followed.
    std::string target = dir.path() + "/target";
    ASSERT_TRUE(tolvu::test::WriteFile(target, "untouched", 0644));
    std::string snap = cache_dir + "/persistent/cache_snapshot.msgpack";
    // One link at the temporary name and one at the final name, since the write passes through
    // both.
    ASSERT_EQ(::symlink(target.c_str(), (snap + ".tmp").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), snap.c_str()), 0);
    c.Set("k", CacheValue::Text("v"), 0s);
    EXPECT_TRUE(c.SaveSnapshot());
    EXPECT_EQ(tolvu::test::ReadFile(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(snap)) << "the snapshot replaced the link";
    EXPECT_EQ(ModeOf(snap), 0600);
    ::unlink((snap + ".tmp").c_str());

    // Nor one planted where a long stream's body goes: the body replaces the link.
    auto stream_file = [&](std::string_view key) {
      return fmt::format("{}/section_{}/{}.cache", cache_dir, CacheSectionFor(key, 16), CacheEntryFileStem(key));
    };
    std::string body_path = stream_file("linked");
    std::error_code ec;
    // The error code is checked because create_directories also returns false when the directory
    // already exists, which is fine here.
    fs::create_directories(fs::path(body_path).parent_path(), ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(::symlink(target.c_str(), body_path.c_str()), 0);
    testing::ChunkReader body(Pattern(40000), 4096);
    ASSERT_TRUE(c.StreamingSet("linked", body, 0s));
    EXPECT_EQ(tolvu::test::ReadFile(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(body_path));
    EXPECT_EQ(*ReadAll(*c.StreamingGet("linked")), Pattern(40000));

    // A linked subdirectory is refused rather than written through.
    std::string other = dir.path() + "/elsewhere";
    ASSERT_TRUE(fs::create_directories(other));
    std::string sub_path = stream_file("sublinked");
    fs::create_directories(fs::path(sub_path).parent_path().parent_path(), ec);
    ASSERT_FALSE(ec);
    // Puts the link one level above the body, in place of the directory formed by the first part
    // of the stem.
    ASSERT_EQ(::symlink(other.c_str(), fs::path(sub_path).parent_path().c_str()), 0);
    testing::ChunkReader refused(Pattern(40000), 4096);
    // Replacing the last path component does not help when a parent is a link: the body would land
    // in the other directory, so the store has to fail.
    EXPECT_FALSE(c.StreamingSet("sublinked", refused, 0s));
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_FALSE(c.StreamingGet("sublinked"));
  }

  // A directory an earlier version left open to others is made private.
  std::string open_dir = dir.path() + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0755, so the
  // change to 0700 is really tested.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  {
    Cache opened(TestOptions(open_dir, clock));
    EXPECT_EQ(ModeOf(open_dir), 0700);
    testing::ChunkReader r(Pattern(50000), 4096);
    EXPECT_TRUE(opened.StreamingSet("s", r, 0s)) << "the disk tier is in use";
  }

  // A cache directory that is a symbolic link disables the disk tier.
  std::string real = dir.path() + "/real";
  ASSERT_TRUE(fs::create_directories(real));
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Cache c(TestOptions(link, clock, kMiB));
  testing::ChunkReader r(Pattern(50000), 4096);
  // A body of this size needs a file, so without the disk tier the store fails instead of holding
  // it in memory.
  EXPECT_FALSE(c.StreamingSet("s", r, 0s));
  // Twice the memory limit and far above the spill size, yet it stays in memory because there is
  // nowhere to move it.
  c.Set("big", CacheValue::Binary(std::string(2 * kMiB, 'x')), 0s);
  EXPECT_TRUE(c.Get("big")) << "memory still works";
  EXPECT_EQ(c.GetDiskUsage(), 0);
  EXPECT_TRUE(fs::is_empty(real));
}

}  // namespace
}  // namespace tolvu::store
