#pragma once
// The WAF log "waf.log": one line per request the inline check blocked,
// queued without waiting by the check and written in batches by one writer
// task through the shared rotating-file writer (one old generation, ".1").

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rotating_log_writer.hpp"
#include "foundation/writer_thread.hpp"
#include "waf/waf_engine.hpp"

namespace tolvu::waf {

inline constexpr size_t kWafLogQueue = 8192;
inline constexpr size_t kWafLogBatchBytes = 10485760;

// host clientIp - - [time] "method path" action "ruleId" "category" reason
// (CR LF not included); empty values are "-".
std::string FormatWafLogLine(const WafLogEntry& e);

struct WafLogRecord {
  std::string host, client_ip, action, rule_id, category, reason;
};
std::optional<WafLogRecord> ParseWafLogLine(std::string_view line);
bool WafLogLineMatchesDomain(std::string_view line, std::string_view domain);

class WafLog : public WafLogSink {
 public:
  WafLog() = default;
  ~WafLog() override;

  // An empty path disables writing; max_size <= 0 never rotates.
  void Enable(std::string path, int64_t max_size, Duration flush_interval);
  void Start();
  // Writes what is queued, then ends the writer.
  void Stop();
  // Never waits: a full queue drops the entry.
  void Record(WafLogEntry entry) override;
  uint64_t Dropped() const;

 private:
  void Run();
  void Flush(std::vector<std::string>& batch);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WafLogEntry> queue_;
  uint64_t dropped_ = 0;
  std::string path_;
  int64_t max_size_ = 0;
  Duration flush_interval_ = std::chrono::seconds(30);
  std::unique_ptr<api::RotatingLogWriter> writer_;
  WriterThread task_{mu_, cv_};
};

}  // namespace tolvu::waf
