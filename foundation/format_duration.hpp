#pragma once

#include <string>

#include "foundation/time.hpp"

namespace tolvu {

// Uptime text: rounded to whole seconds (halves away from zero), then
// "1h 2m 6s", "2m 0s" or "59s".
std::string FormatDuration(Duration d);

}  // namespace tolvu
