#pragma once
// The kernel's coarse real-time clock: at most one tick (a few milliseconds)
// behind the precise one, read without the time counter. For the times a
// request path compares against second-long windows and expiries, where a
// tick of error does not matter; anything shown to users in milliseconds or
// finer keeps the precise clock.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tolvu {

// Unix nanoseconds.
inline int64_t CoarseUnixNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// For placing time limits on the monotonic clock (steady_clock's): the
// coarse clock plus two ticks, read in a fifth of the precise clock's time.
// The coarse clock trails the precise one by up to a tick, and by more when
// the kernel's timekeeping tick comes late (half a tick more seen here under
// load): two ticks keep a limit placed from it from ending early but where
// that tick stalls, at the price of ending up to two ticks late. Without a
// coarse clock, the precise one.
inline std::chrono::steady_clock::time_point CoarseSteadyNow() {
  using Clock = std::chrono::steady_clock;
  static const std::optional<Clock::duration> tick = []() -> std::optional<Clock::duration> {
    timespec res{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(res.tv_sec) +
                                                       std::chrono::nanoseconds(res.tv_nsec));
  }();
  timespec ts{};
  if (!tick || ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))) +
         2 * *tick;
}

}  // namespace tolvu
