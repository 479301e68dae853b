// The UDP proxy on loopback: sessions per client, answers from the proxy's
// port, counting, expiry with short timers, the bounded table, recovery after
// the backend refused, loops, and stop.
#include "proxy/udp_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "proxy/targets.hpp"
#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

struct Rows : std::enable_shared_from_this<Rows> {
  std::mutex mu;
  struct Row {
    std::string id;
    int status;
    std::string client;
    uint64_t down, up;
  };
  std::vector<Row> rows;
  std::shared_ptr<const StreamRecorder> Recorder() {
    return std::make_shared<const StreamRecorder>([self = shared_from_this()](const StreamRecord& r) {
      std::lock_guard l(self->mu);
      self->rows.push_back({std::string(r.proxy_id), r.status, std::string(r.client), r.bytes_down, r.bytes_up});
    });
  }
  std::vector<Row> Snapshot() {
    std::lock_guard l(mu);
    return rows;
  }
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int UdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Receives one datagram within the limit; the sender's port in `from_port`.
std::optional<std::string> Receive(int fd, int* from_port = nullptr, int limit_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limit_ms) <= 0) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  if (from_port) *from_port = ntohs(from.sin_port);
  return std::string(buf, static_cast<size_t>(n));
}

void SendTo(int fd, int port, const std::string& data) {
  sockaddr_in a = Loopback(port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Answers every datagram with "echo:" + payload; remembers the source ports it saw.
class EchoServer {
 public:
  explicit EchoServer(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    port_ = PortOf(fd_);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard l(mu_);
          sources_.insert(ntohs(from.sin_port));
          ++received_;
        }
        std::string out = "echo:" + std::string(buf, static_cast<size_t>(n));
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~EchoServer() { Close(); }
  void Close() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      ::close(fd_);
    }
  }
  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::set<int> sources() {
    std::lock_guard l(mu_);
    return sources_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::set<int> sources_;
  int received_ = 0;
};

models::Proxy UdpRecord(const std::string& id, int port, const std::string& target) {
  auto p = models::NewProxy(id, "udp", target);
  p.id = id;
  p.port = port;
  return p;
}

class UdpProxyTest : public ::testing::Test {
 protected:
  StreamProxyDeps Deps() {
    StreamProxyDeps d;
    d.cache = cache_.get();
    d.record = rows_->Recorder();
    return d;
  }
  test::TempDir dir_;
  std::unique_ptr<store::Cache> cache_ = store::NewCache(4, 1 << 20, dir_.path());
  std::shared_ptr<Rows> rows_ = std::make_shared<Rows>();
};

TEST_F(UdpProxyTest, StartNeedsAPort) {
  auto p = UdpRecord("u.test", 1, "127.0.0.1:1");
  p.port.reset();
  auto r = UdpProxyListener::Start(Deps(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UDP proxy requires port to be specified");
}

// Each client gets its own session and backend socket; the answer comes from
// the proxy's port; every datagram is counted once in its direction.
TEST_F(UdpProxyTest, SessionsPerClientAndCounting) {
  EchoServer echo;
  int port = test::FreeUdpPort();
  auto l = UdpProxyListener::Start(Deps(), UdpRecord("u.test", port, fmt::format("127.0.0.1:{}", echo.port())));
  ASSERT_TRUE(l) << l.error().message();
  int a = UdpSocket(), b = UdpSocket();
  int from = 0;
  SendTo(a, port, "one");
  EXPECT_EQ(Receive(a, &from), "echo:one");
  EXPECT_EQ(from, port);
  SendTo(b, port, "two!");
  EXPECT_EQ(Receive(b, &from), "echo:two!");
  SendTo(a, port, "three");
  EXPECT_EQ(Receive(a), "echo:three");
  EXPECT_EQ((*l)->SessionCount(), 2u);
  EXPECT_EQ(echo.sources().size(), 2u);  // two backend sockets

  auto rows = rows_->Snapshot();
  ASSERT_EQ(rows.size(), 6u);
  uint64_t up = 0, down = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.id, "u.test");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.client, "127.0.0.1");
    EXPECT_TRUE((r.up == 0) != (r.down == 0));
    up += r.up;
    down += r.down;
  }
  EXPECT_EQ(up, 3u + 4u + 5u);
  EXPECT_EQ(down, 8u + 9u + 10u);
  ::close(a);
  ::close(b);
}

// Quiet sessions go at the sweep; the next datagram opens a new one with a new source port.
TEST_F(UdpProxyTest, IdleSessionsExpire) {
  EchoServer echo;
  int port = test::FreeUdpPort();
  // The idle time is far above the gaps in the traffic below, so a slow turn of a loaded machine does not end it.
  UdpSettings s;
  s.idle = std::chrono::milliseconds(1500);
  s.sweep = std::chrono::milliseconds(250);
  auto l = UdpProxyListener::Start(Deps(), UdpRecord("x.test", port, fmt::format("127.0.0.1:{}", echo.port())), s);
  ASSERT_TRUE(l);
  int c = UdpSocket();
  SendTo(c, port, "a");
  EXPECT_EQ(Receive(c), "echo:a");
  // Traffic keeps it alive past the idle time.
  auto busy_until = std::chrono::steady_clock::now() + 2 * s.idle;
  while (std::chrono::steady_clock::now() < busy_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendTo(c, port, "k");
    EXPECT_EQ(Receive(c), "echo:k");
  }
  EXPECT_EQ((*l)->SessionCount(), 1u);
  EXPECT_EQ(echo.sources().size(), 1u);
  // Quiet: gone after the idle time and a sweep.
  auto quiet_since = std::chrono::steady_clock::now();
  while ((*l)->SessionCount() != 0 && std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*l)->SessionCount(), 0u);
  SendTo(c, port, "b");
  EXPECT_EQ(Receive(c), "echo:b");
  EXPECT_EQ(echo.sources().size(), 2u);
  ::close(c);
}

// A full table drops newcomers (503) and keeps serving its sessions.
TEST_F(UdpProxyTest, TableIsBounded) {
  EchoServer echo;
  int port = test::FreeUdpPort();
  UdpSettings s;
  s.max_sessions = 2;
  auto l = UdpProxyListener::Start(Deps(), UdpRecord("b.test", port, fmt::format("127.0.0.1:{}", echo.port())), s);
  ASSERT_TRUE(l);
  int c[3] = {UdpSocket(), UdpSocket(), UdpSocket()};
  SendTo(c[0], port, "0");
  EXPECT_EQ(Receive(c[0]), "echo:0");
  SendTo(c[1], port, "1");
  EXPECT_EQ(Receive(c[1]), "echo:1");
  SendTo(c[2], port, "2");
  EXPECT_EQ(Receive(c[2], nullptr, 300), std::nullopt);
  SendTo(c[0], port, "again");
  EXPECT_EQ(Receive(c[0]), "echo:again");
  EXPECT_EQ((*l)->SessionCount(), 2u);
  auto rows = rows_->Snapshot();
  int dropped = 0;
  for (const auto& r : rows) dropped += r.status == 503;
  EXPECT_EQ(dropped, 1);
  for (int fd : c) ::close(fd);
}

// A backend that went away refuses (ICMP): that session ends, and once the
// backend is back the client's next datagram reaches it through a fresh session.
TEST_F(UdpProxyTest, RecoversAfterBackendRestart) {
  auto echo = std::make_unique<EchoServer>();
  int backend_port = echo->port();
  int port = test::FreeUdpPort();
  auto l = UdpProxyListener::Start(Deps(), UdpRecord("r.test", port, fmt::format("127.0.0.1:{}", backend_port)));
  ASSERT_TRUE(l);
  int c = UdpSocket();
  SendTo(c, port, "before");
  EXPECT_EQ(Receive(c), "echo:before");
  echo.reset();
  SendTo(c, port, "lost");  // refused by the kernel: the session's socket learns it
  EXPECT_EQ(Receive(c, nullptr, 300), std::nullopt);
  for (int i = 0; i < 50 && (*l)->SessionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ((*l)->SessionCount(), 0u);
  EchoServer again(backend_port);
  ASSERT_TRUE(again.bound());
  std::optional<std::string> got;
  // Health marks may have put the only target last; it is still tried.
  for (int i = 0; i < 5 && !got; ++i) {
    SendTo(c, port, "after");
    got = Receive(c, nullptr, 500);
  }
  EXPECT_EQ(got, "echo:after");
  ::close(c);
}

// A target on the proxy's own port is a loop: dropped and counted 503; no targets also 503.
TEST_F(UdpProxyTest, LoopAndNoTargetsDrop) {
  int port = test::FreeUdpPort(), p2 = test::FreeUdpPort();
  auto loop = UdpProxyListener::Start(Deps(), UdpRecord("loop.test", port, "127.0.0.1"));
  ASSERT_TRUE(loop);
  auto none = UdpProxyListener::Start(Deps(), UdpRecord("none.test", p2, ""));
  ASSERT_TRUE(none);
  int c = UdpSocket();
  for (int p : {port, port, p2}) {
    SendTo(c, p, "q");
    EXPECT_EQ(Receive(c, nullptr, 200), std::nullopt);
  }
  auto rows = rows_->Snapshot();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.up, 1u);
  }
  EXPECT_EQ((*loop)->SessionCount(), 0u);
  EXPECT_FALSE(TargetHealth(cache_.get()).IsHealthy("loop.test", fmt::format("127.0.0.1:{}", port)));
  ::close(c);
}

// Stop closes the sessions and the port (released); nothing more is relayed.
TEST_F(UdpProxyTest, StopClosesSessionsAndPort) {
  EchoServer echo;
  int port = test::FreeUdpPort();
  auto l = UdpProxyListener::Start(Deps(), UdpRecord("s.test", port, fmt::format("127.0.0.1:{}", echo.port())));
  ASSERT_TRUE(l);
  int c = UdpSocket();
  SendTo(c, port, "x");
  EXPECT_EQ(Receive(c), "echo:x");
  auto t0 = std::chrono::steady_clock::now();
  (*l)->Stop(true);
  // Far below the session's idle time (60 s): the stop does not wait for the sessions to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  SendTo(c, port, "y");
  EXPECT_EQ(Receive(c, nullptr, 300), std::nullopt);
  // The port is free again.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ::close(c);
}

}  // namespace
}  // namespace tolvu::proxy
