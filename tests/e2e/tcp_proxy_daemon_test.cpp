// TCP proxies of the real daemon: records stored through the control API
// open their ports, carry nc and redis-cli to a local redis-server, move a
// gibibyte each way byte for byte on the splice and on the copy path, and
// close their port when deleted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Add(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A pseudo-random stream: every block differs, so a lost, doubled or
// reordered block changes the digest.
void FillBlock(std::string& block, uint64_t index) {
  uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&block[i], &x, 8);
  }
}

// Sends `total` bytes of the stream; returns their digest.
std::string SendStream(int fd, uint64_t total) {
  Digest d;
  std::string block(1 << 20, '\0');
  for (uint64_t sent = 0, i = 0; sent < total; ++i) {
    FillBlock(block, i);
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - sent));
    d.Add(block.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, block.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return "send failed";
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  return d.Hex();
}

// Reads to the end of the stream; the digest and the byte count.
std::pair<std::string, uint64_t> ReceiveStream(int fd) {
  Digest d;
  uint64_t total = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    d.Add(buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  return {d.Hex(), total};
}

// One-connection-at-a-time backend on loopback.
class Listener {
 public:
  Listener() { fd_ = ListenLoopback(8, port_); }
  ~Listener() { ::close(fd_); }
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TcpProxyDaemon : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {}) {
    env["HTTP_HOST"] = "127.0.0.1";
    daemon_ = std::make_unique<DaemonProcess>(setup_, "daemon.log", env);
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_TRUE(daemon_->WaitExit().has_value());
    }
  }
  void PutTcp(const std::string& id, int port, const std::string& target) {
    Json rec = {{"id", id},
                {"domain", id},
                {"type", "tcp"},
                {"status", "active"},
                {"target", target},
                {"port", port},
                {"strategy", "round_robin"}};
    auto put = CallApi(setup_, {.method = "PUT",
                                .path = "/v2/db/keys/proxies/" + id,
                                .body = Json{{"value", rec.dump()}}.dump(),
                                .socket = true});
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_TRUE(daemon_->WaitForLog(fmt::format("Proxy: TCP listener started for {} on port {}", id, port)))
        << daemon_->Log();
  }

  void PutKey(const std::string& key, const Json& value) {
    auto put = CallApi(
        setup_,
        {.method = "PUT", .path = "/v2/db/keys" + key, .body = Json{{"value", value.dump()}}.dump(), .socket = true});
    ASSERT_EQ(put.status, 200) << key << ": " << put.body;
  }
  // The "30s" window of a proxy's metrics once `done` holds for it (samples are
  // taken every 300 ms here; a read is remembered 10 s, so this may take a while).
  Json MetricsWhen(const std::string& id, const std::function<bool(const Json&)>& done) {
    return ProxyMetricsWhen(setup_, id, done);
  }

  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// A target named in the stored internal DNS reaches the zone's apex address;
// each connection is one count in the proxy's metrics, read through the API,
// with the bytes moved each way; a connection no target takes counts as 503.
TEST_F(TcpProxyDaemon, InternalNamesAndCountsInTheMetrics) {
  Start({{"TOLVU_PROXY_METRICS_INTERVAL", "300ms"}});
  Listener backend;
  PutKey("/dns/backend/records/apex",
         Json{{"id", "apex"}, {"dnsId", "backend"}, {"name", "@"}, {"type", "A"}, {"value", "127.0.0.1"}, {"ttl", 60}});
  int port = FreeTcpPort();
  PutTcp("named.test", port, fmt::format("tcp://backend:{}", backend.port()));

  const std::string up(70000, 'u'), down(123456, 'd');
  int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  int b = backend.Accept();
  ASSERT_GE(b, 0) << daemon_->Log();
  std::string got_up, got_down;
  std::thread backend_side([&] {
    char buf[65536];
    while (got_up.size() < up.size()) {
      ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_up.append(buf, static_cast<size_t>(n));
    }
    for (size_t off = 0; off < down.size();) {
      ssize_t w = ::send(b, down.data() + off, down.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(b, SHUT_WR);
  });
  for (size_t off = 0; off < up.size();) {
    ssize_t w = ::send(c, up.data() + off, up.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(w, 0);
    off += static_cast<size_t>(w);
  }
  char buf[65536];
  for (;;) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got_down.append(buf, static_cast<size_t>(n));
  }
  backend_side.join();
  ::close(c);
  ::close(b);
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);

  Json w = MetricsWhen("named.test", [](const Json& j) { return j["requests"] == 1; });
  EXPECT_EQ(w["requests"], 1) << w.dump();
  EXPECT_EQ(w["statusCodes"], Json({{"2xx", 1}})) << w.dump();
  EXPECT_EQ(w["bytesUp"], up.size()) << w.dump();
  EXPECT_EQ(w["bytesDown"], down.size()) << w.dump();
  EXPECT_EQ(w["uniqueIps"], 1) << w.dump();

  // Nothing listens behind this one: the client is closed and counted 503.
  int dead = FreeTcpPort();
  int refused_port = FreeTcpPort();
  PutTcp("refused.test", refused_port, fmt::format("127.0.0.1:{}", dead));
  int r = ConnectLoopback(refused_port);
  ASSERT_GE(r, 0);
  pollfd p{r, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(::recv(r, buf, sizeof buf, 0), 0);
  ::close(r);
  Json refused = MetricsWhen("refused.test", [](const Json& j) { return j["requests"] == 1; });
  EXPECT_EQ(refused["statusCodes"], Json({{"5xx", 1}})) << refused.dump();
  EXPECT_EQ(refused["bytesUp"], 0) << refused.dump();
}

TEST_F(TcpProxyDaemon, CarriesNcAndRedisCliAndDeleteClosesThePort) {
  for (const char* p : {"redis-server", "redis-cli", "nc"})
    if (!HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
  int redis_port = FreeTcpPort();
  BackgroundChild redis({"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--dir", setup_.dir.path(), "--loglevel", "warning"});
  ASSERT_TRUE(WaitForTcpPort(redis_port, std::chrono::seconds(20)));
  Start();
  int port = FreeTcpPort();
  PutTcp("redis.test", port, fmt::format("tcp://127.0.0.1:{}", redis_port));

  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)});
    return RunChild(args, {}, "", std::chrono::seconds(20));
  };
  EXPECT_EQ(cli({"SET", "greeting", "hello through the proxy"}).out, "OK\n");
  EXPECT_EQ(cli({"GET", "greeting"}).out, "hello through the proxy\n");
  // A value bigger than every buffer on the way.
  std::string big(3 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  auto set = RunChild({"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port), "-x", "SET", "big"}, {}, big,
                      std::chrono::seconds(20));
  EXPECT_EQ(set.out, "OK\n") << set.err;
  auto get = RunChild({"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(redis_port), "--no-raw", "STRLEN", "big"},
                      {}, "", std::chrono::seconds(20));
  EXPECT_EQ(get.out, "(integer) " + std::to_string(big.size()) + "\n");

  // nc speaks the protocol by hand. Its input stays open until the answers are
  // in: nc half-closes at the end of its input, and a half-close ends the
  // proxied connection both ways.
  auto nc = RunChild(
      {"sh", "-c", fmt::format("(printf 'PING\\r\\nGET greeting\\r\\n'; sleep 1) | nc -q 0 127.0.0.1 {}", port)}, {},
      "", std::chrono::seconds(20));
  EXPECT_EQ(nc.out, "+PONG\r\n$23\r\nhello through the proxy\r\n") << nc.err;

  auto del = CallApi(setup_, {.method = "DELETE", .path = "/v2/db/keys/proxies/redis.test", .socket = true});
  ASSERT_EQ(del.status, 200) << del.body;
  ASSERT_TRUE(daemon_->WaitForLog("Proxy: TCP proxy stopped for redis.test")) << daemon_->Log();
  EXPECT_EQ(ConnectLoopback(port), -1) << "the deleted proxy's port still accepts";
  EXPECT_NE(cli({"PING"}).exit_code, 0);
}

// Two joined members: a record stored on one opens the port on both (they
// share it through SO_REUSEPORT here, being on one host), and deleting it on
// the other closes it on both.
TEST_F(TcpProxyDaemon, DeletingTheRecordClosesThePortOnEveryMember) {
  Start();
  auto cfg = JsonParse(ReadFile(setup_.ConfigDir() + "/config.json"));
  ASSERT_TRUE(cfg);
  std::string token = (*cfg)["cluster"].value("token", "");
  ASSERT_FALSE(token.empty());
  DaemonSetup second_setup;
  DaemonProcess second(second_setup, "daemon.log",
                       {{"HTTP_HOST", "127.0.0.1"},
                        {"CLUSTER_PEERS", "127.0.0.1:" + std::to_string(setup_.api_port + 1)},
                        {"CLUSTER_TOKEN", token}});
  ASSERT_TRUE(second.WaitReady()) << second.Log();
  bool joined = false;
  for (int i = 0; i < 300 && !joined; ++i) {
    auto a = CallApi(setup_, {.path = "/v2/servers", .socket = true});
    joined = a.json && (*a.json)["members"].size() == 2;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(joined) << second.Log();

  Listener backend;
  int port = FreeTcpPort();
  PutTcp("shared.test", port, fmt::format("127.0.0.1:{}", backend.port()));
  const std::string started = fmt::format("Proxy: TCP listener started for shared.test on port {}", port);
  ASSERT_TRUE(second.WaitForLog(started)) << second.Log();
  int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  int b = backend.Accept();
  ASSERT_GE(b, 0);
  ASSERT_EQ(::send(c, "ping", 4, MSG_NOSIGNAL), 4);
  char buf[8] = {};
  pollfd p{b, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(::recv(b, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(c);
  ::close(b);

  auto del = CallApi(second_setup, {.method = "DELETE", .path = "/v2/db/keys/proxies/shared.test", .socket = true});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(second.WaitForLog("Proxy: TCP proxy stopped for shared.test")) << second.Log();
  EXPECT_TRUE(daemon_->WaitForLog("Proxy: TCP proxy stopped for shared.test")) << daemon_->Log();
  EXPECT_EQ(ConnectLoopback(port), -1) << "a member still accepts on the deleted proxy's port";
  second.Signal(SIGTERM);
  EXPECT_TRUE(second.WaitExit().has_value());
}

// A gibibyte up (the client's end closes the backend after the last byte) and
// a gibibyte down (the backend's end closes the client), digests at both ends.
class TcpProxyGibibyte : public TcpProxyDaemon, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpProxyGibibyte, ByteExact) {
  std::map<std::string, std::string> env;
  if (!GetParam()) env["TOLVU_PROXY_TCP_NO_SPLICE"] = "1";
  Start(env);
  Listener backend;
  int port = FreeTcpPort();
  PutTcp("bulk.test", port, fmt::format("127.0.0.1:{}", backend.port()));

  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "client to backend" : "backend to client");
    int c = ConnectLoopback(port);
    ASSERT_GE(c, 0);
    int b = backend.Accept();
    ASSERT_GE(b, 0);
    int sender = up ? c : b, receiver = up ? b : c;
    std::pair<std::string, uint64_t> got;
    std::thread r([&] { got = ReceiveStream(receiver); });
    std::string sent = SendStream(sender, kGiB);
    ::shutdown(sender, SHUT_WR);
    r.join();
    ::close(c);
    ::close(b);
    EXPECT_EQ(got.second, kGiB);
    EXPECT_EQ(got.first, sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TcpProxyGibibyte, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

}  // namespace
}  // namespace tolvu::test
