#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

// Byte count from a text such as "50M", "1gb", "512 KiB" or "100". Units (any
// case): K/KB/KIB = 1024, M/MB/MIB = 1024², G/GB/GIB = 1024³; blanks are allowed
// around the number and the unit. Negative numbers, fractions and values beyond
// the signed 64-bit range are refused.
Result<int64_t> ParseSize(std::string_view text);

}  // namespace tolvu
