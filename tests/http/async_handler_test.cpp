// The asynchronous handler form: a coroutine on the connection's own loop,
// over HTTP/1.1 and HTTP/2 (TLS with ALPN, and prior knowledge on a plain
// port), with real clients.
#include "http/async_handler.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/strings.hpp"
#include "http/async_bridge.hpp"
#include "tests/http/http_fixture.hpp"
#include "tests/http/pki_shared.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What the handler saw of a body whose client went away.
struct BodyOutcome {
  std::mutex mu;
  std::promise<std::string> done;
  bool set = false;
  void Set(std::string s) {
    std::lock_guard lock(mu);
    if (!set) done.set_value(std::move(s));
    set = true;
  }
};

std::string Bytes(size_t n);

struct AsyncServer {
  // two_step: the handler is given in two steps (Start, then Serve as the rest).
  AsyncServer(bool tls, const TestPki& pki, bool two_step = false) : blocking(4) {
    http::ServerOptions o;
    o.io_threads = 2;
    o.read_timeout = 5s;
    o.http2_prior_knowledge = !tls;
    o.async_handler = [this](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return Serve(w, r); };
    if (two_step)
      o.async_start = [this](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return Start(w, r); };
    o.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log += std::string(line) + "\n";
    };
    if (tls) {
      http::TlsOptions t;
      t.alpn = {"h2", "http/1.1"};
      if (!http::LoadTlsKeyPair(t, pki.cert(), pki.key())) return;
      auto ctx = http::NewTlsContext(t);
      if (!ctx) return;
      o.tls = *ctx;
    }
    server = std::make_unique<http::HttpServer>(std::move(o));
    port = StartOnFreePort(*server);
    ok = port != 0;
    scheme = tls ? "https://localhost:" : "http://127.0.0.1:";
  }
  ~AsyncServer() { (void)server->Shutdown(2s); }

  std::string url(const std::string& path) const { return scheme + std::to_string(port) + path; }

  // The first step: "/now..." paths are answered without a coroutine, or
  // start so and leave the rest to one; every other path is all rest.
  http::AsyncRest Start(http::AsyncResponseWriter& w, http::IncomingRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/now") {
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(203);
      auto n = w.WriteNow(fmt::format("now {} {}", r.method, r.proto));
      if (!n || !*n) w.WriteHeader(500);
      return std::nullopt;
    }
    if (path == "/now-then-rest") {
      if (!w.WriteNow("at once;")) w.WriteHeader(500);
      return [](http::AsyncResponseWriter& w) -> asio::awaitable<void> {
        asio::steady_timer t(w.executor(), 5ms);
        co_await t.async_wait(asio::use_awaitable);
        (void)co_await w.Write("then later");
      }(w);
    }
    if (path == "/now-big") {
      // Past what the engine buffers: not taken at once, so the rest sends it.
      std::string big = Bytes(200 * 1024);
      w.header().Set("Content-Length", std::to_string(big.size()));
      if (w.WriteNow(big)) w.WriteHeader(500);
      return [](http::AsyncResponseWriter& w, std::string big) -> asio::awaitable<void> {
        (void)co_await w.Write(big);
      }(w, std::move(big));
    }
    if (path == "/now-refuse") {
      w.header().Set("X-Never", "sent");
      if (!w.Refuse()) w.WriteHeader(500);
      return std::nullopt;
    }
    if (path == "/now-throw") {
      if (!w.WriteNow("partial")) w.WriteHeader(500);
      throw std::runtime_error("boom at once");
    }
    return Serve(w, r);
  }

  asio::awaitable<void> Serve(http::AsyncResponseWriter& w, http::IncomingRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/hello") {
      // A wait on the loop (a timer) between head and body: nothing blocks.
      w.header().Set("Content-Type", "text/plain");
      asio::steady_timer t(w.executor(), 5ms);
      co_await t.async_wait(asio::use_awaitable);
      (void)co_await w.Write(fmt::format("hello {} {}", r.method, r.proto));
    } else if (path == "/echo") {
      // The body streams back as it arrives, both ways under flow control.
      w.header().Set("Content-Type", "application/octet-stream");
      std::vector<char> buf(32 * 1024);
      size_t total = 0;
      for (;;) {
        if (!r.async_body) break;
        auto n = co_await r.async_body->Read(buf);
        if (!n) {
          w.WriteHeader(500);
          co_return;
        }
        if (*n == 0) break;
        total += *n;
        auto wr = co_await w.Write(std::string_view(buf.data(), *n));
        if (!wr) co_return;
      }
      echoed = total;
    } else if (path == "/same") {
      // 200 when the body is Bytes(n) for the n the query gives, 422 otherwise.
      std::string body;
      std::vector<char> buf(16 * 1024);
      while (r.async_body) {
        auto n = co_await r.async_body->Read(buf);
        if (!n) co_return;
        if (*n == 0) break;
        body.append(buf.data(), *n);
      }
      size_t want = std::stoul(r.target.substr(r.target.find("n=") + 2));
      w.WriteHeader(body.size() == want && body == Bytes(want) ? 200 : 422);
      (void)co_await w.Write("s");
    } else if (path == "/slow-body") {
      std::vector<char> buf(4096);
      size_t total = 0;
      std::string outcome;
      for (;;) {
        auto n = co_await r.async_body->Read(buf);
        if (!n) {
          outcome = "error after " + std::to_string(total);
          break;
        }
        if (*n == 0) {
          outcome = "end after " + std::to_string(total);
          break;
        }
        total += *n;
      }
      slow.Set(outcome);
    } else if (path == "/file") {
      // A body the kernel sends from the file itself on a plain socket.
      auto f = http::FileBody(file_path);
      if (!f) {
        w.WriteHeader(500);
        co_return;
      }
      w.header().Set("Content-Type", "application/octet-stream");
      if (!w.SendBody(*f)) w.WriteHeader(500);
    } else if (path == "/fields") {
      w.header().Set("X-Split", "a\r\nInjected: 1\nb");
      w.header().Add("X-Multi", "1");
      w.header().Add("X-Multi", "2");
      w.header().Set("X-Empty", "");
      w.header().Set("Transfer-Encoding", "gzip");
      w.header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
      if (r.target.find("close") != std::string::npos) w.header().Set("Connection", "close");
      (void)co_await w.Write("s");
    } else if (path == "/status") {
      w.WriteHeader(std::stoi(r.target.substr(r.target.find('=') + 1)));
      (void)co_await w.Write("s");
    } else if (path == "/refuse") {
      w.header().Set("X-Never", "sent");
      if (!w.Refuse()) w.WriteHeader(500);
    } else if (path == "/throw") {
      (void)co_await w.Write("partial");
      throw std::runtime_error("boom");
    } else if (path == "/blocking") {
      // A blocking handler on the bounded pool, reading and writing through the loop.
      co_await http::RunBlockingHandler(blocking, w, r, [this](http::ResponseWriter& bw, http::IncomingRequest& br) {
        pool_thread = std::this_thread::get_id();
        std::string body;
        if (br.body) {
          char buf[8192];
          for (;;) {
            auto n = br.body->Read(buf);
            if (!n || *n == 0) break;
            body.append(buf, *n);
          }
        }
        bw.header().Set("Content-Type", "text/plain");
        (void)bw.Write(fmt::format("blocking got {} bytes", body.size()));
      });
    } else if (path == "/seen") {
      // Everything the handler was given, so a request can show nothing of
      // an earlier one; "mark" answers with a status and field of its own.
      std::string body;
      if (r.async_body) {
        std::array<char, 4096> buf;
        for (;;) {
          auto n = co_await r.async_body->Read(buf);
          if (!n || *n == 0) break;
          body.append(buf.data(), *n);
        }
      }
      std::string out = fmt::format("{} {} {} host={} len={} tls={} remote={} body={}\n", r.method, r.target, r.proto,
                                    r.host, r.content_length, r.tls, r.remote_addr.empty() ? "none" : "set", body);
      for (const auto& [name, values] : *r.headers) out += fmt::format("{}={}\n", name, fmt::join(values, "|"));
      if (r.target.find("mark") != std::string::npos) {
        w.header().Set("X-Mark", "1");
        w.WriteHeader(201);
      }
      // One set of fixed fields for every request that asks, as a loop's gate answers share theirs.
      static const auto fixed = std::make_shared<const http::FixedFields>(
          std::vector<std::pair<http::FieldName, std::string>>{{http::FieldName("X-Fixed"), "1"}});
      if (r.target.find("fixed") != std::string::npos) w.SetFixedFields(fixed);
      (void)co_await w.Write(out);
    } else if (path == "/keep") {
      // The header map outlives its exchange here.
      std::lock_guard lock(mu);
      kept.push_back(r.headers);
      (void)co_await w.Write("kept");
    } else {
      w.WriteHeader(404);
      (void)co_await w.Write("no route\n");
    }
  }

  http::BlockingPool blocking;
  std::unique_ptr<http::HttpServer> server;
  int port = 0;
  bool ok = false;
  std::string scheme;
  std::atomic<size_t> echoed{0};
  BodyOutcome slow;
  std::thread::id pool_thread;
  std::string file_path;  // what /file sends
  std::mutex mu;
  std::string log;
  std::vector<std::shared_ptr<http::Header>> kept;  // by /keep
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Proto {
  std::string name;
  bool tls;
  std::vector<std::string> flags;
};

const std::vector<Proto>& Protos() {
  static const std::vector<Proto> p = {
      {"h1 plain", false, {"--http1.1"}},
      {"h2 prior knowledge", false, {"--http2-prior-knowledge"}},
      {"h1 tls", true, {"--http1.1"}},
      {"h2 tls", true, {"--http2"}},
  };
  return p;
}

TEST(AsyncHandler, AnswersAndStreamsBodiesBothWaysOnEveryProtocol) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  TempDir dir;
  std::string big = Bytes(6 << 20);  // past every window and buffer on the way
  WriteFile(dir.File("big"), big);
  for (bool tls : {false, true}) {
    AsyncServer s(tls, pki);
    ASSERT_TRUE(s.ok);
    for (auto& p : Protos()) {
      if (p.tls != tls) continue;
      SCOPED_TRACE(p.name);
      std::string proto = p.flags[0] == "--http1.1" ? "HTTP/1.1" : "HTTP/2.0";
      auto args = p.flags;
      args.push_back(s.url("/hello"));
      auto r = Curl(pki, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "hello GET " + proto);

      args = p.flags;
      args.insert(args.end(), {"--data-binary", "@" + dir.File("big"), "-o", dir.File("back"), s.url("/echo")});
      s.echoed = 0;
      r = Curl(pki, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(s.echoed.load(), big.size());
      EXPECT_TRUE(ReadFile(dir.File("back")) == big) << "echoed body differs";

      args = p.flags;
      args.insert(args.end(), {"-d", std::string(3000, 'x'), s.url("/blocking")});
      r = Curl(pki, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "blocking got 3000 bytes");
      EXPECT_NE(s.pool_thread, std::thread::id());
    }
  }
}

// A plain HTTP/1.1 connection driven byte by byte: each answer is read to the
// end its Content-Length gives.
struct PlainConnection {
  int fd = -1;
  explicit PlainConnection(int port) : fd(ConnectLoopback(port)) {
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PlainConnection() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next answer's head and body; an empty head when the connection ended first.
  std::pair<std::string, std::string> Answer() {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return {};
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    size_t length = 0;
    if (auto at = AsciiLower(head).find("content-length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    while (pending.size() < length)
      if (!Fill()) return {};
    std::string body = pending.substr(0, length);
    pending.erase(0, length);
    return {head, body};
  }
  // True when the server closed the connection (false on data or the timeout).
  bool EndedByPeer() {
    char b;
    return pending.empty() && ::recv(fd, &b, 1, 0) == 0;
  }
  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::string pending;
};

// After a body sent from a file the connection waits for its next request
// without reading first: a request already sent behind it, and one sent
// after a pause, are both served on the same connection, round after round.
TEST(AsyncHandler, FileAnswersKeepTheConnectionForPipelinedAndLaterRequests) {
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  TempDir dir;
  std::string content = Bytes(300 * 1024 + 17);
  WriteFile(dir.File("doc"), content);
  AsyncServer s(false, pki);
  ASSERT_TRUE(s.ok);
  s.file_path = dir.File("doc");
  PlainConnection c(s.port);
  ASSERT_GE(c.fd, 0);
  const std::string file_req = "GET /file HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string hello_req = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  auto expect_file = [&](const std::pair<std::string, std::string>& a) {
    ASSERT_EQ(a.first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.first;
    EXPECT_EQ(a.first.find("Connection: close"), std::string::npos) << a.first;
    EXPECT_TRUE(a.second == content) << "file body of " << a.second.size() << " bytes";
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Pipelined: the second request is already there when the file is out.
    ASSERT_TRUE(c.Send(file_req + hello_req + file_req));
    expect_file(c.Answer());
    EXPECT_EQ(c.Answer().second, "hello GET HTTP/1.1");
    expect_file(c.Answer());
    // After a pause: the connection has parked by the time the request comes.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send(hello_req));
    EXPECT_EQ(c.Answer().second, "hello GET HTTP/1.1");
    ASSERT_TRUE(c.Send(file_req));
    expect_file(c.Answer());
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.Send(file_req));
    expect_file(c.Answer());
  }
}

// Requests in a row on one connection and on new ones: each handler sees
// exactly its own request (method, target, fields, length, body) and each
// answer carries only its own status and fields (fixed ones too), whatever
// came before; a
// header map a handler kept keeps its values while later requests run.
TEST(AsyncHandler, EachRequestSeesOnlyItsOwn) {
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  AsyncServer s(false, pki);
  ASSERT_TRUE(s.ok);
  const std::string long_value(40, 'v');
  struct Step {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"POST /seen?mark HTTP/1.1\r\nHost: one\r\nX-Long: " + long_value +
           "\r\nx-lower: a\r\nX-Lower: b\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 201 Created\r\n",
       "POST /seen?mark HTTP/1.1 host=one len=3 tls=false remote=set body=abc\nContent-Length=3\nHost=one\nX-Long=" +
           long_value + "\nX-Lower=a|b\n"},
      {"GET /keep HTTP/1.1\r\nHost: two\r\nX-Kept: a\r\nX-Kept: b\r\n\r\n", "HTTP/1.1 200 OK\r\n", "kept"},
      {"GET /seen HTTP/1.1\r\nHost: three\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "GET /seen HTTP/1.1 host=three len=0 tls=false remote=set body=\nHost=three\n"},
      {"GET /seen?fixed HTTP/1.1\r\nHost: five\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "GET /seen?fixed HTTP/1.1 host=five len=0 tls=false remote=set body=\nHost=five\n"},
      {"GET /seen?fixed&mark HTTP/1.1\r\nHost: six\r\n\r\n", "HTTP/1.1 201 Created\r\n",
       "GET /seen?fixed&mark HTTP/1.1 host=six len=0 tls=false remote=set body=\nHost=six\n"},
      {"POST /seen HTTP/1.1\r\nHost: four\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n",
       "POST /seen HTTP/1.1 host=four len=-1 tls=false remote=set body=xyz\nHost=four\nTransfer-Encoding=chunked\n"},
  };
  auto check = [&](PlainConnection& c, const Step& step) {
    SCOPED_TRACE(step.request);
    ASSERT_TRUE(c.Send(step.request));
    auto a = c.Answer();
    EXPECT_EQ(a.first.substr(0, a.first.find('\n') + 1), step.status_line);
    bool marked = step.status_line.find("201") != std::string::npos;
    EXPECT_EQ(a.first.find("\r\nX-Mark: 1\r\n") != std::string::npos, marked) << a.first;
    bool fixed = step.request.find("fixed") != std::string::npos;
    EXPECT_EQ(a.first.find("\r\nX-Fixed: 1\r\n") != std::string::npos, fixed) << a.first;
    EXPECT_EQ(a.second, step.body);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PlainConnection c(s.port);
    ASSERT_GE(c.fd, 0);
    for (const auto& step : steps) check(c, step);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) check(c, *it);
    // HTTP/1.0 without a Host, on a connection of its own after the others.
    PlainConnection c10(s.port);
    ASSERT_TRUE(c10.Send("GET /seen HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(c10.Answer().second, "GET /seen HTTP/1.0 host= len=0 tls=false remote=set body=\n");
  }
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.kept.size(), 6u);
  for (const auto& h : s.kept) {
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ(h->GetView("Host"), "two");
    EXPECT_EQ(*h->Values("X-Kept"), std::vector<std::string>({"a", "b"}));
  }
}

// The same over HTTP/2: streams in a row on one connection, each handler
// seeing exactly its own request whatever the streams before it carried; a
// header map a handler kept keeps its values while later streams run.
TEST(AsyncHandler, EachHttp2StreamSeesOnlyItsOwn) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  // Over TLS: this curl cannot reuse a prior-knowledge connection for a second transfer.
  AsyncServer s(true, pki);
  ASSERT_TRUE(s.ok);
  const std::string host = "localhost:" + std::to_string(s.port);
  const std::string long_value(40, 'v');
  struct Step {
    std::vector<std::string> args;
    std::string body;
  };
  const std::vector<Step> steps = {
      {{"-H", "X-Long: " + long_value, "-H", "x-lower: a", "-H", "X-Lower: b", "-H", "Content-Type:", "--data-binary",
        "abc", s.url("/seen?mark")},
       "POST /seen?mark HTTP/2.0 host=" + host +
           " len=3 tls=true remote=set body=abc\nContent-Length=3\nX-Long=" + long_value + "\nX-Lower=a|b\n"},
      {{"-H", "X-Kept: a", "-H", "X-Kept: b", s.url("/keep")}, "kept"},
      {{s.url("/seen")}, "GET /seen HTTP/2.0 host=" + host + " len=0 tls=true remote=set body=\n"},
      {{"-H", "X-Other: z", "-H", "Content-Type:", "--data-binary", "q", s.url("/seen?x=" + std::string(1200, 'p'))},
       "POST /seen?x=" + std::string(1200, 'p') + " HTTP/2.0 host=" + host +
           " len=1 tls=true remote=set body=q\nContent-Length=1\nX-Other=z\n"},
  };
  // Every step twice, forwards then backwards, one curl and one connection a round.
  std::vector<const Step*> order;
  for (const auto& step : steps) order.push_back(&step);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) order.push_back(&*it);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args;
    std::string want;
    for (const Step* step : order) {
      if (!args.empty()) args.insert(args.end(), {"--next", "-sS", "--cacert", pki.ca()});
      args.insert(args.end(), {"--http2", "-H", "User-Agent:", "-H", "Accept:"});
      args.insert(args.end(), step->args.begin(), step->args.end());
      want += step->body;
    }
    auto r = Curl(pki, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.kept.size(), 6u);
  for (const auto& h : s.kept) {
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ(*h->Values("X-Kept"), std::vector<std::string>({"a", "b"}));
  }
}

// The status line of any status a handler may set, common or not, over
// HTTP/1.1 and HTTP/1.0.
TEST(AsyncHandler, StatusLinesOfEveryKind) {
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  AsyncServer s(false, pki);
  ASSERT_TRUE(s.ok);
  struct Case {
    int status;
    std::string line11;
  };
  const std::vector<Case> cases = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {418, "HTTP/1.1 418 I'm a teapot\r\n"},
      {511, "HTTP/1.1 511 Network Authentication Required\r\n"},
      {599, "HTTP/1.1 599 \r\n"},
      {600, "HTTP/1.1 600 \r\n"},
      {999, "HTTP/1.1 999 \r\n"},
      {1000, "HTTP/1.1 500 Internal Server Error\r\n"},
      {42, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  PlainConnection c(s.port);
  ASSERT_GE(c.fd, 0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    ASSERT_TRUE(c.Send(fmt::format("GET /status?code={} HTTP/1.1\r\nHost: a\r\n\r\n", k.status)));
    auto a = c.Answer();
    EXPECT_EQ(a.first.substr(0, a.first.find('\n') + 1), k.line11);
    EXPECT_NE(a.first.find("\r\nContent-Length: 1\r\n"), std::string::npos) << a.first;
    EXPECT_NE(a.first.find("\r\nDate: "), std::string::npos) << a.first;
    EXPECT_EQ(a.second, "s");
    PlainConnection c10(s.port);
    ASSERT_TRUE(c10.Send(fmt::format("GET /status?code={} HTTP/1.0\r\n\r\n", k.status)));
    auto a10 = c10.Answer();
    EXPECT_EQ(a10.first.substr(0, a10.first.find('\n') + 1), "HTTP/1.0" + k.line11.substr(8));
  }
}

// The head exactly as the engine writes it: the handler's fields in order,
// the length and framing the engine owns in their places, line breaks in a
// value neutralised, a handler's Date kept and its Connection honoured.
TEST(AsyncHandler, ResponseHeadIsWrittenExactly) {
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  AsyncServer s(false, pki);
  ASSERT_TRUE(s.ok);
  const std::string fields =
      "Content-Length: 1\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nX-Empty: \r\nX-Multi: 1\r\nX-Multi: "
      "2\r\nX-Split: a  Injected: 1 b\r\n";
  PlainConnection c(s.port);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.Send("GET /fields HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto a = c.Answer();
  EXPECT_EQ(a.first, "HTTP/1.1 200 OK\r\n" + fields + "\r\n");
  EXPECT_EQ(a.second, "s");
  ASSERT_TRUE(c.Send("GET /fields?close HTTP/1.1\r\nHost: a\r\n\r\n"));
  a = c.Answer();
  EXPECT_EQ(a.first, "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\n");
  EXPECT_TRUE(c.EndedByPeer()) << "the connection stays open after Connection: close";
  PlainConnection c10(s.port);
  ASSERT_TRUE(c10.Send("GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  a = c10.Answer();
  EXPECT_EQ(a.first, "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\n\r\n");
}

// Answers that follow each other on one HTTP/2 connection each carry their
// own fields and status, whatever the answer before them had.
TEST(AsyncHandler, Http2AnswersInARowCarryOnlyTheirOwnHeads) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  // Over TLS: this curl cannot reuse a prior-knowledge connection for a second transfer.
  AsyncServer s(true, pki);
  ASSERT_TRUE(s.ok);
  auto r = Curl(pki, {"--http2", "-D", "-", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                      s.url("/fields"), s.url("/status?code=204"), s.url("/hello"), s.url("/fields")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> heads;
  for (size_t at = r.out.find("HTTP/2 "); at != std::string::npos;) {
    size_t next = r.out.find("HTTP/2 ", at + 1);
    heads.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(heads.size(), 4u) << r.out;
  auto lower = [](std::string h) {
    h = AsciiLower(h);
    h.erase(std::remove(h.begin(), h.end(), '\r'), h.end());
    return h;
  };
  for (size_t i : {0u, 3u}) {
    SCOPED_TRACE(i);
    auto h = lower(heads[i]);
    EXPECT_EQ(h.rfind("http/2 200", 0), 0u) << h;
    EXPECT_NE(h.find("x-split: a  injected: 1 b\n"), std::string::npos) << h;
    EXPECT_NE(h.find("x-multi: 1\nx-multi: 2\n"), std::string::npos) << h;
    EXPECT_NE(h.find("date: thu, 01 jan 1970 00:00:00 gmt\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("transfer-encoding"), std::string::npos) << h;
  }
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    auto h = lower(heads[i]);
    EXPECT_EQ(h.rfind(i == 1 ? "http/2 204" : "http/2 200", 0), 0u) << h;
    EXPECT_EQ(h.find("x-"), std::string::npos) << "a field of the answer before: " << h;
    EXPECT_EQ(h.find("1970"), std::string::npos) << h;
    size_t date = h.find("date: ");
    ASSERT_NE(date, std::string::npos) << h;
    EXPECT_EQ(h.find("date: ", date + 1), std::string::npos) << "two dates: " << h;
  }
  EXPECT_NE(lower(heads[2]).find("content-type: text/plain\n"), std::string::npos) << heads[2];
}

TEST(AsyncHandler, RefusalAndFailureGiveNoAnswer) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  for (bool tls : {false, true}) {
    AsyncServer s(tls, pki);
    ASSERT_TRUE(s.ok);
    for (auto& p : Protos()) {
      if (p.tls != tls) continue;
      SCOPED_TRACE(p.name);
      bool h2 = p.flags[0] != "--http1.1";
      for (std::string path : {"/refuse", "/throw"}) {
        SCOPED_TRACE(path);
        auto args = p.flags;
        args.insert(args.end(), {"-v", s.url(path)});
        auto r = Curl(pki, args);
        // HTTP/2: the stream is reset (REFUSED_STREAM, which curl retries on a new connection,
        // or INTERNAL_ERROR: curl 92); HTTP/1.1: the connection closes with no answer (52) or,
        // after a partial chunked body, mid-body (18 or 56).
        if (h2 && path == "/refuse")
          EXPECT_NE(r.err.find("REFUSED_STREAM"), std::string::npos) << r.err;
        else if (h2)
          EXPECT_EQ(r.exit_code, 92) << r.err;
        else
          EXPECT_TRUE(r.exit_code == 52 || r.exit_code == 18 || r.exit_code == 56) << r.exit_code << r.err;
        EXPECT_EQ(r.err.find("X-Never"), std::string::npos);
        EXPECT_EQ(r.err.find("< HTTP/"), std::string::npos) << "an answer went out: " << r.err;
      }
    }
    std::lock_guard lock(s.mu);
    EXPECT_NE(s.log.find("panic serving"), std::string::npos) << s.log;
  }
}

TEST(AsyncHandler, ClientGoneMidBodyFailsTheRead) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  TempDir dir;
  WriteFile(dir.File("big"), Bytes(4 << 20));
  for (bool tls : {false, true}) {
    for (auto& p : Protos()) {
      if (p.tls != tls) continue;
      SCOPED_TRACE(p.name);
      AsyncServer s(tls, pki);
      ASSERT_TRUE(s.ok);
      auto fut = s.slow.done.get_future();
      auto args = p.flags;
      // curl gives up a second in, well before the 4 MiB at 64 KiB/s are sent.
      args.insert(args.end(), {"--limit-rate", "64k", "--max-time", "1", "--data-binary", "@" + dir.File("big"),
                               s.url("/slow-body")});
      auto r = Curl(pki, args);
      EXPECT_NE(r.exit_code, 0);
      ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
      auto got = fut.get();
      EXPECT_EQ(got.rfind("error after ", 0), 0u) << got;
    }
  }
}

TEST(AsyncHandler, ManyStreamsAtOnceWithH2load) {
  if (!HaveProgram("h2load")) TOLVU_MISSING_PEER() << "h2load is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "prior knowledge");
    AsyncServer s(tls, pki);
    ASSERT_TRUE(s.ok);
    std::string url = tls ? "https://127.0.0.1:" + std::to_string(s.port) + "/hello" : s.url("/hello");
    auto r = RunChild({"h2load", "-n", "3000", "-c", "6", "-m", "20", url}, {}, "", 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("3000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status codes: 3000 2xx"), std::string::npos) << r.out;
  }
}

// Uploads on many connections at once, more streams than a loop takes up in
// one turn: reads that wait for a later turn arrive whole and in order, and
// none is left behind.
TEST(AsyncHandler, UploadsOnManyConnectionsAtOnceArriveWhole) {
  if (!HaveProgram("h2load")) TOLVU_MISSING_PEER() << "h2load is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  TempDir dir;
  const size_t size = 40000;  // a few reads each, and window updates
  WriteFile(dir.File("up"), Bytes(size));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "prior knowledge");
    AsyncServer s(tls, pki);
    ASSERT_TRUE(s.ok);
    std::string path = "/same?n=" + std::to_string(size);
    std::string url = tls ? "https://127.0.0.1:" + std::to_string(s.port) + path : s.url(path);
    auto r = RunChild({"h2load", "-n", "640", "-c", "16", "-m", "10", "-d", dir.File("up"), url}, {}, "", 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("640 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status codes: 640 2xx"), std::string::npos) << r.out;
  }
}

// A handler given in two steps: answers decided in the first step (no
// coroutine), answers begun there and ended by the rest, and answers all
// rest, on every protocol and in a row on one HTTP/1.1 connection; a
// refusal or a throw in the first step gives no answer.
TEST(AsyncHandler, AnswersDecidedAtOnceOrLaterOnEveryProtocol) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto& pki = SharedPki();
  ASSERT_TRUE(pki.ok) << pki.error;
  const std::string big = Bytes(200 * 1024);
  for (bool tls : {false, true}) {
    AsyncServer s(tls, pki, true);
    ASSERT_TRUE(s.ok);
    for (auto& p : Protos()) {
      if (p.tls != tls) continue;
      SCOPED_TRACE(p.name);
      bool h2 = p.flags[0] != "--http1.1";
      std::string proto = h2 ? "HTTP/2.0" : "HTTP/1.1";
      struct Case {
        std::string path;
        std::string body;
        std::string code;
      } cases[] = {
          {"/now", "now GET " + proto, "203"},
          {"/now-then-rest", "at once;then later", "200"},
          {"/now-big", big, "200"},
          {"/hello", "hello GET " + proto, "200"},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto args = p.flags;
        args.insert(args.end(), {"-s", "-w", "|%{http_code}", s.url(c.path)});
        auto r = Curl(pki, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == c.body + "|" + c.code) << r.out.substr(0, 200);
      }
      for (std::string path : {"/now-refuse", "/now-throw"}) {
        SCOPED_TRACE(path);
        auto args = p.flags;
        args.insert(args.end(), {"-v", s.url(path)});
        auto r = Curl(pki, args);
        if (h2 && path == "/now-refuse")
          EXPECT_NE(r.err.find("REFUSED_STREAM"), std::string::npos) << r.err;
        else if (h2)
          EXPECT_EQ(r.exit_code, 92) << r.err;
        else
          EXPECT_EQ(r.exit_code, 52) << r.err;
        EXPECT_EQ(r.err.find("< HTTP/"), std::string::npos) << "an answer went out: " << r.err;
        EXPECT_EQ(r.out.find("partial"), std::string::npos) << r.out;
      }
    }
    std::lock_guard lock(s.mu);
    EXPECT_NE(s.log.find("panic serving"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("boom at once"), std::string::npos) << s.log;
  }

  // Pipelined on one connection: each answer whole and in its turn.
  AsyncServer s(false, pki, true);
  ASSERT_TRUE(s.ok);
  PlainConnection c(s.port);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(
      c.Send("GET /now HTTP/1.1\r\nHost: a\r\n\r\nGET /now-then-rest HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /now-big HTTP/1.1\r\nHost: a\r\n\r\nHEAD /now HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /now HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto a = c.Answer();
  EXPECT_EQ(a.first.substr(0, a.first.find("\r\n")), "HTTP/1.1 203 Non-Authoritative Information");
  EXPECT_NE(a.first.find("Content-Length: 16\r\n"), std::string::npos) << a.first;
  EXPECT_EQ(a.second, "now GET HTTP/1.1");
  a = c.Answer();
  EXPECT_EQ(a.second, "at once;then later") << a.first;
  a = c.Answer();
  EXPECT_TRUE(a.second == big) << a.first;
  // A HEAD answer: the head alone, then the next answer.
  size_t end;
  while ((end = c.pending.find("\r\n\r\n")) == std::string::npos) ASSERT_TRUE(c.Fill());
  std::string head = c.pending.substr(0, end + 4);
  c.pending.erase(0, end + 4);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 203 Non-Authoritative Information");
  a = c.Answer();
  EXPECT_EQ(a.second, "hello GET HTTP/1.1");
  a = c.Answer();
  EXPECT_EQ(a.second, "now GET HTTP/1.1");
}

}  // namespace
}  // namespace tolvu::test
