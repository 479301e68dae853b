#include "server/memory_trim.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvu::server {
namespace {

constexpr int64_t kMiB = 1 << 20;

struct Look {
  double cpu_s, wall_s;
  int64_t resident;
  bool due;
  int64_t trimmed_to = -1;  // >= 0: a trim is reported after this look
};

TEST(IdleTrimDecision, TrimsOnlyWhenIdleAfterGrowth) {
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"burst then idle",
       {{0.0, 5, 100 * kMiB, false}, {4.9, 5, 180 * kMiB, false}, {0.01, 5, 180 * kMiB, true, 110 * kMiB}}},
      {"busy never trims", {{0.0, 5, 100 * kMiB, false}, {5.0, 5, 400 * kMiB, false}, {1.0, 5, 400 * kMiB, false}}},
      {"idle but little growth", {{0.0, 5, 100 * kMiB, false}, {0.0, 5, 100 * kMiB + 15 * kMiB, false}}},
      {"at the idle limit counts as busy", {{0.0, 5, 100 * kMiB, false}, {0.25, 5, 200 * kMiB, false}}},
      {"just under the idle limit", {{0.0, 5, 100 * kMiB, false}, {0.24, 5, 200 * kMiB, true}}},
      {"growth measured from what the trim left",
       {{0.0, 5, 100 * kMiB, false},
        {0.0, 5, 200 * kMiB, true, 190 * kMiB},  // little could be given back
        {0.0, 5, 200 * kMiB, false},
        {0.0, 5, 206 * kMiB, true}}},
      {"a fall resets the level", {{0.0, 5, 100 * kMiB, false}, {0.0, 5, 60 * kMiB, false}, {0.0, 5, 80 * kMiB, true}}},
      {"unreadable size or no time passed", {{0.0, 5, -1, false}, {0.0, 0, 500 * kMiB, false}}},
  };
  for (const auto& c : cases) {
    IdleTrimDecision d;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      EXPECT_EQ(d.Observe(l.cpu_s, l.wall_s, l.resident), l.due) << c.name << ", look " << i;
      if (l.trimmed_to >= 0) d.Trimmed(l.trimmed_to);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// The allocator the build chose must be the one every caller reaches: libc's
// own calls (strdup, getaddrinfo, the libraries' mallocs) bind to the first
// definition in the process's search order, which dlsym(RTLD_DEFAULT) names.
TEST(Allocator, TheBuildsChoiceServesTheWholeProcess) {
#ifndef TOLVU_ALLOCATOR_NAME
  GTEST_SKIP() << "sanitizer and development builds bring an allocator of their own";
#else
  EXPECT_STREQ(AllocatorName(), TOLVU_ALLOCATOR_NAME);
  struct Case {
    const char* symbol;
    const char* from;
  };
  const Case cases[] = {
      {"malloc", TOLVU_MALLOC_FROM},  {"free", TOLVU_MALLOC_FROM},           {"calloc", TOLVU_MALLOC_FROM},
      {"realloc", TOLVU_MALLOC_FROM}, {"posix_memalign", TOLVU_MALLOC_FROM}, {"_Znwm", TOLVU_NEW_FROM},
      {"_ZdlPvm", TOLVU_NEW_FROM},
  };
  for (const Case& c : cases) {
    Dl_info info{};
    void* sym = ::dlsym(RTLD_DEFAULT, c.symbol);
    ASSERT_NE(sym, nullptr) << c.symbol;
    ASSERT_NE(::dladdr(sym, &info), 0) << c.symbol;
    EXPECT_THAT(info.dli_fname, ::testing::HasSubstr(c.from)) << c.symbol;
  }
#endif
}

// Runs `burst` on a thread, then `inspect` while that thread is still alive
// with its arena and caches, as a loop thread of the daemon would be.
void AfterBurstOnALiveThread(const std::function<void()>& burst, const std::function<void()>& inspect) {
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;
  std::thread t([&] {
    burst();
    std::unique_lock l(mu);
    stage = 1;
    cv.notify_all();
    cv.wait(l, [&] { return stage == 2; });
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return stage == 1; });
  }
  inspect();
  {
    std::lock_guard l(mu);
    stage = 2;
  }
  cv.notify_all();
  t.join();
}

// The trim of an idle tick must lower the resident size by `at_least`.
void ExpectTickGivesBack(IdleTrimmer& trimmer, int64_t at_least) {
  int64_t before = ResidentBytes();
  ASSERT_GT(before, 0);
  EXPECT_TRUE(trimmer.Tick()) << AllocatorName();
  int64_t after = ResidentBytes();
  EXPECT_LT(after, before - at_least) << AllocatorName() << ": before " << (before >> 20) << " MiB, after "
                                      << (after >> 20) << " MiB";
}

IdleTrimmer TrimmerCountingThisTestAsIdle() {
  TrimPolicy policy;
  policy.idle_cpu_share = 1e9;  // the test's own work counts as idle
  return IdleTrimmer(policy);
}

// What the daemon keeps after a burst: many small chunks a live thread freed
// between a few it still holds, so they cannot merge back into the heap's end.
TEST(IdleTrimmer, GivesBackWhatALiveThreadFreedAfterTheBurst) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the one trimmed here";
  if (std::string_view(AllocatorName()) != "glibc") {
    GTEST_SKIP() << AllocatorName() << " gives back only pages that hold no live object";
  }
  IdleTrimmer trimmer = TrimmerCountingThisTestAsIdle();
  EXPECT_FALSE(trimmer.Tick());  // the level before the burst

  std::vector<std::string> held, kept;
  held.reserve(400'000);
  kept.reserve(400'000 / 64 + 1);
  AfterBurstOnALiveThread(
      [&] {
        for (int i = 0; i < 400'000; ++i) held.emplace_back(100, 'x');
        for (size_t i = 0; i < held.size(); i += 64) kept.push_back(std::move(held[i]));
        held.clear();
      },
      [&] {
        ExpectTickGivesBack(trimmer, 10 * kMiB);
        EXPECT_FALSE(trimmer.Tick()) << "nothing new to give back";
      });
}

// A burst a live thread freed whole, which tcmalloc keeps resident until it
// is told to release, gives it back at the next idle tick.
TEST(IdleTrimmer, GivesBackABurstFreedWhole) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the one trimmed here";
  if (std::string_view(AllocatorName()) == "glibc") {
    GTEST_SKIP() << "glibc keeps a burst freed whole at the top of the thread's heap, which its trim leaves alone";
  }
  IdleTrimmer trimmer = TrimmerCountingThisTestAsIdle();
  EXPECT_FALSE(trimmer.Tick());
  AfterBurstOnALiveThread(
      [] {
        std::vector<std::string> held;
        held.reserve(400'000);
        for (int i = 0; i < 400'000; ++i) held.emplace_back(100, 'x');
      },
      [&] { ExpectTickGivesBack(trimmer, 10 * kMiB); });
}

}  // namespace
}  // namespace tolvu::server
