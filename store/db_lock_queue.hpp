#pragma once
// First-come queue of the processes that want one database directory, kept as
// files in <db dir>/db.queue. An entry is named "<sequence, 6+ digits>-<pid>"
// and holds "<pid> <unix time>". The process owning an entry holds an flock on
// it for as long as it is queued, so liveness is the lock, not the process id:
// a reused pid or an entry left by a crash never looks alive.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::store {

struct QueueEntry {
  std::string name;
  int64_t sequence = 0;
  int pid = 0;
};

class DbLockQueue {
 public:
  // Creates the queue directory, removes the files of the old locking scheme
  // and the stale entries. Never fails: a directory problem shows in Enqueue.
  explicit DbLockQueue(const std::string& db_dir);
  ~DbLockQueue();  // releases the entry
  DbLockQueue(const DbLockQueue&) = delete;
  DbLockQueue& operator=(const DbLockQueue&) = delete;

  Status Enqueue();
  bool IsMyTurn();
  // Enqueue, then poll until first. `stop` (optional) ends the wait early with
  // an error of kind ErrorKind::kStopped.
  Status WaitForTurn(const std::function<bool()>& stop = {});      // 500 ms polls
  Status WaitForTurnFast(const std::function<bool()>& stop = {});  // 10 ms polls
  Status WaitForTurnEvery(Duration interval, const std::function<bool()>& stop = {});
  void Release();
  // A live process queued behind this one.
  bool HasWaiters();
  void CleanStaleEntries();

  const std::string& dir() const { return dir_; }
  std::string entry_name() const;
  int64_t sequence() const;

  // Sorted valid entries; invalid names are deleted on the way.
  Result<std::vector<QueueEntry>> ListEntries();
  static std::optional<QueueEntry> ParseEntryName(std::string_view name);
  // True while some process holds the entry's lock.
  bool EntryAlive(const QueueEntry& e) const;

  // Attempts before Enqueue gives up on name clashes.
  static constexpr int kMaxAttempts = 100;

 private:
  int64_t NextSequence();

  std::string dir_;
  int pid_;
  mutable std::mutex mu_;
  std::string entry_name_;
  int64_t sequence_ = 0;
  int entry_fd_ = -1;  // open and flocked while queued
};

}  // namespace tolvu::store
