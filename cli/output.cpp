#include "cli/output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "foundation/sys_error.hpp"

namespace tolvu::cli {
namespace {
Status WriteAll(std::FILE* f, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
    return Failf("write error: {}", ErrnoText(errno));
  return Ok();
}
}  // namespace

Status PrintJson(const JsonValue& value) { return WriteAll(stdout, JsonWrite(value, 2) + "\n"); }
Status PrintJson(const Json& value) { return WriteAll(stdout, JsonWrite(value, 2) + "\n"); }

Status PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  return WriteAll(stdout, line);
}

void WriteJsonError(std::FILE* out, int status, const JsonValue& body) {
  Json doc = Json::object();
  // Member order is fixed: "error" then "status".
  doc["error"] = Json::parse(JsonWrite(body));
  doc["status"] = status;
  std::fflush(stdout);
  (void)WriteAll(out, JsonWrite(doc, 2) + "\n");
}

}  // namespace tolvu::cli
