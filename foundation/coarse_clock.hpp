#pragma once
// The kernel's coarse real-time clock: at most one tick (a few milliseconds)
// behind the precise one, read without the time counter. For the times a
// request path compares against second-long windows and expiries, where a
// tick of error does not matter; anything shown to users in milliseconds or
// finer keeps the precise clock.

#include <time.h>

#include <cstdint>

namespace tolvu {

// Unix nanoseconds.
inline int64_t CoarseUnixNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tolvu
