#include "plugins/debug/profiles.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(TOLVU_CPU_PROFILER)
#include <gperftools/profiler.h>
#endif
#if defined(TOLVU_HEAP_PROFILER)
#include <gperftools/heap-profiler.h>
#endif

#include "foundation/atomic_file.hpp"

namespace tolvu::plugins::debug {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

[[maybe_unused]] std::string TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// ---- thread stacks: each thread records its own, on a signal ----

constexpr int kMaxFrames = 64;

// One request at a time: the asker sets `want` and moves `state` from idle to
// asked; the asked thread's handler claims it (asked -> claimed), records
// and publishes (done). An asker that gives up takes the request back
// (asked -> idle), so a late handler finds nothing to claim.
enum : int { kIdle = 0, kAsked = 1, kClaimed = 2, kDone = 3 };
std::atomic<pid_t> g_want{0};
std::atomic<int> g_state{kIdle};
void* g_frames[kMaxFrames];
int g_count = 0;

void RecordStack(int) {
  int saved = errno;
  int asked = kAsked;
  if (Tid() == g_want.load() && g_state.compare_exchange_strong(asked, kClaimed)) {
    g_count = ::backtrace(g_frames, kMaxFrames);
    g_state.store(kDone);
  }
  errno = saved;
}

int StackSignal() { return SIGRTMIN + 4; }

void InstallStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    // The first call loads the unwinder; it must not happen inside a handler.
    (void)::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = RecordStack;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(StackSignal(), &sa, nullptr);
  });
}

// "binary(mangled+0x1f) [0x...]" with the name demangled.
std::string Demangled(const char* line) {
  std::string s(line);
  size_t open = s.find('(');
  if (open == std::string::npos) return s;
  size_t plus = s.find('+', open);
  if (plus == std::string::npos || plus == open + 1) return s;
  std::string name = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return s;
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  std::free(d);
  return out;
}

std::string FormatFrames(void* const* frames, int n) {
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i)
    out += fmt::format("  #{} {}\n", i, names ? Demangled(names[i]) : fmt::format("{}", frames[i]));
  std::free(names);
  return out;
}

// Asks `tid` for its stack; false when it did not answer in time.
bool AskStack(pid_t tid, std::string& out) {
  g_want.store(tid);
  g_state.store(kAsked);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    g_state.store(kIdle);
    out = "  (gone)\n";
    return true;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (g_state.load() != kDone && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  int asked = kAsked;
  if (g_state.load() != kDone && g_state.compare_exchange_strong(asked, kIdle)) {
    out = "  (no stack: the thread did not answer; it blocks the signal or is stopped)\n";
    return true;
  }
  // Claimed: the handler is recording; it ends in a moment.
  end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_state.load() != kDone && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (g_state.load() != kDone) return false;
  out = FormatFrames(g_frames, g_count);
  g_state.store(kIdle);
  return true;
}

// ---- CPU profile ----

std::mutex g_cpu_mu;  // guards g_cpu_cancelled; g_cpu_cv waits on it
std::condition_variable g_cpu_cv;
bool g_cpu_cancelled = false;
std::atomic<bool> g_cpu_running{false};

}  // namespace

ProfileAnswer NotAvailable(const std::string& why) { return {501, kText, why + "\n"}; }

bool HaveCpuProfiler() {
#if defined(TOLVU_CPU_PROFILER)
  return true;
#else
  return false;
#endif
}

bool HaveHeapProfiler() {
#if defined(TOLVU_HEAP_PROFILER)
  return true;
#else
  return false;
#endif
}

void CancelCpuProfiles() {
  {
    std::lock_guard l(g_cpu_mu);
    g_cpu_cancelled = true;
  }
  g_cpu_cv.notify_all();
}

bool CpuProfileRunning() { return g_cpu_running.load(); }

void AllowCpuProfiles() {
  std::lock_guard l(g_cpu_mu);
  g_cpu_cancelled = false;
}

ProfileAnswer CpuProfile(int seconds, const std::function<bool()>& stopping) {
#if defined(TOLVU_CPU_PROFILER)
  bool idle = false;
  if (!g_cpu_running.compare_exchange_strong(idle, true))
    return {409, kText, "Could not enable CPU profiling: a CPU profile is already running\n"};
  struct Release {
    ~Release() { g_cpu_running.store(false); }
  } release;
  std::string path = TempDirectory() + "/tolvu-cpu-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {500, kText, fmt::format("Could not create the profile file: {}\n", std::strerror(errno))};
  ::close(fd);
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    return {500, kText, "Could not enable CPU profiling\n"};
  }
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock l(g_cpu_mu);
    while (!g_cpu_cancelled && !(stopping && stopping())) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      g_cpu_cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
    }
  }
  ProfilerStop();
  ProfileAnswer a;
  a.body = ReadWholeFile(path).value_or("");
  ::unlink(path.c_str());
  if (a.body.empty()) return {500, kText, "CPU profile could not be read back\n"};
  return a;
#else
  (void)seconds;
  (void)stopping;
  return NotAvailable("CPU profile not available: this build does not link the gperftools CPU profiler");
#endif
}

void StartHeapProfiling() {
#if defined(TOLVU_HEAP_PROFILER)
  static std::once_flag once;
  std::call_once(once, [] {
    if (IsHeapProfilerRunning()) return;
    // The profiler also dumps on its own as the heap grows; those files go to
    // a private temporary directory, the routes read the running profile.
    static std::string dir = TempDirectory() + "/tolvu-heap-XXXXXX";
    if (!::mkdtemp(dir.data())) return;
    static std::string prefix = dir + "/heap";
    HeapProfilerStart(prefix.c_str());
  });
#endif
}

ProfileAnswer HeapProfile() {
#if defined(TOLVU_HEAP_PROFILER)
  if (!IsHeapProfilerRunning()) return NotAvailable("heap profile not available: the heap profiler is not running");
  char* text = GetHeapProfile();
  if (!text) return NotAvailable("heap profile not available: the heap profiler gave no profile");
  ProfileAnswer a;
  a.body = text;
  std::free(text);
  return a;
#else
  return NotAvailable(HaveCpuProfiler() ? "heap profile not available: this build cannot use the tcmalloc allocator "
                                          "(sanitizers bring their own)"
                                        : "heap profile not available: this build does not link the gperftools heap "
                                          "profiler (only development builds do)");
#endif
}

ProfileAnswer ThreadStacks() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  InstallStackHandler();
  if (g_state.load() != kIdle)
    return {500, kText, "Thread stacks not available: an earlier dump left a thread recording\n"};
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (int t = std::atoi(e->d_name); t > 0) tids.push_back(t);
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  pid_t self = Tid();
  std::string out = fmt::format("threads: {}\n", tids.size());
  bool slot_lost = false;
  for (pid_t tid : tids) {
    std::string name = ReadWholeFile(fmt::format("/proc/self/task/{}/comm", tid)).value_or("");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out += fmt::format("\nthread {} [{}]:\n", tid, name);
    if (tid == self) {
      void* frames[kMaxFrames];
      out += FormatFrames(frames, ::backtrace(frames, kMaxFrames));
      continue;
    }
    if (slot_lost) {
      out += "  (not collected: an earlier thread never finished recording)\n";
      continue;
    }
    std::string stack;
    if (!AskStack(tid, stack)) {
      slot_lost = true;
      out += "  (no stack: the thread started recording and never finished)\n";
      continue;
    }
    out += stack;
  }
  return {200, kText, out};
}

}  // namespace tolvu::plugins::debug
