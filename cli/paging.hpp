#pragma once
// Client-side paging of the lists the daemon returns whole.

#include <cstdint>
#include <span>
#include <string>

#include "cli/api_error.hpp"

namespace tolvu::cli {

struct PageInfo {
  int64_t Page = 0;    // requested page, 1-based; 0 when none was requested
  int64_t Offset = 0;  // index of the page's first item in the full list
  int64_t Limit = 0;   // page size; 0 = all remaining items
  int64_t Total = 0;   // items in the full list

  // "Showing 51-100 of 120 API token(s) (page 2/3)", "Showing 11-30 of 120 API
  // token(s)", "No API token found", or "" when no paging was asked for.
  std::string Summary(const std::string& noun) const;
};

struct Page {
  std::span<const JsonValue> items;  // a view into the full list
  PageInfo info;
};

Page Paginate(std::span<const JsonValue> items, int64_t page, int64_t offset, int64_t limit);

}  // namespace tolvu::cli
