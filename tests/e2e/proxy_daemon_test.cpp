// The real daemon's proxy ports: gate answers over HTTP/1.1 and HTTP/2,
// plain and TLS, from curl, nghttp and h2load.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/json.hpp"
#include "foundation/strings.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

// Drives the daemon's proxy listeners with real command-line clients and judges them by what those
// clients print. gtest builds a new fixture for each test, so each test has its own daemon, and
// SetUp holds the test back until the HTTPS listener is up. The tests form URLs from the ports in
// setup_, run a client as a child process and search its output. Records go in through the control
// API first, and the proxy ports must then show their effect while the daemon keeps running.
class ProxyDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    daemon_ = std::make_unique<DaemonProcess>(setup_, "daemon.log",
                                              std::map<std::string, std::string>{{"HTTP_HOST", "127.0.0.1"}});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitForLog("Proxy: HTTPS server listening on")) << daemon_->Log();
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp ended early, and daemon_ is then null if it was never
    // created.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      // Waiting for the exit first means the log is complete when it is searched. The exit code's
      // value is not compared, only that there is one.
      auto code = daemon_->WaitExit();
      EXPECT_TRUE(code.has_value());
      EXPECT_NE(daemon_->Log().find("Proxy plugin stopped gracefully"), std::string::npos) << daemon_->Log();
    }
  }
  std::string Https(const std::string& host, const std::string& path = "/") const {
    return "https://" + host + ":" + std::to_string(setup_.https_port) + path;
  }
  // The host:port:address form of curl's --resolve. Host and port must equal those in the URL from
  // Https, or curl would ignore the entry and look the .test name up in DNS.
  std::string Resolve(const std::string& host) const {
    return host + ":" + std::to_string(setup_.https_port) + ":127.0.0.1";
  }

  // Declared before daemon_ and so destroyed after it: the process object goes away while its
  // setup still exists.
  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ProxyDaemon, UnknownHostIs404OnEveryTransport) {
  std::string plain = "http://127.0.0.1:" + std::to_string(setup_.http_port) + "/x";
  // Written in lower case because it is compared with lowered output. Both entries name the HTTPS
  // port, also in answers from the plain port: with port 8443 the text starts alt-svc: h2=":8443".
  std::string alt = "alt-svc: h2=\":" + std::to_string(setup_.https_port) +
                    "\"; ma=86400; persist=1, h3=\":" + std::to_string(setup_.https_port) + "\"; ma=86400; persist=1";
  // With -i curl prints the status line and headers before the body, so the output must start with
  // status. The plain cases name the site in a Host header; the TLS cases name it in the URL,
  // which also puts it in the handshake.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status;
  } cases[] = {
      {"h1 plain", {"-i", "-H", "Host: nosite.test", "-H", "Accept: application/json", plain}, "HTTP/1.1 404"},
      {"h2 plain (prior knowledge)",
       {"-i", "--http2-prior-knowledge", "-H", "Host: nosite.test", "-H", "Accept: application/json", plain},
       "HTTP/2 404"},
      {"h1 tls",
       {"-i", "-k", "--http1.1", "--resolve", Resolve("nosite.test"), "-H", "Accept: application/json",
        Https("nosite.test", "/x")},
       "HTTP/1.1 404"},
      {"h2 tls",
       {"-i", "-k", "--http2", "--resolve", Resolve("nosite.test"), "-H", "Accept: application/json",
        Https("nosite.test", "/x")},
       "HTTP/2 404"},
  };
  for (auto& c : cases) {
    auto r = Curl(setup_, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.status)) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("No matching proxy configuration found for website nosite.test"), std::string::npos)
        << c.name << ": " << r.out;
    // HTTP/2 carries field names in lower case while HTTP/1.1 allows any case, so lowering the
    // output lets one string serve all four cases.
    std::string lower = AsciiLower(r.out);
    EXPECT_NE(lower.find(alt), std::string::npos) << c.name << ": " << r.out;
  }
  // The header limit on the daemon's ports.
  std::vector<std::string> many = {"-i", "-H", "Host: nosite.test"};
  // Adds X-H0 to X-H500, 501 fields on top of Host. The same host got 404 above, so a 431 here
  // comes from the number of fields.
  for (int i = 0; i < 501; ++i) {
    many.push_back("-H");
    many.push_back("X-H" + std::to_string(i) + ": v");
  }
  many.push_back(plain);
  auto r = Curl(setup_, many);
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 431")) << r.out;
}

TEST_F(ProxyDaemon, H2LoadSeesOnlyGateAnswers) {
  if (!HaveProgram("h2load")) TOLVU_MISSING_PEER() << "h2load is not installed";
  // TLS with ALPN, and the plain port by prior knowledge (h2load's http:// form).
  for (std::string url : {"https://127.0.0.1:" + std::to_string(setup_.https_port) + "/",
                          "http://127.0.0.1:" + std::to_string(setup_.http_port) + "/"}) {
    // 400 requests over 4 connections, up to 10 streams at once on each. The :authority override
    // makes the gate see an unknown site instead of 127.0.0.1.
    auto r = RunChild({"h2load", "-n", "400", "-c", "4", "-m", "10", "-H", ":authority: nosite.test", url}, {}, "",
                      std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << url << r.out << r.err;
    // h2load counts 4xx answers as failed; none may be errored or time out.
    EXPECT_NE(r.out.find("400 total, 400 started, 400 done, 0 succeeded, 400 failed, 0 errored, 0 timeout"),
              std::string::npos)
        << url << r.out;
    EXPECT_NE(r.out.find("status codes: 0 2xx, 0 3xx, 400 4xx, 0 5xx"), std::string::npos) << url << r.out;
  }
}

// Records stored through the control API reach the proxy at once: a site is
// forwarded to a local origin, and a stored certificate is served by name.
TEST_F(ProxyDaemon, StoredRecordsTakeEffectWithoutRestart) {
  if (!HaveProgram("openssl")) TOLVU_MISSING_PEER() << "openssl is not installed";
  // The origin: the daemon's own API port, an https target (its certificate is
  // for localhost, so the site does not verify it).
  Json site = {{"id", "shop.test"},
               {"domain", "shop.test"},
               {"type", "http"},
               {"status", "active"},
               {"target", "https://127.0.0.1:" + std::to_string(setup_.api_port)},
               {"verifyTls", false},
               {"preserveHost", false},
               {"preservePath", true},
               {"preserveQuery", true},
               {"preserveHeaders", true},
               {"strategy", "round_robin"}};
  // The record travels as JSON text inside a JSON string, hence two dumps: the inner one makes the
  // value, the outer one the request body.
  auto put = CallApi(setup_, {.method = "PUT",
                              .path = "/v2/db/keys/proxies/shop.test",
                              .body = Json{{"value", site.dump()}}.dump(),
                              .socket = true});
  ASSERT_EQ(put.status, 200) << put.body;
  std::string plain = "http://127.0.0.1:" + std::to_string(setup_.http_port) + "/robots.txt";
  // Sent once, with no retry: the site has to be known by the time the PUT has answered.
  auto r = Curl(setup_, {"-i", "-H", "Host: shop.test", plain});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out << r.err;
  // The same page fetched straight from the API port is the reference. The proxied output also
  // holds headers, so only its end is compared.
  auto robots = Curl(setup_, {setup_.ApiUrl("/robots.txt")});
  ASSERT_EQ(robots.exit_code, 0) << robots.err;
  EXPECT_TRUE(r.out.ends_with(robots.out)) << r.out;

  // A certificate stored for a name is served for it on the next handshake.
  auto handshake = [&](const std::string& name) {
    return RunChild({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(setup_.https_port), "-servername",
                     name},
                    {}, "Q\n", std::chrono::seconds(20))
        .out;
  };
  // Taken before anything is stored, so that a later match can only come from the stored
  // certificate.
  EXPECT_EQ(handshake("shop.test").find("CN = stored-shop"), std::string::npos);
  auto key = RunChild(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
       "-subj", "/CN=stored-shop", "-keyout", setup_.dir.File("shop.key"), "-out", setup_.dir.File("shop.crt")},
      {}, "", std::chrono::seconds(20));
  ASSERT_EQ(key.exit_code, 0) << key.err;
  Json cert = {{"id", "shop.test"},
               {"domain", "shop.test"},
               {"state", "active"},
               {"publicKey", ReadFile(setup_.dir.File("shop.crt"))},
               {"privateKey", ReadFile(setup_.dir.File("shop.key"))}};
  put = CallApi(setup_, {.method = "PUT",
                         .path = "/v2/db/keys/certs/shop.test",
                         .body = Json{{"value", cert.dump()}}.dump(),
                         .socket = true});
  ASSERT_EQ(put.status, 200) << put.body;
  bool seen = false;
  // At most 50 tries with 100 ms between them, about 5 s of sleeping plus the handshakes
  // themselves.
  for (int i = 0; i < 50 && !seen; ++i) {  // the change notification runs on its own thread
    // Asked for in upper case although the record says shop.test, so the lookup by name must
    // ignore case.
    seen = handshake("SHOP.test").find("CN = stored-shop") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tolvu::test
