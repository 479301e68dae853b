// The HTTP/3 upstream client keeps its QUIC connections per loop and target:
// exchanges share one connection (one after another and at once), a
// connection without exchanges goes after its idle lifetime, one the target
// closed leaves the pool, and a request the target never saw on such a
// connection is sent again on a fresh one when that is harmless.
#include "http/h3_upstream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>

#include "foundation/reuse_port.hpp"
#include "http/h3_server.hpp"
#include "tests/http/pki_shared.hpp"

namespace tolvu::test {
namespace {

namespace asio = boost::asio;

// The server answering, and the one on which a request for "/hold" is not
// answered while it has a connection open.
std::atomic<http::H3Server*> g_server{nullptr};
std::atomic<http::H3Server*> g_holding{nullptr};

asio::awaitable<void> Handle(http::AsyncResponseWriter& w, http::IncomingRequest& r) {
  if (r.target == "/hold") {
    http::H3Server* server = g_server.load();
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (server == g_holding.load() && server->ActiveConnections() > 0) {
      t.expires_after(std::chrono::milliseconds(10));
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::string body = r.method + " " + r.target;
  if (r.target.starts_with("/big")) body.append(3u << 20, 'x');  // more than one stream window
  (void)co_await w.Write(body);                                  // a failed write ends the exchange anyway
}

class H3UpstreamPool : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS("openssl");
    ASSERT_TRUE(SharedPki().ok) << SharedPki().error;
    StartServer(0);
  }
  void StartServer(int port) {
    http::H3ServerOptions o;
    o.handler = Handle;
    o.loops = loops_;
    o.cert_pem = ReadFile(SharedPki().cert());
    o.key_pem = ReadFile(SharedPki().key());
    server_ = std::make_unique<http::H3Server>(std::move(o));
    g_server = server_.get();
    auto st = server_->Start("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(st) << st.error().message();
    port_ = SplitHostPort(server_->Address())->second;
  }
  http::UpstreamTarget Target(bool verify = false) const {
    return {"127.0.0.1", static_cast<uint16_t>(port_), true, verify};
  }
  // Runs the test's own loop until `done` holds (or 30 s).
  void RunUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ioc_.restart();
    while (!done() && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(50));
  }
  // Starts one exchange on the test's loop; its outcome lands in `out`.
  void Spawn(std::string path, std::string* out, bool* done, std::string method = "GET",
             http::UpstreamTarget target = {}) {
    if (target.host.empty()) target = Target();
    asio::co_spawn(
        ioc_,
        [this, path, out, done, method, target]() -> asio::awaitable<void> {
          http::Header h;
          h.Set("Host", "origin.test");
          http::UpstreamRequest req;
          req.method = method;
          req.target = path;
          req.headers = &h;
          auto r = co_await client_->RoundTrip(co_await asio::this_coro::executor, target, req);
          if (!r) {
            *out = "error: " + r.error().message();
          } else {
            std::string got, buf(65536, '\0');
            for (;;) {
              auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
              if (!n) {
                got += " error: " + n.error().message();
                break;
              }
              if (*n == 0) break;
              got.append(buf.data(), *n);
            }
            *out = got.size() > 64 ? got.substr(0, 64) + "+" + std::to_string(got.size() - 64) : got;
          }
          *done = true;
        },
        asio::detached);
  }
  std::string Fetch(std::string path, std::string method = "GET", http::UpstreamTarget target = {}) {
    std::string out = "unfinished";
    bool done = false;
    Spawn(path, &out, &done, method, target);
    RunUntil([&] { return done; });
    return out;
  }
  void MakeClient(http::H3UpstreamOptions o = {}) {
    o.ca_file = SharedPki().ca();
    client_ = std::make_unique<http::H3UpstreamClient>(o);
  }

  std::shared_ptr<http::EventLoops> loops_ = std::make_shared<http::EventLoops>(2);
  std::unique_ptr<http::H3Server> server_;
  int port_ = 0;
  asio::io_context ioc_;  // before the client: the client goes first
  std::unique_ptr<http::H3UpstreamClient> client_;
};

TEST_F(H3UpstreamPool, ExchangesOneAfterAnotherAndAtOnceShareOneConnection) {
  MakeClient();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch("/seq" + std::to_string(i)), "GET /seq" + std::to_string(i));
  EXPECT_EQ(client_->stats().dials.load(), 1u);
  EXPECT_EQ(client_->stats().reuses.load(), 4u);

  // Twelve at once, the first half on a fresh connection still shaking hands:
  // they wait for it rather than opening their own. Big answers overlap.
  constexpr int kAtOnce = 12;
  std::vector<std::string> out(kAtOnce);
  bool done[kAtOnce] = {};
  MakeClient();
  for (int i = 0; i < kAtOnce; ++i) Spawn((i % 2 ? "/big" : "/small") + std::to_string(i), &out[i], &done[i]);
  RunUntil([&] { return std::all_of(done, done + kAtOnce, [](bool d) { return d; }); });
  for (int i = 0; i < kAtOnce; ++i) {
    std::string want = "GET " + std::string(i % 2 ? "/big" : "/small") + std::to_string(i);
    if (i % 2) want = (want + std::string(64, 'x')).substr(0, 64) + "+" + std::to_string(want.size() + (3u << 20) - 64);
    EXPECT_EQ(out[i], want) << i;
  }
  EXPECT_EQ(client_->stats().dials.load(), 1u);
  EXPECT_EQ(client_->stats().active_exchanges.load(), 0);
  EXPECT_EQ(server_->stats().connections.load(), 2u);  // one per client

  // Another verify mode is another target.
  EXPECT_EQ(Fetch("/verified", "GET", Target(true)), "GET /verified");
  EXPECT_EQ(client_->stats().dials.load(), 2u);
  EXPECT_EQ(client_->stats().open_connections.load(), 2);
}

TEST_F(H3UpstreamPool, IdleConnectionsCloseAfterTheirLifetime) {
  http::H3UpstreamOptions o;
  o.idle_lifetime = std::chrono::milliseconds(300);
  MakeClient(o);
  EXPECT_EQ(Fetch("/a"), "GET /a");
  EXPECT_EQ(client_->stats().open_connections.load(), 1);
  RunUntil([&] { return client_->stats().open_connections.load() == 0; });
  EXPECT_EQ(client_->stats().open_connections.load(), 0);
  // Closed politely: the target lets it go too.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->ActiveConnections() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  EXPECT_EQ(Fetch("/b"), "GET /b");
  EXPECT_EQ(client_->stats().dials.load(), 2u);
}

TEST_F(H3UpstreamPool, AConnectionTheTargetClosedLeavesThePool) {
  MakeClient();
  EXPECT_EQ(Fetch("/a"), "GET /a");
  server_->Stop();
  // The target's CONNECTION_CLOSE reaches the pooled connection.
  RunUntil([&] { return client_->stats().open_connections.load() == 0; });
  EXPECT_EQ(client_->stats().open_connections.load(), 0);
  EXPECT_EQ(Fetch("/down").rfind("error: ", 0), 0u);
  StartServer(port_);
  EXPECT_EQ(Fetch("/b"), "GET /b");
  EXPECT_EQ(client_->stats().dials.load(), 3u);
  EXPECT_EQ(client_->stats().retries.load(), 0u);
}

// The target closes a pooled connection while a request on it waits for its
// answer: the request goes again on a fresh connection only when it is
// harmless to repeat.
TEST_F(H3UpstreamPool, ARequestOnAConnectionClosedUnderItIsSentAgainOnlyWhenHarmless) {
  struct Case {
    std::string method;
    bool answered;
  };
  for (const Case& c : {Case{"GET", true}, Case{"POST", false}}) {
    SCOPED_TRACE(c.method);
    MakeClient();
    EXPECT_EQ(Fetch("/first"), "GET /first");
    uint64_t seen = server_->stats().streams.load();
    std::string got = "unfinished";
    bool done = false;
    g_holding = server_.get();
    Spawn("/hold", &got, &done, c.method);
    RunUntil([&] { return server_->stats().streams.load() > seen; });
    ASSERT_GT(server_->stats().streams.load(), seen);
    // This loop does not run while the target goes away and comes back: the
    // close is read afterwards, on the pooled connection the request took.
    int port = port_;
    server_->Stop();
    StartServer(port);
    RunUntil([&] { return done; });
    EXPECT_EQ(client_->stats().dials.load(), c.answered ? 2u : 1u);
    if (c.answered) {
      EXPECT_EQ(got, c.method + " /hold");
      EXPECT_EQ(client_->stats().retries.load(), 1u);
    } else {
      EXPECT_EQ(got, "error: connection closed by the target");
      EXPECT_EQ(client_->stats().retries.load(), 0u);
      EXPECT_EQ(Fetch("/later", c.method), c.method + " /later");  // and the next one dials afresh
    }
  }
}

}  // namespace
}  // namespace tolvu::test
