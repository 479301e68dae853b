#include "foundation/format_duration.hpp"

#include <fmt/format.h>

namespace tolvu {

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  constexpr int64_t kSec = 1000000000;
  int64_t secs = ns / kSec;
  int64_t rem = ns % kSec;
  if (rem >= kSec / 2)
    ++secs;
  else if (rem <= -kSec / 2)
    --secs;
  int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace tolvu
