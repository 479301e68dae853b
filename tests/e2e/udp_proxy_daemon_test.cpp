// UDP proxies of the real daemon: dig through a stored "udp" record to a local
// NSD with a configuration of the test's own, sessions expiring with shortened
// timers, and a restarted NSD reached again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

class Nsd {
 public:
  Nsd(const TempDir& dir, int port) : dir_(dir.File("nsd")), port_(port) {
    ::mkdir(dir_.c_str(), 0755);
    WriteFile(dir_ + "/example.test.zone",
              "$ORIGIN example.test.\n$TTL 300\n"
              "@ IN SOA ns1.example.test. admin.example.test. 1 3600 600 86400 300\n"
              "@ IN NS ns1.example.test.\nns1 IN A 127.0.0.1\nwww IN A 192.0.2.80\n");
    WriteFile(dir_ + "/nsd.conf",
              fmt::format("server:\n  ip-address: 127.0.0.1@{}\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"{}\"\n"
                          "  database: \"\"\n  pidfile: \"{}/nsd.pid\"\n  xfrdfile: \"{}/xfrd.state\"\n"
                          "  zonelistfile: \"{}/zone.list\"\n  logfile: \"{}/nsd.log\"\n  server-count: 1\n"
                          "  do-ip6: no\nremote-control:\n  control-enable: no\n"
                          "zone:\n  name: example.test\n  zonefile: example.test.zone\n",
                          port, dir_, dir_, dir_, dir_, dir_));
  }
  bool Start() {
    child_ = std::make_unique<BackgroundChild>(std::vector<std::string>{"nsd", "-d", "-c", dir_ + "/nsd.conf"});
    return WaitForTcpPort(port_, std::chrono::seconds(20));
  }
  // NSD's server processes outlive a killed main process for a moment and go on
  // answering: it is asked to stop, and stopped once its port is free.
  void Stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int fd = ConnectLoopback(port_);
      if (fd < 0) break;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    child_.reset();
  }
  ~Nsd() { Stop(); }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<BackgroundChild> child_;
};

// Sessions live this long unused: the session counts below are taken within it,
// so it has to outlast a few dig and ss starts on a loaded machine.
constexpr int kIdleMs = 4000;

class UdpProxyDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nsd", "dig", "ss"})
      if (!HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
    nsd_port_ = FreeTcpPort();
    nsd_ = std::make_unique<Nsd>(setup_.dir, nsd_port_);
    ASSERT_TRUE(nsd_->Start());
    daemon_ = std::make_unique<DaemonProcess>(
        setup_, "daemon.log",
        std::map<std::string, std::string>{{"HTTP_HOST", "127.0.0.1"},
                                           {"TOLVU_PROXY_UDP_IDLE_MS", std::to_string(kIdleMs)},
                                           {"TOLVU_PROXY_METRICS_INTERVAL", "300ms"}});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    port_ = FreeUdpPort();
    PutUdp("dns.test", port_, fmt::format("127.0.0.1:{}", nsd_port_));
  }
  void PutKey(const std::string& key, const Json& value) {
    auto put = CallApi(
        setup_,
        {.method = "PUT", .path = "/v2/db/keys" + key, .body = Json{{"value", value.dump()}}.dump(), .socket = true});
    ASSERT_EQ(put.status, 200) << key << ": " << put.body;
  }
  void PutUdp(const std::string& id, int port, const std::string& target) {
    PutKey("/proxies/" + id,
           Json{{"id", id}, {"domain", id}, {"type", "udp"}, {"status", "active"}, {"target", target}, {"port", port}});
    ASSERT_TRUE(daemon_->WaitForLog(fmt::format("Proxy: UDP listener started for {} on port {}", id, port)))
        << daemon_->Log();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_TRUE(daemon_->WaitExit().has_value());
    }
  }
  // dig from a fixed source port, so its queries share one session.
  std::string Dig(const std::string& name, int source_port) {
    return RunChild({"dig", "@127.0.0.1", "-p", std::to_string(port_), "-b", fmt::format("127.0.0.1#{}", source_port),
                     "+short", "+tries=1", "+time=3", name},
                    {}, "", std::chrono::seconds(20))
        .out;
  }
  // dig's whole output with the query it sent.
  std::string DigFull(int port, const std::string& name) {
    return RunChild({"dig", "@127.0.0.1", "-p", std::to_string(port), "+qr", "+tries=1", "+time=2", name}, {}, "",
                    std::chrono::seconds(20))
        .out;
  }
  // The "30s" window of a proxy's metrics once `done` holds for it (samples
  // every 300 ms; a read is remembered 10 s).
  Json MetricsWhen(const std::string& id, const std::function<bool(const Json&)>& done) {
    return ProxyMetricsWhen(setup_, id, done);
  }
  // The daemon's UDP sockets connected to NSD: one per session.
  int BackendSockets() {
    auto r = RunChild({"ss", "-Hun", "state", "connected", "dst", fmt::format("127.0.0.1:{}", nsd_port_)});
    int n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
  }

  DaemonSetup setup_;
  int nsd_port_ = 0;
  int port_ = 0;
  std::unique_ptr<Nsd> nsd_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(UdpProxyDaemon, DigThroughTheProxySessionsExpireAndARestartedNsdIsReached) {
  int src = FreeUdpPort();
  EXPECT_EQ(Dig("www.example.test", src), "192.0.2.80\n");
  EXPECT_EQ(Dig("ns1.example.test", src), "127.0.0.1\n");
  EXPECT_EQ(BackendSockets(), 1);  // both queries went through one session
  EXPECT_EQ(Dig("www.example.test", FreeUdpPort()), "192.0.2.80\n");
  EXPECT_EQ(BackendSockets(), 2);

  // Quiet for longer than the idle time plus a sweep (half the idle time): every session is gone.
  bool gone = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kIdleMs);
  while (!gone && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = BackendSockets() == 0;
  }
  EXPECT_TRUE(gone);

  // NSD goes away and comes back on the same port: the same client gets its answers again.
  EXPECT_EQ(Dig("www.example.test", src), "192.0.2.80\n");
  nsd_->Stop();
  EXPECT_EQ(Dig("www.example.test", src).find("192.0.2.80"), std::string::npos);
  ASSERT_TRUE(nsd_->Start());
  std::string again;
  for (int i = 0; i < 5 && again != "192.0.2.80\n"; ++i) again = Dig("www.example.test", src);
  EXPECT_EQ(again, "192.0.2.80\n");
}

// A target named in the stored internal DNS reaches NSD at the zone's apex
// address; the query and the answer are one count each in the proxy's
// metrics, read through the API, with their sizes as bytes up and down.
TEST_F(UdpProxyDaemon, InternalNamesAndCountsInTheMetrics) {
  PutKey("/dns/nsdhost/records/apex",
         Json{{"id", "apex"}, {"dnsId", "nsdhost"}, {"name", "@"}, {"type", "A"}, {"value", "127.0.0.1"}, {"ttl", 60}});
  int port = FreeUdpPort();
  PutUdp("named-dns.test", port, fmt::format("nsdhost:{}", nsd_port_));

  std::string out = DigFull(port, "www.example.test");
  ASSERT_NE(out.find("192.0.2.80"), std::string::npos) << out << daemon_->Log();
  auto number_after = [&](const std::string& label) -> uint64_t {
    size_t at = out.find(label);
    if (at == std::string::npos) return 0;
    return std::strtoull(out.c_str() + at + label.size(), nullptr, 10);
  };
  uint64_t sent = number_after(";; QUERY SIZE: "), rcvd = number_after("MSG SIZE  rcvd: ");
  ASSERT_GT(sent, 0u) << out;
  ASSERT_GT(rcvd, 0u) << out;

  Json w = MetricsWhen("named-dns.test", [](const Json& j) { return j["requests"] == 2; });
  EXPECT_EQ(w["requests"], 2) << w.dump();
  EXPECT_EQ(w["statusCodes"], Json({{"2xx", 2}})) << w.dump();
  EXPECT_EQ(w["bytesUp"], sent) << w.dump();
  EXPECT_EQ(w["bytesDown"], rcvd) << w.dump();
  // Addresses are unique per sample and the window sums its samples: the query and
  // its answer fall into two samples when a sample ends between them.
  EXPECT_GE(w["uniqueIps"], 1) << w.dump();
  EXPECT_LE(w["uniqueIps"], w["sampleCount"]) << w.dump();
  EXPECT_LE(w["uniqueIps"], 2) << w.dump();
}

}  // namespace
}  // namespace tolvu::test
