#include "proxy/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A cache and a collector sharing one hand-moved clock.
struct Rig {
  test::TempDir dir;
  Time now = Time::FromUnix(1800000000);
  store::Cache cache{
      store::CacheOptions{.dir = dir.File("cache"), .clock = [this] { return now; }, .background = false}};
  ProxyMetrics metrics{ProxyMetricsOptions{.cache = &cache, .server_id = "node-a", .clock = [this] { return now; }}};

  void Advance(Duration d) { now = now.Add(d); }
  void Sample() { metrics.SyncMetrics(); }
  Json Read(const std::string& id) {
    cache.DeleteByPrefix("metrics:proxy:");  // the 10 s memo, unless a test wants it
    return metrics.ReadProxyMetrics(id);
  }
};

TEST(ProxyMetrics, CountsClassesBytesAndTimes) {
  Rig r;
  struct Row {
    int status;
    uint64_t down, up, ms;
  };
  for (Row row : {Row{200, 100, 1, 5}, Row{199, 0, 0, 0}, Row{0, 0, 0, 0}, Row{600, 0, 0, 2}, Row{404, 10, 0, 9},
                  Row{503, 0, 0, 0}, Row{301, 0, 0, 0}})
    r.metrics.RecordRequestWithTime("shop.test", row.status, "198.51.100.1", "", row.down, row.up, row.ms);
  r.metrics.RecordRequest("shop.test", 200, "198.51.100.2", 5, 0);
  r.Sample();
  Json w = r.Read("shop.test")["30s"];
  EXPECT_EQ(w["requests"], 8);
  EXPECT_EQ(w["statusCodes"], Json::parse(R"({"1xx":1,"2xx":2,"3xx":1,"4xx":1,"5xx":1})"));
  EXPECT_EQ(w["bytesDown"], 115);
  EXPECT_EQ(w["bytesUp"], 1);
  EXPECT_EQ(w["totalRespTime"], 16);
  EXPECT_EQ(w["maxRespTime"], 9);
  EXPECT_EQ(w["minRespTime"], 2);
  EXPECT_EQ(w["uniqueIps"], 2);
  EXPECT_EQ(w["uniqueVisitors"], 0);
  EXPECT_EQ(w["sampleCount"], 1);
  EXPECT_EQ(w["serverCount"], 1);
  EXPECT_DOUBLE_EQ(w["avgRespTime"].get<double>(), 2.0);

  // A second interval starts from zero; an interval without traffic stores nothing.
  r.Advance(seconds(30));
  r.Sample();
  EXPECT_EQ(r.cache.ListByPrefix("metrics:proxies:shop.test:samples:").size(), 1u);
}

// Each recording thread counts apart; a sample must add the parts up, take
// the extremes across them, count an address seen by several threads once,
// and still hold what a thread that has ended counted.
TEST(ProxyMetrics, ThreadsCountedApartMergeIntoOneSample) {
  Rig r;
  struct Row {
    const char* ip;
    int status;
    uint64_t ms;
  };
  const std::vector<std::vector<Row>> per_thread = {
      {{"192.0.2.1", 200, 7}, {"192.0.2.2", 200, 3}},
      {{"192.0.2.1", 404, 40}, {"192.0.2.3", 502, 0}},
      {{"192.0.2.1", 200, 5}, {"192.0.2.2", 301, 90}, {"2001:db8::1", 200, 0}},
  };
  for (const auto& rows : per_thread) {
    std::thread t([&] {
      for (const Row& row : rows) r.metrics.RecordRequestWithTime("m.test", row.status, row.ip, "", 10, 1, row.ms);
    });
    t.join();
  }
  r.metrics.RecordRequestWithTime("m.test", 200, "192.0.2.3", "", 10, 1, 0);  // this thread too
  EXPECT_EQ(r.metrics.Requests("m.test"), 8u);
  EXPECT_EQ(r.metrics.BytesUp("m.test"), 8u);
  r.Sample();
  Json w = r.Read("m.test")["30s"];
  EXPECT_EQ(w["requests"], 8);
  EXPECT_EQ(w["statusCodes"], Json::parse(R"({"2xx":5,"3xx":1,"4xx":1,"5xx":1})"));
  EXPECT_EQ(w["bytesDown"], 80);
  EXPECT_EQ(w["uniqueIps"], 4);
  EXPECT_EQ(w["totalRespTime"], 145);
  EXPECT_EQ(w["maxRespTime"], 90);
  EXPECT_EQ(w["minRespTime"], 3);
  EXPECT_EQ(r.metrics.Requests("m.test"), 0u);

  // The next interval starts from zero in every part: one address again is one.
  std::thread t([&] { r.metrics.RecordRequestWithTime("m.test", 200, "192.0.2.1", "", 0, 0, 0); });
  t.join();
  r.metrics.RecordRequestWithTime("m.test", 200, "192.0.2.1", "", 0, 0, 0);
  r.Advance(seconds(31));
  r.Sample();
  Json next = r.Read("m.test")["30s"];
  EXPECT_EQ(next["requests"], 2);
  EXPECT_EQ(next["uniqueIps"], 1);
  EXPECT_EQ(next["minRespTime"], 0);
}

// Readers summing the parts while their threads record into them, the maps
// and address sets growing meanwhile: no count is lost or torn.
TEST(ProxyMetrics, ReadsWhileThreadsRecordSeeWholeCounts) {
  Rig r;
  constexpr int kThreads = 4, kRecords = 3000, kSites = 40;
  std::atomic<int> writing{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        std::string ip = "10." + std::to_string(t) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        r.metrics.RecordRequestWithTime("s" + std::to_string(i % kSites) + ".test", 200, ip, "", 2, 1, 1);
      }
      writing.fetch_sub(1);
    });
  uint64_t last = 0;
  size_t reads = 0;
  while (writing.load() > 0 || reads == 0) {
    uint64_t seen = 0;
    for (int k = 0; k < kSites; ++k) seen += r.metrics.Requests("s" + std::to_string(k) + ".test");
    EXPECT_GE(seen, last) << "a count went back";
    last = seen;
    ++reads;
  }
  for (auto& w : writers) w.join();
  uint64_t requests = 0, bytes_up = 0;
  for (int k = 0; k < kSites; ++k) {
    requests += r.metrics.Requests("s" + std::to_string(k) + ".test");
    bytes_up += r.metrics.BytesUp("s" + std::to_string(k) + ".test");
  }
  EXPECT_EQ(requests, uint64_t{kThreads} * kRecords);
  EXPECT_EQ(bytes_up, uint64_t{kThreads} * kRecords);
}

// A thread's repeats of one site and client, switches between sites and
// clients, and the same client again right after a sample: each interval
// counts exactly the addresses it saw.
TEST(ProxyMetrics, RepeatedClientsCountOncePerSiteAndInEveryInterval) {
  Rig r;
  auto rec = [&](const char* id, const char* ip) { r.metrics.RecordRequestWithTime(id, 200, ip, "", 1, 0, 0); };
  rec("a.test", "192.0.2.1");
  rec("a.test", "192.0.2.1");
  rec("a.test", "192.0.2.1");
  rec("b.test", "192.0.2.1");
  rec("a.test", "192.0.2.2");
  rec("a.test", "192.0.2.1");
  rec("b.test", "");
  rec("b.test", "");
  r.Sample();
  EXPECT_EQ(r.Read("a.test")["30s"]["requests"], 5);
  EXPECT_EQ(r.Read("a.test")["30s"]["uniqueIps"], 2);
  EXPECT_EQ(r.Read("b.test")["30s"]["uniqueIps"], 2);

  r.Advance(seconds(31));
  rec("b.test", "");
  rec("a.test", "192.0.2.1");
  r.Sample();
  EXPECT_EQ(r.Read("b.test")["30s"]["uniqueIps"], 1);
  r.Advance(seconds(31));
  rec("a.test", "192.0.2.1");  // the thread's last site and client before the sample
  r.Sample();
  Json a = r.Read("a.test")["30s"];
  EXPECT_EQ(a["requests"], 1);
  EXPECT_EQ(a["uniqueIps"], 1);
}

TEST(ProxyMetrics, WindowsFollowTheClock) {
  Rig r;
  auto traffic = [&](int n) {
    for (int i = 0; i < n; ++i) r.metrics.RecordRequestWithTime("a.test", 200, "192.0.2.1", "", 1, 0, 10);
    r.Sample();
  };
  traffic(3);  // will be 2 h old
  r.Advance(minutes(100));
  traffic(5);  // will be 20 min old
  r.Advance(minutes(20) - seconds(31));
  traffic(7);  // will be 31 s old
  r.Advance(seconds(31));
  traffic(11);  // now

  Json all = r.Read("a.test");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all["30s"]["requests"], 11);
  EXPECT_EQ(all["1h"]["requests"], 23);
  EXPECT_EQ(all["24h"]["requests"], 26);
  EXPECT_EQ(all["30d"]["requests"], 26);
  EXPECT_EQ(all["1h"]["sampleCount"], 3);
  EXPECT_EQ(all["1h"]["maxRequests"], 11);
  EXPECT_EQ(all["1h"]["minRequests"], 5);
  EXPECT_DOUBLE_EQ(all["1h"]["avgRequests"].get<double>(), 23.0 / 3);

  // 31 days later every sample has left every window.
  r.Advance(std::chrono::hours(24 * 31));
  Json empty = r.Read("a.test")["30d"];
  EXPECT_EQ(empty["requests"], 0);
  EXPECT_EQ(empty["statusCodes"], Json::object());
  EXPECT_EQ(empty["dataPoints"], Json::array());
  EXPECT_EQ(empty["sampleCount"], 0);
  EXPECT_EQ(empty["serverCount"], 0);

  // A proxy that never had traffic still gets every window.
  EXPECT_EQ(r.Read("never.test").size(), 5u);
}

TEST(ProxyMetrics, ThreeSamplesTenSecondsApartFallInTheFirstOfThreeBuckets) {
  std::vector<ProxyMetricSample> samples(3);
  Time t0 = Time::FromUnix(1800000000);
  for (int i = 0; i < 3; ++i) {
    samples[i].timestamp = t0.Add(seconds(10 * i));
    samples[i].requests = 1 + i;
  }
  Json points = AggregateProxyWindow(samples, std::chrono::hours(1), 100);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["requests"], 6);
  EXPECT_EQ(points[0]["timestamp"], t0.Add(minutes(20)).ToRfc3339Nano());
  EXPECT_EQ(AggregateProxyWindow({}, std::chrono::hours(1), 100), Json::array());
}

TEST(ProxyMetrics, AggregateIsRememberedTenSeconds) {
  Rig r;
  r.metrics.RecordRequest("a.test", 200, "192.0.2.1", 0, 0);
  r.Sample();
  Json first = r.metrics.ReadProxyMetrics("a.test");
  r.metrics.RecordRequest("a.test", 200, "192.0.2.1", 0, 0);
  r.Advance(seconds(1));
  r.Sample();
  EXPECT_EQ(r.metrics.ReadProxyMetrics("a.test"), first);
  r.Advance(seconds(10));
  EXPECT_EQ(r.metrics.ReadProxyMetrics("a.test")["30s"]["requests"], 2);
}

TEST(ProxyMetrics, LogSamplingStep) {
  test::TempDir dir;
  ProxyMetrics m(ProxyMetricsOptions{});
  EXPECT_FALSE(m.ShouldLogRequest());  // no request log
  m.EnableRequestLogging(dir.File("proxy.log"), 0, seconds(30));
  EXPECT_TRUE(m.ShouldLogRequest());
  m.SetRequestLogSampleEvery(10);
  std::vector<int> hits;
  for (int i = 1; i <= 30; ++i)
    if (m.ShouldLogRequest()) hits.push_back(i);
  EXPECT_EQ(hits, (std::vector<int>{10, 20, 30}));
  m.SetRequestLogSampleEvery(0);
  EXPECT_TRUE(m.ShouldLogRequest());
}

}  // namespace
}  // namespace tolvu::proxy
