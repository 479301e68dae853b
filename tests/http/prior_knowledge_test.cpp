// HTTP/2 by prior knowledge on a plain listener: the client preface gets an
// HTTP/2 session with the same handler, everything else HTTP/1.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/sys_error.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "tests/http/http_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

struct PlainServer {
  explicit PlainServer(bool prior_knowledge) {
    http::ServerOptions o;
    o.http2_prior_knowledge = prior_knowledge;
    o.io_threads = 1;
    o.handler = [](http::ResponseWriter& w, http::IncomingRequest& r) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write(fmt::format("{} {} {} tls={}", r.method, r.target, r.proto, r.tls));
    };
    server = std::make_unique<http::HttpServer>(std::move(o));
    port = StartOnFreePort(*server);
    ok = port != 0;
  }
  ~PlainServer() { (void)server->Shutdown(1s); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::unique_ptr<http::HttpServer> server;
  int port = 0;
  bool ok = false;
};

int Connect(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(PriorKnowledge, PrefaceGetsHttp2AndEverythingElseHttp1) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  PlainServer s(true);
  ASSERT_TRUE(s.ok);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string version, body;
  } cases[] = {
      {"h2 prior knowledge", {"--http2-prior-knowledge", s.url("/a?b=1")}, "2", "GET /a?b=1 HTTP/2.0 tls=false"},
      {"h2 post", {"--http2-prior-knowledge", "-d", "x=1", s.url("/p")}, "2", "POST /p HTTP/2.0 tls=false"},
      {"h1", {"--http1.1", s.url("/a")}, "1.1", "GET /a HTTP/1.1 tls=false"},
      // Methods that start like the preface are still HTTP/1.1.
      {"h1 put", {"--http1.1", "-X", "PUT", "-d", "x", s.url("/p")}, "1.1", "PUT /p HTTP/1.1 tls=false"},
      {"h1 post", {"--http1.1", "-d", "x", s.url("/p")}, "1.1", "POST /p HTTP/1.1 tls=false"},
      {"h1 patch", {"--http1.1", "-X", "PATCH", s.url("/p")}, "1.1", "PATCH /p HTTP/1.1 tls=false"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-sS", "-w", "\n%{http_version} %{http_code}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunChild(argv, {}, "", 30s);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.body + "\n" + c.version + " 200") << c.name;
  }

  // A preface that arrives in pieces is still recognised: the server answers
  // with its own SETTINGS frame, not an HTTP/1.1 error.
  int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_EQ(::send(fd, preface.data(), 5, MSG_NOSIGNAL), 5);
  std::this_thread::sleep_for(50ms);
  std::string rest = preface.substr(5) + settings;
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  unsigned char head[9] = {};
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  ASSERT_EQ(got, sizeof head);
  EXPECT_EQ(head[3], 0x04) << "first frame type " << int(head[3]);
  EXPECT_EQ(head[4], 0x00) << "the server's SETTINGS come first, not an ack";
}

// A client that stops sending after part of the preface is closed at once (not
// at the read timeout), and the server goes on serving.
TEST(PriorKnowledge, HalfPrefaceClientIsClosed) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  PlainServer s(true);
  ASSERT_TRUE(s.ok);
  int half = Connect(s.port);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::send(half, "PRI * HTTP", 10, MSG_NOSIGNAL), 10);
  ::shutdown(half, SHUT_WR);
  char c;
  // The unread bytes make the close a reset; a timeout (EAGAIN) means it was kept open.
  ssize_t n = ::recv(half, &c, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "recv " << n << ": " << tolvu::ErrnoText(errno);
  ::close(half);
  auto r = RunChild({"curl", "-sS", "--http2-prior-knowledge", s.url("/ok")}, {}, "", 30s);
  EXPECT_EQ(r.out, "GET /ok HTTP/2.0 tls=false") << r.err;
  EXPECT_TRUE(s.server->Shutdown(2s)) << "a waiting connection held up the stop";
}

// Without the option a plain server stays HTTP/1.1 only.
TEST(PriorKnowledge, OffByDefault) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  PlainServer s(false);
  ASSERT_TRUE(s.ok);
  auto r = RunChild({"curl", "-sS", "--http2-prior-knowledge", s.url("/x")}, {}, "", 30s);
  EXPECT_NE(r.exit_code, 0) << r.out;
  auto h1 = RunChild({"curl", "-sS", s.url("/x")}, {}, "", 30s);
  EXPECT_EQ(h1.out, "GET /x HTTP/1.1 tls=false") << h1.err;
}

}  // namespace
}  // namespace tolvu::test
