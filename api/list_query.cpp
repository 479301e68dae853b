/*
 * Turns the query parameters of list and log routes into checked values, and applies the log
 * filter to single lines. ParsePagination and ParseLogFilter read the context's request, so the
 * context must own one, and they stop at the first bad value. LogFilter::Matches then tests a
 * line's text and, if a bound is set, the time that ExtractLogLineTime finds in it.
 */
#include "api/list_query.hpp"

#include <fmt/format.h>

#include <charconv>

#include "api/api_context.hpp"
#include "api/time_layouts.hpp"
#include "api/unicode_text.hpp"

namespace tolvu::api {
namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes no leading plus, so one is removed here and a second is refused: "+5" gives
  // 5, "++5" gives nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow shows in ec, trailing characters in p: "12a" stops at the "a" and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Pagination> ParsePagination(ApiContext& ctx) {
  Pagination p;
  std::string offset = ctx.request().GetQuery("offset");
  if (!offset.empty()) {
    auto v = ParseInt(offset);
    if (!v || *v < 0) return Fail("invalid offset");
    p.offset = *v;
  }
  std::string limit = ctx.request().GetQuery("limit");
  if (!limit.empty()) {
    auto v = ParseInt(limit);
    if (!v || *v < 0) return Fail("invalid limit");
    // A limit of 0 is let through; ReadLogFileLines takes it as no limit, ReadLogFileFiltered as
    // 1000.
    p.limit = *v;
  }
  return p;
}

std::vector<OpenApiParameter> ListQueryParameters(bool include_paging) {
  std::vector<OpenApiParameter> out;
  if (include_paging) {
    out.push_back({"offset",
                   "query",
                   "Number of log lines to skip before streaming results",
                   false,
                   {{"type", "integer"}, {"minimum", 0}}});
    out.push_back(
        {"limit", "query", "Maximum number of log lines to return", false, {{"type", "integer"}, {"minimum", 0}}});
  }
  out.push_back({"search", "query", "Case-insensitive text to match in log lines", false, {{"type", "string"}}});
  out.push_back({"startAt",
                 "query",
                 "Only include log lines at or after this ISO 8601 timestamp",
                 false,
                 {{"type", "string"}, {"format", "date-time"}}});
  out.push_back({"endAt",
                 "query",
                 "Only include log lines at or before this ISO 8601 timestamp",
                 false,
                 {{"type", "string"}, {"format", "date-time"}}});
  return out;
}

Result<Time> ParseIsoTimestamp(std::string_view text) {
  auto t = Time::ParseRfc3339(text);
  if (t) return *t;
  return Failf("expected ISO 8601 / RFC3339 timestamp: {}", text);
}

Result<Time> ParseLogTimestamp(std::string_view text) {
  if (auto t = ParseCommonLogTime(text)) return *t;
  if (auto t = ParseDateTimeNoZone(text, ' ', ZoneRule::Local)) return *t;
  if (auto t = ParseDateTimeNoZone(text, 'T', ZoneRule::Local)) return *t;
  return Failf("unsupported time format: {}", text);
}

std::optional<Time> ExtractLogLineTime(std::string_view line) {
  auto open = line.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // Only the first bracket pair is tried: in "[INFO] [2006-01-02 15:04:05]" the text "INFO" is no
  // time, so the line counts as having none.
  auto t = ParseLogTimestamp(line.substr(open + 1, close - open - 1));
  if (!t) return std::nullopt;
  return *t;
}

Result<LogFilter> ParseLogFilter(ApiContext& ctx) {
  LogFilter f;
  f.search = ctx.request().GetQuery("search");
  std::string start = ctx.request().GetQuery("startAt");
  if (!start.empty()) {
    auto t = ParseIsoTimestamp(start);
    if (!t) return WrapFail("invalid startAt: ", t.error());
    f.start = *t;
    // The flag, not the value of `start`, tells the matchers that a bound was given.
    f.has_start = true;
  }
  std::string end = ctx.request().GetQuery("endAt");
  if (!end.empty()) {
    auto t = ParseIsoTimestamp(end);
    if (!t) return WrapFail("invalid endAt: ", t.error());
    f.end = *t;
    f.has_end = true;
  }
  // Equal bounds pass, as MatchesTime includes both ends.
  if (f.has_start && f.has_end && f.end < f.start) return Fail("endAt must be the same as or after startAt");
  return f;
}

bool LogFilter::MatchesText(std::string_view line) const {
  if (search.empty()) return true;
  // Both sides are lowered on each call, so `search` can keep the spelling it came with.
  return Utf8Lower(line).find(Utf8Lower(search)) != std::string::npos;
}

bool LogFilter::MatchesTime(Time t) const {
  if (has_start && t < start) return false;
  if (has_end && t > end) return false;
  return true;
}

bool LogFilter::Matches(std::string_view line) const {
  if (!MatchesText(line)) return false;
  // Without bounds a line needs no readable time. With either one set, a line whose time can't be
  // read is dropped.
  if (!has_start && !has_end) return true;
  auto t = ExtractLogLineTime(line);
  return t && MatchesTime(*t);
}

}  // namespace tolvu::api
