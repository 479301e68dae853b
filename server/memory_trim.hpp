#pragma once
// Hands the allocator's idle free memory back to the system once a burst of
// work is over. glibc keeps what a thread freed in that thread's arena
// (small chunks in fast bins that are never merged until a large request
// comes), so a daemon that served a burst keeps the burst's peak resident
// for ever; tcmalloc, mimalloc and jemalloc give their free pages back
// slowly or only when the owning thread allocates again. A trim walks every
// arena or the whole page heap under a lock, so it runs only when the
// process has been nearly idle for a whole interval: never under load.

#include <cstdint>

namespace tolvu::server {

struct TrimPolicy {
  // Process CPU time over an interval, as a share of one core, below which
  // the process counts as idle.
  double idle_cpu_share = 0.05;
  // Resident growth over the level the last trim left (or the lowest seen)
  // that is worth a trim.
  int64_t min_growth_bytes = 16 << 20;
};

// The decision alone, fed with measurements, so it can be tested without
// an allocator or a clock.
class IdleTrimDecision {
 public:
  explicit IdleTrimDecision(TrimPolicy policy = {}) : policy_(policy) {}

  // One interval of `wall_s` seconds in which the process used `cpu_s`
  // seconds of CPU and now holds `resident` bytes: true when a trim is due.
  bool Observe(double cpu_s, double wall_s, int64_t resident);
  // What a trim left resident: the new level growth is measured from.
  void Trimmed(int64_t resident) { level_ = resident; }

 private:
  TrimPolicy policy_;
  int64_t level_ = -1;
};

// Bytes resident now (/proc/self/statm); -1 when unreadable.
int64_t ResidentBytes();
// CPU seconds the process used so far (every thread).
double ProcessCpuSeconds();
// The allocator the process runs on: "tcmalloc", "mimalloc", "jemalloc" or "glibc".
const char* AllocatorName();
// Gives free allocator memory back (malloc_trim, or the linked allocator's release);
// returns the resident bytes after it.
int64_t TrimAllocator();

// Drives the decision with real measurements; `Tick` is called by the
// owner about every interval (the daemon's signal loop on its wait timeout).
class IdleTrimmer {
 public:
  explicit IdleTrimmer(TrimPolicy policy = {});
  // True when it trimmed.
  bool Tick();

 private:
  IdleTrimDecision decision_;
  double last_cpu_;
  int64_t last_wall_ns_;
};

}  // namespace tolvu::server
