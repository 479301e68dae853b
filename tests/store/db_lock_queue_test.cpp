/*
 * Checks the queue that decides whose turn it is to use a database directory. Entries are files
 * named by sequence and process id in db.queue, and an entry counts as live only while an flock is
 * held on it. The tests plant such files by hand or create several queue objects in one process,
 * then watch numbering, order, cleanup and the passing of the turn. A queue object has to enqueue
 * before it can have a turn, and the turn moves on once the entry ahead is released or loses its
 * lock.
 */
#include "store/db_lock_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/test_support.hpp"

namespace tolvu::store {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order, so sort before comparing.
  std::sort(out.begin(), out.end());
  return out;
}

// The id of a process that has ended.
int DeadPid() {
  pid_t p = fork();
  // _exit skips the exit handlers and stdio flush inherited from the test process.
  if (p == 0) _exit(0);
  // Reaping matters: an unreaped child would still occupy its process id.
  waitpid(p, nullptr, 0);
  return p;
}

// Holds an flock on a queue entry file the way a live process does.
class HeldEntry {
 public:
  // An flock belongs to the open file description, so the queue's own open of this file conflicts
  // with it even inside one process.
  HeldEntry(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldEntry() { Drop(); }
  // Drops the lock but leaves the file behind, as a crash would. Resetting fd_ lets the destructor
  // call this again harmlessly.
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(DbLockQueueTest, FreshDirectoryFirstEntryHasTurn) {
  tolvu::test::TempDir dir;
  ASSERT_TRUE(tolvu::test::WriteFile(dir.File("db.lock"), "old"));
  ASSERT_TRUE(tolvu::test::WriteFile(dir.File("db.lock.waiting"), "old"));
  DbLockQueue q(dir.path());
  EXPECT_FALSE(fs::exists(dir.File("db.lock")));
  EXPECT_FALSE(fs::exists(dir.File("db.lock.waiting")));
  // The mask ignores setuid, setgid and sticky bits.
  EXPECT_EQ(fs::status(q.dir()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(q.IsMyTurn());  // not enqueued
  ASSERT_TRUE(q.Enqueue());
  ASSERT_TRUE(q.Enqueue());  // already queued: nothing changes
  std::string name = fmt::format("000001-{}", getpid());
  EXPECT_EQ(q.entry_name(), name);
  EXPECT_EQ(q.sequence(), 1);
  EXPECT_EQ(Names(q.dir()), std::vector<std::string>{name});
  std::string content = tolvu::test::ReadFile(q.dir() + "/" + name);
  EXPECT_TRUE(content.starts_with(fmt::format("{} ", getpid()))) << content;
  EXPECT_EQ(content.find('\n'), std::string::npos);
  EXPECT_TRUE(q.IsMyTurn());
  EXPECT_FALSE(q.HasWaiters());
  q.Release();
  q.Release();
  EXPECT_TRUE(Names(q.dir()).empty());
  EXPECT_EQ(q.sequence(), 0);
}

TEST(DbLockQueueTest, StaleEntriesAreCleanedAndSkipped) {
  tolvu::test::TempDir dir;
  std::string qdir = dir.File("db.queue");
  fs::create_directories(qdir);
  // A dead process, and a live process's id on an entry nobody holds (the id
  // was reused after a crash): both are stale.
  std::string dead = fmt::format("000001-{}", DeadPid());
  // The parent is alive, so a check of the process id alone would take this entry for a live one.
  std::string reused = fmt::format("000002-{}", getppid());
  ASSERT_TRUE(tolvu::test::WriteFile(qdir + "/" + dead, "x"));
  ASSERT_TRUE(tolvu::test::WriteFile(qdir + "/" + reused, "x"));
  ASSERT_TRUE(tolvu::test::WriteFile(qdir + "/junk", "x"));
  // Cleanup removes plain files only; the directory must survive it.
  fs::create_directories(qdir + "/subdir");
  DbLockQueue q(dir.path());
  EXPECT_EQ(Names(qdir), std::vector<std::string>{"subdir"});

  // Entries that appear after creation are removed by IsMyTurn.
  std::string dead2 = fmt::format("000007-{}", getppid());
  ASSERT_TRUE(tolvu::test::WriteFile(qdir + "/" + dead2, "x"));
  ASSERT_TRUE(q.Enqueue());
  // The stale 000007 still counts for numbering: 7 + 1 = 8.
  EXPECT_EQ(q.sequence(), 8);
  ASSERT_TRUE(tolvu::test::WriteFile(qdir + "/junk2", "x"));
  EXPECT_TRUE(q.IsMyTurn());
  EXPECT_EQ(Names(qdir), (std::vector<std::string>{q.entry_name(), "subdir"}));
}

TEST(DbLockQueueTest, HeldEntryAheadWaitsBehindAndHasWaitersSeesLiveOnly) {
  tolvu::test::TempDir dir;
  std::string qdir = dir.File("db.queue");
  fs::create_directories(qdir);
  // The lock alone makes this entry live; 4242 need not be a running process.
  HeldEntry ahead(qdir + "/000003-4242");
  DbLockQueue q(dir.path());
  ASSERT_TRUE(q.Enqueue());
  EXPECT_EQ(q.sequence(), 4);
  EXPECT_FALSE(q.IsMyTurn());
  EXPECT_FALSE(q.HasWaiters());  // the entry ahead is not a waiter
  {
    HeldEntry behind(qdir + "/000009-4343");
    EXPECT_TRUE(q.HasWaiters());
    behind.Drop();
    EXPECT_FALSE(q.HasWaiters());  // its holder went away
  }
  // The file stays until IsMyTurn finds it unheld and deletes it.
  ahead.Drop();
  EXPECT_TRUE(q.IsMyTurn());
  EXPECT_FALSE(fs::exists(qdir + "/000003-4242"));
}

TEST(DbLockQueueTest, OrderIsNumericThenByName) {
  tolvu::test::TempDir dir;
  std::string qdir = dir.File("db.queue");
  fs::create_directories(qdir);
  // Six digits is a minimum width, so plain text order would put 1000000 before 999999. Equal
  // sequences fall back to text order, where "100" precedes "20".
  HeldEntry a(qdir + "/1000000-11");
  HeldEntry b(qdir + "/999999-12");
  HeldEntry c(qdir + "/000005-20");
  HeldEntry d(qdir + "/000005-100");
  DbLockQueue q(dir.path());
  auto entries = q.ListEntries();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"000005-100", "000005-20", "999999-12", "1000000-11"}));
  ASSERT_TRUE(q.Enqueue());
  EXPECT_EQ(q.entry_name(), fmt::format("1000001-{}", getpid()));
}

// Queue objects of one process race for the same names: every clash is
// retried with a fresh sequence and all of them end up queued.
TEST(DbLockQueueTest, ConcurrentEnqueueRetriesClashes) {
  tolvu::test::TempDir dir;
  std::vector<std::unique_ptr<DbLockQueue>> qs;
  for (int i = 0; i < 16; ++i) qs.push_back(std::make_unique<DbLockQueue>(dir.path()));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  // All entries carry the same process id, so two threads picking the same sequence want the same
  // file name.
  for (auto& q : qs) {
    ts.emplace_back([&q, &failures] {
      if (!q->Enqueue()) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> names;
  for (auto& q : qs) names.insert(q->entry_name());
  EXPECT_EQ(names.size(), qs.size());
  int firsts = 0;
  for (auto& q : qs) firsts += q->IsMyTurn() ? 1 : 0;
  EXPECT_EQ(firsts, 1);
}

TEST(DbLockQueueTest, WaitForTurnStopsOnRequest) {
  tolvu::test::TempDir dir;
  DbLockQueue first(dir.path());
  ASSERT_TRUE(first.WaitForTurnFast());
  DbLockQueue second(dir.path());
  int polls = 0;
  // The third poll returns true and ends the wait with kStopped.
  auto s = second.WaitForTurnFast([&] { return ++polls >= 3; });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrorKind::kStopped));
  // Stopping the wait does not leave the queue: the second entry is still there.
  EXPECT_TRUE(first.HasWaiters());
  first.Release();
  ASSERT_TRUE(second.WaitForTurnFast());
}

}  // namespace
}  // namespace tolvu::store
