#include "cli/paging.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvu::cli {

namespace {
constexpr int64_t kDefaultPageSize = 50;
}

Page Paginate(std::span<const JsonValue> items, int64_t page, int64_t offset, int64_t limit) {
  page = std::max<int64_t>(page, 0);
  offset = std::max<int64_t>(offset, 0);
  limit = std::max<int64_t>(limit, 0);
  if (page > 0) {
    if (limit == 0) limit = kDefaultPageSize;
    // A page far beyond the list must not overflow; it lands past the end.
    offset = (page - 1) > INT64_MAX / limit ? INT64_MAX : (page - 1) * limit;
  }
  const int64_t n = static_cast<int64_t>(items.size());
  const int64_t start = std::min(offset, n);
  const int64_t end = limit == 0 ? n : (limit > n - start ? n : start + limit);
  return {items.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)), {page, start, limit, n}};
}

std::string PageInfo::Summary(const std::string& noun) const {
  if (Total == 0) return fmt::format("No {} found", noun);
  // Sums are taken so that sizes near the 64-bit limit cannot wrap around.
  int64_t last = Limit == 0 || Limit >= Total - std::min(Offset, Total) ? Total : Offset + Limit;
  const int64_t first = Offset + 1;
  if (last < first) last = Offset;
  if (Page > 0 && Limit > 0)
    return fmt::format("Showing {}-{} of {} {}(s) (page {}/{})", first, last, Total, noun, Offset / Limit + 1,
                       Total / Limit + (Total % Limit != 0 ? 1 : 0));
  if (Page == 0 && Offset == 0 && Limit == 0) return "";
  return fmt::format("Showing {}-{} of {} {}(s)", first, last, Total, noun);
}

}  // namespace tolvu::cli
