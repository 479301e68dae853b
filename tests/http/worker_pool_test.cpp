// The handler pool grows past its eager threads only for handlers that block.

#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tolvu::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, BlockedHandlersDoNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> released{0};
  WorkerPool pool(64, 2);  // after what its tasks use: joined before they go
  // Ten tasks that each wait until all ten run at once: only a pool that adds
  // threads for blocked work gets there.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock l(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(l, 10s, [&] { return arrived == 10; })) ++released;
    }));
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return arrived == 10; }));
  }
  for (int i = 0; i < 200 && released < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(released.load(), 10);
  EXPECT_GE(pool.threads(), 10u);
  EXPECT_LE(pool.threads(), 64u);
}

// Work that arrives while a thread polls for it and while the watcher sleeps
// must still wake the watcher once the takers block.
TEST(WorkerPool, BlockersBehindAPollingThreadStillGetThreads) {
  for (int round = 0; round < 10; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    constexpr int kTasks = 6;
    WorkerPool pool(32, 2);
    // Let the watcher fall asleep on an empty queue first.
    ASSERT_TRUE(pool.Submit([] {}));
    ASSERT_TRUE(pool.Submit([] {}));
    std::this_thread::sleep_for(150ms);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::unique_lock l(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(l, 10s, [&] { return arrived == kTasks; });
      }));
    }
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return arrived == kTasks; })) << "round " << round;
  }
}

TEST(WorkerPool, QuickTasksStayOnTheEagerThreads) {
  WorkerPool pool(64, 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  for (int i = 0; i < 2000 && done < 20000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 20000);
  EXPECT_LE(pool.threads(), 16u);  // far from one thread per task
  pool.Stop();
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace tolvu::http
