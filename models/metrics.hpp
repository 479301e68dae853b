#pragma once
// Metric samples and the aggregation windows shared by the node, proxy, DNS
// and instance collectors. ServerMetric ("/metrics/node/samples/<time>") and
// InstanceMetric ("/metrics/serverlets/<instance>/samples/<unix ns>") are
// models; the other records are plain described records exchanged over the API.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/base_model.hpp"

namespace tolvu::models {

struct MetricWindow {
  std::string name;   // "30s", "1h", "24h", "7d", "30d"
  Duration duration;  // how far back the window reaches
  int64_t seconds;    // look-back carried with the window (60 for "30s")
};

// The five windows, in order.
const std::vector<MetricWindow>& MetricWindows();
// The row of that name, nullptr when there is none.
const MetricWindow* FindMetricWindow(std::string_view name);
// The largest look-back (2592000): the time to live of raw samples.
int64_t MaxMetricWindowSeconds();

struct StorageUsage {
  std::string mountPoint;
  uint64_t usedBytes = 0;
  uint64_t availableBytes = 0;
  uint64_t totalBytes = 0;
  double percent = 0;

  static const FieldTable<StorageUsage>& Fields();
  static api::TypeRef SchemaType() { return SchemaTypeOf<StorageUsage>("StorageUsage"); }
};

inline constexpr std::string_view kServerMetricId = "node-metrics";

class ServerMetric : public Record<ServerMetric> {
 public:
  static constexpr std::string_view kSchemaName = "ServerMetric";

  Time timestamp;
  double cpuPercent = 0;
  int64_t cpuCores = 0;
  double ramPercent = 0;
  uint64_t ramBytes = 0;
  uint64_t ramAvailable = 0;
  uint64_t ramTotal = 0;
  std::optional<StorageUsage> storage;
  uint64_t ioRead = 0;
  uint64_t ioWrite = 0;
  uint64_t netRxBytes = 0;
  uint64_t netTxBytes = 0;
  int64_t processes = 0;
  int64_t uptime = 0;
  double loadAvg1 = 0;
  double loadAvg5 = 0;
  double loadAvg15 = 0;

  static const FieldTable<ServerMetric>& Fields();
  // The timestamp as "2006-01-02-15-04-05-000000000" in the local zone.
  KeyPath KeyParts() const;
};

ServerMetric NewServerMetric();

class InstanceMetric : public Record<InstanceMetric> {
 public:
  static constexpr std::string_view kSchemaName = "InstanceMetric";

  std::string instanceId;
  Time timestamp;
  double cpuPercent = 0;
  double ramPercent = 0;
  uint64_t ramBytes = 0;
  uint64_t netRxBytes = 0;
  uint64_t netTxBytes = 0;
  uint64_t blockRead = 0;
  uint64_t blockWrite = 0;

  static const FieldTable<InstanceMetric>& Fields();
  KeyPath KeyParts() const;
};

InstanceMetric NewInstanceMetric(const std::string& instance_id, double cpu_percent, double ram_percent,
                                 uint64_t ram_bytes, uint64_t net_rx_bytes, uint64_t net_tx_bytes, uint64_t block_read,
                                 uint64_t block_write);

#define TOLVU_DESCRIBED(T)              \
  static const FieldTable<T>& Fields(); \
  static api::TypeRef SchemaType() { return SchemaTypeOf<T>(#T); }

struct ProxyMetricSample {
  std::string proxyId, serverId;
  Time timestamp;
  uint64_t requests = 0;
  std::map<std::string, uint64_t> statusCodes;
  uint64_t uniqueIps = 0, uniqueVisitors = 0, bytesDown = 0, bytesUp = 0;
  uint64_t totalRespTime = 0, maxRespTime = 0, minRespTime = 0;
  TOLVU_DESCRIBED(ProxyMetricSample)
};

struct ProxyMetricsPoint {
  Time timestamp;
  uint64_t requests = 0;
  std::map<std::string, uint64_t> statusCodes;
  uint64_t uniqueIps = 0, uniqueVisitors = 0, bytesDown = 0, bytesUp = 0;
  double avgRespTime = 0;
  uint64_t maxRespTime = 0, minRespTime = 0;
  TOLVU_DESCRIBED(ProxyMetricsPoint)
};

struct ProxyMetricsWindow {
  std::string proxyId, window;
  uint64_t requests = 0;
  std::map<std::string, uint64_t> statusCodes;
  uint64_t uniqueIps = 0, uniqueVisitors = 0, bytesDown = 0, bytesUp = 0;
  double avgRequests = 0;
  uint64_t maxRequests = 0, minRequests = 0, totalRespTime = 0;
  double avgRespTime = 0;
  uint64_t maxRespTime = 0, minRespTime = 0;
  int64_t serverCount = 0, sampleCount = 0;
  std::vector<ProxyMetricsPoint> dataPoints;
  Time timestamp;
  TOLVU_DESCRIBED(ProxyMetricsWindow)
};

struct DnsMetricSample {
  std::string serverId, domain;
  Time timestamp;
  uint64_t queries = 0;
  std::map<std::string, uint64_t> queryTypes;
  uint64_t uniqueIps = 0;
  TOLVU_DESCRIBED(DnsMetricSample)
};

struct DnsMetricsPoint {
  Time timestamp;
  uint64_t queries = 0;
  std::map<std::string, uint64_t> queryTypes;
  uint64_t uniqueIps = 0;
  TOLVU_DESCRIBED(DnsMetricsPoint)
};

struct DnsMetricsWindow {
  std::string window;
  uint64_t queries = 0;
  std::map<std::string, uint64_t> queryTypes;
  uint64_t uniqueIps = 0;
  double avgQueries = 0;
  uint64_t maxQueries = 0, minQueries = 0;
  int64_t serverCount = 0, sampleCount = 0;
  std::vector<DnsMetricsPoint> dataPoints;
  Time timestamp;
  TOLVU_DESCRIBED(DnsMetricsWindow)
};

struct NodeMetricsPoint {
  Time timestamp;
  double cpuPercent = 0, ramPercent = 0, ramMb = 0, ramAvailableMb = 0;
  uint64_t ioRead = 0, ioWrite = 0, netRx = 0, netTx = 0;
  double loadAvg1 = 0;
  TOLVU_DESCRIBED(NodeMetricsPoint)
};

struct StorageSummary {
  double avgPercent = 0, maxPercent = 0, minPercent = 0;
  uint64_t maxUsedMb = 0, avgAvailableBytes = 0, maxAvailableBytes = 0, minAvailableBytes = 0;
  TOLVU_DESCRIBED(StorageSummary)
};

struct NodeMetricsSummary {
  std::string window;
  double avgCpuPercent = 0, maxCpuPercent = 0, minCpuPercent = 0;
  int64_t cpuCoresAvailable = 0;
  double avgRamPercent = 0, maxRamPercent = 0, minRamPercent = 0, avgRamMb = 0, maxRamMb = 0, minRamMb = 0;
  uint64_t avgRamAvailable = 0, maxRamAvailable = 0, minRamAvailable = 0;
  uint64_t totalIoRead = 0, totalIoWrite = 0, totalNetRx = 0, totalNetTx = 0;
  double avgLoadAvg1 = 0, maxLoadAvg1 = 0;
  int64_t uptime = 0;
  int64_t sampleCount = 0;
  std::vector<NodeMetricsPoint> dataPoints;
  Time timestamp;
  std::optional<StorageSummary> storage;
  TOLVU_DESCRIBED(NodeMetricsSummary)
};

struct InstanceMetricsPoint {
  Time timestamp;
  double cpuPercent = 0, ramPercent = 0;
  uint64_t ramBytes = 0, netRxBytes = 0, netTxBytes = 0, blockRead = 0, blockWrite = 0;
  TOLVU_DESCRIBED(InstanceMetricsPoint)
};

struct InstanceMetricsWindow {
  std::string instanceId, serverletId;  // left out when empty
  std::string window;
  double avgCpu = 0, avgRam = 0, maxCpu = 0, maxRam = 0, minCpu = 0, minRam = 0;
  double avgRamMb = 0, maxRamMb = 0, minRamMb = 0;
  uint64_t netRxBytes = 0, netTxBytes = 0, blockRead = 0, blockWrite = 0;
  int64_t sampleCount = 0;
  std::vector<InstanceMetricsPoint> dataPoints;
  Time timestamp;
  int64_t uptime = 0;  // left out when 0
  TOLVU_DESCRIBED(InstanceMetricsWindow)
};

#undef TOLVU_DESCRIBED

}  // namespace tolvu::models
