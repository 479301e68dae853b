// The server log routes and node metrics against the real daemon with curl:
// a rotated log fixture read by window, id, search and time; the tail; the
// refusals; and the metrics windows filled by a short collection interval.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

class ControlLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    daemon_ = std::make_unique<DaemonProcess>(
        setup_, "daemon.log", std::map<std::string, std::string>{{"TOLVU_NODE_METRICS_INTERVAL", "200ms"}});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), std::optional<int>(0)) << daemon_->Log();
  }
  ApiAnswer Get(const std::string& path) { return CallApi(setup_, {.path = path, .socket = true}); }
  std::string LogsDir() const { return setup_.dir.File("logs"); }

  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
};

std::string ProxyLine(int i) {
  return fmt::format("127.0.0.1 - - [31/Dec/2026:10:{:02}:00 +0000] \"GET /P{} HTTP/1.1\" 200 5 proxy{}", i, i, i % 2);
}

std::string Lines(std::initializer_list<int> which) {
  std::string out;
  for (int i : which) out += ProxyLine(i) + "\r\n";
  return out;
}

TEST_F(ControlLogs, RotatedFileWindowsAndFilters) {
  // proxy.log.2 is the oldest, proxy.log the newest.
  std::string f2, f1, f0;
  for (int i = 0; i < 3; ++i) f2 += ProxyLine(i) + "\n";
  for (int i = 3; i < 6; ++i) f1 += ProxyLine(i) + "\n";
  for (int i = 6; i < 10; ++i) f0 += ProxyLine(i) + "\n";
  ASSERT_TRUE(WriteFile(LogsDir() + "/proxy.log.2", f2));
  ASSERT_TRUE(WriteFile(LogsDir() + "/proxy.log.1", f1));
  ASSERT_TRUE(WriteFile(LogsDir() + "/proxy.log", f0));

  struct Case {
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"type=proxy", Lines({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"type=%20Proxy%20", Lines({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"type=proxy&offset=2&limit=3", Lines({5, 6, 7})},
      {"type=proxy&limit=2", Lines({8, 9})},
      {"type=proxy&id=proxy1", Lines({1, 3, 5, 7, 9})},
      {"type=proxy&id=proxy1&limit=4", Lines({7, 9})},
      {"type=proxy&search=/p3%20", Lines({3})},
      {"type=proxy&startAt=2026-12-31T10:04:00Z&endAt=2026-12-31T10:06:00Z", Lines({4, 5, 6})},
      {"type=proxy&id=none", ""},
      {"type=stderr", ""},
  };
  for (const std::string who : {"self", "configured-id"}) {
    std::string server = who;
    if (who == "configured-id") server = JsonParse(ReadFile(setup_.ConfigDir() + "/config.json"))->value("id", "");
    for (const auto& c : cases) {
      auto a = Get("/v2/servers/" + server + "/logs?" + c.query);
      EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
      EXPECT_EQ(a.type, "text/plain") << c.query;
      EXPECT_EQ(a.body, c.want) << c.query;
    }
  }

  // The tail: the newest 100 lines whatever the paging says.
  std::string dns;
  for (int i = 0; i < 150; ++i) dns += fmt::format("2026-12-31 10:00:00 query {} zone{}\n", i, i % 3);
  ASSERT_TRUE(WriteFile(LogsDir() + "/dns.log", dns));
  auto tail = Get("/v2/servers/self/logs/tail?type=dns&offset=10&limit=5");
  EXPECT_EQ(tail.status, 200);
  EXPECT_EQ(tail.type, "text/plain");
  std::string want;
  for (int i = 50; i < 150; ++i) want += fmt::format("2026-12-31 10:00:00 query {} zone{}\r\n", i, i % 3);
  EXPECT_EQ(tail.body, want);
  auto tail_zone = Get("/v2/servers/self/logs/tail?type=dns&id=zone1&search=query%2014");
  EXPECT_EQ(tail_zone.body,
            "2026-12-31 10:00:00 query 142 zone1\r\n2026-12-31 10:00:00 query 145 zone1\r\n"
            "2026-12-31 10:00:00 query 148 zone1\r\n");

  // A serverlet is found by id or name; with no reader installed it has no lines.
  ASSERT_EQ(CallApi(setup_, {.method = "PUT",
                             .path = "/v2/db/keys/serverlets/sl-1",
                             .body = JsonWrite(Json{{"value", R"({"id":"sl-1","name":"web"})"}}),
                             .socket = true})
                .status,
            200);
  for (const char* id : {"sl-1", "web"}) {
    auto a = Get(std::string("/v2/servers/self/logs?type=serverlet&id=") + id);
    EXPECT_EQ(a.status, 200) << id << ": " << a.body;
    EXPECT_EQ(a.body, "");
  }

  struct Refused {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {"/v2/servers/other/logs?type=proxy", 404, "Unknown server Id"},
      {"/v2/servers/other/logs/tail?type=proxy", 404, "Unknown server Id"},
      {"/v2/servers/self/logs", 400, "Missing type parameter"},
      {"/v2/servers/self/logs/tail?type=%20", 400, "Missing type parameter"},
      {"/v2/servers/self/logs?type=waf", 500, "Failed to read logs: unsupported log type: waf"},
      {"/v2/servers/self/logs?type=../proxy", 500, "Failed to read logs: unsupported log type: ../proxy"},
      {"/v2/servers/self/logs?type=serverlet", 500, "Failed to read logs: id is required when type is serverlet"},
      {"/v2/servers/self/logs/tail?type=serverlet&id=nope", 500, "Failed to read logs: serverlet not found: nope"},
      {"/v2/servers/self/logs?type=proxy&offset=-1", 400, "invalid offset"},
      {"/v2/servers/self/logs?type=proxy&limit=x", 400, "invalid limit"},
      {"/v2/servers/self/logs?type=proxy&startAt=2026-12-31T10:06:00Z&endAt=2026-12-31T10:04:00Z", 400,
       "endAt must be the same as or after startAt"},
  };
  for (const auto& c : refused) {
    auto a = Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    EXPECT_EQ(a.Message(), c.message) << c.path;
  }
  auto bad_time = Get("/v2/servers/self/logs?type=proxy&startAt=yesterday");
  EXPECT_EQ(bad_time.status, 400);
  EXPECT_TRUE(bad_time.Message().starts_with("invalid startAt: ")) << bad_time.body;
}

TEST_F(ControlLogs, NodeMetricsFillEveryWindow) {
  const std::vector<std::string> windows = {"30s", "1h", "24h", "7d", "30d"};
  Json answer;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto a = Get("/v2/servers/self/metrics?window=probe" + std::to_string(i));
    ASSERT_EQ(a.status, 200) << a.body;
    answer = *a.json;
    if (answer["30s"]["sampleCount"].get<int64_t>() >= 3) break;
  }
  ASSERT_EQ(answer.size(), windows.size());
  for (const auto& w : windows) {
    SCOPED_TRACE(w);
    const Json& s = answer[w];
    EXPECT_EQ(s["window"], w);
    EXPECT_GE(s["sampleCount"].get<int64_t>(), 3);
    EXPECT_GT(s["avgCpuPercent"].get<double>(), 0);
    EXPECT_GT(s["maxCpuPercent"].get<double>(), 0);
    EXPECT_GT(s["cpuCoresAvailable"].get<int64_t>(), 0);
    EXPECT_GT(s["avgRamPercent"].get<double>(), 0);
    EXPECT_GT(s["avgRamMb"].get<double>(), 0);
    EXPECT_GT(s["storage"]["avgPercent"].get<double>(), 0);
    EXPECT_GT(s["storage"]["maxUsedMb"].get<uint64_t>(), 0u);
    EXPECT_GT(s["avgLoadAvg1"].get<double>(), 0);
    EXPECT_GT(s["uptime"].get<int64_t>(), 0);
    ASSERT_TRUE(s["dataPoints"].is_array());
    EXPECT_FALSE(s["dataPoints"].empty());
  }
  // The answer is kept 10 seconds per window name.
  auto again = Get("/v2/servers/self/metrics?window=24h");
  auto repeat = Get("/v2/servers/self/metrics?window=24h");
  EXPECT_EQ((*again.json)["1h"]["timestamp"], (*repeat.json)["1h"]["timestamp"]);
  EXPECT_EQ(Get("/v2/servers/other/metrics").Message(), "Unknown server Id");
}

}  // namespace
}  // namespace tolvu::test
