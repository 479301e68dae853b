// The engine's in-flight counts, spread over per-thread slots: what many
// threads count adds up exactly, also what is counted down on another thread
// (a handler finishing on a worker) on the slot it was counted up on.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "http/engine_internal.hpp"

namespace tolvu::http {
namespace {

TEST(SpreadCountTest, CountsOfManyThreadsAddUpAndComeBackToZero) {
  // More threads than slots: some share one.
  constexpr int kThreads = static_cast<int>(SpreadCount::kSlots) + 4;
  constexpr int kEach = 2000;
  SpreadCount count;
  std::barrier all_counted(kThreads + 1);
  std::barrier checked(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<size_t> batch_slots(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Own thread: up and down alike; the rest stays in flight for the check.
      for (int i = 0; i < kEach; ++i) {
        size_t slot = count.Add();
        if (i % 2 == 0) count.Sub(slot);
      }
      batch_slots[t] = count.Add(3);  // given back by the main thread
      all_counted.arrive_and_wait();
      checked.arrive_and_wait();
      for (int i = 0; i < kEach / 2; ++i) count.Sub(SpreadCount::Slot());
    });
  }
  all_counted.arrive_and_wait();
  EXPECT_EQ(count.Load(), static_cast<size_t>(kThreads) * (kEach / 2 + 3));
  for (size_t slot : batch_slots) count.Sub(slot, 3);
  EXPECT_EQ(count.Load(), static_cast<size_t>(kThreads) * (kEach / 2));
  checked.arrive_and_wait();
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.Load(), 0u);
}

}  // namespace
}  // namespace tolvu::http
