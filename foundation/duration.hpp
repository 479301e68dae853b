#pragma once
// Duration texts as the system prints them: "1.5s", "2m3s", "1h0m0s", "500ms",
// "1.5µs", "0s" — and the parser of the same form (units ns, us/µs, ms, s, m, h).

#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu {

std::string DurationString(Duration d);
Result<Duration> ParseDuration(std::string_view text);

}  // namespace tolvu

template <>
struct fmt::formatter<tolvu::Duration> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tolvu::Duration d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvu::DurationString(d), ctx);
  }
};
