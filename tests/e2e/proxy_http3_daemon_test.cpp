// HTTP/3 through the real daemon. Downstream: ngtcp2's gtlsclient fetches a
// proxied page over the daemon's HTTP/3 listener with the certificate of the
// name it asked for, and many such fetches in a row leave the daemon with no
// more descriptors and little more memory than before. Upstream: a Caddy
// origin that announces HTTP/3 is reached over it from the second exchange
// on (Caddy's access log shows which), and when the origin's UDP side is gone
// the exchange falls back to TCP with a debug line saying why.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"
#include "tests/support/caddy_server.hpp"
#include "tests/support/gtlsclient.hpp"
#include "tests/support/nginx_server.hpp"

namespace tolvu::test {
namespace {

void PutKey(const DaemonSetup& setup, const std::string& key, const Json& value) {
  auto put = CallApi(
      setup,
      {.method = "PUT", .path = "/v2/db/keys" + key, .body = Json{{"value", value.dump()}}.dump(), .socket = true});
  ASSERT_EQ(put.status, 200) << key << ": " << put.body;
}

Json Site(const std::string& domain, const std::string& target, bool verify = false) {
  return Json{{"id", domain},
              {"domain", domain},
              {"type", "http"},
              {"status", "active"},
              {"target", target},
              {"preserveHost", true},
              {"preservePath", true},
              {"preserveQuery", true},
              {"preserveHeaders", true},
              {"verifyTls", verify},
              {"strategy", "primary_failover"}};
}

size_t OpenFds(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

size_t RssKib(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto p = status.find("VmRSS:");
  return p == std::string::npos ? 0 : std::strtoul(status.c_str() + p + 6, nullptr, 10);
}

class ProxyHttp3Gtls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"gtlsclient", "nginx", "openssl", "curl"})
      if (!HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
    origin_port_ = FreeTcpPort();
    nginx_ = std::make_unique<NginxServer>(setup_.dir, "origin",
                                           fmt::format(R"(  server {{
    listen 127.0.0.1:{0};
    location / {{ return 200 "page $request_uri host=$host proto=$http_x_forwarded_proto"; }}
  }})",
                                                       origin_port_),
                                           std::vector<int>{origin_port_});
    ASSERT_TRUE(nginx_->ok);
    // Little held back in the allocator's quarantine, so memory measures what is in use.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    daemon_ = std::make_unique<DaemonProcess>(
        setup_, "daemon.log", std::map<std::string, std::string>{{"HTTP_HOST", "127.0.0.1"}, {"ASAN_OPTIONS", asan}});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitForLog("Proxy: HTTP server listening on")) << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitForLog("Proxy: Starting HTTP/3 server on")) << daemon_->Log();
    PutKey(setup_, "/proxies/site.test", Site("site.test", "127.0.0.1:" + std::to_string(origin_port_)));
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    // A leak found at exit fails the daemon's exit status.
    EXPECT_EQ(daemon_->WaitExit(), 0) << daemon_->Log();
    EXPECT_EQ(daemon_->Log().find("HTTP/3 server error"), std::string::npos) << daemon_->Log();
  }
  GtlsFetch Fetch(const std::string& sni, const std::string& path, bool quiet = false) {
    return GtlsClient(setup_.https_port, sni, "https://" + sni + path, quiet);
  }

  DaemonSetup setup_;
  int origin_port_ = 0;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// gtlsclient names "localhost" as the server when it dials an address, so
// the stored certificate is the one for that name.
TEST_F(ProxyHttp3Gtls, FetchesAProxiedPageWithTheCertificateOfItsName) {
  auto before = Fetch("site.test", "/page");
  EXPECT_EQ(before.exit_code, 0) << before.output.substr(0, 4000);
  EXPECT_FALSE(before.handshake.empty());
  EXPECT_EQ(before.handshake.find("stored-local"), std::string::npos);
  auto made = RunChild(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
       "-subj", "/CN=stored-local", "-keyout", setup_.dir.File("local.key"), "-out", setup_.dir.File("local.crt")},
      {}, "", std::chrono::seconds(20));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  PutKey(setup_, "/certs/localhost",
         Json{{"id", "localhost"},
              {"domain", "localhost"},
              {"state", "active"},
              {"publicKey", ReadFile(setup_.dir.File("local.crt"))},
              {"privateKey", ReadFile(setup_.dir.File("local.key"))}});
  GtlsFetch f;
  for (int i = 0; i < 50; ++i) {  // the change notification runs on its own thread
    f = Fetch("site.test", "/page?q=1");
    if (f.handshake.find("stored-local") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(f.exit_code, 0) << f.output.substr(0, 4000);
  EXPECT_NE(f.handshake.find("stored-local"), std::string::npos);
  EXPECT_EQ(f.status, 200);
  // The handler saw a TLS request: forwarding says so to the origin.
  EXPECT_EQ(f.body, "page /page?q=1 host=site.test proto=https");
  // A host without a record still gets the entry's answer over HTTP/3.
  auto other = Fetch("other.test", "/");
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_EQ(other.status, 404);
}

TEST_F(ProxyHttp3Gtls, ManyFetchesInARowLeaveNoDescriptorsAndLittleMemoryBehind) {
  constexpr int kRounds = 3, kPerRound = 100;
  size_t fds[kRounds] = {}, rss[kRounds] = {};
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      if (i == 0) {
        auto f = Fetch("site.test", "/soak");
        EXPECT_EQ(f.body, "page /soak host=site.test proto=https") << f.output.substr(0, 4000);
        continue;
      }
      if (Fetch("site.test", "/soak", true).exit_code != 0) ++failed;
    }
    // Connections the clients closed are gone from the daemon before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fds[round] = OpenFds(daemon_->pid());
    rss[round] = RssKib(daemon_->pid());
  }
  EXPECT_EQ(failed, 0);
  // The first round warms pools and caches; after it nothing may grow with the count.
  EXPECT_LE(fds[2], fds[0] + 2) << fds[0] << " " << fds[1] << " " << fds[2];
  EXPECT_LT(rss[2], rss[0] + 32 * 1024) << rss[0] << " " << rss[1] << " " << rss[2] << " KiB";
}

TEST(ProxyHttp3Daemon, AnOriginThatAnnouncesHttp3IsReachedOverItAndFallenBackFromWhenItsUdpSideIsDown) {
  for (const char* p : {"curl", "caddy", "openssl"})
    if (!HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
  DaemonSetup setup;
  std::string cert = setup.dir.File("origin.pem"), key = setup.dir.File("origin.key");
  auto made = RunChild({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=origin.test", "-addext",
                        "subjectAltName=DNS:origin.test,IP:127.0.0.1"},
                       {}, "", std::chrono::seconds(30));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  int port = FreeTcpPort();
  const std::string site = "\trespond \"origin {http.request.proto} {http.request.host} {http.request.uri}\" 200";
  auto caddy = std::make_unique<CaddyServer>(setup.dir, "caddy", port, cert, key, site);
  ASSERT_TRUE(caddy->ok) << ReadFile(caddy->output());

  DaemonProcess daemon(setup, "daemon.log", {{"HTTP_HOST", "127.0.0.1"}, {"TOLVU_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Proxy: HTTP server listening on")) << daemon.Log();
  PutKey(setup, "/proxies/h3.test", Site("h3.test", "https://127.0.0.1:" + std::to_string(port)));
  auto get = [&](const std::string& path) {
    auto r = Curl(setup, {"-sS", "--max-time", "30", "-H", "Host: h3.test",
                          "http://127.0.0.1:" + std::to_string(setup.http_port) + path});
    return r.out + r.err;
  };
  std::string origin = "127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(get("/one"), "origin HTTP/2.0 h3.test /one");
  EXPECT_TRUE(daemon.WaitForLog("Proxy: Host " + origin + " supports H3 (Alt-Svc: h3=\":" + std::to_string(port)))
      << daemon.Log();
  EXPECT_EQ(get("/two"), "origin HTTP/3.0 h3.test /two");
  EXPECT_EQ(get("/three?x=1"), "origin HTTP/3.0 h3.test /three?x=1");
  EXPECT_EQ(caddy->Protocols("/one"), std::vector<std::string>{"HTTP/2.0"});
  EXPECT_EQ(caddy->Protocols("/two"), std::vector<std::string>{"HTTP/3.0"});
  EXPECT_EQ(daemon.Log().find("Proxy: H3 failed"), std::string::npos) << daemon.Log();

  // The same origin, now without its UDP side (and without announcing it).
  caddy.reset();
  caddy = std::make_unique<CaddyServer>(setup.dir, "caddy-tcp", port, cert, key, site, false);
  ASSERT_TRUE(caddy->ok) << ReadFile(caddy->output());
  EXPECT_EQ(get("/four"), "origin HTTP/2.0 h3.test /four");
  EXPECT_TRUE(daemon.WaitForLog("Proxy: H3 failed for " + origin + ", falling back to H1/H2: ")) << daemon.Log();
  EXPECT_EQ(caddy->Protocols("/four"), std::vector<std::string>{"HTTP/2.0"});
  // Still tried first: the host stays known, and the answer still arrives.
  EXPECT_EQ(get("/five"), "origin HTTP/2.0 h3.test /five");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Log();
}

}  // namespace
}  // namespace tolvu::test
