/*
 * Splits a size text into number and unit suffix, parses the number strictly and multiplies with
 * an overflow check. Parsing uses an upper-case copy, while errors quote the caller's own
 * spelling.
 */
#include "foundation/parse_size.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include "foundation/go_quote.hpp"
#include "foundation/strings.hpp"

namespace tolvu {
namespace {}  // namespace

Result<int64_t> ParseSize(std::string_view text) {
  std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return Fail("size value is empty");
  std::string upper(trimmed);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Unit {
    std::string_view suffix;
    int64_t mult;
  };
  static constexpr Unit kUnits[] = {
      {"KIB", 1024},  {"KB", 1024},        {"K", 1024},        {"MIB", 1048576},  {"MB", 1048576},
      {"M", 1048576}, {"GIB", 1073741824}, {"GB", 1073741824}, {"G", 1073741824},
  };
  int64_t mult = 1;
  std::string_view num = upper;
  // No suffix is the tail of another, so at most one matches. A bare "B" is not a unit: "100B"
  // keeps its letter and fails as invalid syntax.
  for (const auto& u : kUnits) {
    if (num.ends_with(u.suffix)) {
      num.remove_suffix(u.suffix.size());
      mult = u.mult;
      break;
    }
  }
  num = Trim(num);
  std::string quoted = GoQuote(trimmed);
  if (num.empty()) return Failf("size value {} is missing a numeric component", quoted);

  int64_t n = 0;
  const char* first = num.data();
  if (*first == '+') ++first;  // a leading sign is part of the integer syntax
  auto [ptr, ec] = std::from_chars(first, num.data() + num.size(), n);
  if (ec == std::errc::result_out_of_range)
    return Failf("invalid size value {}: {} does not fit in a signed 64-bit byte count", quoted, GoQuote(num));
  // Text left over is refused, as in "1.5M", where parsing stops at the point. The last test
  // catches "+-5", which would otherwise parse as -5 once the plus is skipped.
  if (ec != std::errc() || ptr != num.data() + num.size() || (first != num.data() && *first == '-'))
    return Failf("invalid size value {}: parsing {}: invalid syntax", quoted, GoQuote(num));
  if (n < 0) return Failf("invalid size value {}: must be non-negative", quoted);
  // Dividing avoids overflow in the test itself: 8589934591G passes, 8589934592G would be 2^63 and
  // is refused.
  if (n > std::numeric_limits<int64_t>::max() / mult)
    return Failf("invalid size value {}: does not fit in a signed 64-bit byte count", quoted);
  return n * mult;
}

}  // namespace tolvu
