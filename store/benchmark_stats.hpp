#pragma once
// Timing of one benchmark series; several threads record into one.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time.hpp"

namespace tolvu::store {

class BenchmarkStats {
 public:
  void Record(Duration d, Duration queue_wait);
  // The eight report lines (none when nothing was recorded).
  std::vector<std::string> ResultLines(std::string_view name) const;
  // Logs ResultLines at INFO.
  void LogResults(std::string_view name) const;

  int64_t count() const;

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;
  Duration total_{0};
  Duration min_{0};
  Duration max_{0};
  Duration total_queue_wait_{0};
};

}  // namespace tolvu::store
