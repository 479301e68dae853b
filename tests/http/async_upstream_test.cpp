// The asynchronous upstream client against nginx origins (HTTP/1.1, and
// HTTP/2 over TLS by ALPN) and small raw servers that misbehave on purpose.
#include "http/async_upstream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/proxy/test_certs.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ResponsePtr = std::unique_ptr<AsyncUpstreamResponse>;

// What one exchange gave: status, protocol, the whole body or the error.
struct Got {
  int status = 0;
  std::string protocol;
  std::string body;
  std::string error;
  Header headers;
};

// `view_max` > 0: the body is taken by ReadView, at most that many bytes a
// time; `ask_end`: after each piece the answer is asked whether it ended,
// and the reading stops when it says so.
asio::awaitable<Got> Exchange(AsyncUpstreamClient& client, UpstreamTarget target, std::string method, std::string path,
                              std::string body = "", AsyncBodySource* rest = nullptr, int64_t body_length = -1,
                              size_t view_max = 0, bool ask_end = false) {
  Header h;
  h.Set("Host", "origin.test");
  UpstreamRequest req;
  req.method = method;
  req.target = path;
  req.headers = &h;
  req.prefix = body;
  req.rest = rest;
  req.body_length = body_length;
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await client.RoundTrip(ex, target, req);
  Got g;
  if (!r) {
    g.error = r.error().message();
    co_return g;
  }
  g.status = (*r)->status;
  g.protocol = (*r)->protocol;
  g.headers = (*r)->headers;
  std::string buf(65536, '\0');
  while (view_max > 0) {
    auto v = co_await (*r)->ReadView(view_max);
    if (!v) {
      g.error = v.error().message();
      co_return g;
    }
    if (v->size() > view_max) g.error = "a view longer than asked for";
    if (v->empty()) co_return g;
    g.body.append(*v);
    if (ask_end && (*r)->EndIfRead()) co_return g;
  }
  while (true) {
    auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      g.error = n.error().message();
      break;
    }
    if (*n == 0) break;
    g.body.append(buf.data(), *n);
  }
  co_return g;
}

// A body source that yields `total` bytes of 'x' in pieces.
class Generated final : public AsyncBodySource {
 public:
  explicit Generated(size_t total) : left_(total) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    taken_ += n;
    co_return n;
  }
  size_t taken() const { return taken_; }

 private:
  size_t left_;
  size_t taken_ = 0;
};

// A raw loopback server run on its own thread: `serve` gets each accepted socket.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    int p = 0;
    fd_ = test::ListenLoopback(16, p);
    port = static_cast<uint16_t>(p);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        accepted++;
        {
          std::lock_guard l(mu_);
          open_.push_back(c);
        }
        workers_.emplace_back([this, c] {
          serve_(c);
          ::shutdown(c, SHUT_RDWR);  // closed with the server: the number stays ours
          ended++;
        });
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      // Wakes workers still waiting on a connection the client keeps open.
      std::lock_guard l(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : open_) ::close(c);
  }
  uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};  // connections served and shut down

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<int> open_;
};

// Reads one request head (up to the blank line); false at the end of the stream.
bool ReadHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    got += c;
  }
  return true;
}

void SendAll(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// An origin that keeps the last request head it was sent and answers "ok".
class HeadRecordingOrigin {
 public:
  HeadRecordingOrigin()
      : server([this](int fd) {
          std::string got;
          char ch;
          while (got.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, &ch, 1, 0) != 1) return;
            got += ch;
          }
          {
            std::lock_guard l(mu_);
            head_ = got;
          }
          SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }) {}
  std::string Head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  std::mutex mu_;
  std::string head_;

 public:
  RawServer server;  // last, so it stops before what it writes to goes
};

class AsyncUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveProgram("nginx")) TOLVU_MISSING_PEER() << "nginx is not installed";
    plain_port_ = test::FreeTcpPort();
    tls_port_ = test::FreeTcpPort();
    short_port_ = test::FreeTcpPort();
    tls_short_port_ = test::FreeTcpPort();
    auto pem = test::MakeSelfSigned("origin.test");
    ASSERT_TRUE(test::WriteFile(dir_.File("o.crt"), pem.cert));
    ASSERT_TRUE(test::WriteFile(dir_.File("o.key"), pem.key, 0600));
    std::string www = dir_.File("nginx/www");
    std::string servers =
        fmt::format(R"(
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{0};
    keepalive_requests 10000;
    location /files/ {{ root {3}; }}
    location / {{ return 200 "plain method=$request_method len=$content_length host=$http_host"; }}
  }}
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {4};
    ssl_certificate_key {5};
    http2_max_concurrent_streams 128;
    location /files/ {{ root {3}; }}
    location /echo {{ return 200 "a=$http_x_a b=$http_x_b secret=$http_x_secret cookie=$http_cookie host=$http_host"; }}
    location / {{ return 200 "tls method=$request_method len=$content_length host=$http_host proto=$server_protocol"; }}
  }}
  server {{
    listen 127.0.0.1:{2};
    keepalive_timeout 1s;
    location / {{ return 200 "short"; }}
  }}
  server {{
    listen 127.0.0.1:{6} ssl;
    ssl_certificate {4};
    ssl_certificate_key {5};
    keepalive_timeout 1s;
    location / {{ return 200 "tls short proto=$server_protocol"; }}
  }}
)",
                    plain_port_, tls_port_, short_port_, www, dir_.File("o.crt"), dir_.File("o.key"), tls_short_port_);
    nginx_ = std::make_unique<test::NginxServer>(
        dir_, "nginx", servers, std::vector<int>{plain_port_, tls_port_, short_port_, tls_short_port_});
    ASSERT_TRUE(nginx_->ok);
    ::mkdir((www + "/files").c_str(), 0755);
    big_ = www + "/files/big.bin";
    if (FILE* f = std::fopen(big_.c_str(), "w")) {
      ASSERT_EQ(::ftruncate(fileno(f), kBig), 0);
      std::fclose(f);
    }
    guard_.emplace(ioc_.get_executor());
    loop_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (loop_.joinable()) {
      guard_.reset();
      ioc_.stop();
      loop_.join();
    }
    client_.reset();
    extra_.clear();
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc_, std::move(a), asio::use_future);
    EXPECT_EQ(f.wait_for(180s), std::future_status::ready);
    return f.get();
  }
  AsyncUpstreamClient& Client(UpstreamOptions o = {}) {
    if (!client_) client_ = std::make_unique<AsyncUpstreamClient>(o);
    return *client_;
  }
  UpstreamTarget Plain() const { return {"127.0.0.1", static_cast<uint16_t>(plain_port_), false, true}; }
  UpstreamTarget Tls() const { return {"127.0.0.1", static_cast<uint16_t>(tls_port_), true, false}; }

  static constexpr off_t kBig = 16LL << 20;  // many windows and buffers of either protocol
  test::TempDir dir_;
  std::unique_ptr<test::NginxServer> nginx_;
  int plain_port_ = 0, tls_port_ = 0, short_port_ = 0, tls_short_port_ = 0;
  std::string big_;
  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<AsyncUpstreamClient> client_;
  std::vector<std::unique_ptr<AsyncUpstreamClient>> extra_;
  std::thread loop_;
};

TEST(UpstreamTarget, PoolKeysTellEveryPartApart) {
  // Connections are pooled by key: targets that differ anywhere must not share one.
  const std::vector<UpstreamTarget> targets = {
      {"a.test", 80, false, true}, {"a.test", 8, false, true},     {"a.test", 800, false, true},
      {"a.test", 0, false, true},  {"a.test", 65535, false, true}, {"a.test", 6553, false, true},
      {"a.test", 80, true, true},  {"a.test", 80, false, false},   {"a.test", 80, true, false},
      {"b.test", 80, false, true}, {"a.tes", 80, false, true},     {"::1", 80, false, true},
      {"", 80, false, true},
  };
  std::set<std::string> keys;
  for (const auto& t : targets) {
    std::string appended = "before";
    t.AppendKey(appended);
    EXPECT_EQ(appended, "before" + t.Key()) << t.host << ":" << t.port;
    EXPECT_NE(t.Key().find(std::to_string(t.port)), std::string::npos) << t.Key();
    keys.insert(t.Key());
  }
  EXPECT_EQ(keys.size(), targets.size());
}

TEST_F(AsyncUpstreamTest, Http1KeepAliveReuseAndBodies) {
  auto& c = Client();
  struct Case {
    std::string method, body;
    size_t streamed;  // bytes from a body source after `body`
    int64_t length;   // declared whole length with a source (-1: chunked)
    std::string want;
  } cases[] = {
      {"GET", "", 0, -1, "plain method=GET len= host=origin.test"},
      {"POST", "hello", 0, -1, "plain method=POST len=5 "},
      {"PUT", "", 0, -1, "plain method=PUT len=0 "},
      {"POST", "ab", 300000, 300002, "plain method=POST len=300002 "},
      // Chunked: the exchanges after it on the same connection show its framing ended right.
      {"POST", "ab", 300000, -1, "plain method=POST len="},
  };
  for (auto& k : cases) {
    Generated src(k.streamed);
    auto g = Run(Exchange(c, Plain(), k.method, "/x", k.body, k.streamed ? &src : nullptr, k.length));
    EXPECT_EQ(g.error, "") << k.method;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.protocol, "HTTP/1.1");
    EXPECT_TRUE(g.body.starts_with(k.want)) << g.body;
    EXPECT_EQ(src.taken(), k.streamed);
  }
  // Every exchange after the first went over the same kept-alive connection.
  EXPECT_EQ(c.stats().dials, 1u);
  EXPECT_EQ(c.stats().reuses, std::size(cases) - 1);
  EXPECT_EQ(c.stats().idle_http1, 1);
}

// Each loop counts on its own: what several loops did at once adds up exactly.
TEST_F(AsyncUpstreamTest, CountsFromSeveralLoopsAddUp) {
  constexpr int kLoops = 4, kEach = 25;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  AsyncUpstreamClient c;  // goes before the loops its connections live on
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    done.push_back(asio::co_spawn(
        *loops.back(),
        [&]() -> asio::awaitable<std::string> {
          for (int n = 0; n < kEach; ++n) {
            for (const UpstreamTarget& t : {Plain(), Tls()}) {
              auto g = co_await Exchange(c, t, "GET", "/n");
              if (!g.error.empty() || g.status != 200) co_return g.error.empty() ? "status" : g.error;
            }
          }
          co_return "";
        },
        asio::use_future));
  }
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
  std::vector<std::string> errors;
  for (auto& d : done) errors.push_back(d.wait_for(180s) == std::future_status::ready ? d.get() : "not done");
  AsyncUpstreamStats s = c.stats();
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // One plain and one HTTP/2 connection per loop, every other exchange on them.
  EXPECT_EQ(s.dials, 2u * kLoops);
  EXPECT_EQ(s.reuses, 2u * kLoops * kEach - 2u * kLoops);
  EXPECT_EQ(s.retries, 0u);
  EXPECT_EQ(s.idle_http1, kLoops);
  EXPECT_EQ(s.open_http2, kLoops);
  EXPECT_EQ(s.active_exchanges, 0);
}

TEST_F(AsyncUpstreamTest, Http2ByAlpnMultiplexesStreamsOnOneConnection) {
  auto& c = Client();
  auto first = Run(Exchange(c, Tls(), "GET", "/a"));
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.protocol, "HTTP/2");
  EXPECT_EQ(first.body, "tls method=GET len= host=origin.test proto=HTTP/2.0");
  // Many exchanges at once, some with bodies, all on the one connection.
  auto many = Run([&]() -> asio::awaitable<std::vector<Got>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<Got>> fs;
    std::vector<std::unique_ptr<Generated>> srcs;
    for (int i = 0; i < 40; ++i) {
      srcs.push_back(std::make_unique<Generated>(i % 4 == 0 ? 200000 : 0));
      bool body = i % 4 == 0;
      fs.push_back(asio::co_spawn(ex,
                                  Exchange(c, Tls(), body ? "POST" : "GET", "/m" + std::to_string(i), body ? "12" : "",
                                           body ? srcs.back().get() : nullptr, body ? 200002 : -1),
                                  asio::use_future));
    }
    std::vector<Got> out;
    asio::steady_timer t(ex);
    for (auto& f : fs) {
      while (f.wait_for(0s) != std::future_status::ready) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      out.push_back(f.get());
    }
    co_return out;
  }());
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(many[i].error, "") << i;
    EXPECT_EQ(many[i].status, 200) << i;
    std::string want = i % 4 == 0 ? "tls method=POST len=200002 " : "tls method=GET len= ";
    EXPECT_TRUE(many[i].body.starts_with(want)) << i << " " << many[i].body;
  }
  EXPECT_EQ(c.stats().dials, 1u);
  EXPECT_EQ(c.stats().open_http2, 1);
}

TEST_F(AsyncUpstreamTest, LargeAnswersWholeAndAbandoned) {
  auto& c = Client();
  for (auto target : {Plain(), Tls()}) {
    // The whole body, byte count exact.
    auto g = Run(Exchange(c, target, "GET", "/files/big.bin"));
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.body.size(), static_cast<size_t>(kBig));
    // Taking one piece and dropping the answer: the next exchange still works.
    auto left = Run([&]() -> asio::awaitable<std::string> {
      Header h;
      h.Set("Host", "origin.test");
      UpstreamRequest req;
      req.target = "/files/big.bin";
      req.headers = &h;
      auto r = co_await c.RoundTrip(co_await asio::this_coro::executor, target, req);
      if (!r) co_return r.error().message();
      EXPECT_EQ((*r)->content_length, kBig);
      std::string buf(4096, '\0');
      auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
      co_return n ? std::string() : n.error().message();
    }());
    EXPECT_EQ(left, "");
    auto after = Run(Exchange(c, target, "GET", "/after"));
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.status, 200);
  }
  EXPECT_EQ(c.stats().active_exchanges, 0);
  // HTTP/1.1: the abandoned connection was closed, a fresh one dialled; HTTP/2: one connection throughout.
  EXPECT_EQ(c.stats().dials, 3u);
}

TEST_F(AsyncUpstreamTest, BodiesTakenInPlaceArriveWholeAndKeepTheFraming) {
  // Chunked with several chunks in one segment, then a sized answer, on one
  // connection: a piece taken in place must end where its chunk or the body ends.
  std::string chunked_body, sized_body(70000, 's');
  for (int i = 0; i < 20; ++i) chunked_body += std::string(static_cast<size_t>(i * 37 + 1), static_cast<char>('a' + i));
  RawServer server([&](int fd) {
    if (!ReadHead(fd)) return;
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0, off = 0; i < 20; off += i * 37 + 1, ++i)
      out += fmt::format("{:x}\r\n{}\r\n", i * 37 + 1, chunked_body.substr(static_cast<size_t>(off), i * 37 + 1));
    SendAll(fd, out + "0\r\n\r\n");
    if (!ReadHead(fd)) return;
    SendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", sized_body.size(), sized_body));
    if (!ReadHead(fd)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
  });
  UpstreamTarget raw{"127.0.0.1", server.port, false, true};
  auto& c = Client();
  for (size_t max : {size_t{7}, size_t{65536}}) {
    auto a = Run(Exchange(c, raw, "GET", "/chunked", "", nullptr, -1, max));
    EXPECT_EQ(a.error, "") << max;
    EXPECT_EQ(a.body, chunked_body) << max;
    auto b = Run(Exchange(c, raw, "GET", "/sized", "", nullptr, -1, max));
    EXPECT_EQ(b.error, "") << max;
    EXPECT_EQ(b.body, sized_body) << max;
    auto last = Run(Exchange(c, raw, "GET", "/last", "", nullptr, -1, max));
    EXPECT_EQ(last.body, "last") << max;
  }
  // Each connection carried its three answers to their ends and went back to the pool.
  EXPECT_EQ(server.accepted.load(), 2);
  EXPECT_EQ(c.stats().reuses, 4u);
  // HTTP/2 answers give their pieces the same way.
  auto g = Run(Exchange(c, Tls(), "GET", "/files/big.bin", "", nullptr, -1, 100000));
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.body.size(), static_cast<size_t>(kBig));
}

// However the target's answer head and body arrive (split, with interim
// answers, with a long body in the same segment, a head longer than one
// read), the exchange gets the final answer whole, and the connection's
// next answer starts where this one ended; a head cut short is an error.
TEST_F(AsyncUpstreamTest, AnswerHeadsArriveWholeHoweverTheyAreSplit) {
  const std::string long_value(90000, 'v');  // a head longer than one read
  const std::string big(100000, 'b');        // more than a read holds beside the head
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent apart, a short pause between them
    int status;
    std::string body;
    std::string error;  // part of the message; empty: the exchange succeeds
  } cases[] = {
      {"one segment", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"}, 200, "one", ""},
      {"split in the status line and a field",
       {"HTTP/1.", "1 201 Created\r\nX-A: b", "c\r\nContent-Length: 4\r\n\r", "\nfour"},
       201,
       "four",
       ""},
      {"interim answers before it",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
       200,
       "final",
       ""},
      {"a long body in the head's segment", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big}, 200, big, ""},
      {"a head longer than one read",
       {"HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 2\r\n\r\nok"},
       200,
       "ok",
       ""},
      {"cut short in the head", {"HTTP/1.1 200 OK\r\nContent-Len"}, 0, "", "partial message"},
  };
  for (auto& k : cases) {
    bool cut = !k.error.empty();
    RawServer server([&](int fd) {
      if (!ReadHead(fd)) return;
      for (const auto& p : k.pieces) {
        SendAll(fd, p);
        std::this_thread::sleep_for(5ms);
      }
      if (cut || !ReadHead(fd)) return;
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    });
    UpstreamTarget t{"127.0.0.1", server.port, false, true};
    auto& c = *extra_.emplace_back(std::make_unique<AsyncUpstreamClient>());
    for (size_t view_max : {size_t{0}, size_t{65536}}) {
      if (view_max > 0 && cut) break;
      auto g = Run(Exchange(c, t, "GET", "/", "", nullptr, -1, view_max));
      if (cut) {
        EXPECT_NE(g.error.find(k.error), std::string::npos) << k.name << ": " << g.error;
        EXPECT_EQ(c.stats().retries, 0u) << k.name;  // bytes came: never sent again
        continue;
      }
      EXPECT_EQ(g.error, "") << k.name;
      EXPECT_EQ(g.status, k.status) << k.name;
      EXPECT_EQ(g.body, k.body) << k.name;
      EXPECT_EQ(g.headers.Get("X-Long"), k.body == "ok" ? long_value : "") << k.name;
      EXPECT_EQ(g.headers.Get("X-A"), k.pieces.size() > 1 ? "bc" : "") << k.name;
      auto next = Run(Exchange(c, t, "GET", "/next"));
      EXPECT_EQ(next.error, "") << k.name;
      EXPECT_EQ(next.body, "next") << k.name;
      // Both answers went over the one connection of this round.
      EXPECT_EQ(server.accepted.load(), view_max == 0 ? 1 : 2) << k.name;
    }
  }
}

// Answers framed each way, by the scanner's path (a plain head with its
// length) and the parser's (chunked, to the end, HTTP/1.0): the body is
// exactly what the framing says, and the connection carries the next
// exchange only when the answer ended cleanly and both sides keep it,
// whether its end was read or it told of its end once its length was read.
TEST_F(AsyncUpstreamTest, AnswersEndWhereTheirFramingSaysAndOnlySoundOnesKeepTheConnection) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
    std::string error;  // part of the message; empty: the exchange succeeds
    bool kept;          // the next exchange goes over the same connection
  } cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", "four", "", true},
      {"by length, empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "", true},
      {"no body", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", "", "", true},
      {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nfour", "four", "", false},
      {"more than its length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcde", "abc", "", false},
      {"less than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "", "partial message", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", "abcd", "",
       true},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end", "", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", "", false},
  };
  for (auto& k : cases) {
    // The server side closes after the answer.
    bool ends = k.answer.find("Connection: close") != std::string::npos || k.name == std::string("HTTP/1.0") ||
                !k.error.empty() || k.body == "until the end";
    for (auto [view_max, ask_end] : {std::pair{size_t{0}, false}, {size_t{2}, false}, {size_t{2}, true}}) {
      // The first connection gets the case's answer, every later one plain answers.
      std::atomic<int> served{0};
      RawServer server([&](int fd) {
        bool first = served++ == 0;
        if (!ReadHead(fd)) return;
        if (first) {
          SendAll(fd, k.answer);
          if (ends || !ReadHead(fd)) return;
        }
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
      });
      UpstreamTarget t{"127.0.0.1", server.port, false, true};
      auto& c = *extra_.emplace_back(std::make_unique<AsyncUpstreamClient>());
      auto g = Run(Exchange(c, t, "GET", "/", "", nullptr, -1, view_max, ask_end));
      std::string label = fmt::format("{} (view {}{})", k.name, view_max, ask_end ? ", asked for its end" : "");
      if (k.error.empty()) {
        EXPECT_EQ(g.error, "") << label;
        EXPECT_EQ(g.body, k.body) << label;
      } else {
        EXPECT_NE(g.error.find(k.error), std::string::npos) << label << ": " << g.error;
      }
      auto next = Run(Exchange(c, t, "GET", "/next"));
      EXPECT_EQ(next.error, "") << label;
      EXPECT_EQ(next.body, "next") << label;
      EXPECT_EQ(server.accepted.load(), k.kept ? 1 : 2) << label;
      EXPECT_EQ(c.stats().reuses, k.kept ? 1u : 0u) << label;
    }
  }
}

// Fields held apart from the map go out first, then the map's own, except
// those the filter refuses and those a field held apart already names.
TEST_F(AsyncUpstreamTest, FieldsHeldApartGoOutBesideTheMapsOwnOnce) {
  class DropSecret final : public FieldFilter {
   public:
    bool Passes(std::string_view name) const override { return name != "X-Secret"; }
  } filter;
  Header client;
  client.Add("X-A", "client");
  client.Add("X-B", "kept");
  client.Add("X-B", "twice");
  client.Add("X-Secret", "s");
  client.Add("Cookie", "c=1");
  std::array<FieldView, 2> own{{{"Host", "origin.test"}, {"X-A", "own"}}};
  UpstreamRequest req;
  req.target = "/echo";
  req.fields = own;
  req.headers = &client;
  req.filter = &filter;
  EXPECT_EQ(SentField(req, "X-A"), "own");
  EXPECT_EQ(SentField(req, "X-B"), "kept");
  EXPECT_EQ(SentField(req, "X-Secret"), "");
  EXPECT_EQ(SentField(req, "Cookie"), "c=1");
  EXPECT_EQ(SentField(req, "Range"), "");
  EXPECT_EQ(SentField(req, "Host"), "origin.test");
  Header merged = MergedFields(req);
  EXPECT_EQ(*merged.Values("X-A"), (std::vector<std::string>{"own"}));
  EXPECT_EQ(*merged.Values("X-B"), (std::vector<std::string>{"kept", "twice"}));
  EXPECT_FALSE(merged.Has("X-Secret"));
  EXPECT_EQ(merged.size(), 4u);

  HeadRecordingOrigin origin;
  RawServer& server = origin.server;
  auto& c = Client();
  auto send = [&](UpstreamTarget target) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await c.RoundTrip(ex, target, req);
    if (!r) co_return "error: " + r.error().message();
    std::string body, buf(4096, '\0');
    while (true) {
      auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) co_return "error: " + n.error().message();
      if (*n == 0) co_return body;
      body.append(buf.data(), *n);
    }
  };
  EXPECT_EQ(Run(send(UpstreamTarget{"127.0.0.1", server.port, false, true})), "ok");
  EXPECT_EQ(origin.Head(),
            "GET /echo HTTP/1.1\r\nHost: origin.test\r\nX-A: own\r\nCookie: c=1\r\nX-B: kept\r\nX-B: "
            "twice\r\n\r\n");
  // Over HTTP/2 the fields held apart give the authority and travel the same way.
  EXPECT_EQ(Run(send(Tls())), "a=own b=kept secret= cookie=c=1 host=origin.test");
}

TEST_F(AsyncUpstreamTest, FieldsThatWouldSplitTheHeadAreLeftOut) {
  // A name holding a blank, a colon or nothing, or a value holding a line
  // break or a NUL, never reaches the target's head; the clean fields do.
  using namespace std::string_view_literals;
  // The bytes are looked at eight at a time: some sit in a whole word, some
  // in the short last one, some at a word's last byte.
  std::array<FieldView, 17> own{{{"Host", "origin.test"},
                                 {"X-Empty", ""},
                                 {"X-Ok", "fine: with colon and blanks"},
                                 {"X-Split", "a\r\nX-Evil: 1"},
                                 {"X-Lf", "a\nb"},
                                 {"X-Cr", "a\rb"},
                                 {"X-Nul", "a\0b"sv},
                                 {"Bad Name", "v"},
                                 {"Bad:Name", "v"},
                                 {"", "v"},
                                 {"X-Long-Split", "0123456789abcdef\r\nX-Evil: 1"},
                                 {"X-Late-Nul", "0123456789abcde\0"sv},
                                 {"X-Tail-Lf", "0123456789\n"},
                                 {"X-Long-Bad Name", "v"},
                                 {"X-A-Long-Name:Colon", "v"},
                                 {"X-Long-Name-Ends-Badly\r", "v"},
                                 {"X-Long-Ok", "\t0123456789 abcdef:ghij\x80\xff"}}};
  UpstreamRequest req;
  req.target = "/h";
  req.fields = own;
  HeadRecordingOrigin origin;
  RawServer& server = origin.server;
  auto& c = Client();
  UpstreamTarget target{"127.0.0.1", server.port, false, true};
  auto send = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await c.RoundTrip(ex, target, req);
    if (!r) co_return "error: " + r.error().message();
    co_return std::to_string((*r)->status);
  };
  EXPECT_EQ(Run(send()), "200");
  EXPECT_EQ(origin.Head(),
            "GET /h HTTP/1.1\r\nHost: origin.test\r\nX-Empty: \r\nX-Ok: fine: with colon and blanks\r\n"
            "X-Long-Ok: \t0123456789 abcdef:ghij\x80\xff\r\n\r\n");
}

// Generated fields, an odd byte at each place that starts, ends or crosses
// a word of eight of a name or a value: the head holds exactly the fields a
// byte-by-byte check lets through, each as "name: value", and its framing
// line, as a head built a line at a time has them.
TEST_F(AsyncUpstreamTest, GeneratedFieldsGoOutAsAByteByByteCheckLetsThem) {
  const std::string odd = std::string("\r\n:\t \x80", 6) + std::string(1, '\0');
  auto clean = [](std::string_view s, std::string_view unsafe) {
    return std::none_of(s.begin(), s.end(), [&](char c) { return unsafe.find(c) != std::string_view::npos; });
  };
  const std::string name_unsafe = "\r\n: ", value_unsafe = std::string("\r\n", 2) + std::string(1, '\0');
  std::vector<std::pair<std::string, std::string>> texts;
  for (size_t n : {1, 3, 7, 8, 9, 15, 16, 17}) {
    std::string name(n, 'N'), value(n, 'v');
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, n - 1}) {
      if (at >= n) continue;
      for (char b : odd) {
        std::string bad_name = name, bad_value = value;
        bad_name[at] = b;
        bad_value[at] = b;
        texts.emplace_back(bad_name, value);
        texts.emplace_back(name, bad_value);
      }
    }
  }
  texts.emplace_back("", "v");
  texts.emplace_back("X-Empty", "");
  std::vector<FieldView> own;
  for (const auto& [n, v] : texts) own.push_back({n, v});
  auto& c = Client();
  struct Framing {
    std::string_view method, body, line;
  };
  for (const Framing& f : {Framing{"GET", "", ""}, Framing{"POST", "abc", "Content-Length: 3\r\n"},
                           Framing{"DELETE", "", "Content-Length: 0\r\n"}}) {
    // An origin of its own each: the one before answered and closed.
    HeadRecordingOrigin origin;
    UpstreamTarget target{"127.0.0.1", origin.server.port, false, true};
    UpstreamRequest req;
    req.method = f.method;
    req.target = "/g?q=1";
    req.fields = own;
    req.prefix = f.body;
    std::string want = std::string(f.method) + " /g?q=1 HTTP/1.1\r\n";
    for (const auto& [n, v] : texts)
      if (!n.empty() && clean(n, name_unsafe) && clean(v, value_unsafe)) want += n + ": " + v + "\r\n";
    want += std::string(f.line) + "\r\n";
    auto send = [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto r = co_await c.RoundTrip(ex, target, req);
      if (!r) co_return "error: " + r.error().message();
      co_return std::to_string((*r)->status);
    };
    EXPECT_EQ(Run(send()), "200") << f.method;
    EXPECT_EQ(origin.Head(), want) << f.method;
  }
}

TEST_F(AsyncUpstreamTest, RetriesOnceWhenTheTargetClosedAPooledConnection) {
  // Answers each connection's first request, then closes on the second without answering.
  RawServer server([](int fd) {
    if (!ReadHead(fd)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    (void)ReadHead(fd);
  });
  UpstreamTarget t{"127.0.0.1", server.port, false, true};
  struct Case {
    std::string method;
    bool ok;
  } cases[] = {{"GET", true}, {"DELETE", true}, {"POST", false}};
  for (auto& k : cases) {
    auto& c = *extra_.emplace_back(std::make_unique<AsyncUpstreamClient>());
    auto warm = Run(Exchange(c, t, "GET", "/"));
    ASSERT_EQ(warm.body, "ok");
    auto g = Run(Exchange(c, t, k.method, "/", k.method == "POST" ? "data" : ""));
    if (k.ok) {
      EXPECT_EQ(g.error, "") << k.method;
      EXPECT_EQ(g.body, "ok") << k.method;
      EXPECT_EQ(c.stats().retries, 1u) << k.method;
      EXPECT_EQ(c.stats().dials, 2u) << k.method;
    } else {
      // Not idempotent: never sent twice.
      EXPECT_NE(g.error.find("exchange with 127.0.0.1:"), std::string::npos) << g.error;
      EXPECT_EQ(c.stats().retries, 0u);
    }
  }

  // nginx closing idle kept-alive connections after 1 s, over TLS with its
  // close alert: a connection still open is used again, one the target
  // closed is not, and the next exchange, even one that may not be retried,
  // goes out on a fresh connection.
  struct Short {
    const char* name;
    UpstreamTarget target;
    std::string body;
  } shorts[] = {
      {"plain", {"127.0.0.1", static_cast<uint16_t>(short_port_), false, true}, "short"},
      {"tls", {"127.0.0.1", static_cast<uint16_t>(tls_short_port_), true, false}, "tls short proto=HTTP/1.1"},
  };
  std::vector<AsyncUpstreamClient*> clients;
  for (auto& k : shorts) {
    auto& c = *clients.emplace_back(extra_.emplace_back(std::make_unique<AsyncUpstreamClient>()).get());
    for (int i = 0; i < 2; ++i) {
      auto g = Run(Exchange(c, k.target, "GET", "/"));
      EXPECT_EQ(g.error, "") << k.name;
      EXPECT_EQ(g.body, k.body) << k.name;
      EXPECT_EQ(g.protocol, "HTTP/1.1") << k.name;
    }
    EXPECT_EQ(c.stats().dials, 1u) << k.name;
    EXPECT_EQ(c.stats().reuses, 1u) << k.name;
  }
  std::this_thread::sleep_for(1500ms);
  for (size_t i = 0; i < std::size(shorts); ++i) {
    auto& k = shorts[i];
    auto& c = *clients[i];
    auto again = Run(Exchange(c, k.target, "POST", "/", "x"));
    EXPECT_EQ(again.error, "") << k.name;
    EXPECT_EQ(again.body, k.body) << k.name;
    EXPECT_EQ(c.stats().dials, 2u) << k.name;
    EXPECT_EQ(c.stats().reuses, 1u) << k.name;
    EXPECT_EQ(c.stats().retries, 0u) << k.name;
    EXPECT_EQ(c.stats().idle_http1, 1) << k.name;
  }
}

// Resets the connection: `fd` is swapped for an unconnected socket, so the
// server's own later shutdown and close of that number touch nothing else.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int spare = ::socket(AF_INET, SOCK_STREAM, 0);
  ::dup2(spare, fd);
  ::close(spare);
}

// A target that serves its first connection by `first`, once the request
// head is in, and every later one a plain five-byte answer.
std::function<void(int)> FirstThenFresh(std::function<void(int)> first) {
  auto served = std::make_shared<std::atomic<int>>(0);
  return [served, first = std::move(first)](int fd) {
    bool is_first = (*served)++ == 0;
    if (!ReadHead(fd)) return;
    if (!is_first) return SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
    first(fd);
  };
}

// What a target does to a connection after its answer, while the client
// keeps it for the next exchange (closes it, resets it, or writes bytes that
// belong to no request), is seen while the connection waits in the pool,
// however the answer came and was read: the connection leaves the pool
// without an exchange, and the next one, whether or not it may be sent
// twice, goes out on a fresh connection and gets that connection's answer.
TEST_F(AsyncUpstreamTest, AConnectionTheTargetClosedOrWroteOnWhileIdleIsNotUsedAgain) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  const std::string big(100000, 'b');
  const std::string by_length = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour";
  const std::string long_head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> answer;  // sent apart, a short pause between them
    std::string body;
    std::string later;   // sent after a pause; empty: the target closes instead
    bool reset = false;  // the target resets instead of closing
  } cases[] = {
      {"closed after a short answer", {by_length}, "four", ""},
      {"reset after a short answer", {by_length}, "four", "", true},
      {"reset after a chunked answer", {chunked}, "four", "", true},
      {"stray bytes after a short answer", {by_length}, "four", stray},
      {"stray bytes after a long body read in pieces",
       {long_head, big.substr(0, 50000), big.substr(50000)},
       big,
       stray},
      {"stray bytes behind a long body in its segment", {long_head + big + stray}, big, ""},
      {"closed after a long body read in pieces", {long_head, big.substr(0, 50000), big.substr(50000)}, big, ""},
      {"stray bytes after a chunked answer", {chunked}, "four", stray},
      {"closed after a chunked answer", {chunked}, "four", ""},
  };
  for (auto& k : cases) {
    for (auto [view_max, method] : {std::pair<size_t, const char*>{0, "POST"}, {65536, "POST"}, {0, "GET"}}) {
      RawServer server(FirstThenFresh([&](int fd) {
        for (const auto& p : k.answer) {
          SendAll(fd, p);
          std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(20ms);
        if (k.reset) Reset(fd);
        if (k.later.empty()) return;
        SendAll(fd, k.later);
        if (ReadHead(fd)) SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong");
      }));
      UpstreamTarget t{"127.0.0.1", server.port, false, true};
      auto& c = *extra_.emplace_back(std::make_unique<AsyncUpstreamClient>());
      std::string label = fmt::format("{} (view {}, then {})", k.name, view_max, method);
      auto g = Run(Exchange(c, t, "GET", "/", "", nullptr, -1, view_max));
      EXPECT_EQ(g.error, "") << label;
      EXPECT_EQ(g.body, k.body) << label;
      // What the target does after its answer empties the pool by itself.
      for (int i = 0; i < 200 && c.stats().idle_http1 != 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(c.stats().idle_http1, 0) << label;
      auto next = Run(Exchange(c, t, method, "/next", method == std::string_view("POST") ? "x" : ""));
      EXPECT_EQ(next.error, "") << label;
      EXPECT_EQ(next.body, "fresh") << label;
      EXPECT_EQ(server.accepted.load(), 2) << label;
      EXPECT_EQ(c.stats().retries, 0u) << label;
    }
  }
}

// A connection the target closes or resets right after its answer, used
// again at once, before the pool would have watched it: an exchange that may
// not be sent twice finds it closed and goes out on a fresh connection; one
// that may is sent again on a fresh one if it met the closed one first.
TEST_F(AsyncUpstreamTest, AConnectionClosedRightAfterItsAnswerIsNotTrustedWithAnExchangeThatCannotBeRetried) {
  for (bool reset : {false, true}) {
    for (const char* method : {"POST", "GET", "PUT"}) {
      RawServer server(FirstThenFresh([&](int fd) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour");
        if (reset) Reset(fd);
      }));
      UpstreamTarget t{"127.0.0.1", server.port, false, true};
      auto& c = *extra_.emplace_back(std::make_unique<AsyncUpstreamClient>());
      std::string label = fmt::format("{} after a {}", method, reset ? "reset" : "close");
      auto next = Run([&]() -> asio::awaitable<std::pair<Got, Got>> {
        auto first = co_await Exchange(c, t, "GET", "/");
        // Until the target has closed (a loaded machine may hold its thread
        // back), then long enough for the end of stream to arrive: mostly
        // well short of the pool's watch, and right either way.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 5000 && server.ended.load() == 0; ++i) {
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
        auto second = co_await Exchange(c, t, method, "/next", method == std::string_view("GET") ? "" : "x");
        co_return std::pair{std::move(first), std::move(second)};
      }());
      EXPECT_EQ(next.first.body, "four") << label;
      EXPECT_EQ(next.second.error, "") << label;
      EXPECT_EQ(next.second.body, "fresh") << label;
      EXPECT_EQ(server.accepted.load(), 2) << label;
      if (method == std::string_view("POST"))
        EXPECT_EQ(c.stats().retries, 0u) << label;
      else
        EXPECT_LE(c.stats().retries, 1u) << label;
    }
  }
}

// A listening socket that never accepts, its queue already full: the kernel
// drops further connection attempts, so a dial to it never completes.
class FullBacklog {
 public:
  FullBacklog() {
    int p = 0;
    fd_ = test::ListenLoopback(0, p);
    port = static_cast<uint16_t>(p);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress or queued: either fills it
      fillers_.push_back(c);
      std::this_thread::sleep_for(20ms);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

TEST_F(AsyncUpstreamTest, DeadSlowAndUnverifiedTargetsFailWithTheirReason) {
  // Accepts and never answers.
  RawServer silent([](int fd) {
    char b[4096];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  // Reads the request head and none of its body.
  std::atomic<bool> release{false};
  RawServer deaf([&](int fd) {
    if (!ReadHead(fd)) return;
    while (!release) std::this_thread::sleep_for(10ms);
  });
  FullBacklog unreachable;
  // Sends a head promising 10 bytes, 2 of them, then stalls.
  RawServer stalling([](int fd) {
    if (!ReadHead(fd)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    char b[16];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  UpstreamOptions o;
  o.connect_timeout = 300ms;
  o.header_timeout = 300ms;
  o.io_timeout = 300ms;
  auto& c = Client(o);
  uint16_t closed = static_cast<uint16_t>(test::FreeTcpPort());
  struct Case {
    UpstreamTarget target;
    std::string error_has;
    size_t body = 0;     // request body bytes from a source
    bool limit = false;  // the failure is a time limit running out: it must not come before it
  } cases[] = {
      {{"127.0.0.1", closed, false, true}, "dial tcp 127.0.0.1:"},
      {{"no-such-host.invalid", 80, false, true}, "lookup no-such-host.invalid"},
      {{"127.0.0.1", unreachable.port, false, true},
       fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", unreachable.port),
       0,
       true},
      {{"127.0.0.1", silent.port, true, false},
       fmt::format("tls handshake with 127.0.0.1:{}: timed out", silent.port),
       0,
       true},
      {{"127.0.0.1", silent.port, false, true}, "timeout awaiting response headers", 0, true},
      {{"127.0.0.1", stalling.port, false, true}, "reading backend body: timed out", 0, true},
      // More than the socket buffers take: the write waits on a target that reads none of it.
      {{"127.0.0.1", deaf.port, false, true},
       fmt::format("exchange with 127.0.0.1:{}: timeout", deaf.port),
       size_t{64} << 20,
       true},
      // The origin's certificate is self-signed: a verifying client refuses it.
      {{"127.0.0.1", static_cast<uint16_t>(tls_port_), true, true}, "tls handshake"},
  };
  for (auto& k : cases) {
    auto start = std::chrono::steady_clock::now();
    Generated source(k.body);
    auto g = k.body ? Run(Exchange(c, k.target, "POST", "/", "", &source, static_cast<int64_t>(k.body)))
                    : Run(Exchange(c, k.target, "GET", "/"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(g.error.find(k.error_has), std::string::npos) << g.error;
    EXPECT_LT(took, 5s) << k.error_has;
    if (k.limit) {
      EXPECT_GE(took, 290ms) << k.error_has;
    }
  }
  release = true;
}

// The limits are on waits for the target alone: a caller that takes longer
// than them between its reads of the answer, or a body source that takes
// longer between its pieces, loses nothing; a pooled connection idle past
// its lifetime is not used again.
TEST_F(AsyncUpstreamTest, WaitsOfTheCallerDoNotCountAgainstTheTargetsLimits) {
  UpstreamOptions o;
  o.header_timeout = 300ms;
  o.io_timeout = 300ms;
  o.idle_lifetime = 400ms;
  auto& c = Client(o);

  // A slow reader of a 16 MiB answer: pauses twice the body limit after a few pieces.
  auto slow_reader = [&]() -> asio::awaitable<Got> {
    Header h;
    h.Set("Host", "origin.test");
    UpstreamRequest req;
    req.target = "/files/big.bin";
    req.headers = &h;
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await c.RoundTrip(ex, Plain(), req);
    Got g;
    if (!r) {
      g.error = r.error().message();
      co_return g;
    }
    g.status = (*r)->status;
    std::string buf(65536, '\0');
    for (int piece = 0;; ++piece) {
      if (piece == 4) {  // past the bytes that came with the head
        asio::steady_timer pause(ex, 600ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        g.error = n.error().message();
        co_return g;
      }
      if (*n == 0) co_return g;
      g.body.append(buf.data(), *n);
    }
  };
  auto big = Run(slow_reader());
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), static_cast<size_t>(kBig));

  // A request body whose source pauses twice the limit between its pieces.
  class Pausing final : public AsyncBodySource {
   public:
    asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
      if (pieces_ == 2) co_return size_t{0};
      if (pieces_++ == 1) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 600ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      size_t n = std::min<size_t>(buf.size(), 1000);
      std::fill_n(buf.data(), n, 'y');
      co_return n;
    }

   private:
    int pieces_ = 0;
  } pausing;
  auto posted = Run(Exchange(c, Plain(), "POST", "/", "", &pausing, 2000));
  EXPECT_EQ(posted.error, "");
  EXPECT_EQ(posted.body, "plain method=POST len=2000 host=origin.test");

  // Back to back the connection is reused; after its idle lifetime it is not.
  uint64_t dials = c.stats().dials;
  EXPECT_EQ(Run(Exchange(c, Plain(), "GET", "/")).status, 200);
  EXPECT_EQ(c.stats().dials, dials);
  std::this_thread::sleep_for(600ms);
  auto late = Run(Exchange(c, Plain(), "GET", "/"));
  EXPECT_EQ(late.error, "");
  EXPECT_EQ(c.stats().dials, dials + 1);
}

}  // namespace
}  // namespace tolvu::http
