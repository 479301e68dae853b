/*
 * Takes a filled database through backup, restore, pruning and tombstone cleanup, and checks both
 * the files on disk and the records that come back. Populate writes one record of each kind and
 * then moves the clock, so the backup tests start from the same five keys. Restores go into
 * separate databases in their own temporary directories, which shows that a backup directory is
 * enough by itself. The pruning and cleanup tests build their own aged directories and tombstones
 * instead.
 */
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/json.hpp"
#include "store/backup_name.hpp"
#include "tests/store/db_test_util.hpp"

namespace tolvu::store {
namespace {

using testing::DatabaseFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mask drops the file type and keeps the permission and special bits. If stat fails, the
// failure is recorded and the zeroed struct yields 0, so the caller's comparison fails as well.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DatabaseBackupTest : public DatabaseFixture {
 protected:
  // One live record, one tombstone, one expired record and one raw key.
  void Populate() {
    ASSERT_TRUE(db_->Set("/b/live", "alive"));
    ASSERT_TRUE(db_->Delete("/b/tomb"));
    ASSERT_TRUE(db_->SetWithTTL("/b/expired", "old", 1));
    // BatchSet stores the key as given, without the leading slash that Set would add.
    ASSERT_EQ(db_->BatchSet(std::vector<BatchOperation>{{"raw/key", "r", Time::Now(), "beta", "set", {}}}), 1);
    ASSERT_TRUE(db_->Set("/b/<esc&>", "e"));
    // Two seconds pass the one-second TTL, so /b/expired is out of date before a test takes its
    // backup.
    clock_.Advance(2s);
  }
};

TEST_F(DatabaseBackupTest, BackupFilesParseAndAreOwnerOnly) {
  Populate();
  EXPECT_EQ(Mode(db_->BackupRoot()), 0700);
  std::string dir = dir_.File("backup/manual");
  ASSERT_TRUE(db_->Backup(dir));
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/manifest.json"), 0600);
  EXPECT_EQ(Mode(dir + "/db.backup"), 0600);

  std::string data = tolvu::test::ReadFile(dir + "/db.backup");
  // The characters < & > are written as unicode escapes, so a search of the raw text must look for
  // those. jq decodes them again below.
  EXPECT_NE(data.find("\\u003cesc\\u0026\\u003e"), std::string::npos) << data;
  EXPECT_EQ(data.back(), '\n');
  std::string manifest = tolvu::test::ReadFile(dir + "/manifest.json");
  EXPECT_TRUE(manifest.starts_with("{\"serverId\":\"alpha\",\"timestamp\":\"")) << manifest;

  if (!tolvu::test::HaveProgram("jq")) TOLVU_MISSING_PEER() << "jq not installed";
  auto keys = tolvu::test::RunChild({"jq", "-r", ".key", dir + "/db.backup"});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  // Entries come in byte order: < sorts before the letters, and / before r. The expired record and
  // the tombstone are part of the backup.
  EXPECT_EQ(keys.out, "/b/<esc&>\n/b/expired\n/b/live\n/b/tomb\nraw/key\n");
  // keys_unsorted reports members in file order; plain keys would sort them and hide a changed
  // order.
  auto members = tolvu::test::RunChild({"jq", "-c", "[.value | keys_unsorted[]]", dir + "/db.backup"});
  ASSERT_EQ(members.exit_code, 0) << members.err;
  EXPECT_TRUE(
      members.out.starts_with("[\"value\",\"createdAt\",\"updatedAt\",\"deletedAt\",\"serverId\",\"expiresAt\"]\n"))
      << members.out;
  auto m = tolvu::test::RunChild({"jq", "-r", ".serverId + \" \" + .timestamp", dir + "/manifest.json"});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_TRUE(m.out.starts_with("alpha ")) << m.out;
}

TEST_F(DatabaseBackupTest, LoadRestoresEveryRecordAndKeepsOthers) {
  Populate();
  std::string dir = dir_.File("backup/roundtrip");
  ASSERT_TRUE(db_->Backup(dir));

  tolvu::test::TempDir other_dir;
  std::string other_path = other_dir.path() + "/db";
  {
    // Sharing the fixture's clock matters: it already stands past the TTL of /b/expired, so the
    // restored record must read as expired here too.
    auto other = OpenDatabase(testing::TestOptions(other_path, &clock_));
    ASSERT_TRUE(other.has_value()) << other.error().message();
    Database& o = **other;
    ASSERT_TRUE(o.Set("/kept", "mine"));
    ASSERT_TRUE(o.Set("/b/live", "to be overwritten"));
    ASSERT_TRUE(o.Load(dir));
    EXPECT_EQ(o.Get("/b/live").value(), "alive");
    EXPECT_EQ(o.Get("/kept").value(), "mine");
    EXPECT_EQ(o.Get("/b/tomb").value(), std::nullopt);
    EXPECT_EQ(o.Get("/b/expired").value(), std::nullopt);
    auto tomb = o.GetMetadata("/b/tomb");
    ASSERT_TRUE(tomb.has_value());
    EXPECT_TRUE(tomb->IsTombstone());
    auto expired = o.GetMetadata("/b/expired");
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(expired->value, "old");
    EXPECT_EQ(*expired, db_->GetMetadata("/b/expired").value());  // times survive the trip unchanged
    EXPECT_EQ(o.Keys("/b/*").value(), (std::vector<std::string>{"/b/<esc&>", "/b/live"}));
    ASSERT_TRUE(o.Close());
  }
  // Get adds a slash and so cannot reach raw/key. The engine is opened directly, after the
  // database has been closed, to look at the stored key itself.
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::Options(), other_path, &raw).ok());
  std::unique_ptr<rocksdb::DB> engine(raw);
  std::string v;
  ASSERT_TRUE(engine->Get(rocksdb::ReadOptions(), "raw/key", &v).ok());  // stored under the raw key
  auto env = DecodeStoredValue(v);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->value, "r");
  EXPECT_TRUE(engine->Get(rocksdb::ReadOptions(), "/raw/key", &v).IsNotFound());
}

TEST_F(DatabaseBackupTest, LoadStopsAtTheFirstBrokenEntry) {
  Populate();
  std::string dir = dir_.File("backup/broken");
  ASSERT_TRUE(db_->Backup(dir));
  std::string data = tolvu::test::ReadFile(dir + "/db.backup");
  // This is the entry for /b/<esc&>, which sorts first. Its newline is kept so that the bad text
  // forms a second line.
  std::string first = data.substr(0, data.find('\n') + 1);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", first + "{not json\n"},
      {"key not a string", first + "{\"key\":5,\"value\":{}}\n"},
      {"value not an object", first + "{\"key\":\"/x\",\"value\":\"v\"}\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    tolvu::test::TempDir target;
    ASSERT_TRUE(tolvu::test::WriteFile(target.File("b/db.backup"), content));
    auto o = OpenDatabase(testing::TestOptions(target.path() + "/db"));
    ASSERT_TRUE(o.has_value());
    auto s = (*o)->Load(target.File("b"));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("failed to decode backup entry: ")) << s.error().message();
    EXPECT_EQ((*o)->Get("/b/<esc&>").value(), "e");  // the line before stays restored
  }
  auto missing = db_->Load(dir_.File("backup/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to open backup data file: "));
}

TEST_F(DatabaseBackupTest, PruningKeepsTheTenNewestScheduledBackups) {
  std::string root = db_->BackupRoot();
  auto base = fs::file_time_type::clock::now() - 100h;
  for (int i = 0; i < 12; ++i) {
    std::string d = fmt::format("{}/backup_2020-01-{:02d}_00-00-00", root, i + 1);
    fs::create_directories(d);
    // Directory 01 is 100 hours old and 12 is 89 hours old, so names and times agree on the order
    // and the new backup is the youngest.
    fs::last_write_time(d, base + std::chrono::hours(i));
  }
  fs::create_directories(root + "/backup_");
  fs::create_directories(root + "/notes");
  // Older than everything else, this directory would be the first to go if the bare prefix counted
  // as a scheduled backup.
  fs::last_write_time(root + "/backup_", base - 1000h);
  // With the twelve dated directories this makes thirteen, so keeping ten removes 01, 02 and 03.
  ASSERT_TRUE(db_->BackupDatabase());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 12u);  // ten scheduled + the two others
  EXPECT_EQ(names[0], "backup_");
  // The three oldest are gone, the new one is there.
  EXPECT_EQ(names[1], "backup_2020-01-04_00-00-00");
  EXPECT_EQ(names[9], "backup_2020-01-12_00-00-00");
  EXPECT_TRUE(names[10].starts_with("backup_20") && names[10] > "backup_2021") << names[10];
  EXPECT_EQ(names[11], "notes");
  EXPECT_TRUE(fs::exists(root + "/" + names[10] + "/db.backup"));
}

// The age limit lies between six and eight days and applies to tombstones: the live record stays
// although its update time is thirty days back.
TEST_F(DatabaseBackupTest, OldTombstonesAreRemoved) {
  Time now = clock_.Now();
  ASSERT_TRUE(db_->DeleteWithMetadata("/t/eight", now.Add(-8 * 24h), "beta"));
  ASSERT_TRUE(db_->DeleteWithMetadata("/t/six", now.Add(-6 * 24h), "beta"));
  ASSERT_TRUE(db_->Set("/t/live", "v"));
  ASSERT_TRUE(db_->SetWithMetadata("/t/old-live", "v", now.Add(-30 * 24h), "beta"));
  ASSERT_TRUE(db_->CleanupOldTombstones());
  auto eight = db_->GetMetadata("/t/eight");
  ASSERT_FALSE(eight.has_value());
  // GetMetadata still returns tombstones, as it does for /t/six, so not found means that the
  // record itself is gone.
  EXPECT_TRUE(eight.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(db_->GetMetadata("/t/six").has_value());
  EXPECT_EQ(db_->Get("/t/live").value(), "v");
  EXPECT_EQ(db_->Get("/t/old-live").value(), "v");
}

TEST(BackupNameTest, RefusesPathsAndTraversal) {
  for (const char* ok : {"backup_2025-03-01_04-00-00", "nightly", "a.b", "before-upgrade"}) {
    EXPECT_TRUE(ValidateBackupName(ok).has_value()) << ok;
  }
  // Two dots are refused even inside a name such as x..y, where there is no separator.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "x..y", "a\nb"}) {
    EXPECT_FALSE(ValidateBackupName(bad).has_value()) << bad;
  }
  // The explicit length keeps the NUL byte in the name; as a C string it would end after the a.
  EXPECT_FALSE(ValidateBackupName(std::string_view("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace tolvu::store
