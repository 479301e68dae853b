// The asynchronous handler form: a coroutine on the connection's own loop,
// over HTTP/1.1 and HTTP/2 (TLS with ALPN, and prior knowledge on a plain
// port), with real clients.
#include "http/async_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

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

struct AsyncServer {
  AsyncServer(bool tls, const TestPki& pki) : blocking(4) {
    http::ServerOptions o;
    o.io_threads = 2;
    o.read_timeout = 5s;
    o.http2_prior_knowledge = !tls;
    o.async_handler = [this](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return Serve(w, r); };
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
    auto l = http::Listener::Tcp("127.0.0.1", 0);
    if (!l) return;
    port = l->port();
    std::vector<http::Listener> ls;
    ls.push_back(std::move(*l));
    ok = static_cast<bool>(server->Start(std::move(ls)));
    scheme = tls ? "https://localhost:" : "http://127.0.0.1:";
  }
  ~AsyncServer() { (void)server->Shutdown(2s); }

  std::string url(const std::string& path) const { return scheme + std::to_string(port) + path; }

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
  std::mutex mu;
  std::string log;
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

}  // namespace
}  // namespace tolvu::test
