#pragma once
// The WAF's slow path: reads what the proxy appended to its access log,
// scores every logged request against all rules of the active ruleset per
// client source over a sliding window, and blocks sources (and, after three
// blocked sources of one network, the network) for growing periods.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/time.hpp"
#include "mesh/mesh_net.hpp"
#include "waf/blocklist.hpp"

namespace tolvu::waf {

class WafEngine;

// Fields separated by spaces; "[...]" and "\"...\"" are one field each,
// brackets and quotes kept; empty fields dropped.
std::vector<std::string_view> SplitLogFields(std::string_view line);

// Reverses the access-log writer's escaping: "\xHH" is the byte HH and "\\"
// a backslash; anything else is kept as written.
std::string UnescapeLogField(std::string_view field);

struct AccessLogRecord {
  mesh::IpAddr client;
  int status = 0;
  std::string method;
  std::string target;  // raw request target: path and query
  std::string user_agent;
};

// None for a line that does not follow the access-log format.
std::optional<AccessLogRecord> ParseAccessLogLine(std::string_view line);

// IPv4: the address; IPv6: its /64 ("2001:db8::/64").
std::string SourceKey(const mesh::IpAddr& a);
// The /24 or /48 network text.
std::string SubnetKey(const mesh::IpAddr& a);
// 5 minutes, 30 minutes, 6 hours, then 24 hours.
Duration BlockDurationForOffense(int offense);

struct AnalyzerOptions {
  std::string log_path;  // the proxy's access log
  Duration interval = std::chrono::seconds(10);
  Duration window = std::chrono::seconds(300);
  NanoClock clock = SystemNanos;
  // Addresses no block may cover: the server's own and the cluster members'.
  std::function<std::vector<mesh::IpAddr>()> protected_addresses;
};

struct AnalyzerStats {
  uint64_t lines = 0;      // lines scored
  uint64_t bad_lines = 0;  // lines skipped because they do not parse (or are too long)
  uint64_t blocks = 0;     // sources that crossed the threshold and were handed to the blocklist
};

class Analyzer {
 public:
  Analyzer(WafEngine& engine, AnalyzerOptions options);
  ~Analyzer();

  void Start();
  void Stop();

  // One pass: read the lines appended since the last pass and score them.
  void AnalyzeNewLines();
  void AnalyzeLines(const std::vector<std::string>& lines);

  AnalyzerStats Stats() const;
  int64_t offset() const { return offset_; }
  size_t SourceCount() const;

 private:
  struct SourceScore {
    int64_t window_start = 0;
    int score = 0;
    std::set<std::string, std::less<>> not_found_paths;
    bool brute_force = false;
  };

  // Passes on each complete line of the current file (and the unread end of
  // the previous one after a rotation). False on a read failure.
  bool ReadNewLines(const std::function<void(std::string_view)>& line);
  void AnalyzeLine(std::string_view line);
  bool Protected(const mesh::IpAddr& a) const;
  bool NetworkProtected(const mesh::IpNet& n) const;
  void Prune();

  WafEngine& engine_;
  AnalyzerOptions opt_;
  OffenseTracker offenses_;

  // Reader position: owned by the analyzer task (or the caller of a pass).
  int64_t offset_ = 0;
  ino_t inode_ = 0;
  dev_t device_ = 0;

  mutable std::mutex mu_;
  std::unordered_map<std::string, SourceScore> sources_;
  std::map<std::string, std::map<std::string, int64_t>> subnet_offenders_;
  AnalyzerStats stats_;
  uint64_t block_lines_ = 0;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread task_;
};

}  // namespace tolvu::waf
