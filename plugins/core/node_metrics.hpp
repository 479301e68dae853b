#pragma once
// Node metrics: one sample of this machine's CPU, memory, root file system,
// load, uptime and process count per interval, kept 30 days in the cache,
// and the per-window summaries the metrics route answers with.
//
// A figure that cannot be read is left out of its sample (and so out of the
// averages) instead of being stored as a zero that looks real; each kind of
// failure is logged once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "models/metrics.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::plugins::core {

// Which figures of a sample were read.
struct NodeSample {
  models::ServerMetric metric;
  bool has_cpu = false;
  bool has_ram = false;
  bool has_load = false;
  bool has_uptime = false;
  bool has_processes = false;
};

// --- parsers of the /proc and statfs figures (fixtures test them) ---

// The "cpu" line of /proc/stat: busy and total jiffies (iowait counts as idle).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CpuTimes> ParseProcStatCpu(std::string_view proc_stat);
// Busy percent between two readings; none when no time passed.
std::optional<double> CpuPercentBetween(const CpuTimes& before, const CpuTimes& after);
// The number of "cpuN" lines.
int64_t CountCpuLines(std::string_view proc_stat);
// /proc/meminfo: total and available bytes (MemAvailable, else free + buffers + cached).
struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  double percent = 0;
};
std::optional<MemoryFigures> ParseMeminfo(std::string_view meminfo);
// /proc/loadavg: the three averages.
std::optional<std::array<double, 3>> ParseLoadavg(std::string_view loadavg);
// /proc/uptime: whole seconds of the first number.
std::optional<int64_t> ParseUptime(std::string_view uptime);
// Usage of a file system from its statfs figures (block size, blocks, free
// blocks, blocks available to users); none for an empty file system.
std::optional<models::StorageUsage> DiskUsageFromStatfs(std::string_view mount_point, uint64_t block_size,
                                                        uint64_t blocks, uint64_t free_blocks,
                                                        uint64_t available_blocks);
// Directories of `proc_dir` whose name is a number.
std::optional<int64_t> CountProcessDirs(const std::string& proc_dir);

// --- summaries ---

struct NodeMetricsPoint {
  Time timestamp;
  double cpuPercent = 0, ramPercent = 0, ramMb = 0, ramAvailableMb = 0;
  uint64_t ioRead = 0, ioWrite = 0, netRx = 0, netTx = 0;
  double loadAvg1 = 0;
  Json ToJson() const;
};

// Up to `max_buckets` time buckets over the samples (each point the average
// of its bucket's samples, io and net as totals), in time order.
std::vector<NodeMetricsPoint> DownsampleNodeSamples(const std::vector<const NodeSample*>& samples, Duration duration,
                                                    int max_buckets);

// Every window's summary at `now`, keyed by window name.
Json SummarizeNodeSamples(const std::vector<NodeSample>& samples, Time now);

// --- the collector ---

inline constexpr std::string_view kNodeSamplePrefix = "metrics:node:samples:";

class NodeMetricsCollector {
 public:
  struct Sources {
    std::string proc_dir = "/proc";
    std::string root = "/";
  };
  NodeMetricsCollector(store::Cache& cache, Duration interval, Sources sources);
  NodeMetricsCollector(store::Cache& cache, Duration interval) : NodeMetricsCollector(cache, interval, Sources{}) {}
  ~NodeMetricsCollector();
  NodeMetricsCollector(const NodeMetricsCollector&) = delete;
  NodeMetricsCollector& operator=(const NodeMetricsCollector&) = delete;

  void Start();
  // Ends the loop and waits for it.
  void Stop();
  // Takes one sample and stores it in the cache.
  NodeSample CollectMetrics();
  Duration interval() const { return interval_; }

 private:
  void Loop();
  void Failed(const std::string& what, const std::string& why);

  store::Cache* cache_;
  Duration interval_;
  Sources sources_;
  std::optional<CpuTimes> last_cpu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
  std::map<std::string, bool> logged_;  // failures already logged, by figure
};

// The collection interval: 30 seconds, or TOLVU_NODE_METRICS_INTERVAL (a
// duration such as "500ms") for tests.
Duration NodeMetricsInterval();

// The answer of the metrics route for `window` (cached 10 seconds per name).
Json GetNodeMetrics(store::Cache& cache, std::string window);

}  // namespace tolvu::plugins::core
