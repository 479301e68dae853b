#pragma once
// Readers of a log file together with its rotated siblings (name.1 newer
// than name.2 ...), as RotatingLogWriter leaves them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::api {

// One line without its line end; an error stops the reading and is returned.
using LineHandler = std::function<Status(std::string_view line)>;

// Longest line the readers accept.
inline constexpr size_t kMaxLogLineBytes = 1048576;

// Rotated siblings oldest first (highest number first), then the path itself.
// A missing directory gives the path alone.
Result<std::vector<std::string>> ListRotatedLogFiles(const std::string& path);

// From the oldest line: skips `offset` lines, then hands over up to `limit`
// (0: no limit). Negative values count as 0.
Status ReadLogFileLines(const std::string& path, int64_t offset, int64_t limit, const LineHandler& handler);

// A window from the newest end: of the newest offset+limit lines, the ones
// before the newest `offset`, oldest first. limit <= 0 means 1000.
Status ReadLogFileFiltered(const std::string& path, int64_t offset, int64_t limit, const LineHandler& handler);

}  // namespace tolvu::api
