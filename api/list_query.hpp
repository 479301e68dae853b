#pragma once
// Paging and log-filter query parameters shared by list and log routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_doc.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::api {

class ApiContext;

struct Pagination {
  int64_t offset = 0;
  int64_t limit = 1000;
};

// "offset" and "limit" (defaults 0 and 1000); "invalid offset" / "invalid limit".
Result<Pagination> ParsePagination(ApiContext& ctx);

// OpenAPI query parameters: "offset" and "limit" when paging, then "search", "startAt", "endAt".
std::vector<OpenApiParameter> ListQueryParameters(bool include_paging);

struct LogFilter {
  std::string search;
  Time start;
  Time end;
  bool has_start = false;
  bool has_end = false;

  bool Matches(std::string_view line) const;
  bool MatchesText(std::string_view line) const;
  bool MatchesTime(Time t) const;
};

// "search", "startAt", "endAt"; "invalid startAt: ...", "invalid endAt: ...",
// "endAt must be the same as or after startAt".
Result<LogFilter> ParseLogFilter(ApiContext& ctx);

// The time between the first "[" and the next "]"; nullopt when there is none or it is unreadable.
std::optional<Time> ExtractLogLineTime(std::string_view line);
// "02/Jan/2006:15:04:05 -0700", "2006-01-02 15:04:05", "2006-01-02T15:04:05"
// (the last two in the local zone, the zone the logger writes).
Result<Time> ParseLogTimestamp(std::string_view text);
// RFC 3339 with optional fraction.
Result<Time> ParseIsoTimestamp(std::string_view text);

}  // namespace tolvu::api
