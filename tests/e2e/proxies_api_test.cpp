// The proxies API through the real daemon: records, checks and errors over
// the socket and over TCP with a token, the access log and the metrics of
// traffic sent through the real proxy, and a change made on one of two
// joined servers routing the other.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

// Checks the proxies API by comparing what a running daemon stores, logs, counts and routes with
// what was sent to it. A fixture starts the daemon with short proxy intervals and waits for its
// proxy listener. The tests then change records through Call, which uses the Unix socket or TCP
// with kMaster as the token, and send traffic with curl to the plain HTTP port. Log lines, metrics
// and replicated records turn up some time after the request that caused them, so the tests poll
// for these instead of reading once.
constexpr const char* kMaster = "proxies-master-token-for-e2e";

// Splits at each CRLF and leaves out whatever follows the last one: "a\r\nb\r\nc" gives {"a",
// "b"}, and an empty text gives no lines. A bare line feed does not split.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) break;
    out.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

// Fixture on top of the master-token one. The constructor fills extra_env_, which puts it in place
// before gtest calls SetUp, where daemon_ becomes available.
class ProxiesApi : public MasterTokenDaemonTest {
 protected:
  ProxiesApi() : MasterTokenDaemonTest(kMaster) { extra_env_ = Env(); }
  void SetUp() override {
    MasterTokenDaemonTest::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function, so it has to be
    // checked here before daemon_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The API can answer before the proxy listens. Without this wait the first request to the HTTP
    // port could be refused.
    ASSERT_TRUE(daemon_->WaitForLog("Proxy: HTTP server listening on")) << daemon_->Log();
  }
  // Static and separate from the constructor because the two-server test starts its second daemon
  // with the same values. The short intervals keep the polling for log lines and metrics brief.
  static std::map<std::string, std::string> Env() {
    return {{"HTTP_HOST", "127.0.0.1"},
            {"TOLVU_PROXY_LOG_FLUSH_INTERVAL", "200ms"},
            {"TOLVU_PROXY_METRICS_INTERVAL", "300ms"}};
  }
  ApiAnswer Call(ApiCall c) { return CallApi(setup_, c); }
  // Addresses the proxy by IP. The site is chosen by the Host header that the caller adds, so
  // names such as shop.test never need to resolve.
  std::string Plain(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(setup_.http_port) + path;
  }
};

// All steps run against one daemon and build on each other, and the checks after the table read
// the records that the accepted steps left behind.
TEST_F(ProxiesApi, RecordsChecksAndErrors) {
  const std::string api_port = std::to_string(setup_.api_port);
  // Stored TCP/UDP records get real listeners: free ports stand for the fixed ones.
  const std::string tcp_port = std::to_string(FreeTcpPort()), udp_port = std::to_string(FreeUdpPort());
  struct Step {
    const char* name;
    std::string method, path, body;
    int status;
    std::string message;  // error message, or "" for a 200
  };
  // The order matters: "wildcard again" needs the first create, and the "port taken" steps need
  // t2.test to hold tcp_port already. That port is sent with a fraction, for example 40001.9, and
  // is still accepted.
  const std::vector<Step> steps = {
      {"wildcard create", "POST", "/v2/proxies",
       R"({"domain":"*.zone.test","type":"http","target":"http://127.0.0.1:9","strategy":"primary-failover",)"
       R"("verifyTls":"false"})",
       200, ""},
      {"wildcard again", "POST", "/v2/proxies",
       R"({"domain":"*.zone.test","type":"http","target":"http://127.0.0.1:9"})", 409,
       "Proxy with domain '*.zone.test' already exists"},
      {"no domain", "POST", "/v2/proxies", R"({"type":"http","target":"x"})", 400, "domain field is required"},
      {"no type", "POST", "/v2/proxies", R"({"domain":"a.test","target":"x"})", 400, "type field is required"},
      {"no target", "POST", "/v2/proxies", R"({"domain":"a.test","type":"http","target":""})", 400,
       "target field is required"},
      {"not JSON", "POST", "/v2/proxies", "{oops", 400, "Invalid request body"},
      {"bad domain", "POST", "/v2/proxies", R"({"domain":"a b.test","type":"http","target":"x"})", 400,
       "Invalid domain: "},
      {"bad type", "POST", "/v2/proxies", R"({"domain":"a.test","type":"ftp","target":"x"})", 400, "Invalid type"},
      {"bad rules", "POST", "/v2/proxies",
       R"({"domain":"a.test","type":"http","target":"x","rules":[{"then":[{"type":"nope"}]}]})", 400,
       "Invalid rules: "},
      {"bad port", "POST", "/v2/proxies", R"({"domain":"t0.test","type":"tcp","target":"127.0.0.1:9","port":70000})",
       400, "Invalid port"},
      {"daemon's API port", "POST", "/v2/proxies",
       R"({"domain":"t1.test","type":"tcp","target":"127.0.0.1:9","port":)" + api_port + "}", 400,
       "Invalid port: port " + api_port + " is the daemon's API port"},
      {"tcp with port", "POST", "/v2/proxies",
       R"({"domain":"t2.test","type":"tcp","target":"127.0.0.1:9","port":)" + tcp_port + ".9}", 200, ""},
      {"tcp port taken", "POST", "/v2/proxies",
       R"({"domain":"t3.test","type":"tcp","target":"127.0.0.1:9","port":)" + tcp_port + "}", 400,
       "Invalid port: port " + tcp_port + " is already used by the TCP proxy t2.test"},
      {"udp on a tcp proxy's port", "POST", "/v2/proxies",
       R"({"domain":"u1.test","type":"udp","target":"127.0.0.1:9","port":)" + tcp_port + "}", 400,
       "Invalid port: port " + tcp_port + " is already used by the TCP proxy t2.test"},
      {"udp elsewhere", "POST", "/v2/proxies",
       R"({"domain":"u1.test","type":"udp","target":"127.0.0.1:9","port":)" + udp_port + "}", 200, ""},
      {"tcp without port", "POST", "/v2/proxies", R"({"domain":"t4.test","type":"tcp","target":"127.0.0.1:9"})", 200,
       ""},
      {"get dotted form", "GET", "/v2/proxies/.zone.test", "", 200, ""},
      {"get wildcard form", "GET", "/v2/proxies/*.zone.test", "", 404, "Proxy not found"},
      {"patch unknown", "PATCH", "/v2/proxies/none.test", R"({"status":"x"})", 404, "Proxy not found"},
      {"patch onto another domain", "PATCH", "/v2/proxies/t2.test", R"({"domain":"t4.test"})", 400,
       "Changing the domain is not supported"},
      {"patch to a taken port", "PATCH", "/v2/proxies/t4.test", R"({"port":)" + tcp_port + "}", 400, "already used"},
      {"delete unknown", "DELETE", "/v2/proxies/none.test", "", 200, ""},
      {"purge empty cache", "POST", "/v2/proxies/purge", "", 200, ""},
      {"inverted log window", "GET", "/v2/proxies/logs?startAt=2026-12-02T00:00:00Z&endAt=2026-12-01T00:00:00Z", "",
       400, "endAt must be the same as or after startAt"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // These calls go over the socket and carry no token. The checks are EXPECTs, so one failing
    // step does not hide the results of the later ones.
    auto a = Call({.method = st.method, .path = st.path, .body = st.body, .socket = true});
    EXPECT_EQ(a.status, st.status) << a.body;
    if (!st.message.empty()) {
      // A substring match, so a step may give only the stable part: "Invalid rules: " leaves the
      // detail open, and "already used" matches the longer port message.
      EXPECT_NE(a.Message().find(st.message), std::string::npos) << a.body;
    }
  }

  // The record was created as *.zone.test but is addressed by its dotted form; the table showed
  // that the wildcard form in the path gets a 404. The id still comes back with the asterisk.
  auto wild = Call({.path = "/v2/proxies/.zone.test", .token = kMaster});
  ASSERT_EQ(wild.status, 200) << wild.body;
  EXPECT_EQ((*wild.json)["id"], "*.zone.test");
  // The create named no port, so this is the default for an http record.
  EXPECT_EQ((*wild.json)["port"], 80);
  // Sent as "primary-failover" with a hyphen, and returned with an underscore.
  EXPECT_EQ((*wild.json)["strategy"], "primary_failover");
  EXPECT_EQ((*wild.json)["verifyTls"], true);  // a string is not a boolean

  auto t2 = Call({.path = "/v2/proxies/t2.test", .token = kMaster});
  // The fraction sent at creation is cut off, not rounded: 40001.9 is stored as 40001.
  EXPECT_EQ((*t2.json)["port"], std::stoi(tcp_port));
  auto t4 = Call({.path = "/v2/proxies/t4.test", .token = kMaster});
  // t4.test was created without a port, so the daemon picked this one.
  int64_t free_port = (*t4.json)["port"];
  EXPECT_GE(free_port, 1024);
  EXPECT_LE(free_port, 65000);
  // Covers two things: the picked port avoids the one t2.test holds, and the refused PATCH to that
  // port left the record unchanged.
  EXPECT_NE(free_port, std::stoi(tcp_port));

  // PUT builds the record anew; PATCH changes only what it names.
  auto made = Call({.method = "PUT",
                    .path = "/v2/proxies/web.test",
                    .body = R"({"type":"http","target":"http://127.0.0.1:9","enforceHttps":true})",
                    .token = kMaster});
  ASSERT_EQ(made.status, 200) << made.body;
  auto put = Call({.method = "PUT",
                   .path = "/v2/proxies/web.test",
                   .body = R"({"type":"http","target":"http://127.0.0.1:10"})",
                   .token = kMaster});
  ASSERT_EQ(put.status, 200) << put.body;
  // The first PUT set this to true and the second left it out. Getting false shows that nothing
  // carries over from the older record.
  EXPECT_EQ((*put.json)["enforceHttps"], false);
  EXPECT_EQ((*put.json)["port"], 80);
  auto patched = Call({.method = "PATCH",
                       .path = "/v2/proxies/web.test",
                       .body = R"({"status":"inactive_for_legal_reasons"})",
                       .token = kMaster});
  ASSERT_EQ(patched.status, 200) << patched.body;
  // Works on copies with the two fields a status change may touch removed. What remains must be
  // equal, so a PATCH that reset any other field fails here.
  Json before = *put.json, after = *patched.json;
  EXPECT_EQ(after["status"], "inactive_for_legal_reasons");
  before.erase("status");
  before.erase("updatedAt");
  after.erase("status");
  after.erase("updatedAt");
  EXPECT_EQ(before, after);

  auto list = Call({.path = "/v2/proxies", .token = kMaster});
  ASSERT_EQ(list.status, 200);
  std::set<std::string> ids;
  for (const auto& p : *list.json) ids.insert(p["id"]);
  // Exactly the accepted creates plus web.test. A refused step that still stored its record, such
  // as a.test or t3.test, would show up as an extra id.
  EXPECT_EQ(ids, (std::set<std::string>{"*.zone.test", "t2.test", "u1.test", "t4.test", "web.test"}));

  auto del = Call({.method = "DELETE", .path = "/v2/proxies/web.test", .token = kMaster});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ((*del.json)["message"], "Proxy deleted");
  // Deleted over TCP and looked up over the socket: both servers work on the same records.
  EXPECT_EQ(Call({.path = "/v2/proxies/web.test", .socket = true}).status, 404);
  auto purge = Call({.method = "POST", .path = "/v2/proxies/t2.test/purge", .token = kMaster});
  EXPECT_EQ(purge.status, 200);
  EXPECT_EQ((*purge.json)["message"], "Cache purged for t2.test");
  EXPECT_EQ((*purge.json)["purged"], 0);

  // Over TCP a token is needed.
  EXPECT_EQ(Call({.path = "/v2/proxies"}).status, 401);

  // The document holds the routes and passes the checker.
  auto doc = Call({.path = "/v2/openapi.json", .socket = true});
  ASSERT_EQ(doc.status, 200);
  for (const char* p : {"/v2/proxies", "/v2/proxies/logs", "/v2/proxies/logs/tail", "/v2/proxies/purge",
                        "/v2/proxies/{proxyId}/purge", "/v2/proxies/{proxyId}/logs", "/v2/proxies/{proxyId}/logs/tail",
                        "/v2/proxies/{domain}", "/v2/proxies/{proxyId}/metrics"}) {
    // Fatal, because the loop below indexes this path and must not run on a missing one.
    ASSERT_TRUE((*doc.json)["paths"].contains(p)) << p;
    for (auto& [method, op] : (*doc.json)["paths"][p].items()) EXPECT_EQ(op["tags"][0], "Proxies") << p << method;
  }
  // One entry for each method this test uses on the path: GET, PUT, PATCH and DELETE.
  EXPECT_EQ((*doc.json)["paths"]["/v2/proxies/{domain}"].size(), 4u);
  ExpectValidOpenApi(doc.body);
}

// Traffic through the real proxy lands in "proxy.log" in the access-log
// layout, escaped, readable through the log routes, and in the metrics.
TEST_F(ProxiesApi, AccessLogAndMetricsOfRealTraffic) {
  // The target is the daemon's own HTTPS API, so no other web server is needed. Its certificate
  // comes from the test's private CA, hence verifyTls false.
  auto made = Call({.method = "POST",
                    .path = "/v2/proxies",
                    .body = Json{{"domain", "shop.test"},
                                 {"type", "http"},
                                 {"target", "https://127.0.0.1:" + std::to_string(setup_.api_port)},
                                 {"verifyTls", false},
                                 {"preserveHost", false}}
                                .dump(),
                    .token = kMaster});
  ASSERT_EQ(made.status, 200) << made.body;
  // Fetched directly, without the proxy, as the reference for the body and for the byte counts in
  // the log and the metrics.
  auto robots = Curl(setup_, {setup_.ApiUrl("/robots.txt")});
  ASSERT_EQ(robots.exit_code, 0);
  // The quotes, brackets and space are there to exercise the log's escaping. The request target is
  // given separately so that its raw quote goes out as written.
  auto through = Curl(setup_, {"-H", "Host: shop.test", "-A", "agent \"q\" [x]", "-e", "https://ref.test/a b",
                               "--request-target", "/robots.txt?q=a\"b", Plain("/")});
  ASSERT_EQ(through.out, robots.out) << through.err;
  auto none = Curl(setup_, {"-H", "Host: none.test", "-A", "probe", Plain("/x")});
  ASSERT_EQ(none.exit_code, 0);

  std::vector<std::string> lines;
  // Lines reach the log only after a flush, so poll until both are there. The exact count is
  // asserted afterwards, which also shows that API calls, including these reads, are not logged as
  // proxy traffic.
  ASSERT_TRUE(WaitFor([&] {
    lines = Lines(Call({.path = "/v2/proxies/logs/tail", .socket = true}).body);
    return lines.size() >= 2;
  })) << daemon_->Log();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& shop = lines[0];
  // Everything but the time, byte for byte.
  const std::string head = "shop.test 127.0.0.1 - - [";
  // A double quote is logged as \x22, so q=a"b becomes q=a\x22b, while spaces and brackets stay as
  // they are. The size is that of the body alone.
  const std::string tail = "] \"GET /robots.txt?q=a\\x22b HTTP/1.1\" 200 " + std::to_string(robots.out.size()) +
                           " \"https://ref.test/a b\" \"agent \\x22q\\x22 [x]\" shop.test";
  EXPECT_TRUE(shop.starts_with(head)) << shop;
  EXPECT_TRUE(shop.ends_with(tail)) << shop << "\n" << tail;
  auto close = shop.find(']');
  ASSERT_NE(close, std::string::npos);
  // The head ends with the opening bracket, so the difference is the length of the time, 26
  // characters as in the sample. The first closing bracket is the right one, since the one in the
  // user agent comes later.
  EXPECT_EQ(close - head.size(), std::string("27/Dec/2026:08:15:02 +0000").size()) << shop;
  // A missing referrer is logged as "-", and a host without a record is logged under __proxy__
  // instead of its own name.
  EXPECT_TRUE(lines[1].ends_with(" 404 " + std::to_string(none.out.size()) + " \"-\" \"probe\" __proxy__")) << lines[1];

  auto mine = Lines(Call({.path = "/v2/proxies/shop.test/logs/tail", .socket = true}).body);
  EXPECT_EQ(mine, std::vector<std::string>{shop});
  // The offset counts from the newest line: skipping one drops the probe request and leaves the
  // older shop line, although the limit would allow five.
  auto paged = Call({.path = "/v2/proxies/logs?offset=1&limit=5", .token = kMaster});
  EXPECT_EQ(paged.type, "text/plain");
  EXPECT_EQ(Lines(paged.body), std::vector<std::string>{shop});
  EXPECT_EQ(Lines(Call({.path = "/v2/proxies/logs?search=probe", .socket = true}).body),
            std::vector<std::string>{lines[1]});

  // Declared outside the lambda so that a timeout can print the last window seen.
  Json w;
  ASSERT_TRUE(WaitFor([&] {
    auto m = Call({.path = "/v2/proxies/shop.test/metrics", .socket = true});
    if (!m.json) return false;
    w = (*m.json)["30s"];
    return w["requests"] == 1;
  })) << w.dump();
  // Only the shop request is counted; the 404 for none.test does not appear under this proxy.
  EXPECT_EQ(w["statusCodes"], Json({{"2xx", 1}}));
  EXPECT_EQ(w["bytesDown"], robots.out.size());
  EXPECT_EQ(w["uniqueIps"], 1);
  EXPECT_EQ(w["serverCount"], 1);
  // A domain without a record still gets a 200, with zero counts instead of an error.
  auto m = Call({.path = "/v2/proxies/never.test/metrics", .token = kMaster});
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.json->size(), 5u);
  EXPECT_EQ((*m.json)["30d"]["requests"], 0);
}

// A record changed on one of two joined servers changes the other's routing
// within the replication time; a deletion does too.
TEST_F(ProxiesApi, ChangeOnOneServerRoutesTheOther) {
  // A setup of its own, since a second daemon on the first one's directories and ports would take
  // over from it instead of joining it.
  DaemonSetup second_setup;
  std::string key = ConfigFile()["cluster"].value("token", "");
  // DaemonProcess leaves empty variables out of the environment, so an empty key would start the
  // second daemon with no CLUSTER_TOKEN at all.
  ASSERT_FALSE(key.empty());
  auto env = Env();
  env["CLUSTER_PEERS"] = "127.0.0.1:" + std::to_string(setup_.api_port + 1);
  env["CLUSTER_TOKEN"] = key;
  DaemonProcess second(second_setup, "daemon.log", env);
  ASSERT_TRUE(second.WaitReady()) << second.Log();
  ASSERT_TRUE(second.WaitForLog("Proxy: HTTP server listening on")) << second.Log();
  // The first server must list both members before any record changes, so that the waits below
  // measure replication and not the join.
  ASSERT_TRUE(WaitFor([&] {
    auto a = Call({.path = "/v2/servers", .socket = true});
    return a.json && (*a.json)["members"].size() == 2;
  }));
  const std::string other = "http://127.0.0.1:" + std::to_string(second_setup.http_port) + "/robots.txt";
  // Sends a new request to the second daemon's proxy on each call and returns the status as text,
  // which lets the waits below use it as their condition.
  auto status_on_second = [&] {
    auto r = Curl(second_setup, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: moved.test", other});
    return r.out;
  };
  // The starting point: the second server does not know the host yet, so a later 200 can only come
  // from the record made on the first.
  EXPECT_EQ(status_on_second(), "404");
  auto site = [&](int port) {
    return Json{{"type", "http"},
                {"target", "https://127.0.0.1:" + std::to_string(port)},
                {"verifyTls", false},
                {"preserveHost", false}}
        .dump();
  };
  // Served first by the first server's API, then by the second's.
  ASSERT_EQ(
      Call({.method = "PUT", .path = "/v2/proxies/moved.test", .body = site(setup_.api_port), .socket = true}).status,
      200);
  EXPECT_TRUE(WaitFor([&] { return status_on_second() == "200"; }, std::chrono::seconds(10))) << second.Log();
  ASSERT_EQ(Call({.method = "PATCH",
                  .path = "/v2/proxies/moved.test",
                  .body = R"({"status":"inactive_for_payment_failure"})",
                  .socket = true})
                .status,
            200);
  // The record still exists on the second server, but its new status turns the answer into a 423.
  EXPECT_TRUE(WaitFor([&] { return status_on_second() == "423"; }, std::chrono::seconds(10)));
  ASSERT_EQ(Call({.method = "DELETE", .path = "/v2/proxies/moved.test", .socket = true}).status, 200);
  EXPECT_TRUE(WaitFor([&] { return status_on_second() == "404"; }, std::chrono::seconds(10)));
  second.Signal(SIGTERM);
  // The joined daemon must also stop gracefully on its own, while the first one is still running.
  EXPECT_EQ(second.WaitExit(), std::optional<int>(0)) << second.Log();
}

}  // namespace
}  // namespace tolvu::test
