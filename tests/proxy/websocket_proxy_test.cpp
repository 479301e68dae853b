// Websocket pass-through: a Beast echo origin on loopback reached through the
// real proxy servers, with Beast clients over ws and wss.
#include "proxy/websocket_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>

#include "http/server.hpp"
#include "http/websocket.hpp"
#include "models/proxy.hpp"
#include "models/repository.hpp"
#include "proxy/service.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"
#include "tests/proxy/proxy_fixture.hpp"
#include "tests/proxy/test_certs.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

// What the origin does with a connection.
enum class OriginMode { kEcho, kRefuse200, kSilent };

// A websocket echo server on loopback (plain or TLS). "bye" makes it close
// the websocket itself; every connection opens with a "hello" message sent
// right after the 101 answer.
class EchoOrigin {
 public:
  // Binding to port 0 lets the system pick a free port, which is read back before the constructor
  // returns, so Addr() is usable at once. The first accept has to be queued before the thread
  // starts, because io_.run() returns as soon as it has no work.
  explicit EchoOrigin(bool tls = false, OriginMode mode = OriginMode::kEcho) : tls_(tls), mode_(mode) {
    if (tls_) {
      auto pem = test::MakeSelfSigned("origin.test");
      ssl_.use_certificate_chain(asio::buffer(pem.cert));
      ssl_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join must come before the members go, since the thread uses them. Coroutines still waiting
  // at that point, such as those of a silent origin, are not run to their end but destroyed
  // together with io_.
  ~EchoOrigin() {
    io_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Returns a copy made under the lock, because the origin's thread overwrites last_ with each new
  // request.
  bhttp::request<bhttp::string_body> LastRequest() {
    std::lock_guard l(mu_);
    return last_;
  }
  int port = 0;
  // Counts the upgrade requests read in full, whatever the mode does with them next. It goes up
  // after last_ is stored, so a test that sees the count can also read the request.
  std::atomic<int> handshakes{0};

 private:
  // Each accepted connection queues the next accept, so the chain goes on until an accept fails.
  // TLS handshakes run on their own and do not hold up the connections behind them.
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      if (tls_) {
        // The handshake's handler shares ownership of the stream, which would otherwise be gone
        // when this function returns. Once the handshake is done the stream moves into the
        // coroutine.
        auto st = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), ssl_);
        st->async_handshake(asio::ssl::stream_base::server, [this, st](beast::error_code hec) {
          if (!hec) asio::co_spawn(io_, Serve(std::move(*st)), asio::detached);
        });
      } else {
        asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
      }
      Accept();
    });
  }
  // The upgrade request is read as plain HTTP first, so that it can be recorded and refused, and
  // is then handed to async_accept, which does not read it again. as_tuple turns errors into
  // return values, so a peer that leaves ends the coroutine quietly instead of by an exception.
  template <class S>
  asio::awaitable<void> Serve(S stream) {
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    auto [rec, rn] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard l(mu_);
      last_ = req;
    }
    ++handshakes;
    if (mode_ == OriginMode::kSilent) {
      // The wait keeps the connection open without occupying the origin's only thread, so hundreds
      // of connections can be silent at once. 30 s is longer than the connect limits under test,
      // so it is the proxy that gives up first.
      asio::steady_timer t(io_, std::chrono::seconds(30));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (mode_ == OriginMode::kRefuse200) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
      co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    bws::stream<S> ws(std::move(stream));
    ws.read_message_max(8 << 20);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws.async_read(msg, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string text = beast::buffers_to_string(msg.data());
      if (text == "bye") {
        co_await ws.async_close(bws::close_reason(bws::close_code::going_away, "origin leaves"),
                                asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // Answers in the kind of the message received; without this line the text mode set for
      // "hello" would also apply to binary messages.
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  bool tls_;
  OriginMode mode_;
  // The acceptor is built on io_, so io_ has to be declared before it. The thread starts only in
  // the constructor's body, when mu_ and last_, declared after it, already exist.
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  bhttp::request<bhttp::string_body> last_;
};

// A synchronous websocket client; `tls` speaks wss to the proxy's TLS port.
class WsClient {
  // First: the streams below need them until their own end.
  asio::io_context io_;
  asio::ssl::context ssl_;

 public:
  // The client accepts whatever certificate the proxy shows; certificate checks in these tests
  // concern the proxy's connection to its target.
  WsClient() : ssl_(asio::ssl::context::tls_client) { ssl_.set_verify_mode(asio::ssl::verify_none); }
  // The upgrade answer's status (101 on success) and, when refused, the body.
  int Connect(int port, const std::string& host, bool tls, const std::string& target = "/chat",
              std::map<std::string, std::string> extra = {}) {
    tcp::socket sock(io_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    bws::response_type res;
    beast::error_code ec;
    // The stream keeps this function after Connect has returned, so it holds its own copy of the
    // extra headers. set replaces a header of the same name rather than adding a second one.
    auto decorate = [extra](bws::request_type& r) {
      r.set(bhttp::field::accept, "application/json");
      for (auto& [k, v] : extra) r.set(k, v);
    };
    if (tls) {
      wss_ = std::make_unique<bws::stream<asio::ssl::stream<tcp::socket>>>(std::move(sock), ssl_);
      // The server name is not sent unless it is set here, and it has to be set before the TLS
      // handshake starts.
      SSL_set_tlsext_host_name(wss_->next_layer().native_handle(), host.c_str());
      wss_->next_layer().handshake(asio::ssl::stream_base::client, ec);
      // A failed TLS handshake has no HTTP status to return, hence -1.
      if (ec) return -1;
      wss_->set_option(bws::stream_base::decorator(decorate));
      wss_->read_message_max(8 << 20);
      wss_->handshake(res, host, target, ec);
    } else {
      ws_ = std::make_unique<bws::stream<tcp::socket>>(std::move(sock));
      ws_->set_option(bws::stream_base::decorator(decorate));
      ws_->read_message_max(8 << 20);
      ws_->handshake(res, host, target, ec);
    }
    // A declined upgrade sets ec as well, but res then still holds the proxy's answer, so the
    // status and body are taken from res and ec is not looked at.
    refusal = res.body();
    return static_cast<int>(res.result_int());
  }
  // Runs f on the stream that Connect opened. f is compiled for both stream types, so it has to be
  // generic and return the same type for each. Connect must have been called before.
  template <class F>
  auto With(F f) {
    return ws_ ? f(*ws_) : f(*wss_);
  }
  void Send(const std::string& data, bool binary) {
    With([&](auto& ws) {
      ws.binary(binary);
      ws.write(asio::buffer(data));
      return 0;
    });
  }
  // The next message; error set at the end.
  std::string Read(beast::error_code& ec, bool* was_text = nullptr) {
    return With([&](auto& ws) {
      beast::flat_buffer b;
      // Beast handles control frames inside a read, so pongs and the peer's close are noticed only
      // while this call runs. A close by the peer ends it with ec set to closed.
      ws.read(b, ec);
      if (was_text) *was_text = ws.got_text();
      return beast::buffers_to_string(b.data());
    });
  }
  std::string refusal;
  // Connect fills one of these two. With looks at ws_ first, so a client object is meant for a
  // single connection.
  std::unique_ptr<bws::stream<tcp::socket>> ws_;
  std::unique_ptr<bws::stream<asio::ssl::stream<tcp::socket>>> wss_;
};

// Starts a whole proxy for each test, with a plain and a TLS port. cache_ points into proxy_ and
// is valid only while that lives; dir_ is declared first, so the directory is removed last.
class WebSocketProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<testing_fixture::ProxyFixture>(dir_, 1 << 20);
    ASSERT_TRUE(proxy_->ok);
    db_ = proxy_->db();
    cache_ = &proxy_->cache();
    http_port_ = proxy_->http_port;
    https_port_ = proxy_->https_port;
    ASSERT_TRUE(test::WaitForTcpPort(http_port_, std::chrono::seconds(5)));
    ASSERT_TRUE(test::WaitForTcpPort(https_port_, std::chrono::seconds(5)));
  }
  // Origins and clients are locals of the test body, so they are already gone when the proxy goes.
  void TearDown() override { proxy_.reset(); }
  // Stores a site whose targets are joined by commas in the order given. A failed assertion here
  // leaves only this helper, not the test that called it.
  void Site(const std::string& domain, std::vector<std::string> targets,
            std::function<void(models::Proxy&)> edit = {}) {
    std::string joined;
    for (auto& t : targets) joined += (joined.empty() ? "" : ",") + t;
    ASSERT_TRUE(proxy_->Site(domain, joined, edit));
  }
  // Health marks are looked up by the record's id, not by its domain, so the record is fetched
  // first. The answer is also false when there is no such record, so a false says something about
  // the target only if the site exists.
  bool Healthy(const std::string& domain, const std::string& target) {
    auto p = models::Repository<models::Proxy>(*db_).Get("/proxies/" + domain);
    if (!p) return false;
    return TargetHealth(cache_).IsHealthy(p->id, target);
  }

  test::TempDir dir_;
  std::unique_ptr<testing_fixture::ProxyFixture> proxy_;
  std::shared_ptr<store::Database> db_;
  store::Cache* cache_ = nullptr;
  int http_port_ = 0, https_port_ = 0;
};

// Both client schemes against both origin schemes: messages of each kind,
// one past 1 MiB, ping/pong, and a close by the client answered in kind.
TEST_F(WebSocketProxyTest, MessagesPingAndClientCloseOverWsAndWss) {
  EchoOrigin plain;
  EchoOrigin secure(true);
  // The origin's certificate is self-signed and would not pass verification.
  auto trusting = [](models::Proxy& p) { p.verifyTls = false; };
  Site("chat.test", {"http://" + plain.Addr()});
  Site("securechat.test", {"https://" + secure.Addr()}, trusting);
  // A bare target follows the client: TLS to the target behind a TLS client.
  Site("bare.test", {secure.Addr()}, trusting);
  struct Case {
    std::string host;
    bool client_tls;
  };
  // The order matters for the header checks after the loop: the last case to reach the plain
  // origin is chat.test over wss, which is why X-Forwarded-Proto is expected to be "https" there.
  for (const Case& c : {Case{"chat.test", false}, Case{"chat.test", true}, Case{"securechat.test", false},
                        Case{"securechat.test", true}, Case{"bare.test", true}}) {
    SCOPED_TRACE(c.host + (c.client_tls ? " over wss" : " over ws"));
    WsClient client;
    ASSERT_EQ(client.Connect(c.client_tls ? https_port_ : http_port_, c.host, c.client_tls), 101) << client.refusal;
    beast::error_code ec;
    bool text = false;
    EXPECT_EQ(client.Read(ec, &text), "hello");  // sent by the origin right behind its 101
    EXPECT_TRUE(text);
    client.Send("ping me back", false);
    EXPECT_EQ(client.Read(ec, &text), "ping me back");
    EXPECT_TRUE(text);
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // the string. The bytes 0xff and 0xfe are never valid UTF-8, so this could not pass as a text
    // message.
    std::string binary = std::string("\x00\x01\xff\xfe", 4) + "tail";
    client.Send(binary, true);
    EXPECT_EQ(client.Read(ec, &text), binary);
    EXPECT_FALSE(text);
    std::string big(1536 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes, so lost or swapped blocks could go unseen. i / 4096
    // shifts each 4 KiB block by one: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 in its
    // low eight bits.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    client.Send(big, true);
    EXPECT_EQ(client.Read(ec), big);
    ASSERT_FALSE(ec) << ec.message();

    bool ponged = false;
    client.With([&](auto& ws) {
      // Nothing calls this until the next read, so the pong is picked up during the Read of "after
      // ping" and has to arrive before that echo. The callback refers to ponged, which lives until
      // the end of this round.
      ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
        if (kind == bws::frame_type::pong && payload == "are you there") ponged = true;
      });
      ws.ping("are you there");
      return 0;
    });
    client.Send("after ping", false);
    EXPECT_EQ(client.Read(ec), "after ping");
    EXPECT_TRUE(ponged);

    client.With([&](auto& ws) {
      ws.close(bws::close_code::normal, ec);
      return 0;
    });
    EXPECT_FALSE(ec) << ec.message();  // the origin's close frame came back through the proxy
  }
  // The origin saw the forwarded headers of an HTTP request.
  auto req = plain.LastRequest();
  EXPECT_EQ(req[bhttp::field::upgrade], "websocket");
  EXPECT_EQ(req["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(req["X-Forwarded-Proto"], "https");
  EXPECT_EQ(req["X-Forwarded-Host"], "chat.test");
  EXPECT_EQ(req[bhttp::field::host], "chat.test");
  EXPECT_EQ(req.target(), "/chat");
}

TEST_F(WebSocketProxyTest, OriginCloseReachesTheClient) {
  EchoOrigin origin;
  Site("chat.test", {origin.Addr()});
  WsClient client;
  ASSERT_EQ(client.Connect(http_port_, "chat.test", false, "/room?x=1",
                           {{"Molvex-Recursions", "2"}, {"Sec-Websocket-Protocol", "chat"}}),
            101)
      << client.refusal;
  beast::error_code ec;
  EXPECT_EQ(client.Read(ec), "hello");
  client.Send("bye", false);
  (void)client.Read(ec);
  // closed means that a close frame arrived; a connection that was merely cut would give another
  // error.
  EXPECT_EQ(ec, bws::error::closed);
  client.With([&](auto& ws) {
    // Code and text are the ones the origin passed to async_close, so the proxy has to hand on the
    // content of the close frame and not make up its own.
    EXPECT_EQ(ws.reason().code, bws::close_code::going_away);
    EXPECT_EQ(std::string(ws.reason().reason.c_str()), "origin leaves");
    return 0;
  });
  auto req = origin.LastRequest();
  EXPECT_EQ(req.target(), "/room?x=1");
  EXPECT_EQ(req["Sec-WebSocket-Protocol"], "chat");
  EXPECT_EQ(req.count("Molvex-Recursions"), 0u);  // client-sent internal headers never reach a backend
}

TEST_F(WebSocketProxyTest, FailoverFromRefusingTargets) {
  EchoOrigin good;
  EchoOrigin says200(false, OriginMode::kRefuse200);
  // Nothing listens on this port, so connecting to it is refused.
  std::string dead = "127.0.0.1:" + std::to_string(test::FreeTcpPort());
  // The working target stands last, so the upgrade succeeds only after both others have been
  // tried: one fails at the connection, the other answers with a status that is not 101.
  Site("chat.test", {dead, says200.Addr(), good.Addr()});
  WsClient client;
  ASSERT_EQ(client.Connect(http_port_, "chat.test", false), 101) << client.refusal;
  beast::error_code ec;
  EXPECT_EQ(client.Read(ec), "hello");
  EXPECT_EQ(says200.handshakes.load(), 1);
  EXPECT_FALSE(Healthy("chat.test", dead));
  EXPECT_FALSE(Healthy("chat.test", says200.Addr()));
  EXPECT_TRUE(Healthy("chat.test", good.Addr()));

  // With the one target refusing, the client hears why.
  Site("single.test", {says200.Addr()});
  // Marks belong to a record id and a target, so the one says200 got under chat.test is not a mark
  // for single.test.
  WsClient refused;
  EXPECT_EQ(refused.Connect(http_port_, "single.test", false), 502);
  EXPECT_NE(refused.refusal.find("Bad gateway: backend rejected websocket upgrade, status 200"), std::string::npos)
      << refused.refusal;
  Site("none.test", {"127.0.0.1:" + std::to_string(test::FreeTcpPort())});
  WsClient nobody;
  EXPECT_EQ(nobody.Connect(http_port_, "none.test", false), 502);
  EXPECT_NE(nobody.refusal.find("Bad gateway: failed to connect to backend: "), std::string::npos) << nobody.refusal;
}

TEST_F(WebSocketProxyTest, TlsTargetIsVerifiedWhenAsked) {
  EchoOrigin secure(true);
  // The origin signs its own certificate, so no trusted issuer vouches for it and the connection
  // fails before an upgrade is sent. The client comes in over plain ws, so the failure can only
  // stem from the target's side.
  Site("strict.test", {"https://" + secure.Addr()}, [](models::Proxy& p) { p.verifyTls = true; });
  WsClient client;
  EXPECT_EQ(client.Connect(http_port_, "strict.test", false), 502);
  EXPECT_NE(client.refusal.find("Bad gateway: failed to connect to backend: "), std::string::npos) << client.refusal;
  EXPECT_NE(client.refusal.find("certificate verify failed"), std::string::npos) << client.refusal;
}

// Upgrades waiting on their target hold no thread: more handshakes pending
// on a silent target than the proxy's blocking pool has threads, and
// meanwhile a request that needs a pool step (a site's first lookup) and a
// new websocket are both served. Each pending one then ends at the connect
// limit (10 s) with a 502.
TEST_F(WebSocketProxyTest, PendingUpgradesLeaveThePoolFree) {
  EchoOrigin silent(false, OriginMode::kSilent);
  EchoOrigin echo;
  Site("silent.test", {silent.Addr()});
  // If each pending upgrade held a pool thread, at most 256 of the 300 would reach the target and
  // the count awaited below would never be met.
  constexpr int kPending = 300;  // the proxy's pool runs 256 steps at once
  // Sent over bare sockets, because WsClient::Connect blocks until the upgrade is answered and
  // could not leave hundreds of them open from one thread.
  const std::string handshake =
      "GET /chat HTTP/1.1\r\nHost: silent.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Closes the sockets on every way out of the test, including the early return of a failed
  // ASSERT.
  struct Fds : std::vector<int> {
    ~Fds() {
      for (int fd : *this) ::close(fd);
    }
  } fds;
  for (int i = 0; i < kPending; ++i) {
    int fd = test::ConnectLoopback(http_port_);
    if (fd < 0) break;
    fds.push_back(fd);
    if (::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(handshake.size())) break;
  }
  ASSERT_EQ(fds.size(), static_cast<size_t>(kPending));
  EXPECT_TRUE(test::WaitFor([&] { return silent.handshakes.load() == kPending; }, std::chrono::seconds(30)))
      << silent.handshakes.load() << " of " << kPending << " handshakes reached the target";

  testing_fixture::StepOrigin plain("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", {"plain"});
  Site("plain.test", {"127.0.0.1:" + std::to_string(plain.port)});
  auto got = proxy_->Curl({"-H", "Host: plain.test", proxy_->Plain("/")});
  EXPECT_NE(got.out.find("HTTP/1.1 200"), std::string::npos) << got.out << got.err;
  EXPECT_NE(got.out.find("\r\n\r\nplain"), std::string::npos) << got.out;

  Site("chat.test", {echo.Addr()});
  WsClient client;
  ASSERT_EQ(client.Connect(http_port_, "chat.test", false), 101) << client.refusal;
  beast::error_code ec;
  EXPECT_EQ(client.Read(ec), "hello");
  client.Send("still here", false);
  EXPECT_EQ(client.Read(ec), "still here");

  // Nothing of the pending ones has been answered meanwhile.
  int answered = 0;
  // With a timeout of 0 poll only looks and does not wait; a socket that was closed counts as
  // answered too. The check holds only if everything since the first upgrade took less than the 10
  // s limit.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++answered;
  }
  EXPECT_EQ(answered, 0);

  int refused = 0;
  for (int fd : fds) {
    // The receive timeout turns a missing answer into a wrong count instead of a test that hangs.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 502 ")) ++refused;
  }
  EXPECT_EQ(refused, kPending);
}

TEST(WebSocketTargetUrlTest, SchemesPathAndQuery) {
  // The target's own scheme decides, with http read as ws and https as wss; the client's TLS
  // matters only for a target without a scheme. The request path is appended to the target's path,
  // so "/base" and "/sock/x" give "/base/sock/x". The query is added on its own flag, even when
  // the path is left out.
  struct Case {
    std::string target;
    bool tls, path, query;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.5:9000", true, false, false, "wss://10.0.0.5:9000"},
           {"10.0.0.5:9000", false, false, false, "ws://10.0.0.5:9000"},
           {"http://10.0.0.5:9000", true, false, false, "ws://10.0.0.5:9000"},
           {"https://b.test", false, true, false, "wss://b.test/sock/x"},
           {"ws://b.test/base", true, true, true, "ws://b.test/base/sock/x?a=1"},
           {"wss://b.test", false, false, true, "wss://b.test?a=1"},
       }) {
    EXPECT_EQ(WebSocketTargetUrl(c.target, "/sock/x", "/sock/x?a=1", c.tls, c.path, c.query), c.want) << c.target;
  }
}

// An asynchronous writer that is no HTTP/1.1 exchange (as for HTTP/2 and
// HTTP/3): the head and the body as they were written.
class MemoryAsyncWriter final : public http::AsyncResponseWriter {
 public:
  explicit MemoryAsyncWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  http::Header& header() override { return headers_; }
  // The first status stands, and a body written without one counts as 200, so a status_code of 0
  // means that nothing was answered.
  void WriteHeader(int status) override {
    if (!status_code) status_code = status;
  }
  asio::awaitable<Result<size_t>> Write(std::string_view data) override {
    if (!status_code) status_code = 200;
    body.append(data);
    co_return data.size();
  }
  asio::awaitable<Status> Flush() override { co_return Ok(); }
  Status SendBody(std::shared_ptr<http::BodySource>) override { return Fail("not here"); }
  bool Refuse() override { return false; }
  asio::any_io_executor executor() const override { return ex_; }

  int status_code = 0;
  std::string body;

 private:
  asio::any_io_executor ex_;
  http::Header headers_;
};

// Wraps the forwarder's plain call as a coroutine. Only a reference to fwd is kept, so the
// forwarder must outlive the check.
LoopTargetCheck LoopCheckOf(const Forwarder& fwd) {
  return [&fwd](std::string_view t) -> asio::awaitable<Result<bool>> { co_return fwd.IsLoopTarget(t); };
}

// A writer that cannot be taken over is refused with the hijacking text, and
// no target is contacted or marked.
TEST(WebSocketForwardTest, UntakeableWriterIsRefusedWithoutTouchingTargets) {
  EchoOrigin origin;
  test::TempDir dir;
  auto cache = store::NewCache(4, 1 << 20, dir.File("cache"));
  ForwardDeps deps;
  deps.cache = cache.get();
  Forwarder fwd(deps);
  TargetHealth health(cache.get());
  auto record = models::NewProxy("chat.test", "http", origin.Addr());
  // The request is a complete websocket upgrade, so only the writer can be the reason for the
  // refusal.
  test::MemoryRequest req("GET", "/chat");
  req.in.headers->Set("Accept", "application/json");
  req.in.headers->Set("Upgrade", "websocket");
  req.in.headers->Set("Connection", "Upgrade");
  req.in.headers->Set("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.in.headers->Set("Sec-Websocket-Version", "13");
  asio::io_context io;
  MemoryAsyncWriter w(io.get_executor());
  EntryInfo info;
  info.address.client = "192.0.2.7";
  asio::co_spawn(io, ForwardWebSocket(w, req.in, record, info, deps, health, LoopCheckOf(fwd)), asio::detached);
  // The coroutine runs inside this call, on the test's own thread, and run returns once no work is
  // left, so w can be read afterwards without a lock.
  io.run();
  EXPECT_EQ(w.status_code, 502);
  EXPECT_NE(w.body.find("Bad gateway: response writer does not support hijacking for websocket"), std::string::npos)
      << w.body;
  EXPECT_EQ(origin.handshakes.load(), 0);
  EXPECT_TRUE(health.IsHealthy(record.id, origin.Addr()));
  cache->Stop();
}

// A target that accepts but never answers the handshake holds the client
// only for the connect limit.
TEST(WebSocketForwardTest, SilentTargetEndsAtTheConnectLimit) {
  EchoOrigin silent(false, OriginMode::kSilent);
  ForwardDeps deps;
  deps.connect_timeout = std::chrono::milliseconds(600);
  Forwarder fwd(deps);
  TargetHealth health(nullptr);
  auto record = models::NewProxy("chat.test", "http", silent.Addr());
  http::ServerOptions so;
  so.io_threads = 1;
  // The handler refers to locals of the test. They are declared before the server, so they are
  // destroyed after it.
  so.async_handler = [&](http::AsyncResponseWriter& w, http::IncomingRequest& r) -> asio::awaitable<void> {
    EntryInfo info;
    info.address.client = "127.0.0.1";
    co_await ForwardWebSocket(w, r, record, info, deps, health, LoopCheckOf(fwd));
  };
  http::HttpServer server(std::move(so));
  auto l = http::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  std::vector<http::Listener> ls;
  ls.push_back(std::move(*l));
  ASSERT_TRUE(server.Start(std::move(ls)));
  std::string addr = server.Addresses().at(0);
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto start = std::chrono::steady_clock::now();
  WsClient client;
  EXPECT_EQ(client.Connect(port, "chat.test", false), 502);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(client.refusal.find("failed to read websocket response: i/o timeout"), std::string::npos) << client.refusal;
  // Leaves a slow machine plenty of room above the 600 ms limit, yet stays well below the 30 s for
  // which the origin is silent, so an end brought about by the origin would not pass.
  EXPECT_LT(took, std::chrono::seconds(8));
  (void)server.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace tolvu::proxy
