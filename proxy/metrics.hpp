#pragma once
// The proxy's traffic figures: per proxy id counters, turned every sampling
// period into one stored sample per proxy with traffic (in the node's Cache,
// 30 days), and aggregated on demand into the metric windows ("30s" ...
// "30d") the proxies API returns. It also carries the request log and its
// sampling step.
//
// Every thread that records counts into a part of its own (its lock is only
// ever met by a reader taking a sample), so event loops never share a lock
// or a cache line per request; a sample adds the parts up, the address sets
// as their union.
//
// Ownership: ProxyMetrics owns its counters, its sampling thread and its
// RequestLog; the Cache must outlive it.
// Threads: RecordRequest*, ShouldLogRequest and LogRequest may run on any
// number of threads at once; Start/Stop from one controlling thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "proxy/request_log.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

inline constexpr std::string_view kRateLimitProxyId = "__rate_limit__";
inline constexpr std::string_view kWafProxyId = "__waf__";
inline constexpr std::string_view kAcmeProxyId = "__acme__";
inline constexpr std::string_view kNoRecordProxyId = "__proxy__";

// One stored sample ("metrics:proxies:<id>:samples:<unix ns>").
struct ProxyMetricSample {
  std::string proxyId;
  std::string serverId;
  Time timestamp;
  uint64_t requests = 0;
  std::vector<std::pair<std::string, uint64_t>> statusCodes;  // classes with a count above 0
  uint64_t uniqueIps = 0, uniqueVisitors = 0, bytesDown = 0, bytesUp = 0;
  uint64_t totalRespTime = 0, maxRespTime = 0, minRespTime = 0;

  Json ToJson() const;
  static std::optional<ProxyMetricSample> FromJson(const Json& j);
};

// The points of one window: at most max_points buckets of duration/buckets,
// empty ones left out.
Json AggregateProxyWindow(const std::vector<ProxyMetricSample>& samples, Duration duration, size_t max_points);

struct ProxyMetricsOptions {
  store::Cache* cache = nullptr;  // samples and aggregates; none: nothing is stored
  std::string server_id;
  Duration sync_interval = std::chrono::seconds(30);
  std::function<Time()> clock;  // empty: the system clock
};

class ProxyMetrics {
 public:
  explicit ProxyMetrics(ProxyMetricsOptions options);
  ~ProxyMetrics();
  ProxyMetrics(const ProxyMetrics&) = delete;
  ProxyMetrics& operator=(const ProxyMetrics&) = delete;

  // The request log: "proxy.log" settings and the sampling step (0 is 1).
  void EnableRequestLogging(std::string path, int64_t max_size, Duration flush_interval);
  void SetRequestLogSampleEvery(uint64_t n);
  // Whether this request goes into the log (every n-th decision).
  bool ShouldLogRequest();
  void LogRequest(ProxyLogEntry entry) { log_.Offer(std::move(entry)); }
  RequestLog& request_log() { return log_; }

  void RecordRequestWithTime(std::string_view proxy_id, int status, std::string_view client_ip,
                             std::string_view visitor_tag, uint64_t bytes_down, uint64_t bytes_up, uint64_t resp_ms);
  void RecordRequest(std::string_view proxy_id, int status, std::string_view client_ip, uint64_t bytes_down,
                     uint64_t bytes_up) {
    RecordRequestWithTime(proxy_id, status, client_ip, "", bytes_down, bytes_up, 0);
  }

  // Starts the sampler and the log writer.
  void Start();
  // Ends them (the log writes what is queued) and takes one last sample.
  void Stop();

  // One sample of every proxy with traffic since the last one.
  void SyncMetrics();

  // Window name -> aggregate, remembered 10 s per proxy.
  Json ReadProxyMetrics(const std::string& proxy_id);

  // The counts since the last sample (0 for an id never seen).
  uint64_t Requests(std::string_view proxy_id);
  uint64_t BytesUp(std::string_view proxy_id);
  Time Now() const;

 private:
  struct Part;
  void SyncLoop();

  ProxyMetricsOptions opt_;
  RequestLog log_;
  std::atomic<uint64_t> sample_every_{1};
  std::atomic<uint64_t> sample_counter_{0};

  ThreadParts<Part> parts_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread sync_task_;
};

}  // namespace tolvu::proxy
