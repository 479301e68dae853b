// The WAF's slow path end to end: a client in a network namespace of its
// own, at a documentation-range address, probes "/.env" through the real
// proxy; the access log the proxy writes is read by the analyzer, which
// blocks the client, and the proxy refuses it from then on.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

constexpr const char* kServerIp = "203.0.113.1";
constexpr const char* kClientIp = "203.0.113.7";

// One namespace for the client, joined to this one by a veth pair; removed on destruction.
struct ClientNamespace {
  std::string ns = "tolvuwaf" + std::to_string(getpid());
  std::string host_if = "tw" + std::to_string(getpid() % 100000) + "h";
  bool made = false;

  std::string Setup() {
    auto run = [](std::vector<std::string> argv) {
      auto r = RunChild(argv, {}, "", std::chrono::seconds(20));
      return r.exit_code == 0 ? std::string() : fmt::format("{} failed: {}", fmt::join(argv, " "), r.err);
    };
    if (auto e = run({"ip", "netns", "add", ns}); !e.empty()) return e;
    made = true;
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", host_if, "type", "veth", "peer", "name", "eth0", "netns", ns},
             {"ip", "addr", "add", std::string(kServerIp) + "/24", "dev", host_if},
             {"ip", "link", "set", host_if, "up"},
             {"ip", "-n", ns, "addr", "add", std::string(kClientIp) + "/24", "dev", "eth0"},
             {"ip", "-n", ns, "link", "set", "eth0", "up"},
             {"ip", "-n", ns, "link", "set", "lo", "up"},
         }) {
      if (auto e = run(cmd); !e.empty()) return e;
    }
    return "";
  }
  ChildResult Curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, {}, "", std::chrono::seconds(20));
  }
  ~ClientNamespace() {
    if (!made) return;
    (void)RunChild({"ip", "link", "del", host_if}, {}, "", std::chrono::seconds(10));
    (void)RunChild({"ip", "netns", "del", ns}, {}, "", std::chrono::seconds(10));
  }
};

TEST(WafNamespaces, ProbingClientEndsUpBlocked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (!HaveProgram("ip") || !HaveProgram("curl")) TOLVU_MISSING_PEER() << "needs iproute2 (ip) and curl";
  ClientNamespace net;
  if (auto e = net.Setup(); !e.empty()) GTEST_SKIP() << "cannot build network namespaces here: " << e;

  DaemonSetup s;
  DaemonProcess d(s, "daemon.log", {{"HTTP_HOST", kServerIp}, {"TOLVU_PROXY_LOG_FLUSH_INTERVAL", "200ms"}});
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  ASSERT_TRUE(d.WaitForLog("Proxy: HTTP server listening on")) << d.Log();
  // The WAF on, blocking, with a quick analyzer.
  std::string path = s.ConfigDir() + "/config.json";
  auto cfg = JsonParse(ReadFile(path));
  ASSERT_TRUE(cfg);
  (*cfg)["waf"] = {{"enabled", true}, {"blockingEnabled", true}, {"analyzerIntervalSecs", 1}};
  ASSERT_TRUE(WriteFile(path, cfg->dump(2), 0600));
  size_t before = d.Log().size();
  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return d.Log().find("Server reloaded successfully", before) != std::string::npos; }));

  auto made = CallApi(s, {.method = "POST",
                          .path = "/v2/proxies",
                          .body = Json{{"domain", "shop.test"},
                                       {"type", "http"},
                                       {"target", "https://127.0.0.1:" + std::to_string(s.api_port)},
                                       {"verifyTls", false},
                                       {"preserveHost", false}}
                                      .dump(),
                          .socket = true});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string base = fmt::format("http://{}:{}", kServerIp, s.http_port);
  auto status = [&](const std::string& p) {
    auto r = net.Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: shop.test", base + p});
    return r.out;
  };
  ASSERT_EQ(status("/robots.txt"), "200");  // an ordinary request passes
  (void)status("/.env");

  Json entry;
  ASSERT_TRUE(WaitFor([&] {
    auto blocks = CallApi(s, {.path = "/v2/waf/blocks", .socket = true});
    if (!blocks.json || !blocks.json->is_array()) return false;
    for (const auto& b : *blocks.json)
      if (b["key"] == kClientIp) entry = b;
    return !entry.is_null();
  })) << d.Log()
      << ReadFile(s.dir.File("logs/proxy.log"));
  EXPECT_EQ(entry["offenseCount"], 1);
  EXPECT_FALSE(entry["ruleId"].get<std::string>().empty());
  EXPECT_NE(entry["reason"].get<std::string>().find("analyzer"), std::string::npos) << entry.dump();

  auto refused = net.Curl(
      {"-w", "\n%{http_code}", "-H", "Host: shop.test", "-H", "Accept: application/json", base + "/robots.txt"});
  EXPECT_TRUE(refused.out.ends_with("\n403")) << refused.out;
  EXPECT_NE(refused.out.find("Forbidden: Request was blocked by Molvex WAF"), std::string::npos) << refused.out;
  // The proxy's log holds the client's own address for every request.
  std::string log = ReadFile(s.dir.File("logs/proxy.log"));
  EXPECT_NE(log.find(std::string("shop.test ") + kClientIp + " - - ["), std::string::npos) << log;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace tolvu::test
