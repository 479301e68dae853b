// The WAF rule feed of the real daemon against a local HTTPS publisher:
// adopted once per version at start, and POST /v2/waf/rules/update fetching
// a new version whose inline rule the proxy then applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>

#include "foundation/json.hpp"
#include "foundation/local_certificates.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

using cli::test::SeenRequest;
using cli::test::TlsTestServer;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Doc(const std::string& version, const std::string& path) {
  return Json{{"version", version},
              {"rules", Json::array({Json{{"ruleId", "feed-" + version},
                                          {"category", "scanner"},
                                          {"target", "path"},
                                          {"allOf", Json::array({path})},
                                          {"severity", "high"},
                                          {"inline", true},
                                          {"description", "feed rule " + version}}})}}
      .dump();
}

TEST(WafFeed, UpdateRouteFetchesTheNextVersion) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  DaemonSetup s;
  auto cert = GenerateLocalCertificates(s.dir.File("feed.crt"), s.dir.File("feed.key"), s.dir.File("feed-ca.pem"), "");
  ASSERT_TRUE(cert.has_value());
  std::mutex mu;
  std::string body = Doc("v1", "/feed-one");
  TlsTestServer feed("", cert->cert_pem, cert->key_pem, [&](const SeenRequest& r) {
    std::lock_guard l(mu);
    if (r.target != "/rules.json") return TlsTestServer::Answer(404, "text/plain", "no");
    return TlsTestServer::Answer(200, "application/json", body);
  });
  DaemonProcess d(s, "daemon.log", {{"HTTP_HOST", "127.0.0.1"}, {"TOLVU_WAF_FEED_CA_FILE", s.dir.File("feed-ca.pem")}});
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  std::string path = s.ConfigDir() + "/config.json";
  auto cfg = JsonParse(ReadFile(path));
  ASSERT_TRUE(cfg);
  (*cfg)["waf"] = {{"enabled", true},
                   {"blockingEnabled", true},
                   {"ruleUpdateEnabled", true},
                   {"ruleUpdateUrl", "https://localhost:" + std::to_string(feed.port()) + "/rules.json"},
                   {"ruleUpdateIntervalSecs", 86400}};
  ASSERT_TRUE(WriteFile(path, cfg->dump(2), 0600));
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("waf: adopted ruleset version v1 with 1 rules")) << d.Log();

  auto made = CallApi(s, {.method = "POST",
                          .path = "/v2/proxies",
                          .body = Json{{"domain", "shop.test"},
                                       {"type", "http"},
                                       {"target", "https://127.0.0.1:" + std::to_string(s.api_port)},
                                       {"verifyTls", false}}
                                      .dump(),
                          .socket = true});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.http_port);
  // Loopback is not exempt from inline rules: the rule of v1 refuses its path.
  auto status = [&](const std::string& p) {
    return Curl(s, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: shop.test", base + p}).out;
  };
  EXPECT_EQ(status("/feed-one"), "403");
  EXPECT_NE(status("/feed-two"), "403");

  // The same version again adopts nothing; the next one is adopted on demand.
  auto same = CallApi(s, {.method = "POST", .path = "/v2/waf/rules/update", .socket = true});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ((*same.json)["status"], "update triggered");
  {
    std::lock_guard l(mu);
    body = Doc("v2", "/feed-two");
  }
  auto next = CallApi(s, {.method = "POST", .path = "/v2/waf/rules/update", .socket = true});
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_TRUE(d.WaitForLog("waf: adopted ruleset version v2 with 1 rules")) << d.Log();
  EXPECT_EQ(Count(d.Log(), "waf: adopted ruleset version v1"), 1u) << d.Log();
  auto rules = CallApi(s, {.path = "/v2/waf/rules", .socket = true});
  ASSERT_TRUE(rules.json);
  std::vector<std::string> ids;
  for (const auto& r : (*rules.json)["rules"]) ids.push_back(r["ruleId"]);
  // Adoption adds and replaces by rule id; it never deletes.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"feed-v1", "feed-v2"}));
  EXPECT_EQ(status("/feed-two"), "403");
  EXPECT_EQ(status("/feed-one"), "403");

  // A publisher answering 404 leaves v2 in force with the WARN line.
  {
    std::lock_guard l(mu);
    body.clear();
  }
  (*cfg)["waf"]["ruleUpdateUrl"] = "https://localhost:" + std::to_string(feed.port()) + "/missing.json";
  ASSERT_TRUE(WriteFile(path, cfg->dump(2), 0600));
  size_t before = d.Log().size();
  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return d.Log().find("rule feed returned status 404", before) != std::string::npos; }))
      << d.Log();
  EXPECT_EQ(status("/feed-two"), "403");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace tolvu::test
