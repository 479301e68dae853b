/*
 * Runs the database on real files and checks what callers, an attached sink and other programs
 * see. Tests write through the public calls, advance the fixture's clock to let TTLs run out, and
 * compare Get, Keys and Count, which hide tombstones, expired records and empty values, with
 * GetMetadata and IterateRecords, which still show them. Tests that work directly on the RocksDB
 * directory first close or destroy the database that holds it. The open tests at the end do
 * without the fixture and use their own directories.
 */
#include "store/database.hpp"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/json.hpp"
#include "foundation/subprocess.hpp"
#include "tests/store/db_test_util.hpp"

namespace tolvu::store {
namespace {

using testing::DatabaseFixture;
using testing::RecordingSink;
namespace fs = std::filesystem;

// An error marks the test as failed and then reads as an absent key, so a caller that expects
// nullopt cannot pass by accident.
std::optional<std::string> MustGet(Database& db, std::string_view key) {
  auto r = db.Get(key);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(std::nullopt);
}

// A limit of 0 sets no bound. An error is recorded as a failure and gives an empty list.
std::vector<std::string> MustKeys(Database& db, std::string_view pattern, int limit = 0, int offset = 0) {
  auto r = db.Keys(pattern, limit, offset);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(std::vector<std::string>{});
}

class DatabaseTest : public DatabaseFixture {};

// Normalising turns the empty key into / and adds a missing leading slash, but leaves doubled
// slashes alone: a//b becomes /a//b, which is a different key from /a/b.
TEST_F(DatabaseTest, KeysAreNormalised) {
  ASSERT_TRUE(db_->Set("", "root"));
  ASSERT_TRUE(db_->Set("proxies/a", "pa"));
  ASSERT_TRUE(db_->Set("a//b", "ab"));
  EXPECT_EQ(MustGet(*db_, "/"), "root");
  EXPECT_EQ(MustGet(*db_, "/proxies/a"), "pa");
  EXPECT_EQ(MustGet(*db_, "proxies/a"), "pa");
  EXPECT_EQ(MustGet(*db_, "/a//b"), "ab");
  EXPECT_EQ(MustGet(*db_, "/a/b"), std::nullopt);
  // The empty pattern is normalised in the same way and matches just the root.
  EXPECT_EQ(MustKeys(*db_, ""), std::vector<std::string>{"/"});
  EXPECT_EQ(MustKeys(*db_, "/**"), (std::vector<std::string>{"/", "/a//b", "/proxies/a"}));
}

TEST_F(DatabaseTest, EnvelopeAsStored) {
  Time before = clock_.Now();
  // The length is spelled out because the value begins with a NUL byte, where a C string would
  // end.
  ASSERT_TRUE(db_->SetWithTTL("/k", std::string("\x00\xff<&>", 5), 60));
  auto env = db_->GetMetadata("/k");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->value, std::string("\x00\xff<&>", 5));
  EXPECT_EQ(env->server_id, "alpha");
  EXPECT_FALSE(env->created_at.Before(before));
  EXPECT_FALSE(env->updated_at.Before(env->created_at));
  EXPECT_TRUE(env->deleted_at.IsZero());
  // The TTL is stored as an absolute time, counted from the creation time and not from a later
  // read.
  EXPECT_EQ(env->expires_at.Unix(), env->created_at.Unix() + 60);

  auto j = JsonParse(EncodeStoredValue(*env));
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> members;
  for (auto& [k, v] : j->items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"value", "createdAt", "updatedAt", "deletedAt", "serverId", "expiresAt"}));
  // Values are base64 in the JSON, so bytes that are not valid text survive. Five bytes make eight
  // characters, the last being padding.
  EXPECT_EQ((*j)["value"], "AP88Jj4=");
  // A time that was never set is encoded as year 1, not left out, so the six members are present
  // in live records too.
  EXPECT_EQ((*j)["deletedAt"], "0001-01-01T00:00:00Z");

  auto missing = db_->GetMetadata("/never");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST_F(DatabaseTest, LiveExpiredAndTombstoneRules) {
  ASSERT_TRUE(db_->Set("/r/live", "v"));
  ASSERT_TRUE(db_->Set("/r/empty", ""));
  ASSERT_TRUE(db_->SetWithTTL("/r/ttl", "t", 1));
  ASSERT_TRUE(db_->Set("/r/gone", "g"));
  ASSERT_TRUE(db_->Delete("/r/gone"));
  ASSERT_TRUE(db_->Delete("/r/never"));  // deleting an absent key still writes a tombstone

  EXPECT_EQ(MustGet(*db_, "/r/ttl"), "t");
  // This passes the one-second TTL of /r/ttl, which was still readable just before.
  clock_.Advance(std::chrono::milliseconds(1100));

  EXPECT_EQ(MustGet(*db_, "/r/live"), "v");
  // An empty value reads as absent even though its record exists; the IterateRecords check below
  // still finds /r/empty.
  EXPECT_EQ(MustGet(*db_, "/r/empty"), std::nullopt);
  EXPECT_EQ(MustGet(*db_, "/r/ttl"), std::nullopt);
  EXPECT_EQ(MustGet(*db_, "/r/gone"), std::nullopt);
  EXPECT_EQ(db_->Exists("/r/live"), true);
  EXPECT_EQ(db_->Exists("/r/ttl"), false);

  // The raw envelopes stay readable.
  ASSERT_TRUE(db_->GetMetadata("/r/ttl").has_value());
  auto tomb = db_->GetMetadata("/r/never");
  ASSERT_TRUE(tomb.has_value());
  EXPECT_TRUE(tomb->IsTombstone());
  // There was no earlier record to take a creation time from, so it stays zero.
  EXPECT_TRUE(tomb->created_at.IsZero());
  EXPECT_EQ(tomb->updated_at, tomb->deleted_at);
  EXPECT_EQ(tomb->value, "");

  EXPECT_EQ(MustKeys(*db_, "/r/*"), std::vector<std::string>{"/r/live"});
  EXPECT_EQ(db_->Count("/r/*"), 1);
  std::vector<std::string> seen;
  ASSERT_TRUE(db_->Iterate("/r/*", [&](const std::string& k, const std::string&) -> Status {
    seen.push_back(k);
    return Ok();
  }));
  // Iterate passes expired records on; tombstones and empty values never.
  EXPECT_EQ(seen, (std::vector<std::string>{"/r/live", "/r/ttl"}));

  std::vector<std::string> all;
  ASSERT_TRUE(db_->IterateRecords("/r/*", [&](const std::string& k, const StoredValue&) -> Status {
    all.push_back(k);
    return Ok();
  }));
  // IterateRecords filters nothing out, so the five keys appear in key order whatever their state.
  EXPECT_EQ(all, (std::vector<std::string>{"/r/empty", "/r/gone", "/r/live", "/r/never", "/r/ttl"}));
}

TEST_F(DatabaseTest, TtlTable) {
  ASSERT_TRUE(db_->Set("/none", "v"));
  ASSERT_TRUE(db_->SetWithTTL("/zero", "v", 0));
  ASSERT_TRUE(db_->SetWithTTL("/negative", "v", -5));
  ASSERT_TRUE(db_->SetWithTTL("/ten", "v", 10));
  ASSERT_TRUE(db_->SetWithTTL("/one", "v", 1));
  ASSERT_TRUE(db_->Delete("/tomb"));
  // Remaining time is cut to whole seconds: /ten has about 9.7 seconds left and reports 9, /one
  // has about 0.7 and reports 0. That makes a nearly expired key look like one without expiry,
  // while -1 marks a key that was never written.
  clock_.Advance(std::chrono::milliseconds(300));
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"/never", -1}, {"/none", 0}, {"/zero", 0}, {"/negative", 0}, {"/ten", 9}, {"/one", 0}, {"/tomb", 0},
  };
  for (auto [k, want] : cases) EXPECT_EQ(db_->GetTTL(k), want) << k;
  clock_.Advance(std::chrono::seconds(1));
  // Now 1.3 seconds in, /one has expired and answers like a missing key, and /ten has 8.7 seconds
  // left, reported as 8.
  EXPECT_EQ(db_->GetTTL("/one"), -1);
  EXPECT_EQ(db_->GetTTL("/ten"), 8);
}

TEST_F(DatabaseTest, CreatedAtOnOverwriteAndReplicatedWrite) {
  ASSERT_TRUE(db_->Set("/c", "1"));
  auto first = db_->GetMetadata("/c");
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(db_->Set("/c", "2"));
  auto second = db_->GetMetadata("/c");
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->created_at, first->created_at);  // an overwrite starts afresh

  Time t = Time::FromUnix(1700000000, 5);
  // Unlike Set, a write with metadata keeps the stored creation time and takes the update time and
  // server from the caller.
  ASSERT_TRUE(db_->SetWithMetadata("/c", "3", t, "beta"));
  auto third = db_->GetMetadata("/c");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->created_at, second->created_at);
  EXPECT_EQ(third->updated_at, t);
  EXPECT_EQ(third->server_id, "beta");
  EXPECT_EQ(third->value, "3");

  // The key lacks its slash on purpose: it is normalised and lands on the same record as /c.
  ASSERT_TRUE(db_->DeleteWithMetadata("c", t.Add(std::chrono::seconds(1)), "gamma"));
  auto tomb = db_->GetMetadata("/c");
  ASSERT_TRUE(tomb.has_value());
  EXPECT_EQ(tomb->deleted_at, t.Add(std::chrono::seconds(1)));
  EXPECT_EQ(tomb->server_id, "gamma");
  EXPECT_EQ(MustGet(*db_, "/c"), std::nullopt);
}

TEST_F(DatabaseTest, KeysOffsetAndLimit) {
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_TRUE(db_->Set(std::string("/p/") + c, "v"));
  ASSERT_TRUE(db_->Delete("/p/b0"));              // tombstone between live keys
  ASSERT_TRUE(db_->SetWithTTL("/p/a0", "x", 1));  // expires below
  clock_.Advance(std::chrono::seconds(2));
  // The live keys are a to e, so skipping two and taking three gives c, d and e. The expired /p/a0
  // and the tombstone /p/b0 use up neither offset nor limit.
  EXPECT_EQ(MustKeys(*db_, "/p/*", 3, 2), (std::vector<std::string>{"/p/c", "/p/d", "/p/e"}));
  EXPECT_EQ(MustKeys(*db_, "/p/*", 2, 0), (std::vector<std::string>{"/p/a", "/p/b"}));
  EXPECT_EQ(MustKeys(*db_, "/p/*").size(), 5u);
  // An offset past the last key gives an empty list, not an error.
  EXPECT_TRUE(MustKeys(*db_, "/p/*", 0, 10).empty());
  auto bad = db_->Keys("/p/[x", 0, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid glob pattern: unclosed bracket in pattern");
  EXPECT_FALSE(db_->Count("/a**").has_value());
}

TEST_F(DatabaseTest, IteratePrefixVisitsOneLevel) {
  ASSERT_TRUE(db_->Set("/proxies/x", "1"));
  ASSERT_TRUE(db_->Set("/proxies/x/y", "2"));
  ASSERT_TRUE(db_->Set("/proxiesz", "3"));
  // The three spellings name the same level. /proxies/x/y lies one level too deep, and /proxiesz
  // merely starts with the same letters.
  for (const char* prefix : {"/proxies", "/proxies/", "proxies"}) {
    std::vector<std::string> seen;
    ASSERT_TRUE(db_->IteratePrefix(prefix, [&](const std::string& k, const std::string& v) -> Status {
      seen.push_back(k + "=" + v);
      return Ok();
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"/proxies/x=1"}) << prefix;
  }
  // An error from the function ends the walk and comes back unchanged.
  int calls = 0;
  // A second direct child is needed: with one, a walk that ignored the error would also make a
  // single call.
  ASSERT_TRUE(db_->Set("/proxies/z", "4"));
  auto s = db_->IteratePrefix("/proxies", [&](const std::string&, const std::string&) -> Status {
    ++calls;
    return Fail("stop here");
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST_F(DatabaseTest, BatchSetCountsAndKeepsRawKeys) {
  auto empty = db_->BatchSet({});
  // An empty batch succeeds and counts zero.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0);
  Time t = Time::FromUnix(1800000000);
  std::vector<BatchOperation> ops = {
      {"raw/key", "v1", t, "beta", "set", {}},
      {"/x", "", t, "beta", "upsert", {}},
      {"/gone", "", t, "beta", "delete", {}},
  };
  auto n = db_->BatchSet(ops);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Three operations go in and two count: the type upsert is skipped without failing the batch,
  // and /x is never written.
  EXPECT_EQ(*n, 2);
  // Stored under the raw key: not reachable through a normalised read.
  EXPECT_EQ(MustGet(*db_, "raw/key"), std::nullopt);
  EXPECT_EQ(MustGet(*db_, "/raw/key"), std::nullopt);
  auto tomb = db_->GetMetadata("/gone");
  ASSERT_TRUE(tomb.has_value());
  EXPECT_EQ(tomb->deleted_at, t);
  EXPECT_EQ(tomb->server_id, "beta");
  EXPECT_FALSE(db_->GetMetadata("/x").has_value());
}

TEST_F(DatabaseTest, BatchSetAppliesReceivedExpiry) {
  Time now = clock_.Now();
  // The expiry arrives as an absolute time and is stored unchanged, so a delay on the way does not
  // lengthen the record's life. An empty one means no expiry.
  std::vector<BatchOperation> ops = {
      {"/ttl", "v", now, "beta", "set", now.Add(std::chrono::seconds(30))},
      {"/forever", "v", now, "beta", "set", {}},
  };
  ASSERT_EQ(db_->BatchSet(ops), 2);
  auto env = db_->GetMetadata("/ttl");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->expires_at, now.Add(std::chrono::seconds(30)));
  EXPECT_EQ(env->updated_at, now);
  EXPECT_EQ(db_->GetTTL("/ttl"), 30);  // the clock stands still
  EXPECT_EQ(MustGet(*db_, "/ttl"), "v");
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(MustGet(*db_, "/ttl"), std::nullopt);
  EXPECT_EQ(MustGet(*db_, "/forever"), "v");
}

TEST_F(DatabaseTest, LocalChangesReachTheSinkWithExpiry) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(db_->Set("/before", "x"));  // nothing attached yet
  db_->SetCluster(sink);
  ASSERT_TRUE(db_->SetWithTTL("a", "v", 60));
  // The key does not exist, yet the delete is reported, in line with the tombstone it writes.
  ASSERT_TRUE(db_->Delete("/missing"));
  ASSERT_TRUE(db_->BatchSet(std::vector<BatchOperation>{{"/r", "v", Time::Now(), "beta", "set", {}}}));
  ASSERT_TRUE(db_->SetWithMetadata("/r2", "v", Time::Now(), "beta"));
  ASSERT_TRUE(db_->DeleteWithMetadata("/r3", Time::Now(), "beta"));
  // Five writes follow SetCluster, but two arrive. The batch and the two calls with metadata carry
  // changes from another server and are not passed on to the sink.
  auto changes = sink->changes();
  ASSERT_EQ(changes.size(), 2u);
  auto stored = db_->GetMetadata("/a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(changes[0].key, "/a");
  EXPECT_EQ(changes[0].value, "v");
  EXPECT_EQ(changes[0].event, EventType::kSet);
  // The sink gets the times held in the stored record, not ones taken anew, so both sides compare
  // equal.
  EXPECT_EQ(changes[0].updated_at, stored->updated_at);
  EXPECT_EQ(changes[0].expires_at, stored->expires_at);
  EXPECT_FALSE(changes[0].expires_at.IsZero());
  EXPECT_EQ(changes[0].server_id, "alpha");
  EXPECT_EQ(changes[1].key, "/missing");
  EXPECT_EQ(changes[1].event, EventType::kDelete);
  EXPECT_EQ(changes[1].value, "");
  // A null sink detaches the old one, whose count must then stay at two.
  db_->SetCluster(nullptr);
  ASSERT_TRUE(db_->Set("/after", "x"));
  EXPECT_EQ(sink->changes().size(), 2u);
}

TEST_F(DatabaseTest, CloseIsIdempotentAndLaterCallsFail) {
  ASSERT_TRUE(db_->Set("/k", "v"));
  ASSERT_TRUE(db_->Close());
  // The second Close must succeed as well, so callers need not track whether it has happened.
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->IsClosed());
  EXPECT_FALSE(db_->Set("/k", "v").has_value());
  EXPECT_FALSE(db_->Get("/k").has_value());
  EXPECT_FALSE(db_->Keys("/**").has_value());
  EXPECT_FALSE(db_->BatchSet(std::vector<BatchOperation>{{"/k", "v", Time::Now(), "b", "set", {}}}).has_value());
  EXPECT_FALSE(db_->GetStats().has_value());
  EXPECT_FALSE(db_->Backup(dir_.File("b")).has_value());
  auto err = db_->Delete("/k");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "database is closed");
  // The queue entry is gone, the data stayed.
  EXPECT_TRUE(fs::is_empty(DbPath() + "/db.queue"));
  Reopen();
  EXPECT_EQ(MustGet(*db_, "/k"), "v");
}

TEST_F(DatabaseTest, StatsReportLevelsAndSize) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db_->Set(fmt::format("/s/{}", i), std::string(1000, 'x')));
  ASSERT_TRUE(db_->Close());
  Reopen();  // the recovered log is flushed into a table file
  auto st = db_->GetStats();
  ASSERT_TRUE(st.has_value());
  // Fifty values of 1000 bytes cannot fill seven levels; this is the configured number, which is
  // RocksDB's default.
  EXPECT_EQ(st->levels, 7);
  EXPECT_GT(st->total_size, 0);
}

// A table file corrupted in its middle: the scan must report the failure
// rather than return the keys read before it as the whole answer.
TEST_F(DatabaseTest, ScanErrorPartWayIsReturned) {
  // RocksDB locks its directory, so the fixture's database has to go before the engine can be
  // opened here.
  db_.reset();
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, DbPath(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    StoredValue v;
    // With 2000 such records the table spans many blocks, which leaves whole readable blocks in
    // front of the damage.
    v.value = std::string(200, 'v');
    v.created_at = v.updated_at = Time::Now();
    std::string enc = EncodeStoredValue(v);
    for (int i = 0; i < 2000; ++i) {
      // Padding to five digits makes key order equal number order, so the records written first
      // are also scanned first.
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), fmt::format("/scan/{:05d}", i), enc).ok());
    }
    // Without the flush the records might sit in memory and the log, with no table file to damage.
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  std::string sst;
  for (auto& e : fs::directory_iterator(DbPath())) {
    if (e.path().extension() == ".sst") sst = e.path();
  }
  ASSERT_FALSE(sst.empty());
  {
    // Opening for both in and out keeps the contents; out alone would truncate the file.
    std::fstream f(sst, std::ios::in | std::ios::out | std::ios::binary);
    // Data blocks come first in a table file, and the index and footer last. Damage in the middle
    // therefore still lets the file open, and the scan fails on a block checksum once it gets
    // there.
    f.seekp(static_cast<std::streamoff>(fs::file_size(sst) / 2));
    std::string junk(512, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Reopen();
  auto keys = db_->Keys("/scan/*");
  // The message is built only when the assertion fails, which is when keys holds a value, so
  // reading its size is valid.
  ASSERT_FALSE(keys.has_value()) << "returned " << keys->size() << " keys as complete";
  EXPECT_FALSE(db_->Count("/scan/*").has_value());
  int seen = 0;
  auto s = db_->Iterate("/scan/*", [&](const std::string&, const std::string&) -> Status {
    ++seen;
    return Ok();
  });
  EXPECT_FALSE(s.has_value());
  // Iterate hands over records as it goes, so some arrive before the error. Callers must check the
  // returned status before treating what they saw as complete.
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 2000);
}

TEST_F(DatabaseTest, LdbShowsStoredEnvelopes) {
  if (!tolvu::test::HaveProgram("ldb")) TOLVU_MISSING_PEER() << "ldb (rocksdb-tools) not installed";
  ASSERT_TRUE(db_->Set("/ldb/key", "hello"));
  ASSERT_TRUE(db_->Delete("/ldb/gone"));
  // ldb is a separate process, so the database is closed before it reads the directory.
  ASSERT_TRUE(db_->Close());
  auto r = tolvu::test::RunChild({"ldb", "--db=" + DbPath(), "scan"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, Json> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // A row has the form key : value. Lines without the separator are skipped, and the first
    // separator ends the key.
    auto sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    auto j = JsonParse(line.substr(sep + 3));
    ASSERT_TRUE(j.has_value()) << line;
    rows[line.substr(0, sep)] = *j;
  }
  // The deleted key counts too, since a tombstone is an ordinary record to the engine.
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows["/ldb/key"]["value"], "aGVsbG8=");
  EXPECT_EQ(rows["/ldb/key"]["serverId"], "alpha");
  EXPECT_EQ(rows["/ldb/key"]["expiresAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(rows["/ldb/gone"]["value"], "");
  EXPECT_NE(rows["/ldb/gone"]["deletedAt"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tolvu::store

namespace tolvu::store {
namespace {

// A function given to Iterate may read and write the database it walks.
TEST_F(DatabaseTest, IterateFunctionMayUseTheDatabase) {
  ASSERT_TRUE(db_->Set("/n/a", "1"));
  ASSERT_TRUE(db_->Set("/n/b", "2"));
  std::vector<std::string> copies;
  auto s = db_->Iterate("/n/*", [&](const std::string& k, const std::string& v) -> Status {
    auto again = db_->Get(k);
    // An absent key gives an empty optional, which differs from any string, so this also catches a
    // record that vanished.
    if (!again || *again != v) return Fail("read inside the walk differs");
    copies.push_back(k);
    // The copies land under /copy, outside the pattern, so the walk cannot meet its own writes.
    return db_->Set("/copy" + k, v);
  });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(copies, (std::vector<std::string>{"/n/a", "/n/b"}));
  EXPECT_EQ(db_->Get("/copy/n/b").value(), "2");
}

}  // namespace
}  // namespace tolvu::store

namespace tolvu::store {
namespace {

TEST(DatabaseOpenTest, FailedOpenLeavesTheQueue) {
  tolvu::test::TempDir dir;
  std::string path = dir.File("db");
  {
    auto db = OpenDatabase(testing::TestOptions(path));
    ASSERT_TRUE(db.has_value());
  }
  // CURRENT tells RocksDB which manifest to load, so unusable text there makes the next open fail.
  ASSERT_TRUE(tolvu::test::WriteFile(path + "/CURRENT", "garbage\n"));
  auto broken = OpenDatabase(testing::TestOptions(path));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("failed to open DB: ")) << broken.error().message();
  // The failed attempt must not leave an entry in the queue directory.
  EXPECT_TRUE(fs::is_empty(path + "/db.queue"));
  // The directory keeps mode 0700 even though the open failed.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DatabaseOpenTest, BackgroundLoopsRunOnTheirPeriod) {
  tolvu::test::TempDir dir;
  auto o = testing::TestOptions(dir.File("db"));
  o.backup_interval = std::chrono::milliseconds(200);
  o.cleanup_interval = std::chrono::milliseconds(200);
  auto db = OpenDatabase(o);
  ASSERT_TRUE(db.has_value());
  // Thirty days is well past the age at which cleanup removes a tombstone, so the first cleanup
  // pass may take it.
  ASSERT_TRUE((*db)->DeleteWithMetadata("/old", Time::Now().Add(-std::chrono::hours(24 * 30)), "beta"));
  ASSERT_TRUE((*db)->Set("/live", "v"));
  std::string root = (*db)->BackupRoot();
  bool backed_up = false, cleaned = false;
  // Polling ends once both effects have been seen. The 3000 sleeps of 10 ms allow at least 30
  // seconds, against periods of 200 ms, which leaves room for a slow machine.
  for (int i = 0; i < 3000 && !(backed_up && cleaned); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& e : fs::directory_iterator(root)) {
      // A directory alone does not count; the data file has to be there as well.
      if (e.path().filename().string().starts_with("backup_") && fs::exists(e.path() / "db.backup")) backed_up = true;
    }
    auto old = (*db)->GetMetadata("/old");
    // Another kind of error does not pass for a removed record; the loop goes on polling.
    cleaned = !old.has_value() && old.error().Is(ErrorKind::kNotFound);
  }
  EXPECT_TRUE(backed_up);
  EXPECT_TRUE(cleaned);
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace tolvu::store
