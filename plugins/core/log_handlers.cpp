/*
 * Serves a server's log text over HTTP, either a page chosen by the caller or a fixed tail. Both
 * routes read the query into one struct, resolve it to a file under the configured logs directory
 * and write the matching lines as plain text with CRLF endings. The daemon's own logs are filtered
 * here line by line, while serverlet logs go through the server's log reader after a database
 * lookup. Query errors are answered while the query is read, and later failures become a 500 in
 * the handler.
 */
#include <fmt/format.h>

#include <algorithm>

#include "api/list_query.hpp"
#include "api/log_files.hpp"
#include "foundation/config.hpp"
#include "foundation/strings.hpp"
#include "models/repository.hpp"
#include "models/serverlet.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"
#include "server/serverlet_logs.hpp"
#include "store/database.hpp"

namespace tolvu::plugins::core {

namespace {

constexpr int64_t kTailLines = 100;

struct LogQuery {
  std::string type, id, instance_id;
  int64_t offset = 0, limit = 0;
  api::LogFilter filter;
};

// A serverlet id names a file: only a plain name may.
bool PlainFileName(std::string_view s) {
  // "web-1" passes; "", ".", "a/b" and "a..b" are refused, so the joined path stays inside its
  // directory.
  if (s.empty() || s == "." || s.find('/') != std::string_view::npos || s.find("..") != std::string_view::npos)
    return false;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
  // and count as a control character.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Tries `id` as a database key first and then as a serverlet name, so an id match wins over a name
// match. When several serverlets share the name, the first one listed is returned.
Result<models::Serverlet> FindServerletForLogs(store::Database& db, const std::string& id) {
  models::Repository<models::Serverlet> repo(db);
  if (auto s = repo.Get("/serverlets/" + id)) return *s;
  auto all = repo.List("/serverlets/");
  if (!all) return WrapFail("failed to list serverlets: ", all.error());
  for (auto& s : *all)
    if (s.name == id) return s;
  return Failf("serverlet not found: {}", id);
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  // Leaves room for about one line break per 32 characters; longer output merely grows the string.
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    // "a\nb" becomes "a\r\nb".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Compares the last whitespace-separated word of the line, ignoring trailing blanks: "started
// web-1  " matches "web-1" but not "web". A blank line matches nothing.
bool LastFieldEquals(std::string_view line, std::string_view id) {
  size_t end = line.size();
  while (end > 0 && IsAsciiSpace(line[end - 1])) --end;
  if (end == 0) return false;
  size_t start = end;
  while (start > 0 && !IsAsciiSpace(line[start - 1])) --start;
  return line.substr(start, end - start) == id;
}

Result<std::string> ReadLogText(const std::string& path, int64_t offset, int64_t limit, const api::LogFilter& filter,
                                const std::string& id) {
  std::string text;
  auto st = api::ReadLogFileFiltered(path, offset, limit, [&](std::string_view line) -> Status {
    // An empty id means no id filter. Without the first test it would drop every line, since a
    // last word is never empty.
    if (!id.empty() && !LastFieldEquals(line, id)) return Ok();
    if (!filter.Matches(line)) return Ok();
    text.append(line);
    text.append("\r\n");
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return text;
}

Result<std::string> ResolveLogFile(server::Server& server, const std::string& type, const std::string& id,
                                   const std::string& instance_id, int64_t offset, int64_t limit,
                                   const api::LogFilter& filter) {
  std::string dir = server.config().Read([](const ConfigData& c) { return c.logsDir; });
  // The type only chooses among the daemon's own files; it never becomes a path.
  struct Known {
    std::string_view type, file;
    bool by_id;
  };
  static constexpr Known kFiles[] = {{"dns", "dns.log", true},
                                     {"proxy", "proxy.log", true},
                                     {"stderr", "stderr.log", false},
                                     {"stdout", "stdout.log", false}};
  for (const auto& k : kFiles) {
    if (type != k.type) continue;
    // stdout and stderr lines are not matched by id, so an id in the query is dropped for them.
    return ReadLogText(JoinPath({dir, std::string(k.file)}), offset, limit, filter, k.by_id ? id : std::string());
  }
  if (type != "serverlet") return Failf("unsupported log type: {}", type);
  if (id.empty()) return Fail("id is required when type is serverlet");
  auto db = server.db();
  if (!db) return Fail("database is not available");
  auto serverlet = FindServerletForLogs(*db, id);
  if (!serverlet) return std::unexpected(serverlet.error());
  // The stored id builds the path, not the query text, which may have been a name. It is therefore
  // the stored id that is checked.
  if (!PlainFileName(serverlet->id)) return Failf("serverlet id {} cannot name a log file", serverlet->id);
  std::string path = JoinPath({dir, "serverlets", serverlet->id + ".log"});
  auto reader = server.serverlet_log_reader();
  auto text = instance_id.empty()
                  ? reader->ReadServerletLogLines(path, serverlet->name, offset, limit, filter)
                  : reader->ReadInstanceLogLines(path, serverlet->name, instance_id, offset, limit, filter);
  if (!text) return std::unexpected(text.error());
  return text->empty() ? std::string() : WithCrLf(*text);
}

namespace {

// Steps shared by both routes; false when answered with an error.
bool ReadLogQuery(server::Server& server, api::ApiContext& ctx, bool paged, LogQuery& q) {
  if (!IsLocalServer(server, ctx.Param("serverId"))) {
    ctx.Error("Unknown server Id", 404);
    return false;
  }
  auto& req = ctx.request();
  q.type = AsciiLower(Trim(req.GetQuery("type")));
  if (q.type.empty()) {
    ctx.Error("Missing type parameter", 400);
    return false;
  }
  if (paged) {
    auto page = api::ParsePagination(ctx);
    if (!page) {
      ctx.Error(page.error().message(), 400);
      return false;
    }
    q.offset = page->offset;
    q.limit = page->limit;
  } else {
    // The tail route takes no paging from the query and uses a fixed window instead.
    q.offset = 0;
    q.limit = kTailLines;
  }
  auto filter = api::ParseLogFilter(ctx);
  if (!filter) {
    ctx.Error(filter.error().message(), 400);
    return false;
  }
  q.filter = std::move(*filter);
  q.id = req.GetQuery("id");
  q.instance_id = req.GetQuery("instanceId");
  return true;
}

}  // namespace

void CorePlugin::HandleServerLogs(api::ApiContext& ctx) {
  LogQuery q;
  if (!ReadLogQuery(*server_, ctx, true, q)) return;
  auto text = ResolveLogFile(*server_, q.type, q.id, q.instance_id, q.offset, q.limit, q.filter);
  // Errors are answered before any header or text is set for the log itself.
  if (!text) return ctx.Error("Failed to read logs: " + text.error().message(), 500);
  auto& res = ctx.response();
  res.headers.Set("Content-Type", "text/plain");
  (void)res.Write(*text);
  res.End();
}

void CorePlugin::HandleServerLogsTail(api::ApiContext& ctx) {
  LogQuery q;
  if (!ReadLogQuery(*server_, ctx, false, q)) return;
  auto text = ResolveLogFile(*server_, q.type, q.id, q.instance_id, q.offset, q.limit, q.filter);
  if (!text) return ctx.Error("Failed to read logs: " + text.error().message(), 500);
  auto& res = ctx.response();
  res.headers.Set("Content-Type", "text/plain");
  // Streaming is switched on only once the text is at hand, so a failed read can still be answered
  // with a 500.
  res.EnableStreaming();
  if (!text->empty()) (void)res.Write(*text);
  res.Flush();
  res.End();
}

}  // namespace tolvu::plugins::core
