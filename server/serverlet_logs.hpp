#pragma once
// The serverlet log readers the core plugin's log endpoints call: the
// serverlets plugin installs its own on the server; until it does, the
// empty reader answers no lines.

#include <cstdint>
#include <memory>
#include <string>

#include "api/list_query.hpp"
#include "foundation/result.hpp"

namespace tolvu::server {

class ServerletLogReader {
 public:
  virtual ~ServerletLogReader() = default;
  // Lines of one instance from the serverlet's log file and its rotated
  // copies, filtered, each "[<name>-<instance>] <time> <text>", joined by LF.
  virtual Result<std::string> ReadInstanceLogLines(const std::string& path, const std::string& serverlet_name,
                                                   const std::string& instance_id, int64_t offset, int64_t limit,
                                                   const api::LogFilter& filter) = 0;
  // The same for the lines of every instance of the serverlet.
  virtual Result<std::string> ReadServerletLogLines(const std::string& path, const std::string& serverlet_name,
                                                    int64_t offset, int64_t limit, const api::LogFilter& filter) = 0;
};

// Answers no lines: what a server without the serverlets plugin's reader uses.
class EmptyServerletLogReader : public ServerletLogReader {
 public:
  Result<std::string> ReadInstanceLogLines(const std::string&, const std::string&, const std::string&, int64_t, int64_t,
                                           const api::LogFilter&) override {
    return std::string();
  }
  Result<std::string> ReadServerletLogLines(const std::string&, const std::string&, int64_t, int64_t,
                                            const api::LogFilter&) override {
    return std::string();
  }
};

}  // namespace tolvu::server
