// The TCP proxy on loopback: real sockets on both sides, bytes checked end to
// end on the splice and the copy path, counting, failover and health marks,
// loops, stop, and the listeners following stored records.
#include "proxy/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/sha256.hpp"
#include "proxy/port_proxies.hpp"
#include "proxy/target_resolver.hpp"
#include "proxy/targets.hpp"
#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

// Counts as the metrics would get them.
struct Recorded : std::enable_shared_from_this<Recorded> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StreamRecord> rows;
  std::vector<std::string> ids, clients;  // the views above die with the call

  std::shared_ptr<const StreamRecorder> Recorder() {
    // Connections may end after the test: they keep this alive.
    return std::make_shared<const StreamRecorder>([self = shared_from_this()](const StreamRecord& r) {
      std::lock_guard l(self->mu);
      self->rows.push_back(r);
      self->ids.emplace_back(r.proxy_id);
      self->clients.emplace_back(r.client);
      self->cv.notify_all();
    });
  }
  std::vector<StreamRecord> Snapshot() {
    std::lock_guard l(mu);
    return rows;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return rows.size() >= n; });
  }
};

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until end of stream (or error); false when nothing arrives within the limit.
std::string ReadAll(int fd, int limit_ms = 10000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A backend on loopback that runs `serve` for each connection on its own thread.
class Backend {
 public:
  explicit Backend(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = test::ListenLoopback(64, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_.fetch_add(1);
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

void Echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!SendAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

models::Proxy TcpRecord(const std::string& id, int port, const std::string& target) {
  auto p = models::NewProxy(id, "tcp", target);
  p.id = id;
  p.port = port;
  return p;
}

class TcpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  StreamProxyDeps Deps(bool splice = true) {
    StreamProxyDeps d;
    d.cache = cache_.get();
    d.record = rec_->Recorder();
    d.splice = splice;
    return d;
  }
  test::TempDir dir_;
  std::unique_ptr<store::Cache> cache_ = store::NewCache(4, 1 << 20, dir_.path());
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
};

TEST_F(TcpProxyTest, TargetsBecomeCandidates) {
  // Internal names go through the resolver the daemon uses, over stored zone records.
  std::map<std::string, std::vector<models::DnsRecord>> zones;
  zones["zone"] = {models::NewDnsRecord("zone", "@", "A", "10.1.0.1", 60),
                   models::NewDnsRecord("zone", "www", "A", "10.9.9.9", 60),
                   models::NewDnsRecord("zone", "@", "AAAA", "fd00::1", 60)};
  zones["mail"] = {models::NewDnsRecord("mail", "@", "MX", "10.2.2.2", 60)};
  auto resolver = std::make_shared<TargetResolver>(
      [&zones](const std::string& zone) -> Result<std::vector<models::DnsRecord>> {
        auto it = zones.find(zone);
        if (it == zones.end()) return std::vector<models::DnsRecord>{};
        return it->second;
      },
      cache_.get());
  StreamProxyDeps d;
  d.resolve_targets = [resolver](const std::string& t) { return resolver->Resolve(t); };
  struct Case {
    std::string target;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.5", {"10.0.0.5:5432"}},
      {"tcp://10.0.0.5:6000", {"10.0.0.5:6000"}},
      {"2001:db8::5", {"[2001:db8::5]:5432"}},
      {"[2001:db8::5]:6000", {"[2001:db8::5]:6000"}},
      {"db.internal", {"db.internal:5432"}},
      {"zone", {"10.1.0.1:5432", "[fd00::1]:5432"}},
      {"tcp://zone:7000", {"10.1.0.1:7000", "[fd00::1]:7000"}},
      {"mail", {"mail:5432"}},  // a zone without apex addresses stays a host name
      {"nozone:7000", {"nozone:7000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveTcpTargets(d, c.target, 5432), c.want) << c.target;
}

TEST_F(TcpProxyTest, LoopTargets) {
  StreamProxyDeps d;
  d.own_addresses = {"192.0.2.10"};
  struct Case {
    std::string candidate;
    std::optional<int64_t> port;
    bool loop;
  } cases[] = {
      {"127.0.0.1:5432", 5432, true},          {"127.0.0.1:6000", 5432, false},
      {"localhost:5432", 5432, true},          {"192.0.2.10:5432", 5432, true},
      {"192.0.2.11:5432", 5432, false},        {"[::1]:5432", 5432, true},
      {"127.0.0.1:5432", std::nullopt, false}, {":5432", 5432, true},
  };
  for (const auto& c : cases) {
    auto r = IsPortLoopTarget(d, c.candidate, c.port);
    ASSERT_TRUE(r) << c.candidate << ": " << r.error().message();
    EXPECT_EQ(*r, c.loop) << c.candidate;
  }
  auto bad = IsPortLoopTarget(d, "no-such-host.invalid:5432", 5432);
  EXPECT_FALSE(bad);
}

TEST_F(TcpProxyTest, StartFailures) {
  auto p = TcpRecord("a.test", 0, "127.0.0.1:1");
  p.port.reset();
  auto r = TcpProxyListener::Start(Deps(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TCP proxy requires port to be specified");

  // A port held by a socket that does not share it.
  int held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = test::FreeTcpPort();
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  r = TcpProxyListener::Start(Deps(), TcpRecord("a.test", port, "127.0.0.1:1"));
  ::close(held);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("failed to create TCP listener on :{}: ", port)))
      << r.error().message();
}

// Both directions at once, large enough to fill every buffer on the way, on
// both paths; what arrives is checked byte for byte through digests.
TEST_F(TcpProxyTest, PipesBytesExactlyBothWays) {
  constexpr size_t kBytes = 48 << 20;
  std::string up(kBytes, '\0'), down(kBytes, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kBytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&up[i], &v, 8);
    v = rng();
    std::memcpy(&down[i], &v, 8);
  }
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "copy");
    std::string got_up;
    std::mutex mu;
    Backend b([&](int fd) {
      std::thread w([&] { SendAll(fd, down.data(), down.size()); });
      std::string r;
      char buf[65536];
      while (r.size() < kBytes) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.append(buf, static_cast<size_t>(n));
      }
      w.join();
      std::lock_guard l(mu);
      got_up = std::move(r);
    });
    int port = test::FreeTcpPort();
    auto l = TcpProxyListener::Start(Deps(splice), TcpRecord("pipe.test", port, fmt::format("127.0.0.1:{}", b.port())));
    ASSERT_TRUE(l) << l.error().message();
    size_t counted = rec_->Snapshot().size();
    int c = test::ConnectLoopback(port);
    ASSERT_GE(c, 0);
    std::thread w([&] { SendAll(c, up.data(), up.size()); });
    std::string got_down;
    char buf[65536];
    while (got_down.size() < kBytes) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_down.append(buf, static_cast<size_t>(n));
    }
    w.join();
    // The backend has everything once the client's bytes are through; its end closes the client.
    EXPECT_EQ(ReadAll(c), "");
    ::close(c);
    ASSERT_TRUE(rec_->WaitFor(counted + 1));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(got_up.size(), kBytes);
      EXPECT_EQ(Sha256Hex(got_up), Sha256Hex(up));
    }
    EXPECT_EQ(got_down.size(), kBytes);
    EXPECT_EQ(Sha256Hex(got_down), Sha256Hex(down));
    std::lock_guard lk(rec_->mu);
    const auto& row = rec_->rows.back();
    EXPECT_EQ(row.status, 200);
    EXPECT_EQ(rec_->ids.back(), "pipe.test");
    EXPECT_EQ(rec_->clients.back(), "127.0.0.1");
    EXPECT_EQ(row.bytes_up, kBytes);
    EXPECT_EQ(row.bytes_down, kBytes);
  }
}

// The client's end closes the backend too (no half-open connection is kept),
// and the connection is counted once.
TEST_F(TcpProxyTest, ClientEndClosesBackend) {
  std::atomic<bool> backend_saw_end{false};
  std::string backend_got;
  Backend b([&](int fd) {
    SendAll(fd, "hello", 5);
    backend_got = ReadAll(fd);
    backend_saw_end = true;
  });
  int port = test::FreeTcpPort();
  auto l = TcpProxyListener::Start(Deps(), TcpRecord("end.test", port, fmt::format("127.0.0.1:{}", b.port())));
  ASSERT_TRUE(l) << l.error().message();
  int c = test::ConnectLoopback(port);
  ASSERT_GE(c, 0);
  char buf[5];
  ASSERT_EQ(::recv(c, buf, 5, MSG_WAITALL), 5);
  ASSERT_TRUE(SendAll(c, "ping", 4));
  ::shutdown(c, SHUT_WR);  // a half-close is an end
  EXPECT_EQ(ReadAll(c), "");
  ::close(c);
  ASSERT_TRUE(rec_->WaitFor(1));
  for (int i = 0; i < 100 && !backend_saw_end; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(backend_saw_end);
  EXPECT_EQ(backend_got, "ping");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lk(rec_->mu);
  ASSERT_EQ(rec_->rows.size(), 1u);
  EXPECT_EQ(rec_->rows[0].status, 200);
  EXPECT_EQ(rec_->rows[0].bytes_up, 4u);
  EXPECT_EQ(rec_->rows[0].bytes_down, 5u);
}

// Failover to the second target, the first marked unhealthy so the next
// connection goes to the second first; no targets and no reachable target
// are counted without piping.
TEST_F(TcpProxyTest, TargetOrderFailoverAndRefusals) {
  Backend b(Echo);
  int dead = test::FreeTcpPort();  // nothing listens there
  int port = test::FreeTcpPort();
  std::string dead_target = fmt::format("127.0.0.1:{}", dead);
  auto rec = TcpRecord("fo.test", port, fmt::format("{},127.0.0.1:{}", dead_target, b.port()));
  rec.strategy = "primary_failover";
  auto l = TcpProxyListener::Start(Deps(), rec);
  ASSERT_TRUE(l) << l.error().message();
  for (int i = 0; i < 2; ++i) {
    int c = test::ConnectLoopback(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(SendAll(c, "abc", 3));
    char buf[3];
    ASSERT_EQ(::recv(c, buf, 3, MSG_WAITALL), 3);
    ::close(c);
  }
  ASSERT_TRUE(rec_->WaitFor(2));
  TargetHealth h(cache_.get());
  EXPECT_FALSE(h.IsHealthy("fo.test", dead_target));
  EXPECT_EQ(b.accepted(), 2);

  // No targets: accepted and closed at once, 502. Nothing reachable: 503.
  int p2 = test::FreeTcpPort(), p3 = test::FreeTcpPort();
  auto none = TcpProxyListener::Start(Deps(), TcpRecord("none.test", p2, ""));
  ASSERT_TRUE(none);
  auto unreachable = TcpProxyListener::Start(Deps(), TcpRecord("gone.test", p3, dead_target));
  ASSERT_TRUE(unreachable);
  for (int p : {p2, p3}) {
    int c = test::ConnectLoopback(p);
    ASSERT_GE(c, 0);
    EXPECT_EQ(ReadAll(c), "");
    ::close(c);
  }
  ASSERT_TRUE(rec_->WaitFor(4));
  std::lock_guard lk(rec_->mu);
  std::map<std::string, int> status;
  for (size_t i = 0; i < rec_->rows.size(); ++i) status[rec_->ids[i]] = rec_->rows[i].status;
  EXPECT_EQ(status["fo.test"], 200);
  EXPECT_EQ(status["none.test"], 502);
  EXPECT_EQ(status["gone.test"], 503);
}

// A target on the proxy's own port of this host is skipped as a loop.
TEST_F(TcpProxyTest, LoopTargetIsSkipped) {
  Backend b(Echo);
  int port = test::FreeTcpPort();
  std::string self = fmt::format("127.0.0.1:{}", port);
  auto rec = TcpRecord("loop.test", port, fmt::format("{},127.0.0.1:{}", self, b.port()));
  rec.strategy = "primary_failover";  // the loop candidate is tried first
  auto l = TcpProxyListener::Start(Deps(), rec);
  ASSERT_TRUE(l);
  int c = test::ConnectLoopback(port);
  ASSERT_TRUE(SendAll(c, "x", 1));
  char ch = 0;
  ASSERT_EQ(::recv(c, &ch, 1, MSG_WAITALL), 1);
  ::close(c);
  EXPECT_FALSE(TargetHealth(cache_.get()).IsHealthy("loop.test", self));
  EXPECT_EQ(b.accepted(), 1);
}

// Stopping leaves a piped connection working; the released port refuses new ones.
TEST_F(TcpProxyTest, StopKeepsPipedConnections) {
  Backend b(Echo);
  int port = test::FreeTcpPort();
  auto l = TcpProxyListener::Start(Deps(), TcpRecord("stop.test", port, fmt::format("127.0.0.1:{}", b.port())));
  ASSERT_TRUE(l);
  int c = test::ConnectLoopback(port);
  ASSERT_TRUE(SendAll(c, "1", 1));
  char ch;
  ASSERT_EQ(::recv(c, &ch, 1, MSG_WAITALL), 1);
  (*l)->Stop(true);
  EXPECT_EQ(test::ConnectLoopback(port), -1);
  ASSERT_TRUE(SendAll(c, "2", 1));
  ASSERT_EQ(::recv(c, &ch, 1, MSG_WAITALL), 1);
  EXPECT_EQ(ch, '2');
  ::close(c);
  // Its end is counted once the loop is done with it, and with this test's cache.
  EXPECT_TRUE(rec_->WaitFor(1));
}

// The listeners follow stored records: set starts or moves, delete closes,
// taken ports are refused, a record turned into another type stops.
TEST_F(TcpProxyTest, ListenersFollowRecords) {
  Backend b(Echo);
  int reserved = test::FreeTcpPort();
  SocketRegistry registry;
  StreamProxyDeps d = Deps();
  d.sockets = &registry;
  PortProxies ports(d, {{reserved, "API"}});
  std::string target = fmt::format("127.0.0.1:{}", b.port());
  int p1 = test::FreeTcpPort(), p2 = test::FreeTcpPort();
  auto roundtrip = [&](int port) {
    int c = test::ConnectLoopback(port);
    if (c < 0) return false;
    bool ok = SendAll(c, "z", 1);
    char ch = 0;
    ok = ok && ::recv(c, &ch, 1, MSG_WAITALL) == 1 && ch == 'z';
    ::close(c);
    return ok;
  };
  auto set = [&](const models::Proxy& p) {
    ports.HandleChange(store::EventType::kSet, "/proxies/" + p.id, *p.ToJsonText(), "");
  };

  ports.StartStored(
      {TcpRecord("a.test", p1, target), TcpRecord("b.test", p1, target), TcpRecord("c.test", reserved, target)});
  EXPECT_EQ(ports.TcpPorts(), (std::map<std::string, int>{{"a.test", p1}}));
  EXPECT_TRUE(roundtrip(p1));

  set(TcpRecord("a.test", p2, target));  // moved: the old port closes
  EXPECT_EQ(ports.TcpPorts(), (std::map<std::string, int>{{"a.test", p2}}));
  EXPECT_TRUE(roundtrip(p2));
  EXPECT_FALSE(roundtrip(p1));

  auto http = TcpRecord("a.test", p2, target);
  http.type = "http";
  set(http);
  EXPECT_TRUE(ports.TcpPorts().empty());
  EXPECT_FALSE(roundtrip(p2));

  set(TcpRecord("a.test", p2, target));
  EXPECT_TRUE(roundtrip(p2));
  ports.HandleChange(store::EventType::kDelete, "/proxies/a.test", "", *TcpRecord("a.test", p2, target).ToJsonText());
  EXPECT_TRUE(ports.TcpPorts().empty());
  EXPECT_FALSE(roundtrip(p2));
  // A delete that arrives without the old record (replicated) still closes the port.
  set(TcpRecord("a.test", p2, target));
  EXPECT_TRUE(roundtrip(p2));
  ports.HandleChange(store::EventType::kDelete, "/proxies/a.test", "", "");
  EXPECT_TRUE(ports.TcpPorts().empty());
  EXPECT_FALSE(roundtrip(p2));

  // Undecodable values change nothing.
  set(TcpRecord("d.test", p1, target));
  ports.HandleChange(store::EventType::kSet, "/proxies/x", "{not json", "");
  ports.HandleChange(store::EventType::kDelete, "/proxies/x", "", "{not json");
  EXPECT_EQ(ports.TcpPorts(), (std::map<std::string, int>{{"d.test", p1}}));

  // A stop keeps the registry's socket: the next start serves the same one.
  ports.Stop();
  EXPECT_TRUE(registry.Holds(SocketRegistry::TcpKey("", p1)));
  int waiting = test::ConnectLoopback(p1);  // accepted by the kernel into the backlog
  EXPECT_GE(waiting, 0);
  ports.StartStored({TcpRecord("d.test", p1, target)});
  ASSERT_TRUE(SendAll(waiting, "w", 1));
  char ch = 0;
  EXPECT_EQ(::recv(waiting, &ch, 1, MSG_WAITALL), 1);
  ::close(waiting);
}

}  // namespace
}  // namespace tolvu::proxy
