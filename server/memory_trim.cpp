#include "server/memory_trim.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/log.hpp"

namespace tolvu::server {

bool IdleTrimDecision::Observe(double cpu_s, double wall_s, int64_t resident) {
  if (resident < 0 || wall_s <= 0) return false;
  if (level_ < 0 || resident < level_) {
    // Memory went down by itself (or this is the first look): measure from here.
    level_ = resident;
    return false;
  }
  bool idle = cpu_s < policy_.idle_cpu_share * wall_s;
  return idle && resident - level_ >= policy_.min_growth_bytes;
}

int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long long size = 0, resident = 0;
  int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return -1;
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

namespace {
int64_t ClockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

double ProcessCpuSeconds() { return static_cast<double>(ClockNs(CLOCK_PROCESS_CPUTIME_ID)) / 1e9; }

// Each allocator's own release, present only when it is the one linked:
// glibc's malloc_trim would walk glibc's arenas, which then hold nothing.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
extern "C" void mi_collect(bool force) __attribute__((weak));
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

const char* AllocatorName() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) return "tcmalloc";
  if (mi_collect != nullptr) return "mimalloc";
  if (mallctl != nullptr) return "jemalloc";
  return "glibc";
}

int64_t TrimAllocator() {
  // Whether anything was released shows in the resident size.
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else if (mi_collect != nullptr) {
    mi_collect(true);
  } else if (mallctl != nullptr) {
    // 4096 names every arena; their dirty pages go back at once instead of
    // after the decay time, which passes only when an arena is used again.
    (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    (void)::malloc_trim(0);
  }
  return ResidentBytes();
}

IdleTrimmer::IdleTrimmer(TrimPolicy policy)
    : decision_(policy), last_cpu_(ProcessCpuSeconds()), last_wall_ns_(ClockNs(CLOCK_MONOTONIC)) {}

bool IdleTrimmer::Tick() {
  double cpu = ProcessCpuSeconds();
  int64_t wall_ns = ClockNs(CLOCK_MONOTONIC);
  double cpu_s = cpu - last_cpu_;
  double wall_s = static_cast<double>(wall_ns - last_wall_ns_) / 1e9;
  int64_t before = ResidentBytes();
  bool due = decision_.Observe(cpu_s, wall_s, before);
  if (due) {
    int64_t after = TrimAllocator();
    decision_.Trimmed(after);
    LogDebug("Server: idle, gave back free memory: {} MiB -> {} MiB resident", before >> 20, after >> 20);
  }
  // The trim's own time is not the next interval's.
  last_cpu_ = ProcessCpuSeconds();
  last_wall_ns_ = ClockNs(CLOCK_MONOTONIC);
  return due;
}

}  // namespace tolvu::server
