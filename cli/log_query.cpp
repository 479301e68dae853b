// Log command helpers shared by every implementation of the resource commands.

#include <fmt/format.h>

#include "cli/resource_commands.hpp"

namespace tolvu::cli {

Result<LogFilters> ParseLogFiltersFromFlags(const CommandContext& ctx) {
  LogFilters f;
  f.search = ctx.String("search");
  f.ip = ctx.String("ip");
  if (std::string s = ctx.String("start-at"); !s.empty()) {
    auto t = Time::ParseRfc3339(s);
    if (!t) return WrapFail("invalid --start-at: ", t.error());
    f.start_at = *t;
  }
  if (std::string s = ctx.String("end-at"); !s.empty()) {
    auto t = Time::ParseRfc3339(s);
    if (!t) return WrapFail("invalid --end-at: ", t.error());
    f.end_at = *t;
  }
  if (f.start_at && f.end_at && f.end_at->Before(*f.start_at))
    return Fail("--end-at must be the same as or after --start-at");
  return f;
}

Result<std::string> BuildServerLogsEndpoint(const std::string& server, const std::string& log_type,
                                            const std::string& source_id, const std::string& instance_id) {
  if (log_type.empty()) return Fail("log type is required");
  // Query keys in sorted order, as an encoded query set is written.
  std::string query;
  if (!source_id.empty()) query += "id=" + EscapeQueryValue(source_id);
  if (!instance_id.empty())
    query += std::string(query.empty() ? "" : "&") + "instanceId=" + EscapeQueryValue(instance_id);
  query += std::string(query.empty() ? "" : "&") + "type=" + EscapeQueryValue(log_type);
  return fmt::format("/v2/servers/{}/logs?{}", EscapePathSegment(server), query);
}

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string EscapePathSegment(const std::string& segment) {
  // "." and ".." would be folded away by the client's path normalisation and
  // send the request to another route; escaped they stay one literal segment.
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : segment) {
    if (Unreserved(c) || c == '@' || c == ':' || c == '*' || c == '+' || c == '=' || c == '!' || c == '$' ||
        c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '&') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EscapePathKeepingSlashes(const std::string& path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += EscapePathSegment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string EscapeQueryValue(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace tolvu::cli
