/*
 * Keeps a queue between processes as one flocked file each in a shared directory. Enqueue locks a
 * hidden temporary file and links it in under a numbered name, IsMyTurn removes dead entries and
 * checks whether its own sorts first, and Release unlinks the file and drops the lock.
 * WaitForTurnEvery polls with the first two. The directory is listed again for each decision, so
 * memory holds only the own entry's name, sequence and descriptor, guarded by mu_.
 */
#include "store/db_lock_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::store {
namespace {

namespace fs = std::filesystem;

// Such a name does not parse as an entry, so a directory walk has to test for the prefix before
// ParseEntryName or it would delete an entry still being prepared.
constexpr std::string_view kTempPrefix = ".tmp-";
// A temporary entry is flocked a moment after it is created; one whose lock is
// free this long after its creation was left by a process that died.
constexpr auto kTempGrace = std::chrono::seconds(60);

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class LockState { kGone, kFree, kHeld };

// Opens the file anew, so even this process's own entry reads as held: an flock belongs to the
// open file description, not to the process.
LockState ProbeLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only ENOENT counts as gone. An entry that cannot be opened for another reason is reported as
  // held, so callers do not delete what they could not check.
  if (fd < 0) return errno == ENOENT ? LockState::kGone : LockState::kHeld;
  // A shared lock fails against the owner's exclusive one but not against another prober's, so two
  // processes probing at once do not take each other for the owner.
  bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return free ? LockState::kFree : LockState::kHeld;
}

// True when the file exists and nobody holds a lock on it.
bool LockIsFree(const std::string& path) { return ProbeLock(path) == LockState::kFree; }

struct DirItem {
  std::string name;
  bool is_dir;
};

Result<std::vector<DirItem>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(fmt::format("open {}: {}", dir, ErrnoText(errno)));
  std::vector<DirItem> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), is_dir});
  }
  ::closedir(d);
  return out;
}

}  // namespace

DbLockQueue::DbLockQueue(const std::string& db_dir) : dir_(db_dir + "/db.queue"), pid_(::getpid()) {
  // The error_code overloads keep filesystem errors from throwing out of the constructor.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (!ec) fs::permissions(dir_, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) LogError("Failed to create lock queue directory: {}", ec.message());
  ::unlink((db_dir + "/db.lock").c_str());
  ::unlink((db_dir + "/db.lock.waiting").c_str());
  CleanStaleEntries();
}

DbLockQueue::~DbLockQueue() { Release(); }

std::string DbLockQueue::entry_name() const {
  std::lock_guard l(mu_);
  return entry_name_;
}
int64_t DbLockQueue::sequence() const {
  std::lock_guard l(mu_);
  return sequence_;
}

// "000012-345" gives sequence 12 and pid 345. The split is at the first dash, so a name that
// starts with one has an empty sequence part and is refused.
std::optional<QueueEntry> DbLockQueue::ParseEntryName(std::string_view name) {
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t seq = 0, pid = 0;
  if (!ParseInt(name.substr(0, dash), seq) || !ParseInt(name.substr(dash + 1), pid)) return std::nullopt;
  // Checked while pid is still 64 bits wide, since the cast below could turn a larger number into
  // some other pid.
  if (pid < INT32_MIN || pid > INT32_MAX) return std::nullopt;
  return QueueEntry{std::string(name), seq, static_cast<int>(pid)};
}

bool DbLockQueue::EntryAlive(const QueueEntry& e) const {
  return e.pid > 0 && ProbeLock(dir_ + "/" + e.name) == LockState::kHeld;
}

// Does not lock mu_, because Enqueue, IsMyTurn and HasWaiters reach it while holding that
// non-recursive mutex.
Result<std::vector<QueueEntry>> DbLockQueue::ListEntries() {
  auto items = ReadDir(dir_);
  if (!items) return WrapFail("failed to read queue directory: ", items.error());
  std::vector<QueueEntry> out;
  for (const auto& it : *items) {
    if (it.is_dir) continue;
    std::string path = dir_ + "/" + it.name;
    if (it.name.starts_with(kTempPrefix)) {
      // Another process's entry being created; removed only once it is old and unlocked.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 &&
          std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) > kTempGrace &&
          LockIsFree(path)) {
        ::unlink(path.c_str());
      }
      continue;
    }
    auto e = ParseEntryName(it.name);
    if (!e) {
      ::unlink(path.c_str());
      continue;
    }
    out.push_back(std::move(*e));
  }
  // Sequences compare as numbers: as text, "1000000-5" would sort before "999999-5". The name
  // settles equal sequences, so all processes see the same order.
  std::sort(out.begin(), out.end(), [](const QueueEntry& a, const QueueEntry& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.name < b.name;
  });
  return out;
}

// The list is sorted, so the last entry has the highest sequence: 7 there gives 8. Two processes
// may pick the same number at once; their pids keep the names apart.
int64_t DbLockQueue::NextSequence() {
  auto entries = ListEntries();
  if (!entries || entries->empty()) return 1;
  return entries->back().sequence + 1;
}

Status DbLockQueue::Enqueue() {
  std::lock_guard l(mu_);
  if (!entry_name_.empty()) return Ok();
  // The entry is prepared under a hidden name and locked before it is linked
  // into place, so no other process ever sees it unlocked.
  std::random_device rd;
  std::string tmp = fmt::format("{}/{}{}-{:08x}", dir_, kTempPrefix, pid_, rd());
  int fd = -1;
  auto make_temp = [&]() -> Status {
    // O_CLOEXEC keeps the descriptor out of programs this process starts, where a copy would hold
    // the flock after this process closed its own.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Failf("failed to create queue entry: {}", ErrnoText(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fd = -1;
      return Failf("failed to create queue entry: {}", ErrnoText(e));
    }
    std::string content = fmt::format("{} {}", pid_, Time::Now().Unix());
    [[maybe_unused]] auto w = ::write(fd, content.data(), content.size());
    return Ok();
  };
  if (auto s = make_temp(); !s) return s;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int64_t seq = NextSequence();
    std::string name = fmt::format("{:06d}-{}", seq, pid_);
    std::string path = dir_ + "/" + name;
    // link fails if the name exists, so it claims the name in one step. The lock sits on the file,
    // not on its name, and survives the removal of the temporary name.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      entry_fd_ = fd;
      entry_name_ = name;
      sequence_ = seq;
      LogDebug("Enqueued in lock queue: {} (sequence {})", name, seq);
      return Ok();
    }
    int e = errno;
    if (e == EEXIST) continue;
    if (e == ENOENT) {
      // The temporary file was removed under us; make it again.
      ::close(fd);
      fd = -1;
      if (auto s = make_temp(); !s) return s;
      continue;
    }
    ::close(fd);
    ::unlink(tmp.c_str());
    return Failf("failed to create queue entry: {}", ErrnoText(e));
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return Fail("failed to create queue entry after 100 attempts");
}

bool DbLockQueue::IsMyTurn() {
  std::lock_guard l(mu_);
  if (entry_name_.empty()) return false;
  auto entries = ListEntries();
  if (!entries) return false;
  // A dead entry ahead of ours would block the queue for good, so these are removed before the
  // order is judged on a new listing.
  for (const auto& e : *entries) {
    if (e.name == entry_name_) continue;
    if (!EntryAlive(e)) {
      ::unlink((dir_ + "/" + e.name).c_str());
      LogDebug("Removed stale queue entry: {} (PID {} dead)", e.name, e.pid);
    }
  }
  entries = ListEntries();
  if (!entries || entries->empty()) return false;
  return entries->front().pid == pid_ && entries->front().name == entry_name_;
}

Status DbLockQueue::WaitForTurn(const std::function<bool()>& stop) {
  return WaitForTurnEvery(std::chrono::milliseconds(500), stop);
}
Status DbLockQueue::WaitForTurnFast(const std::function<bool()>& stop) {
  return WaitForTurnEvery(std::chrono::milliseconds(10), stop);
}

// A stopped wait leaves the entry queued, so the caller has to call Release to give up its place.
// The turn is tested before stop, so a turn already reached wins.
Status DbLockQueue::WaitForTurnEvery(Duration interval, const std::function<bool()>& stop) {
  if (auto s = Enqueue(); !s) return s;
  std::optional<std::chrono::steady_clock::time_point> last_line;
  while (true) {
    if (IsMyTurn()) {
      LogDebug("Lock queue: our turn (sequence {})", sequence());
      return Ok();
    }
    if (stop && stop()) return std::unexpected(Error("stopped waiting in lock queue", ErrorKind::kStopped));
    auto now = std::chrono::steady_clock::now();
    if (!last_line || now - *last_line >= std::chrono::seconds(10)) {
      LogInfo("Waiting in lock queue (sequence {})...", sequence());
      last_line = now;
    }
    std::this_thread::sleep_for(interval);
  }
}

void DbLockQueue::Release() {
  std::lock_guard l(mu_);
  if (entry_name_.empty()) return;
  std::string path = dir_ + "/" + entry_name_;
  // Unlinked while still locked, so no other process finds this name with a free lock. If the
  // removal fails, closing the descriptor still frees the lock and others can clear the entry as
  // stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    LogWarn("Failed to remove queue entry {}: {}", entry_name_, ErrnoText(errno));
  }
  if (entry_fd_ >= 0) ::close(entry_fd_);
  entry_fd_ = -1;
  LogDebug("Released lock queue entry: {}", entry_name_);
  entry_name_.clear();
  sequence_ = 0;
}

// Not being queued or failing to list the directory counts as no waiters. Dead entries are passed
// over here, not removed.
bool DbLockQueue::HasWaiters() {
  std::lock_guard l(mu_);
  if (entry_name_.empty()) return false;
  auto entries = ListEntries();
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name == entry_name_ || e.sequence <= sequence_) continue;
    if (EntryAlive(e)) return true;
  }
  return false;
}

void DbLockQueue::CleanStaleEntries() {
  auto items = ReadDir(dir_);
  if (!items) return;
  for (const auto& it : *items) {
    if (it.is_dir || it.name.starts_with(kTempPrefix)) continue;
    std::string path = dir_ + "/" + it.name;
    auto e = ParseEntryName(it.name);
    if (!e) {
      ::unlink(path.c_str());
      continue;
    }
    if (e->pid <= 0 || LockIsFree(path)) {
      ::unlink(path.c_str());
      LogDebug("Cleaned stale queue entry: {} (PID {})", e->name, e->pid);
    }
  }
}

}  // namespace tolvu::store
