// Keep-alive connections on a plain listener whose clients pause between
// requests: each such connection waits for its next request in the loop's
// reactor, which reads it when it comes; every request must still be read
// whole and answered on the same connection, and every limit still apply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "tests/http/http_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

// How the server answers: a handler on the worker pool, or one on the loop
// that answers at once (after which the loop may send a connection straight
// to its wait when its own reads after answers keep finding nothing).
enum class Answers { kPool, kAtOnce };

struct EchoServer {
  explicit EchoServer(std::chrono::milliseconds idle = 20s, Answers kind = Answers::kPool) {
    http::ServerOptions o;
    o.io_threads = 1;  // paused and busy connections share the loop
    o.idle_timeout = idle;
    if (kind == Answers::kPool) {
      o.handler = [](http::ResponseWriter& w, http::IncomingRequest& r) {
        w.header().Set("X-Remote", r.remote_addr);
        (void)w.Write(r.method + " " + r.target);
      };
    } else {
      o.async_start = [](http::AsyncResponseWriter& w, http::IncomingRequest& r) -> http::AsyncRest {
        w.header().Set("X-Remote", r.remote_addr);
        auto n = w.WriteNow(r.method + " " + r.target);
        if (!n || !*n) w.WriteHeader(500);
        return std::nullopt;
      };
    }
    server = std::make_unique<http::HttpServer>(std::move(o));
    port = StartOnFreePort(*server);
  }
  ~EchoServer() { (void)server->Shutdown(1s); }
  std::unique_ptr<http::HttpServer> server;
  int port = 0;
};

struct Conn {
  explicit Conn(int port) : fd(ConnectLoopback(port)) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(const std::string& s) const {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // One answer with a Content-Length body; empty when the server closed or went silent.
  std::string Answer() {
    for (;;) {
      size_t end = rest.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = rest.find("Content-Length: ");
        if (at != std::string::npos && at < end) {
          size_t len = std::stoul(rest.substr(at + 16));
          if (rest.size() >= end + 4 + len) {
            std::string one = rest.substr(0, end + 4 + len);
            rest.erase(0, one.size());
            return one;
          }
        }
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      rest.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the server closes the connection (end of stream or reset) before the receive limit.
  bool ClosedByServer() const {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
  int fd;
  std::string rest;
};

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"; }
std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
std::string Remote(const std::string& answer) {
  size_t at = answer.find("X-Remote: ");
  return at == std::string::npos ? "" : answer.substr(at, answer.find("\r\n", at) - at);
}

// How each paced request reaches the server once the loop waits in the reactor.
TEST(PlainKeepAlive, PausedClientsAreStillReadWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // one request, sent with pauses between
    std::string answer = "GET /p";
  } cases[] = {
      {"whole", {Get("/p")}},
      {"head in pieces", {"GET /p HTTP/1.1\r\n", "Host: a\r\n", "\r\n"}},
      {"two pipelined", {Get("/p") + Get("/p2")}},
      // The body the handler leaves unread is read away after the answer.
      {"body after the head", {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab", "cde"}, "POST /p"},
  };
  for (const auto& c : cases)
    for (Answers kind : {Answers::kPool, Answers::kAtOnce}) {
      SCOPED_TRACE(c.name + (kind == Answers::kAtOnce ? ", answered at once" : ""));
      EchoServer s(20s, kind);
      ASSERT_NE(s.port, 0);
      Conn paced(s.port), busy(s.port);
      ASSERT_GE(paced.fd, 0);
      ASSERT_GE(busy.fd, 0);
      ASSERT_TRUE(paced.Send(Get("/first")));
      std::string first = paced.Answer();
      ASSERT_EQ(Body(first), "GET /first");
      // Each paused request is read by the reactor; a busy connection between
      // them finds its pipelined ones at once.
      for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(15ms);
        for (size_t k = 0; k < c.pieces.size(); ++k) {
          if (k) std::this_thread::sleep_for(20ms);
          ASSERT_TRUE(paced.Send(c.pieces[k]));
        }
        std::string a = paced.Answer();
        ASSERT_EQ(Body(a), c.answer) << i << ": " << a;
        EXPECT_EQ(Remote(a), Remote(first));
        if (c.pieces.back().ends_with(Get("/p2"))) {
          ASSERT_EQ(Body(paced.Answer()), "GET /p2") << i;
        }
        if (i % 6 == 0) {
          ASSERT_TRUE(busy.Send(Get("/b1") + Get("/b2") + Get("/b3")));
          for (const char* t : {"GET /b1", "GET /b2", "GET /b3"}) {
            ASSERT_EQ(Body(busy.Answer()), t) << i;
          }
        }
      }
    }
}

// A connection waiting in the reactor still ends: at the idle limit, when the
// client leaves, and when the server stops.
TEST(PlainKeepAlive, WaitingConnectionsEnd) {
  struct Case {
    std::string name;
    int ending;  // 0 the idle limit, 1 the client closes, 2 the server shuts down, 3 a last request and the end,
                 // 4 two pipelined requests and the end, 5 only the end of its stream (a half-close),
                 // 6 a last request and the end a moment after it
  } cases[] = {{"idle limit", 0},
               {"client closes", 1},
               {"server shuts down", 2},
               {"last request, then the end", 3},
               {"two pipelined, then the end", 4},
               {"the end alone", 5},
               {"last request, the end a moment later", 6}};
  for (const auto& c : cases)
    for (Answers kind : {Answers::kPool, Answers::kAtOnce}) {
      SCOPED_TRACE(c.name + std::string(kind == Answers::kAtOnce ? ", answered at once" : ""));
      EchoServer s(c.ending == 0 ? 400ms : 20s, kind);
      ASSERT_NE(s.port, 0);
      auto conn = std::make_unique<Conn>(s.port);
      ASSERT_GE(conn->fd, 0);
      for (int i = 0; i < 16; ++i) {
        std::this_thread::sleep_for(15ms);
        ASSERT_TRUE(conn->Send(Get("/w")));
        ASSERT_EQ(Body(conn->Answer()), "GET /w") << i;
      }
      EXPECT_EQ(s.server->ActiveConnections(), 1u);
      auto t0 = std::chrono::steady_clock::now();
      if (c.ending == 0) {
        EXPECT_TRUE(conn->ClosedByServer());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
      } else if (c.ending == 1) {
        conn.reset();
      } else if (c.ending == 3) {
        // The end of the stream arrives with the request: read with it, it is
        // not announced again, and the connection must close after the answer.
        ASSERT_TRUE(conn->Send(Get("/last")));
        ::shutdown(conn->fd, SHUT_WR);
        ASSERT_EQ(Body(conn->Answer()), "GET /last");
        EXPECT_TRUE(conn->ClosedByServer());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      } else if (c.ending == 4) {
        // Both answered once, in order, then the connection closes.
        ASSERT_TRUE(conn->Send(Get("/one") + Get("/two")));
        ::shutdown(conn->fd, SHUT_WR);
        ASSERT_EQ(Body(conn->Answer()), "GET /one");
        ASSERT_EQ(Body(conn->Answer()), "GET /two");
        EXPECT_TRUE(conn->ClosedByServer());
        EXPECT_TRUE(conn->rest.empty()) << conn->rest;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      } else if (c.ending == 5) {
        // The loop has made this connection wait: the end must still reach it.
        std::this_thread::sleep_for(15ms);
        ::shutdown(conn->fd, SHUT_WR);
        EXPECT_TRUE(conn->ClosedByServer());
        EXPECT_TRUE(conn->rest.empty()) << conn->rest;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      } else if (c.ending == 6) {
        // The end comes after the request was read and answered, on its own.
        std::this_thread::sleep_for(15ms);
        ASSERT_TRUE(conn->Send(Get("/last")));
        std::this_thread::sleep_for(2ms);
        ::shutdown(conn->fd, SHUT_WR);
        ASSERT_EQ(Body(conn->Answer()), "GET /last");
        EXPECT_TRUE(conn->ClosedByServer());
        EXPECT_TRUE(conn->rest.empty()) << conn->rest;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      } else {
        EXPECT_TRUE(s.server->Shutdown(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        EXPECT_TRUE(conn->ClosedByServer());
      }
      for (int i = 0; i < 500 && s.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(s.server->ActiveConnections(), 0u);
    }
}

// Once paced clients have taught the loop that its reads after answers find
// nothing, a client that sends its next request as soon as it has the answer
// races the loop's choice to wait: every request is still answered once, in
// order, whether it came before that choice or after it.
TEST(PlainKeepAlive, RequestsRightAfterAnswersAfterPacedOnes) {
  EchoServer s(20s, Answers::kAtOnce);
  ASSERT_NE(s.port, 0);
  Conn paced(s.port), quick(s.port);
  ASSERT_GE(paced.fd, 0);
  ASSERT_GE(quick.fd, 0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(paced.Send(Get("/p")));
      ASSERT_EQ(Body(paced.Answer()), "GET /p") << round << " " << i;
    }
    for (int i = 0; i < 300; ++i) {
      std::string t = "/q" + std::to_string(i);
      // Now and then a pair, the second behind the first in one send.
      bool pair = i % 50 == 7;
      ASSERT_TRUE(quick.Send(pair ? Get(t) + Get(t + "b") : Get(t)));
      ASSERT_EQ(Body(quick.Answer()), "GET " + t) << round;
      if (pair) {
        ASSERT_EQ(Body(quick.Answer()), "GET " + t + "b") << round;
      }
    }
  }
  ASSERT_TRUE(quick.Send(Get("/end")));
  ::shutdown(quick.fd, SHUT_WR);
  ASSERT_EQ(Body(quick.Answer()), "GET /end");
  EXPECT_TRUE(quick.ClosedByServer());
  EXPECT_TRUE(quick.rest.empty()) << quick.rest;
}

// A chunked body cut inside its last chunk (the size line came, the empty line
// that ends the body did not, then the client's end of stream) fails the
// handler's read; the parser is left mid-chunk, so the connection must end
// there, not read on for the next request.
TEST(PlainKeepAlive, ABodyCutInsideItsLastChunkEndsTheConnection) {
  http::ServerOptions o;
  o.io_threads = 1;
  o.handler = [](http::ResponseWriter& w, http::IncomingRequest& r) {
    std::string got = "read whole";
    char buf[512];
    while (r.body) {
      auto n = r.body->Read(buf);
      if (!n) got = n.error().message();
      if (!n || *n == 0) break;
    }
    (void)w.Write(got);
  };
  http::HttpServer server(std::move(o));
  int port = StartOnFreePort(server);
  {
    Conn c(port);
    ASSERT_TRUE(c.Send("POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
    ::shutdown(c.fd, SHUT_WR);
    std::string answer = c.Answer();
    EXPECT_NE(Body(answer).find("unexpected EOF"), std::string::npos) << answer;
    EXPECT_TRUE(c.ClosedByServer());
  }
  Conn again(port);
  ASSERT_TRUE(again.Send(Get("/after")));
  EXPECT_NE(again.Answer().find("HTTP/1.1 200"), std::string::npos);
  (void)server.Shutdown(1s);
}

}  // namespace
}  // namespace tolvu::test
