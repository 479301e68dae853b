// Hand-over of the engine inside one process: a second queue entry (or a
// second Database) on the same directory plays the other process.

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "store/db_lock_queue.hpp"
#include "tests/store/db_test_util.hpp"

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseFixture;

template <typename Pred>
bool PollFor(std::chrono::milliseconds limit, Pred&& p) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// Fails loudly instead of hanging the suite.
template <typename T>
void MustBeReady(std::future<T>& f, std::chrono::seconds limit, const char* what) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << limit.count() << "s";
    std::fflush(nullptr);
    std::abort();
  }
}

struct YieldEvents {
  std::atomic<int> yields{0}, reacquires{0};
  void Attach(Database& db) {
    db.SetYieldCallbacks([this] { ++yields; }, [this] { ++reacquires; });
  }
};

class DatabaseYieldTest : public DatabaseFixture {};

TEST_F(DatabaseYieldTest, OperationsDuringYieldCompleteAfterReacquire) {
  YieldEvents ev;
  ev.Attach(*db_);
  ASSERT_TRUE(db_->Set("/k", "before"));

  DbLockQueue other(DbPath());
  auto turn = std::async(std::launch::async, [&] { return other.WaitForTurnFast(); });
  MustBeReady(turn, 30s, "waiting for the yield");
  ASSERT_TRUE(turn.get().has_value());
  EXPECT_EQ(ev.yields.load(), 1);

  {
    // The engine is really closed: the other side opens it without a LOCK conflict.
    rocksdb::DB* raw = nullptr;
    auto s = rocksdb::DB::Open(rocksdb::Options(), DbPath(), &raw);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<rocksdb::DB> engine(raw);
    std::string v;
    ASSERT_TRUE(engine->Get(rocksdb::ReadOptions(), "/k", &v).ok());
    ASSERT_TRUE(engine->Close().ok());
  }

  auto pending = std::async(std::launch::async, [&] { return db_->Set("/k", "during"); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "ran while the engine was away";
  other.Release();
  MustBeReady(pending, 30s, "the write issued during the yield");
  EXPECT_TRUE(pending.get().has_value());
  EXPECT_TRUE(PollFor(30s, [&] { return ev.reacquires.load() == 1; }));
  auto v = db_->Get("/k");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "during");
}

TEST_F(DatabaseYieldTest, SecondDatabaseTakesOverAndGivesBack) {
  YieldEvents ev;
  ev.Attach(*db_);
  ASSERT_TRUE(db_->Set("/owner", "first"));
  auto second = std::async(std::launch::async, [&] {
    auto o = testing::TestOptions(DbPath());
    o.monitor_interval = std::chrono::hours(1);  // it must not hand the engine straight back
    return OpenDatabase(o);
  });
  MustBeReady(second, 30s, "the second open");
  auto other = second.get();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(ev.yields.load(), 1);
  ASSERT_TRUE((*other)->Set("/owner", "second"));
  auto get = std::async(std::launch::async, [&] { return db_->Get("/owner"); });
  EXPECT_EQ(get.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE((*other)->Close());
  MustBeReady(get, 30s, "the read issued during the yield");
  auto v = get.get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "second");
  // The read may be answered before the reacquire callback has run: `ev`
  // must outlive that call.
  EXPECT_TRUE(PollFor(30s, [&] { return ev.reacquires.load() == 1; }));
}

TEST_F(DatabaseYieldTest, CloseDuringYieldLeavesEngineClosed) {
  DbLockQueue other(DbPath());
  auto turn = std::async(std::launch::async, [&] { return other.WaitForTurnFast(); });
  MustBeReady(turn, 30s, "waiting for the yield");
  auto pending = std::async(std::launch::async, [&] { return db_->Get("/x"); });
  auto closed = std::async(std::launch::async, [&] { return db_->Close(); });
  MustBeReady(closed, 30s, "Close during a yield");
  EXPECT_TRUE(closed.get().has_value());
  MustBeReady(pending, 30s, "the read issued during the yield");
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database is closed");
  other.Release();
  // Nothing of the closed database stays queued.
  DbLockQueue probe(DbPath());
  ASSERT_TRUE(probe.Enqueue());
  EXPECT_TRUE(probe.IsMyTurn());
}

TEST_F(DatabaseYieldTest, FailedReopenAnswersUnavailable) {
  DbLockQueue other(DbPath());
  auto turn = std::async(std::launch::async, [&] { return other.WaitForTurnFast(); });
  MustBeReady(turn, 30s, "waiting for the yield");
  ASSERT_TRUE(tolvu::test::WriteFile(DbPath() + "/CURRENT", "garbage\n"));
  other.Release();
  Result<std::optional<std::string>> r;
  ASSERT_TRUE(PollFor(30s, [&] {
    auto f = std::async(std::launch::async, [&] { return db_->Get("/x"); });
    MustBeReady(f, 30s, "a read after the failed reopen");
    r = f.get();
    return !r.has_value();
  }));
  EXPECT_EQ(r.error().message(), "database unavailable");
  // Every answer is an error and none waits, and another process is not kept waiting.
  auto writes = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int i = 0; i < 100; ++i) failed += db_->Set("/x", "v").has_value() ? 0 : 1;
    return failed;
  });
  MustBeReady(writes, 30s, "writes after the failed reopen");
  EXPECT_EQ(writes.get(), 100);
  DbLockQueue next(DbPath());
  ASSERT_TRUE(next.Enqueue());
  EXPECT_TRUE(next.IsMyTurn());
  EXPECT_TRUE(db_->Close());
}

// Every slot of a pool is held by callbacks that wait at the shut gate, a
// writer waits for a slot, and onYield waits for that writer (as a cluster
// shutting down waits for its receive loop): the yield must still go through.
TEST_F(DatabaseYieldTest, FullPoolDuringHandOverDoesNotDeadlock) {
  std::mutex mu;
  std::condition_variable cv;
  bool yielding = false;
  int running = 0;
  ASSERT_TRUE(db_->SubscribeWithPriority("/h/*", true, kPriorityHigh,
                                         [&](EventType, const std::string& k, const std::string&, const std::string&) {
                                           {
                                             std::unique_lock l(mu);
                                             ++running;
                                             cv.notify_all();
                                             cv.wait(l, [&] { return yielding; });
                                           }
                                           EXPECT_TRUE(db_->Get(k).has_value());  // waits at the gate
                                         }));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(db_->Set(fmt::format("/h/{}", i), "v"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return running == 256; }));
  }
  std::thread writer([&] { EXPECT_TRUE(db_->Set("/h/extra", "v")); });  // waits for a slot
  std::this_thread::sleep_for(50ms);
  db_->SetYieldCallbacks(
      [&] {
        {
          std::lock_guard l(mu);
          yielding = true;
        }
        cv.notify_all();
        writer.join();
      },
      nullptr);
  DbLockQueue other(DbPath());
  auto turn = std::async(std::launch::async, [&] { return other.WaitForTurnFast(); });
  MustBeReady(turn, 20s, "the yield with a full pool");
  EXPECT_TRUE(turn.get().has_value());
  other.Release();
  auto idle = std::async(std::launch::async, [&] { db_->WaitForCallbacks(); });
  MustBeReady(idle, 20s, "callbacks after the reacquire");
  auto v = db_->Get("/h/extra");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "v");
}

}  // namespace
}  // namespace tolvu::store
