// Backups (JSON lines of every stored record), restore, pruning of scheduled
// backups, and the removal of old tombstones.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "foundation/json.hpp"
#include "foundation/sys_error.hpp"
#include "store/database_impl.hpp"

namespace tolvu::store {
namespace {

namespace fs = std::filesystem;

// Copies the engine's records into a directory as db.backup with a manifest.json beside it, and
// reads db.backup back in. BackupDatabase and Backup share RunBackup, which holds a pass from
// Enter for its whole scan and gives it up before pruning, since pruning works on directories and
// not on the engine. Load and CleanupOldTombstones also keep one pass from first to last record.
// Both write straight to the engine, so their changes reach neither subscriptions nor the attached
// sink.
constexpr int kKeepBackups = 10;
constexpr std::string_view kScheduledPrefix = "backup_";

// Something must follow the prefix: "backup_2" matches, the bare "backup_" does not. No date is
// checked, so another directory under the root with this prefix takes part in pruning too.
bool IsScheduledBackupName(const std::string& name) {
  return name.size() > kScheduledPrefix.size() && name.starts_with(kScheduledPrefix);
}

// A file only the owner may read, written through a plain descriptor so a write
// failure (disk full) is seen.
class PrivateFile {
 public:
  Status Create(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    ::fchmod(fd_, 0600);  // an existing file keeps its mode otherwise
    path_ = path;
    return Ok();
  }
  // Passes data on once 65536 bytes have gathered, so success here may mean the bytes are merely
  // buffered. Close has to be called to learn whether the rest was written.
  Status Write(std::string_view data) {
    buf_.append(data);
    if (buf_.size() >= (1 << 16)) return Flush();
    return Ok();
  }
  Status Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("write {}: {}", path_, ErrnoText(errno)));
      }
      // A write may take fewer bytes than offered: if the first call takes 40000 of 70000, the
      // loop goes on from there with the other 30000.
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return Ok();
  }
  Status Close() {
    if (fd_ < 0) return Ok();
    auto s = Flush();
    int r = ::close(fd_);
    fd_ = -1;
    // The descriptor is released even when the flush failed, and the flush error is reported ahead
    // of one from close.
    if (!s) return s;
    if (r != 0) return Fail(fmt::format("close {}: {}", path_, ErrnoText(errno)));
    return Ok();
  }
  // Covers early returns. It does not flush, so bytes still buffered are dropped unless Close ran
  // first.
  ~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

// Seven days back on the local calendar (168 hours give or take a DST change).
Time SevenCalendarDaysBefore(Time now) {
  time_t secs = static_cast<time_t>(now.Unix());
  struct tm local {};
  if (!::localtime_r(&secs, &local)) return now.Add(-std::chrono::hours(24 * 7));
  // The day may drop to zero or below; mktime normalises it. In a year without a leap day, 3 March
  // becomes day -4 of March, which is 24 February.
  local.tm_mday -= 7;
  // Lets mktime work out daylight saving for the earlier day; keeping today's flag would move the
  // result by an hour across a change.
  local.tm_isdst = -1;
  time_t back = ::mktime(&local);
  if (back == static_cast<time_t>(-1)) return now.Add(-std::chrono::hours(24 * 7));
  return Time::FromUnix(back, now.Nanosecond());
}

std::string BackupTimeText(Time t) { return t.FormatLocal("%Y-%m-%d_%H-%M-%S"); }

Status RunBackup(Database& db, Database::Impl& I, const std::string& dir, Time now) {
  int64_t count = 0;
  {
    auto pass = I.Enter();
    if (!pass) return std::unexpected(pass.error());
    LogInfo("Starting database backup to: {}", dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Failf("failed to create backup directory: {}", ec.message());
    // A RocksDB iterator reads the state as of its creation, so writes made during the scan do not
    // appear in the backup. Declared after the pass, it is destroyed before the pass is released.
    std::unique_ptr<rocksdb::Iterator> it(pass->db()->NewIterator(rocksdb::ReadOptions()));
    if (!it->status().ok()) return std::unexpected(EngineError(it->status()));

    PrivateFile manifest;
    if (auto s = manifest.Create(dir + "/manifest.json"); !s) return WrapFail("failed to create manifest: ", s.error());
    Json m = Json::object();
    m["serverId"] = db.server_id();
    m["timestamp"] = BackupTimeText(now);
    if (auto s = manifest.Write(JsonWrite(m) + "\n"); !s) return WrapFail("failed to write manifest: ", s.error());
    if (auto s = manifest.Close(); !s) return WrapFail("failed to write manifest: ", s.error());

    PrivateFile data;
    if (auto s = data.Create(dir + "/db.backup"); !s) return WrapFail("failed to create data file: ", s.error());
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      IteratorEntry e(*it);
      auto v = DecodeStoredValue(e.value());
      // A record whose envelope cannot be decoded is left out and not counted; the backup goes on.
      if (!v) continue;
      Json line = Json::object();
      line["key"] = std::string(e.key());
      line["value"] = StoredValueToJson(*v);
      if (auto s = data.Write(JsonWrite(line) + "\n"); !s) return std::unexpected(s.error());
      ++count;
    }
    // Valid() turns false both at the last key and on a read error. Without this check a scan cut
    // short would be reported as a complete backup.
    if (!it->status().ok()) return std::unexpected(EngineError(it->status()));
    if (auto s = data.Close(); !s) return std::unexpected(s.error());
  }
  LogInfo("Backup completed: {} records exported to {}", count, dir);
  // Pruning problems are logged there and do not change the result, because the backup itself is
  // already written.
  db.PruneOldBackups();
  return Ok();
}

}  // namespace

Status Database::BackupDatabase() {
  // The clock is read once so that the directory name and the manifest's timestamp agree.
  Time now = impl_->Now();
  std::string dir = (fs::path(BackupRoot()) / (std::string(kScheduledPrefix) + BackupTimeText(now))).string();
  return RunBackup(*this, *impl_, dir, now);
}

Status Database::Backup(const std::string& dir) { return RunBackup(*this, *impl_, dir, impl_->Now()); }

void Database::PruneOldBackups() {
  std::string root = BackupRoot();
  std::error_code ec;
  struct Entry {
    std::string name;
    fs::file_time_type mtime;
  };
  std::vector<Entry> dirs;
  fs::directory_iterator it(root, ec);
  if (ec) {
    LogWarn("Failed to read backup directory: {}", ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      LogWarn("Failed to read backup directory: {}", ec.message());
      return;
    }
    std::error_code e2;
    if (!it->is_directory(e2) || e2) continue;
    std::string name = it->path().filename().string();
    if (!IsScheduledBackupName(name)) continue;
    auto mt = it->last_write_time(e2);
    if (e2) continue;
    dirs.push_back({name, mt});
  }
  // This return also keeps the unsigned subtraction below from wrapping. With 13 directories, 3
  // are removed.
  if (static_cast<int>(dirs.size()) <= kKeepBackups) return;
  // Age is the directory's modification time, not the time in its name; the oldest come first.
  std::sort(dirs.begin(), dirs.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  size_t remove = dirs.size() - kKeepBackups;
  for (size_t i = 0; i < remove; ++i) {
    std::error_code e2;
    fs::remove_all(fs::path(root) / dirs[i].name, e2);
    if (e2) {
      LogWarn("Failed to remove old backup {}: {}", dirs[i].name, e2.message());
    } else {
      LogDebug("Removed old backup: {}", dirs[i].name);
    }
  }
}

Status Database::Load(const std::string& dir) {
  auto& I = *impl_;
  LogInfo("Loading database from backup: {}", dir);
  std::string file = dir + "/db.backup";
  std::ifstream in(file, std::ios::binary);
  if (!in) return Failf("failed to open backup data file: open {}: {}", file, ErrnoText(errno));
  LogDebug("Loading database from backup file: {}", file);
  // Taken after the file is opened, so a missing backup fails without waiting for the database.
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  int64_t count = 0;
  while (true) {
    in >> std::ws;
    // Whitespace is skipped first, so the newline after the last record is not taken for another
    // entry. An empty file restores nothing and succeeds.
    if (in.peek() == std::char_traits<char>::eof()) break;
    nlohmann::json entry;  // sorted members when written back, as the restore writes them
    try {
      in >> entry;
    } catch (const std::exception& e) {
      return Failf("failed to decode backup entry: {}", e.what());
    }
    auto key = entry.is_object() ? entry.find("key") : entry.end();
    auto value = entry.is_object() ? entry.find("value") : entry.end();
    // The order of the tests matters: the iterators may be dereferenced only once the entry is
    // known to be an object and the member was found. Entries restored before a bad one stay in
    // the database.
    if (!entry.is_object() || key == entry.end() || !key->is_string() || value == entry.end() || !value->is_object()) {
      return Fail("failed to decode backup entry: expected an object with a string \"key\" and an object \"value\"");
    }
    const std::string& k = key->get_ref<const std::string&>();
    std::string encoded;
    try {
      encoded = JsonWrite(*value);
    } catch (const std::exception& e) {
      LogWarn("Failed to marshal backup entry for key {}: {}", k, e.what());
      continue;
    }
    // Overwrites the key's current record whatever its update time. Keys absent from the backup
    // are left as they are.
    auto s = pass->db()->Put(I.write_options, k, encoded);
    if (!s.ok()) {
      LogWarn("Failed to restore key {}: {}", k, s.ToString());
      continue;
    }
    ++count;
  }
  LogInfo("Load completed successfully from backup: {} records restored from {}", count, dir);
  return Ok();
}

Status Database::CleanupOldTombstones() {
  auto& I = *impl_;
  Time cutoff = SevenCalendarDaysBefore(I.Now());
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  std::vector<std::string> old;
  {
    std::unique_ptr<rocksdb::Iterator> it(pass->db()->NewIterator(rocksdb::ReadOptions()));
    if (!it->status().ok()) return std::unexpected(EngineError(it->status()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      IteratorEntry e(*it);
      auto v = DecodeStoredValue(e.value());
      if (!v) continue;
      // The comparison is strict, so a tombstone deleted exactly at the cutoff stays. Keys are
      // copied because the iterator moves on and is gone before the deletes begin.
      if (v->IsTombstone() && v->deleted_at < cutoff) old.push_back(std::string(e.key()));
    }
    if (!it->status().ok()) return std::unexpected(EngineError(it->status()));
  }
  int count = 0;
  for (const auto& k : old) {
    // Removes the record from the engine outright. Database::Delete would write a fresh tombstone
    // instead, and the key would never age out.
    auto s = pass->db()->Delete(I.write_options, k);
    if (!s.ok()) {
      LogWarn("Failed to delete tombstone {}: {}", k, s.ToString());
      continue;
    }
    ++count;
  }
  if (count > 0) LogInfo("Cleaned up {} old tombstones (older than 7 days)", count);
  return Ok();
}

}  // namespace tolvu::store
