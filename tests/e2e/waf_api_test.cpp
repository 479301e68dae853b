// The WAF API and the access-log analyzer driven through the real daemon.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

const Json* FindBlock(const Json& list, const std::string& key) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list)
    if (e["key"] == key) return &e;
  return nullptr;
}

// Rewrites the "waf" section and reloads the daemon.
void SetWaf(const DaemonSetup& s, DaemonProcess& d, const Json& waf) {
  std::string path = s.ConfigDir() + "/config.json";
  auto cfg = JsonParse(ReadFile(path));
  ASSERT_TRUE(cfg.has_value());
  (*cfg)["waf"] = waf;
  ASSERT_TRUE(WriteFile(path, cfg->dump(2), 0600));
  size_t before = d.Log().size();
  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return d.Log().find("Server reloaded successfully", before) != std::string::npos; }))
      << d.Log();
}

TEST(WafApi, BlocksRulesStatsAndDocument) {
  DaemonSetup s;
  DaemonProcess d(s, "daemon.log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  SetWaf(s, d, {{"enabled", true}, {"blockingEnabled", true}});
  ASSERT_NE(d.Log().find("waf: started in blocking mode with 125 rules (4 inline)"), std::string::npos) << d.Log();

  auto stats = Call(s, "GET", "/v2/waf/stats");
  ASSERT_EQ(stats.status, 200) << stats.raw;
  EXPECT_EQ(stats.body["ruleCount"], 125);
  EXPECT_EQ(stats.body["inlineRuleCount"], 4);
  EXPECT_EQ(stats.body["blockingEnabled"], true);
  EXPECT_EQ(stats.body["sampleEvery"], 1);
  EXPECT_EQ(stats.body.size(), 9u);

  EXPECT_EQ(Call(s, "GET", "/v2/waf/blocks").raw, "null");

  // Blocks: a network with the defaults, an address with its own duration and reason.
  const int64_t now = Time::Now().UnixNano();
  EXPECT_EQ(Call(s, "POST", "/v2/waf/blocks", R"({"address":"198.51.100.0/24"})").body["status"], "blocked");
  EXPECT_EQ(Call(s, "POST", "/v2/waf/blocks", R"({"address":"203.0.113.7","durationSecs":60,"reason":"probe"})")
                .body["status"],
            "blocked");
  EXPECT_EQ(Call(s, "POST", "/v2/waf/blocks", R"({"address":"203.0.113.8","durationSecs":"60"})").status, 200);
  EXPECT_EQ(Call(s, "POST", "/v2/waf/blocks", R"({"address":"10.1.2.3"})").status, 200);  // exempt: no entry
  auto blocks = Call(s, "GET", "/v2/waf/blocks");
  ASSERT_EQ(blocks.status, 200) << blocks.raw;
  ASSERT_EQ(blocks.body.size(), 3u) << blocks.raw;
  const Json* net = FindBlock(blocks.body, "198.51.100.0");
  ASSERT_NE(net, nullptr) << blocks.raw;
  EXPECT_EQ((*net)["reason"], "manual block via API");
  EXPECT_EQ((*net)["ruleId"], "");
  EXPECT_EQ((*net)["offenseCount"], 0);
  int64_t left = (*net)["expiresAt"].get<int64_t>() - now;
  EXPECT_GT(left, int64_t{290} * 1'000'000'000);
  EXPECT_LT(left, int64_t{310} * 1'000'000'000);
  const Json* one = FindBlock(blocks.body, "203.0.113.7");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ((*one)["ruleId"], "manual");
  EXPECT_EQ((*one)["offenseCount"], 1);
  EXPECT_EQ((*one)["reason"], "probe");
  EXPECT_LT((*one)["expiresAt"].get<int64_t>() - now, int64_t{70} * 1'000'000'000);
  const Json* str = FindBlock(blocks.body, "203.0.113.8");  // a duration given as text is ignored
  ASSERT_NE(str, nullptr);
  EXPECT_GT((*str)["expiresAt"].get<int64_t>() - now, int64_t{290} * 1'000'000'000);

  struct Bad {
    const char* body;
    const char* message;
  } bad[] = {
      {"{not json", "Invalid request body"},
      {R"({"durationSecs":5})", "address field is required"},
      {R"({"address":""})", "address field is required"},
      {R"({"address":"300.1.1.1"})", "Invalid IP address or CIDR: "},
      {R"({"address":"198.51.100.0/99"})", "Invalid IP address or CIDR: "},
  };
  for (const auto& b : bad) {
    auto r = Call(s, "POST", "/v2/waf/blocks", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_TRUE(ErrorText(r).starts_with(b.message)) << b.body << ": " << r.raw;
  }

  EXPECT_EQ(Call(s, "DELETE", "/v2/waf/blocks/198.51.100.0").body["status"], "unblocked");
  EXPECT_EQ(Call(s, "DELETE", "/v2/waf/blocks/198.51.100.99").body["status"], "unblocked");  // not blocked
  auto bad_key = Call(s, "DELETE", "/v2/waf/blocks/nonsense");
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_TRUE(ErrorText(bad_key).starts_with("Invalid IP address: ")) << bad_key.raw;
  EXPECT_EQ(Call(s, "GET", "/v2/waf/blocks").body.size(), 2u);

  // Rules: the seed is never listed; a stored rule replaces it, enabled.
  auto rules = Call(s, "GET", "/v2/waf/rules");
  EXPECT_EQ(rules.body["rules"], Json::array());
  EXPECT_EQ(rules.body["activeCount"], 125);
  EXPECT_EQ(rules.body["inlineCount"], 4);
  auto created = Call(s, "POST", "/v2/waf/rules",
                      R"({"ruleId":"no-admin","category":"scanner","target":"path","allOf":["/admin"],)"
                      R"("severity":"high","inline":true,"enabled":false,"description":"No admin"})");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["enabled"], true);
  rules = Call(s, "GET", "/v2/waf/rules");
  ASSERT_EQ(rules.body["rules"].size(), 1u);
  EXPECT_EQ(rules.body["rules"][0]["ruleId"], "no-admin");
  EXPECT_EQ(rules.body["activeCount"], 1);
  EXPECT_EQ(rules.body["inlineCount"], 1);
  auto invalid = Call(s, "POST", "/v2/waf/rules", R"({"ruleId":"x","target":"body","allOf":["a"],"severity":"low"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(ErrorText(invalid), "invalid waf rule: invalid target: body");
  EXPECT_EQ(Call(s, "DELETE", "/v2/waf/rules/no-admin").body["status"], "deleted");
  EXPECT_EQ(Call(s, "GET", "/v2/waf/rules").body["activeCount"], 125);

  auto update = Call(s, "POST", "/v2/waf/rules/update");
  EXPECT_EQ(update.status, 400);
  EXPECT_EQ(ErrorText(update), "rule updates are not enabled");

  // The document carries the WAF routes and passes the checker.
  auto doc = Call(s, "GET", "/v2/openapi.json");
  ASSERT_EQ(doc.status, 200);
  for (const char* p : {"/v2/waf/blocks", "/v2/waf/blocks/{key}", "/v2/waf/rules", "/v2/waf/rules/{ruleId}",
                        "/v2/waf/rules/update", "/v2/waf/stats"}) {
    ASSERT_TRUE(doc.body["paths"].contains(p)) << p;
    for (auto& [method, op] : doc.body["paths"][p].items()) EXPECT_EQ(op["tags"][0], "WAF") << p << " " << method;
  }
  std::string why;
  auto validator = OpenApiValidatorCommand(why);
  if (validator.empty()) {
    ADD_FAILURE() << "OpenAPI checker not available: " << why;
  } else {
    ASSERT_TRUE(WriteFile(s.dir.File("openapi.json"), doc.raw));
    validator.push_back(s.dir.File("openapi.json"));
    auto run = RunChild(validator);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }

  // Disabled: no WAF route answers.
  SetWaf(s, d, {{"enabled", false}});
  EXPECT_EQ(Call(s, "GET", "/v2/waf/stats").status, 404);
}

// Through the real proxy: the inline rule and the blocklist answer 403 before
// any routing, detect-only lets both through, and the WAF log holds the blocks.
TEST(WafApi, ProxyRefusesMatchingRequestsAndBlockedAddresses) {
  DaemonSetup s;
  DaemonProcess d(s, "daemon.log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  SetWaf(s, d, {{"enabled", true}, {"blockingEnabled", true}});
  ASSERT_EQ(Call(s, "POST", "/v2/waf/blocks", R"({"address":"198.51.100.7","reason":"caught probing"})").status, 200);
  auto get = [&](const std::string& xff, const std::string& target) {
    return Curl(s, {"-s", "-H", "Host: shop.example", "-H", "X-Forwarded-For: " + xff, "-w", "\n%{http_code}",
                    "http://127.0.0.1:" + std::to_string(s.http_port) + target});
  };
  auto rule = get("203.0.113.9", "/search?q=%3Cscript%3Ealert(1)");
  EXPECT_TRUE(rule.out.ends_with("\n403")) << rule.out;
  EXPECT_NE(rule.out.find("Inline script tag injection"), std::string::npos) << rule.out;
  auto listed = get("198.51.100.7", "/");
  EXPECT_TRUE(listed.out.ends_with("\n403")) << listed.out;
  EXPECT_NE(listed.out.find("caught probing"), std::string::npos) << listed.out;
  auto clean = get("203.0.113.10", "/products?page=2");
  EXPECT_FALSE(clean.out.ends_with("\n403")) << clean.out;

  // The reload stops the WAF log writer, which writes what is queued.
  SetWaf(s, d, {{"enabled", true}, {"blockingEnabled", false}});
  auto tail = Curl(s, {"-s", "--unix-socket", s.Socket(), "https://localhost/v2/waf/logs/tail"});
  EXPECT_NE(tail.out.find("shop.example 203.0.113.9 - - ["), std::string::npos) << tail.out;
  EXPECT_NE(tail.out.find("\"GET /search\" suspect \"xss-script-tag\" \"xss\" -\r\n"), std::string::npos) << tail.out;
  EXPECT_NE(tail.out.find("shop.example 198.51.100.7 - - ["), std::string::npos) << tail.out;
  EXPECT_NE(tail.out.find("\"GET /\" block \"-\" \"-\" caught probing\r\n"), std::string::npos) << tail.out;
  auto metrics = Call(s, "GET", "/v2/waf/SHOP.example/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.raw;
  EXPECT_EQ(metrics.body["blocked"], 1);
  EXPECT_EQ(metrics.body["suspect"], 1);
  EXPECT_EQ(metrics.body["uniqueIPs"], 2);
  EXPECT_EQ(metrics.body["ruleCounts"]["xss-script-tag"], 1);
  auto other = Curl(s, {"-s", "--unix-socket", s.Socket(), "https://localhost/v2/waf/other.example/logs"});
  EXPECT_EQ(other.out, "");

  // Detect-only: both pass and are counted.
  ASSERT_EQ(Call(s, "POST", "/v2/waf/blocks", R"({"address":"198.51.100.7"})").status, 200);
  EXPECT_FALSE(get("203.0.113.9", "/search?q=%3Cscript%3E").out.ends_with("\n403"));
  EXPECT_FALSE(get("198.51.100.7", "/").out.ends_with("\n403"));
  auto stats = Call(s, "GET", "/v2/waf/stats");
  EXPECT_EQ(stats.body["blocked"], 1);
  EXPECT_EQ(stats.body["suspect"], 1);
  EXPECT_EQ(stats.body["blockingEnabled"], false);
}

std::string AccessLine(const std::string& ip, const std::string& target, int status) {
  return fmt::format(
      "shop.example {} - - [27/Dec/2026:08:15:02 +0000] \"GET {} HTTP/1.1\" {} 10 \"-\" \"Mozilla/5.0\" p\r\n", ip,
      target, status);
}

TEST(WafApi, AnalyzerBlocksSourcesFromTheAccessLog) {
  DaemonSetup s;
  DaemonProcess d(s, "daemon.log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  {
    std::ofstream log(s.dir.File("logs/proxy.log"), std::ios::app);
    log << AccessLine("198.51.100.20", "/.env", 404);  // scanner-env-file, high
    for (int i = 0; i < 8; ++i) log << AccessLine("198.51.100.21", "/p" + std::to_string(i), 404);
    log << AccessLine("10.0.0.9", "/.env", 404);  // private: never blocked
  }
  SetWaf(s, d, {{"enabled", true}, {"blockingEnabled", true}, {"analyzerIntervalSecs", 1}});
  Json blocks;
  ASSERT_TRUE(WaitFor([&] {
    blocks = Call(s, "GET", "/v2/waf/blocks").body;
    return blocks.is_array() && blocks.size() >= 2;
  })) << blocks.dump()
      << d.Log();
  const Json* env = FindBlock(blocks, "198.51.100.20");
  ASSERT_NE(env, nullptr) << blocks.dump();
  EXPECT_EQ((*env)["ruleId"], "scanner-env-file");
  EXPECT_EQ((*env)["offenseCount"], 1);
  EXPECT_EQ((*env)["reason"], "analyzer: score 100 crossed threshold");
  const Json* brute = FindBlock(blocks, "198.51.100.21");
  ASSERT_NE(brute, nullptr) << blocks.dump();
  EXPECT_EQ((*brute)["ruleId"], "brute-force");
  EXPECT_EQ(FindBlock(blocks, "10.0.0.9"), nullptr);

  // Appended lines are read on a later pass, once each.
  {
    std::ofstream log(s.dir.File("logs/proxy.log"), std::ios::app);
    log << AccessLine("198.51.100.22", "/q?x=%3Cscript%3E", 200);
  }
  ASSERT_TRUE(WaitFor([&] { return FindBlock(Call(s, "GET", "/v2/waf/blocks").body, "198.51.100.22") != nullptr; }));
  // Three blocked sources of one /24: the network follows.
  ASSERT_TRUE(WaitFor([&] { return FindBlock(Call(s, "GET", "/v2/waf/blocks").body, "198.51.100.0") != nullptr; }));
  EXPECT_EQ(FindBlock(Call(s, "GET", "/v2/waf/blocks").body, "198.51.100.20")->at("offenseCount"), 1);
}

}  // namespace
}  // namespace tolvu::test
