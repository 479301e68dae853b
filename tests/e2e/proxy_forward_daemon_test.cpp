// The real daemon forwarding to a local nginx: targets named in the stored
// internal DNS, serverlets woken by a request, redirects followed or passed
// on, gzip answers decoded for clients that asked for no encoding.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"
#include "tests/support/nginx_server.hpp"

// Puts the daemon in front of one nginx that echoes the URI and Host it received, so an answer
// shows what the proxy really forwarded. The fixture starts nginx, then the daemon; Put, with Site
// and Apex built on it, stores records through the control API, and Get asks the plain proxy port
// for a site by its Host header. Records are stored before the request that needs them, except in
// the wake test, which adds the address only while a request is already waiting.
extern char** environ;

namespace tolvu::test {
namespace {

// Long enough to outlast the 5 s an internal name's miss is remembered, short
// enough for a test of the timeout answer.
constexpr int kWakeMs = 8000;

// Owns the nginx process and keeps the served text in memory for comparison. The constructor
// reports failure only through ok, so callers check that before using port.
class Origin {
 public:
  explicit Origin(const TempDir& dir) {
    port = FreeTcpPort();
    std::string d = dir.File("origin");
    ::mkdir(d.c_str(), 0755);
    ::mkdir((d + "/www").c_str(), 0755);
    ::mkdir((d + "/www/gz").c_str(), 0755);
    // Adds numbered rows until the text reaches 2 MiB (2u << 20 is 2097152 bytes), so it ends with
    // the first row that gets there.
    for (int i = 0; text.size() < (2u << 20); ++i) text += fmt::format("row {} of the text\n", i);
    WriteFile(d + "/www/gz/text.txt", text);
    // Doubled braces come out of fmt as single ones; {0} is the directory and {1} the port. With
    // absolute_redirect off the Location stays the bare /new, and /new itself is answered by the
    // catch-all location.
    server_ = std::make_unique<NginxServer>(dir, "origin",
                                            fmt::format(R"(  server {{
    listen 127.0.0.1:{1};
    absolute_redirect off;
    location /gz/ {{ gzip on; gzip_types text/plain; gzip_min_length 1; root {0}/www; }}
    location = /old {{ return 301 /new; }}
    location / {{ return 200 "origin uri=$request_uri host=$http_host"; }}
  }})",
                                                        d, port),
                                            std::vector<int>{port});
    ok = server_->ok;
  }
  int port = 0;
  bool ok = false;
  std::string text;

 private:
  std::unique_ptr<NginxServer> server_;
};

class ProxyForwardDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    if (!HaveProgram("nginx")) TOLVU_MISSING_PEER() << "nginx is not installed";
    origin_ = std::make_unique<Origin>(setup_.dir);
    ASSERT_TRUE(origin_->ok);
    daemon_ = std::make_unique<DaemonProcess>(
        setup_, "daemon.log",
        std::map<std::string, std::string>{{"HTTP_HOST", "127.0.0.1"},
                                           {"TOLVU_PROXY_WAKE_DEADLINE_MS", std::to_string(kWakeMs)}});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitForLog("Proxy: HTTP server listening on")) << daemon_->Log();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_TRUE(daemon_->WaitExit().has_value());
    }
  }
  // The key starts with a slash and is appended to the path as it is. A failed ASSERT leaves only
  // Put, so the calling test carries on with the failure recorded.
  void Put(const std::string& key, const Json& value) {
    auto r = CallApi(
        setup_,
        {.method = "PUT", .path = "/v2/db/keys" + key, .body = Json{{"value", value.dump()}}.dump(), .socket = true});
    ASSERT_EQ(r.status, 200) << key << ": " << r.body;
  }
  // preserveHost is on, so the origin's echo shows the name the client asked for rather than the
  // target's.
  void Site(const std::string& domain, const std::string& target, bool follow = false) {
    Put("/proxies/" + domain, Json{{"id", domain},
                                   {"domain", domain},
                                   {"type", "http"},
                                   {"status", "active"},
                                   {"target", target},
                                   {"preserveHost", true},
                                   {"preservePath", true},
                                   {"preserveQuery", true},
                                   {"preserveHeaders", true},
                                   {"followRedirects", follow},
                                   {"strategy", "primary_failover"}});
  }
  // The name @ means the zone itself, so the bare zone name, such as origin, resolves to
  // 127.0.0.1.
  void Apex(const std::string& zone, const std::string& id) {
    Put("/dns/" + zone + "/records/" + id,
        Json{{"id", id}, {"dnsId", zone}, {"name", "@"}, {"type", "A"}, {"value", "127.0.0.1"}, {"ttl", 60}});
  }
  // An answer without a keys list gives an empty result, which the polling loop in the wake test
  // treats as not there yet.
  std::vector<std::string> Keys(const std::string& pattern) {
    auto r = CallApi(setup_, {.path = "/v2/db/keys?prefix=" + pattern, .socket = true});
    std::vector<std::string> out;
    if (r.json && r.json->contains("keys"))
      for (const auto& k : (*r.json)["keys"]) out.push_back(k.get<std::string>());
    return out;
  }
  // The 30 s limit is well above kWakeMs, so the daemon's own timeout answer arrives before curl
  // gives up.
  ChildResult Get(const std::string& host, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-sS", "-i", "--max-time", "30", "-H", "Host: " + host};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(setup_.http_port) + path);
    return Curl(setup_, args);
  }
  std::string Target() const { return ":" + std::to_string(origin_->port); }

  DaemonSetup setup_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ProxyForwardDaemon, InternalNamesRedirectsAndGzip) {
  // Stored before any request for int.test: a lookup that came first would miss, and the miss
  // would be remembered.
  Apex("origin", "apex1");
  Site("int.test", "origin" + Target());
  Site("follow.test", "127.0.0.1" + Target(), true);
  Site("pass.test", "127.0.0.1" + Target());
  auto r = Get("int.test", "/hello");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out << r.err;
  EXPECT_NE(r.out.find("origin uri=/hello host=int.test"), std::string::npos) << r.out;

  // Get passes no -L, so a 200 with uri=/new means the proxy followed the redirect itself.
  r = Get("follow.test", "/old");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
  EXPECT_NE(r.out.find("origin uri=/new host=follow.test"), std::string::npos) << r.out;
  r = Get("pass.test", "/old");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 301")) << r.out;
  EXPECT_NE(r.out.find("Location: /new"), std::string::npos) << r.out;

  std::string body = setup_.dir.File("body");
  // Headers go to standard output and the body to a file, so the header search never touches the
  // text and the body can be compared byte for byte.
  auto g = RunChild({"curl", "-sS", "-D", "-", "-o", body, "--max-time", "30", "-H", "Host: pass.test",
                     "http://127.0.0.1:" + std::to_string(setup_.http_port) + "/gz/text.txt"},
                    {}, "", std::chrono::seconds(60));
  EXPECT_EQ(g.exit_code, 0) << g.err;
  EXPECT_EQ(g.out.find("Content-Encoding"), std::string::npos) << g.out;
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both 2 MiB strings.
  EXPECT_TRUE(ReadFile(body) == origin_->text);
}

TEST_F(ProxyForwardDaemon, WakingServerlet) {
  Put("/serverlets/web", Json{{"id", "web"}, {"name", "web"}, {"image", "nginx:alpine"}, {"ram", 128}, {"cpu", 100}});
  Put("/serverlets/idle", Json{{"id", "idle"}, {"name", "idle"}, {"image", "nginx:alpine"}, {"ram", 64}, {"cpu", 50}});
  Site("web.test", "serverlet-web" + Target());
  Site("idle.test", "serverlet-idle" + Target());

  // Nobody starts the instance: the client gets the timeout answer.
  auto r = Get("idle.test", "/");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 504")) << r.out << r.err;
  // The 8s in the message is kWakeMs, 8000 ms, passed to the daemon by SetUp.
  EXPECT_NE(r.out.find("The serverlet-idle did not wake up in time (8s)"), std::string::npos) << r.out;
  auto idle = Keys("/serverlets/idle/instances/*");
  // Must be an ASSERT, since idle[0] is read next.
  ASSERT_EQ(idle.size(), 1u);
  auto inst = CallApi(setup_, {.path = "/v2/db/keys" + idle[0], .socket = true});
  EXPECT_NE(inst.body.find("pending"), std::string::npos) << inst.body;

  // The instance comes up while the request waits: the retried pass reaches it.
  ChildResult woken;
  // The request blocks until the serverlet is reachable, so it runs on its own thread. That thread
  // writes woken, which is read only after the join.
  std::thread t([&] { woken = Get("web.test", "/app"); });
  std::vector<std::string> keys;
  // Polls for up to 100 times 50 ms, about 5 s of sleeping, to leave time before the 8 s wake
  // deadline.
  for (int i = 0; i < 100 && keys.empty(); ++i) {
    keys = Keys("/serverlets/web/instances/*");
    if (keys.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An EXPECT, because returning here would destroy a thread not yet joined and terminate the
  // whole test program.
  EXPECT_EQ(keys.size(), 1u);
  // The address record stands in for the started instance: from now on serverlet-web resolves to
  // the local nginx.
  Apex("serverlet-web", "apex1");
  t.join();
  EXPECT_TRUE(woken.out.starts_with("HTTP/1.1 200")) << woken.out << woken.err;
  EXPECT_NE(woken.out.find("origin uri=/app host=web.test"), std::string::npos) << woken.out;
  // Still one key: the retried pass must not have asked for a second instance.
  EXPECT_EQ(Keys("/serverlets/web/instances/*").size(), 1u);
}

}  // namespace
}  // namespace tolvu::test
