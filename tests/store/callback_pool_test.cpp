#include "store/callback_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;

// Workers end after their idle time and the pool starts new ones on demand.
TEST(CallbackPoolTest, IdleWorkersEndAndComeBack) {
  CallbackPool pool(8, 50ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i)
    pool.Submit(
        [&] {
          ++ran;
          std::this_thread::sleep_for(20ms);
        },
        true);
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_GT(pool.workers(), 0u);
  for (int i = 0; i < 200 && pool.workers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.workers(), 0u);
  pool.Submit([&] { ++ran; }, true);
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 9);
}

// Without waiting, tasks queue past the slots and still all run.
TEST(CallbackPoolTest, NoWaitSubmissionsQueueBeyondTheSlots) {
  CallbackPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) pool.Submit([&] { ++ran; }, false);
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_LE(pool.workers(), 2u);
}

}  // namespace
}  // namespace tolvu::store
