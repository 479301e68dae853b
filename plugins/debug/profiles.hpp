#pragma once
// The profiles behind the debug plugin's routes: CPU and heap profiles from
// gperftools where the build links it (development builds), in the format
// its pprof tool reads, and every thread's stack as text in every build.
//
// Ownership: answers are values owned by the caller; the profilers are
// process-wide. Threads: any thread; one CPU profile at a time (a second
// request is refused, not queued), one stack dump at a time.

#include <functional>
#include <string>

namespace tolvu::plugins::debug {

struct ProfileAnswer {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
};

// Runs the CPU profiler for `seconds` (the caller caps it) and answers its
// profile file; cut short, with what was recorded, by CancelCpuProfiles or
// once `stopping` (asked every 100 ms) says true.
ProfileAnswer CpuProfile(int seconds, const std::function<bool()>& stopping = {});
// Ends a running CPU profile now and lets new ones run again only after
// AllowCpuProfiles (the daemon is stopping).
void CancelCpuProfiles();
void AllowCpuProfiles();
// True while a CPU profile records.
bool CpuProfileRunning();

// Begins heap profiling where the build can; later calls do nothing.
void StartHeapProfiling();
// The running heap profiler's profile (live and total allocations).
ProfileAnswer HeapProfile();

// Every thread of the process: its id, name and stack, as text.
ProfileAnswer ThreadStacks();

// 501 with the reason, for a profile this runtime cannot give.
ProfileAnswer NotAvailable(const std::string& why);

// True when the build links the CPU profiler / the heap profiler.
bool HaveCpuProfiler();
bool HaveHeapProfiler();

}  // namespace tolvu::plugins::debug
