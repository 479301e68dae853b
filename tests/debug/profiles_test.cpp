// The profiles behind the debug routes, in the test process itself: the
// duration cap, every thread's stack, and (development builds) CPU profiles
// that google-pprof reads, one at a time and cut short by a stop.
#include "plugins/debug/profiles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/build_info.hpp"
#include "plugins/debug/debug_plugin.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::plugins::debug {

// Outside any anonymous namespace so that its symbol is exported and shows
// in the stack by name.
// It tells its thread id from inside, so any stack taken after that passes
// through it.
[[gnu::noinline]] void ParkForStackTest(std::mutex& mu, std::condition_variable& cv, const bool& stop,
                                        std::promise<pid_t>& tid) {
  tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
  std::unique_lock l(mu);
  cv.wait(l, [&] { return stop; });
}

[[gnu::noinline]] void BurnForCpuProfileTest(const std::atomic<bool>& stop) {
  volatile uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
}

namespace {

bool Development() { return BuildInfo.Environment == "development"; }

bool WaitRunning() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!CpuProfileRunning())
    if (std::chrono::steady_clock::now() > end)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

std::string SelfExe() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

TEST(DebugProfiles, SecondsDefaultCapAndRefusals) {
  struct Case {
    std::string in;
    int want;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{{"", 30},
                                         {"2", 2},
                                         {"60", 60},
                                         {"61", 60},
                                         {"100000000000000000000", 60},
                                         {"0", -1},
                                         {"-5", -1},
                                         {"1.5", -1},
                                         {"2s", -1},
                                         {" 2", -1}}) {
    SCOPED_TRACE(c.in);
    auto r = ProfileSeconds(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("invalid seconds value"), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.value_or(-1), c.want);
    }
  }
}

// A parked thread shows with its id, its name and a stack through our own
// function; the asking thread shows too.
TEST(DebugProfiles, EveryThreadsStackAsText) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::promise<pid_t> tid_promise;
  std::thread parked([&] {
    pthread_setname_np(pthread_self(), "parked-one");
    ParkForStackTest(mu, cv, stop, tid_promise);
  });
  pid_t tid = tid_promise.get_future().get();
  auto a = ThreadStacks();
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
  parked.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  size_t at = a.body.find(fmt::format("thread {} [parked-one]:\n", tid));
  ASSERT_NE(at, std::string::npos) << a.body;
  size_t next = a.body.find("\nthread ", at + 1);
  std::string block = a.body.substr(at, next == std::string::npos ? std::string::npos : next - at);
  EXPECT_NE(block.find("ParkForStackTest"), std::string::npos) << block;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  EXPECT_NE(a.body.find(fmt::format("thread {} [", self)), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("(no stack"), std::string::npos) << a.body;
  // The count line matches the threads listed.
  size_t listed = 0;
  for (size_t p = a.body.find("\nthread "); p != std::string::npos; p = a.body.find("\nthread ", p + 1)) ++listed;
  EXPECT_TRUE(a.body.starts_with(fmt::format("threads: {}\n", listed))) << a.body.substr(0, 40);
}

TEST(DebugProfiles, ProductionBuildsSayWhyInsteadOfAnEmptyAnswer) {
  EXPECT_EQ(NotAvailable("mutex profile not available: x").status, 501);
  if (Development()) GTEST_SKIP() << "development builds link the profilers";
  auto cpu = CpuProfile(1);
  EXPECT_EQ(cpu.status, 501);
  EXPECT_NE(cpu.body.find("CPU profile not available"), std::string::npos) << cpu.body;
  auto heap = HeapProfile();
  EXPECT_EQ(heap.status, 501);
  EXPECT_NE(heap.body.find("heap profile not available"), std::string::npos) << heap.body;
}

// A CPU profile of this process opens in google-pprof and names the function
// that burned the time; a second profile meanwhile is refused; a stop cuts a
// long one short with what it recorded.
TEST(DebugProfiles, DevelopmentCpuProfilesOpenInPprof) {
  if (!Development()) GTEST_SKIP() << "only development builds link the profilers";
  if (!test::HaveProgram("google-pprof")) TOLVU_MISSING_PEER() << "google-pprof is not installed (google-perftools)";
  ASSERT_TRUE(HaveCpuProfiler());
  test::TempDir dir;
  std::atomic<bool> stop{false};
  std::thread burn([&] { BurnForCpuProfileTest(stop); });
  auto first = std::async(std::launch::async, [] { return CpuProfile(2); });
  ASSERT_TRUE(WaitRunning()) << "the first CPU profile never started";
  auto second = CpuProfile(1);
  auto cpu = first.get();
  stop = true;
  burn.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_NE(second.body.find("already running"), std::string::npos) << second.body;
  ASSERT_EQ(cpu.status, 200) << cpu.body;
  ASSERT_TRUE(test::WriteFile(dir.File("cpu.prof"), cpu.body));
  auto r = test::RunChild({"google-pprof", "--text", SelfExe(), dir.File("cpu.prof")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Total:"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("BurnForCpuProfileTest"), std::string::npos) << r.out << r.err;

  auto long_one = std::async(std::launch::async, [] { return CpuProfile(60); });
  ASSERT_TRUE(WaitRunning()) << "the long CPU profile never started";
  auto t0 = std::chrono::steady_clock::now();
  CancelCpuProfiles();
  auto cut = long_one.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  AllowCpuProfiles();
  EXPECT_EQ(cut.status, 200) << cut.body;
}

}  // namespace
}  // namespace tolvu::plugins::debug
