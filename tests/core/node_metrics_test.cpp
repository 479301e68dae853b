// The node metrics parsers over /proc and statfs fixtures, the collector over
// a fixture /proc (a figure it cannot read is left out, not stored as 0),
// and the downsampling and window summaries over made-up samples.

#include "plugins/core/node_metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/build_info.hpp"
#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::plugins::core {
namespace {

// The parser reads the "cpu" line for all cores together, the counter the "cpu0", "cpu1" lines.
TEST(NodeMetricsParsers, ProcStat) {
  const std::string stat =
      "cpu  100 20 30 800 50 5 5 0 0 0\n"
      "cpu0 50 10 15 400 25 2 3 0 0 0\n"
      "cpu1 50 10 15 400 25 3 2 0 0 0\n"
      "intr 12345\nctxt 999\n";
  auto t = ParseProcStatCpu(stat);
  ASSERT_TRUE(t);
  // The total is the sum of the fields: 100+20+30+800+50+5+5 = 1010. Idle (800) and iowait (50)
  // both count as not busy, which leaves 160.
  EXPECT_EQ(t->total, 1010u);
  EXPECT_EQ(t->busy, 1010u - 850u);
  EXPECT_EQ(CountCpuLines(stat), 2);
  // A line for one core does not stand in for the line of all cores, and one bad field refuses the
  // whole line.
  EXPECT_FALSE(ParseProcStatCpu("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(ParseProcStatCpu("cpu 1 2 x 4 5\n"));
  EXPECT_FALSE(ParseProcStatCpu(""));

  // The fields are busy, then total: 50 busy ticks out of 100 passed give 50 %. Without a positive
  // step in the total there is no answer, so nothing is divided by zero.
  CpuTimes a{100, 1000}, b{150, 1100};
  EXPECT_DOUBLE_EQ(*CpuPercentBetween(a, b), 50.0);
  EXPECT_FALSE(CpuPercentBetween(a, a)) << "no time passed";
  EXPECT_FALSE(CpuPercentBetween(b, a)) << "counters went back";
}

TEST(NodeMetricsParsers, MeminfoLoadUptime) {
  struct Mem {
    std::string text;
    bool ok;
    uint64_t total, available;
  };
  // Figures in kB come out in bytes: 250 kB is 256000. Without MemAvailable, free, buffers and
  // cached stand in for it: 100+50+100 = 250 kB. An available figure above the total is cut to the
  // total, so the unsigned used figure is 0 and does not wrap. A missing or zero total is refused,
  // as the percentage divides by it.
  for (const auto& c : std::vector<Mem>{
           {"MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n", true, 1024000, 256000},
           {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 100 kB\n", true, 1024000, 256000},
           {"MemTotal: 1000 kB\nMemAvailable: 5000 kB\n", true, 1024000, 1024000},
           {"MemFree: 100 kB\n", false, 0, 0},
           {"MemTotal: 0 kB\n", false, 0, 0},
           {"", false, 0, 0},
       }) {
    auto m = ParseMeminfo(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->total, c.total) << c.text;
    EXPECT_EQ(m->available, c.available) << c.text;
    EXPECT_EQ(m->used, c.total - c.available);
    EXPECT_DOUBLE_EQ(m->percent, static_cast<double>(c.total - c.available) / c.total * 100);
  }
  auto l = ParseLoadavg("0.52 1.25 3.00 2/345 6789\n");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::array<double, 3>{0.52, 1.25, 3.0}));
  EXPECT_FALSE(ParseLoadavg("0.52 1.25\n"));
  EXPECT_FALSE(ParseLoadavg("a b c\n"));
  // The fraction of a second is dropped, not rounded: 12345.67 gives 12345.
  EXPECT_EQ(ParseUptime("12345.67 54321.00\n"), std::optional<int64_t>(12345));
  EXPECT_FALSE(ParseUptime(""));
  EXPECT_FALSE(ParseUptime("-5 1\n"));
}

TEST(NodeMetricsParsers, StatfsFigures) {
  // The arguments after the path are block size, blocks, free blocks and blocks available to
  // ordinary users. Used is 1000-400 = 600 blocks. The percentage is used over used plus
  // available, 600 of 900, so the 100 reserved blocks count on neither side.
  auto u = DiskUsageFromStatfs("/", 4096, 1000, 400, 300);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->mountPoint, "/");
  EXPECT_EQ(u->totalBytes, 4096000u);
  EXPECT_EQ(u->usedBytes, 600u * 4096);
  EXPECT_EQ(u->availableBytes, 300u * 4096);
  EXPECT_DOUBLE_EQ(u->percent, 600.0 / 900.0 * 100);
  EXPECT_FALSE(DiskUsageFromStatfs("/", 0, 1000, 1, 1));
  EXPECT_FALSE(DiskUsageFromStatfs("/", 4096, 0, 0, 0));
  // More free blocks than blocks would make the used figure wrap below zero, so such an answer is
  // refused.
  EXPECT_FALSE(DiskUsageFromStatfs("/", 4096, 10, 20, 5));
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitBuildInfo();
    cache_ = store::NewCache(4, 1 << 20, dir_.File("cache"));
  }
  // Declared before the cache, so it is destroyed after it: the cache's directory outlives the
  // cache.
  test::TempDir dir_;
  std::unique_ptr<store::Cache> cache_;
};

TEST_F(CollectorTest, FixtureProcAndMissingFiles) {
  std::string proc = dir_.File("proc");
  // First reading: 200 busy ticks of 1000.
  ASSERT_TRUE(test::WriteFile(proc + "/stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\n"));
  ASSERT_TRUE(test::WriteFile(proc + "/meminfo", "MemTotal: 2048 kB\nMemAvailable: 512 kB\n"));
  ASSERT_TRUE(test::WriteFile(proc + "/uptime", "42.9 1.0\n"));
  ::mkdir((proc + "/12").c_str(), 0755);
  ::mkdir((proc + "/345").c_str(), 0755);
  ::mkdir((proc + "/self").c_str(), 0755);
  // No loadavg: the load is left out rather than stored as 0.
  NodeMetricsCollector c(*cache_, std::chrono::hours(1), {.proc_dir = proc, .root = dir_.path()});
  // Start has to come before the stat file is rewritten, since its reading is the base for the
  // next one. The second reading has 300 busy of 1150, so the sample shows 100 of 150 ticks, about
  // 66.7 %.
  c.Start();
  ASSERT_TRUE(test::WriteFile(proc + "/stat", "cpu  150 0 150 850 0 0 0 0\ncpu0 150 0 150 850 0 0 0 0\n"));
  auto s = c.CollectMetrics();
  c.Stop();
  EXPECT_TRUE(s.has_cpu);
  EXPECT_DOUBLE_EQ(s.metric.cpuPercent, 100.0 / 150.0 * 100);
  EXPECT_EQ(s.metric.cpuCores, 1);
  EXPECT_TRUE(s.has_ram);
  EXPECT_EQ(s.metric.ramTotal, 2048u * 1024);
  EXPECT_EQ(s.metric.ramBytes, 1536u * 1024);
  EXPECT_TRUE(s.has_uptime);
  EXPECT_EQ(s.metric.uptime, 42);
  // Directories named by a number are processes: 12 and 345 count, "self" does not.
  EXPECT_EQ(s.metric.processes, 2);
  EXPECT_FALSE(s.has_load);
  // These figures come from the real file system under the temporary directory, so the test can
  // ask no more than that they are there and not zero.
  ASSERT_TRUE(s.metric.storage);
  EXPECT_GT(s.metric.storage->totalBytes, 0u);

  // The sample is in the cache; its missing load does not pull the average down.
  auto with_load = s;
  // A second sample, the same but for a load of 2.0, goes in beside the collected one under the
  // same key prefix, where GetNodeMetrics finds both.
  with_load.has_load = true;
  with_load.metric.loadAvg1 = 2.0;
  cache_->Set(std::string(kNodeSamplePrefix) + "1", store::CacheValue::Object(with_load), std::chrono::hours(1));
  auto answer = GetNodeMetrics(*cache_, "");
  EXPECT_EQ(answer["1h"]["sampleCount"], 2);
  // One of the two samples has a load. Taking the missing one as 0 would give 1.0 here.
  EXPECT_DOUBLE_EQ(answer["1h"]["avgLoadAvg1"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(answer["1h"]["avgCpuPercent"].get<double>(), s.metric.cpuPercent);
  // The answer is kept 10 seconds under its window name.
  EXPECT_EQ(GetNodeMetrics(*cache_, "")["1h"]["timestamp"], answer["1h"]["timestamp"]);
}

// Marks CPU and RAM alone as read, so the averages over these samples rest on those two.
NodeSample Sample(Time t, double cpu, double ram_percent, uint64_t ram_bytes) {
  NodeSample s;
  s.metric = models::NewServerMetric();
  s.metric.timestamp = t;
  s.metric.cpuPercent = cpu;
  s.metric.ramPercent = ram_percent;
  s.metric.ramBytes = ram_bytes;
  s.has_cpu = s.has_ram = true;
  return s;
}

// The window is cut into as many equal buckets as there are samples, at most `max`, counted from
// the first sample's time. A point carries the end of its bucket as its stamp. With 3 samples in
// 90 s a bucket is 30 s wide: seconds 0 and 1 average to 15 at stamp 30, the middle bucket is
// empty, and second 99 is moved back into the last one, stamp 90.
TEST(DownsampleNodeSamples, Table) {
  Time t0 = Time::FromUnix(1700000000);
  auto at = [&](int secs) { return t0.Add(std::chrono::seconds(secs)); };
  struct Case {
    std::string what;
    std::vector<NodeSample> samples;
    Duration duration;
    int max;
    std::vector<std::pair<int, double>> points;  // (seconds after t0 of the stamp, cpu average)
  };
  const std::vector<Case> cases = {
      {"none", {}, std::chrono::hours(1), 240, {}},
      {"one: stamped one window after it", {Sample(at(0), 40, 0, 0)}, std::chrono::hours(1), 240, {{3600, 40}}},
      {"two in an hour: two buckets of 30 minutes",
       {Sample(at(0), 10, 0, 0), Sample(at(1800), 30, 0, 0)},
       std::chrono::hours(1),
       240,
       {{1800, 10}, {3600, 30}}},
      {"four samples, two buckets: averages",
       {Sample(at(0), 10, 0, 0), Sample(at(10), 20, 0, 0), Sample(at(60), 30, 0, 0), Sample(at(70), 50, 0, 0)},
       std::chrono::seconds(120),
       2,
       {{60, 15}, {120, 40}}},
      {"a sample past the window's end falls into the last bucket",
       {Sample(at(0), 10, 0, 0), Sample(at(200), 30, 0, 0)},
       std::chrono::seconds(100),
       240,
       {{50, 10}, {100, 30}}},
      {"empty buckets are left out",
       {Sample(at(0), 10, 0, 0), Sample(at(1), 20, 0, 0), Sample(at(99), 60, 0, 0)},
       std::chrono::seconds(90),
       240,
       {{30, 15}, {90, 60}}},
  };
  for (const auto& c : cases) {
    // The function takes pointers, so the samples they point to must stay in place until it
    // returns.
    std::vector<const NodeSample*> in;
    for (const auto& s : c.samples) in.push_back(&s);
    auto pts = DownsampleNodeSamples(in, c.duration, c.max);
    ASSERT_EQ(pts.size(), c.points.size()) << c.what;
    for (size_t i = 0; i < pts.size(); ++i) {
      EXPECT_EQ(pts[i].timestamp.Unix(), at(c.points[i].first).Unix()) << c.what << " #" << i;
      EXPECT_DOUBLE_EQ(pts[i].cpuPercent, c.points[i].second) << c.what << " #" << i;
    }
  }
  // 2880 samples over 24 hours: 240 buckets of 6 minutes, 12 samples each.
  std::vector<NodeSample> day;
  // One sample in twelve is 120 and the rest are 0, so a bucket averages 10 when it holds exactly
  // its 12 samples; one with 11 or 13 would be off.
  for (int i = 0; i < 2880; ++i) day.push_back(Sample(at(i * 30), i % 12 == 0 ? 120 : 0, 50, 1048576));
  std::vector<const NodeSample*> in;
  // Pointers are taken once `day` is full, as a push_back that grows the vector would leave
  // earlier ones dangling.
  for (const auto& s : day) in.push_back(&s);
  auto pts = DownsampleNodeSamples(in, std::chrono::hours(24), 240);
  ASSERT_EQ(pts.size(), 240u);
  for (const auto& p : pts) {
    EXPECT_DOUBLE_EQ(p.cpuPercent, 10.0);
    EXPECT_DOUBLE_EQ(p.ramMb, 1.0);
  }
  EXPECT_EQ(pts[0].timestamp.Unix(), at(360).Unix());
}

TEST(SummarizeNodeSamples, WindowsTakeTheSamplesTheyCover) {
  Time now = Time::FromUnix(1800000000);
  // Ages of 10 s, 30 min and 48 h put one sample in the 30s window, two in 1h and 24h, and three
  // in 7d and 30d. The first two lie 29 min 50 s apart, just under the 30-minute bucket that two
  // samples give the 1h window; a wider gap would make two data points.
  std::vector<NodeSample> samples = {Sample(now.Add(-std::chrono::seconds(10)), 20, 40, 4 * 1048576),
                                     Sample(now.Add(-std::chrono::minutes(30)), 60, 60, 8 * 1048576),
                                     Sample(now.Add(-std::chrono::hours(48)), 90, 80, 2 * 1048576)};
  auto sum = SummarizeNodeSamples(samples, now);
  struct Want {
    const char* window;
    int count;
    double avg_cpu, max_cpu, min_cpu, avg_ram_mb;
  };
  for (const auto& w : std::vector<Want>{{"30s", 1, 20, 20, 20, 4},
                                         {"1h", 2, 40, 60, 20, 6},
                                         {"24h", 2, 40, 60, 20, 6},
                                         {"7d", 3, 170.0 / 3, 90, 20, 14.0 / 3},
                                         {"30d", 3, 170.0 / 3, 90, 20, 14.0 / 3}}) {
    const auto& s = sum[w.window];
    EXPECT_EQ(s["window"], w.window);
    EXPECT_EQ(s["sampleCount"], w.count) << w.window;
    EXPECT_DOUBLE_EQ(s["avgCpuPercent"].get<double>(), w.avg_cpu) << w.window;
    EXPECT_DOUBLE_EQ(s["maxCpuPercent"].get<double>(), w.max_cpu) << w.window;
    EXPECT_DOUBLE_EQ(s["minCpuPercent"].get<double>(), w.min_cpu) << w.window;
    EXPECT_DOUBLE_EQ(s["avgRamMb"].get<double>(), w.avg_ram_mb) << w.window;
    // Bucket width is the window over the sample count: these close samples share one bucket.
    EXPECT_EQ(s["dataPoints"].size(), 1u) << w.window;
  }
  // With no samples the five windows are still there: data points are null rather than an empty
  // list, and storage figures are 0.
  auto empty = SummarizeNodeSamples({}, now);
  EXPECT_EQ(empty.size(), 5u);
  EXPECT_TRUE(empty["30d"]["dataPoints"].is_null());
  EXPECT_EQ(empty["30d"]["storage"]["maxUsedMb"], 0);
}

}  // namespace
}  // namespace tolvu::plugins::core
