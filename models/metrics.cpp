#include "models/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/ids.hpp"

namespace tolvu::models {

const std::vector<MetricWindow>& MetricWindows() {
  static const std::vector<MetricWindow> windows = {
      {"30s", std::chrono::seconds(30), 60},           {"1h", std::chrono::seconds(3600), 3600},
      {"24h", std::chrono::seconds(86400), 86400},     {"7d", std::chrono::seconds(604800), 604800},
      {"30d", std::chrono::seconds(2592000), 2592000},
  };
  return windows;
}

const MetricWindow* FindMetricWindow(std::string_view name) {
  for (const auto& w : MetricWindows())
    if (w.name == name) return &w;
  return nullptr;
}

int64_t MaxMetricWindowSeconds() {
  static const int64_t max = [] {
    int64_t m = 0;
    for (const auto& w : MetricWindows()) m = std::max(m, w.seconds);
    return m;
  }();
  return max;
}

#define F(T, member, key) MakeField<T, &T::member>(key, #member)

const FieldTable<StorageUsage>& StorageUsage::Fields() {
  using T = StorageUsage;
  static const FieldTable<T> t = {F(T, mountPoint, "mountPoint"), F(T, usedBytes, "usedBytes"),
                                  F(T, availableBytes, "availableBytes"), F(T, totalBytes, "totalBytes"),
                                  F(T, percent, "percent")};
  return t;
}

const FieldTable<ServerMetric>& ServerMetric::Fields() {
  using T = ServerMetric;
  static const FieldTable<T> t = WithBaseFields<T>({
      MakeField<T, &T::timestamp>("timestamp", "Timestamp"),
      MakeField<T, &T::cpuPercent>("cpuPercent", "CPUPercent"),
      MakeField<T, &T::cpuCores>("cpuCores", "CPUCores"),
      MakeField<T, &T::ramPercent>("ramPercent", "RAMPercent"),
      MakeField<T, &T::ramBytes>("ramBytes", "RAMBytes"),
      MakeField<T, &T::ramAvailable>("ramAvailable", "RAMAvailable"),
      MakeField<T, &T::ramTotal>("ramTotal", "RAMTotal"),
      MakeField<T, &T::storage>("storage", "Storage"),
      MakeField<T, &T::ioRead>("ioRead", "IORead"),
      MakeField<T, &T::ioWrite>("ioWrite", "IOWrite"),
      MakeField<T, &T::netRxBytes>("netRxBytes", "NetRxBytes"),
      MakeField<T, &T::netTxBytes>("netTxBytes", "NetTxBytes"),
      MakeField<T, &T::processes>("processes", "Processes"),
      MakeField<T, &T::uptime>("uptime", "Uptime"),
      MakeField<T, &T::loadAvg1>("loadAvg1", "LoadAvg1"),
      MakeField<T, &T::loadAvg5>("loadAvg5", "LoadAvg5"),
      MakeField<T, &T::loadAvg15>("loadAvg15", "LoadAvg15"),
  });
  return t;
}

KeyPath ServerMetric::KeyParts() const {
  std::string stamp = timestamp.FormatLocal("%Y-%m-%d-%H-%M-%S") + fmt::format("-{:09}", timestamp.Nanosecond());
  return {{"/metrics/node/samples/", std::move(stamp), "timestamp"}};
}

ServerMetric NewServerMetric() {
  ServerMetric m;
  m.id = kServerMetricId;
  m.createdAt = Time::Now();
  m.updatedAt = Time::Now();
  m.timestamp = Time::Now();
  return m;
}

const FieldTable<InstanceMetric>& InstanceMetric::Fields() {
  using T = InstanceMetric;
  static const FieldTable<T> t = WithBaseFields<T>({
      MakeField<T, &T::instanceId>("instanceId", "InstanceID"),
      MakeField<T, &T::timestamp>("timestamp", "Timestamp"),
      MakeField<T, &T::cpuPercent>("cpuPercent", "CPUPercent"),
      MakeField<T, &T::ramPercent>("ramPercent", "RAMPercent"),
      MakeField<T, &T::ramBytes>("ramBytes", "RAMBytes"),
      MakeField<T, &T::netRxBytes>("netRxBytes", "NetRxBytes"),
      MakeField<T, &T::netTxBytes>("netTxBytes", "NetTxBytes"),
      MakeField<T, &T::blockRead>("blockRead", "BlockRead"),
      MakeField<T, &T::blockWrite>("blockWrite", "BlockWrite"),
  });
  return t;
}

KeyPath InstanceMetric::KeyParts() const {
  return {{"/metrics/serverlets/", instanceId, "instanceId"},
          {"/samples/", std::to_string(timestamp.UnixNano()), "timestamp"}};
}

InstanceMetric NewInstanceMetric(const std::string& instance_id, double cpu_percent, double ram_percent,
                                 uint64_t ram_bytes, uint64_t net_rx_bytes, uint64_t net_tx_bytes, uint64_t block_read,
                                 uint64_t block_write) {
  InstanceMetric m;
  m.id = NewId();
  m.createdAt = Time::Now();
  m.updatedAt = Time::Now();
  m.timestamp = Time::Now();
  m.instanceId = instance_id;
  m.cpuPercent = cpu_percent;
  m.ramPercent = ram_percent;
  m.ramBytes = ram_bytes;
  m.netRxBytes = net_rx_bytes;
  m.netTxBytes = net_tx_bytes;
  m.blockRead = block_read;
  m.blockWrite = block_write;
  return m;
}

// The API records: field names are the members' own names.
#define FK(T, member) MakeField<T, &T::member>(#member, #member)
#define FO(T, member) MakeField<T, &T::member>(#member, #member, Omit::kEmpty)

const FieldTable<ProxyMetricSample>& ProxyMetricSample::Fields() {
  using T = ProxyMetricSample;
  static const FieldTable<T> t = {FK(T, proxyId),     FK(T, serverId),      FK(T, timestamp),      FK(T, requests),
                                  FK(T, statusCodes), FK(T, uniqueIps),     FK(T, uniqueVisitors), FK(T, bytesDown),
                                  FK(T, bytesUp),     FK(T, totalRespTime), FK(T, maxRespTime),    FK(T, minRespTime)};
  return t;
}

const FieldTable<ProxyMetricsPoint>& ProxyMetricsPoint::Fields() {
  using T = ProxyMetricsPoint;
  static const FieldTable<T> t = {FK(T, timestamp),      FK(T, requests),   FK(T, statusCodes), FK(T, uniqueIps),
                                  FK(T, uniqueVisitors), FK(T, bytesDown),  FK(T, bytesUp),     FK(T, avgRespTime),
                                  FK(T, maxRespTime),    FK(T, minRespTime)};
  return t;
}

const FieldTable<ProxyMetricsWindow>& ProxyMetricsWindow::Fields() {
  using T = ProxyMetricsWindow;
  static const FieldTable<T> t = {FK(T, proxyId),     FK(T, window),         FK(T, requests),    FK(T, statusCodes),
                                  FK(T, uniqueIps),   FK(T, uniqueVisitors), FK(T, bytesDown),   FK(T, bytesUp),
                                  FK(T, avgRequests), FK(T, maxRequests),    FK(T, minRequests), FK(T, totalRespTime),
                                  FK(T, avgRespTime), FK(T, maxRespTime),    FK(T, minRespTime), FK(T, serverCount),
                                  FK(T, sampleCount), FK(T, dataPoints),     FK(T, timestamp)};
  return t;
}

const FieldTable<DnsMetricSample>& DnsMetricSample::Fields() {
  using T = DnsMetricSample;
  static const FieldTable<T> t = {FK(T, serverId), FK(T, domain),     FK(T, timestamp),
                                  FK(T, queries),  FK(T, queryTypes), FK(T, uniqueIps)};
  return t;
}

const FieldTable<DnsMetricsPoint>& DnsMetricsPoint::Fields() {
  using T = DnsMetricsPoint;
  static const FieldTable<T> t = {FK(T, timestamp), FK(T, queries), FK(T, queryTypes), FK(T, uniqueIps)};
  return t;
}

const FieldTable<DnsMetricsWindow>& DnsMetricsWindow::Fields() {
  using T = DnsMetricsWindow;
  static const FieldTable<T> t = {FK(T, window),      FK(T, queries),    FK(T, queryTypes), FK(T, uniqueIps),
                                  FK(T, avgQueries),  FK(T, maxQueries), FK(T, minQueries), FK(T, serverCount),
                                  FK(T, sampleCount), FK(T, dataPoints), FK(T, timestamp)};
  return t;
}

const FieldTable<NodeMetricsPoint>& NodeMetricsPoint::Fields() {
  using T = NodeMetricsPoint;
  static const FieldTable<T> t = {FK(T, timestamp),      FK(T, cpuPercent), FK(T, ramPercent), FK(T, ramMb),
                                  FK(T, ramAvailableMb), FK(T, ioRead),     FK(T, ioWrite),    FK(T, netRx),
                                  FK(T, netTx),          FK(T, loadAvg1)};
  return t;
}

const FieldTable<StorageSummary>& StorageSummary::Fields() {
  using T = StorageSummary;
  static const FieldTable<T> t = {FK(T, avgPercent),       FK(T, maxPercent),        FK(T, minPercent),
                                  FK(T, maxUsedMb),        FK(T, avgAvailableBytes), FK(T, maxAvailableBytes),
                                  FK(T, minAvailableBytes)};
  return t;
}

const FieldTable<NodeMetricsSummary>& NodeMetricsSummary::Fields() {
  using T = NodeMetricsSummary;
  static const FieldTable<T> t = {FK(T, window),          FK(T, avgCpuPercent),     FK(T, maxCpuPercent),
                                  FK(T, minCpuPercent),   FK(T, cpuCoresAvailable), FK(T, avgRamPercent),
                                  FK(T, maxRamPercent),   FK(T, minRamPercent),     FK(T, avgRamMb),
                                  FK(T, maxRamMb),        FK(T, minRamMb),          FK(T, avgRamAvailable),
                                  FK(T, maxRamAvailable), FK(T, minRamAvailable),   FK(T, totalIoRead),
                                  FK(T, totalIoWrite),    FK(T, totalNetRx),        FK(T, totalNetTx),
                                  FK(T, avgLoadAvg1),     FK(T, maxLoadAvg1),       FK(T, uptime),
                                  FK(T, sampleCount),     FK(T, dataPoints),        FK(T, timestamp),
                                  FK(T, storage)};
  return t;
}

const FieldTable<InstanceMetricsPoint>& InstanceMetricsPoint::Fields() {
  using T = InstanceMetricsPoint;
  static const FieldTable<T> t = {FK(T, timestamp),  FK(T, cpuPercent), FK(T, ramPercent), FK(T, ramBytes),
                                  FK(T, netRxBytes), FK(T, netTxBytes), FK(T, blockRead),  FK(T, blockWrite)};
  return t;
}

const FieldTable<InstanceMetricsWindow>& InstanceMetricsWindow::Fields() {
  using T = InstanceMetricsWindow;
  static const FieldTable<T> t = {FO(T, instanceId),  FO(T, serverletId), FK(T, window),    FK(T, avgCpu),
                                  FK(T, avgRam),      FK(T, maxCpu),      FK(T, maxRam),    FK(T, minCpu),
                                  FK(T, minRam),      FK(T, avgRamMb),    FK(T, maxRamMb),  FK(T, minRamMb),
                                  FK(T, netRxBytes),  FK(T, netTxBytes),  FK(T, blockRead), FK(T, blockWrite),
                                  FK(T, sampleCount), FK(T, dataPoints),  FK(T, timestamp), FO(T, uptime)};
  return t;
}

#undef F
#undef FK
#undef FO

}  // namespace tolvu::models
