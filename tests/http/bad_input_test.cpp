// Hostile and broken clients against a real engine over TLS: each case sends
// raw bytes, checks the answer HTTP prescribes, and then a normal client on
// the same server must still be served.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/http/h2_client.hpp"
#include "tests/http/h2_frames.hpp"
#include "tests/http/pki_shared.hpp"
#include "tests/http/tls_client.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

// Reads the whole body and echoes it; a failed read is answered 400 with the
// engine's error text, as the daemon's handlers do.
struct EchoRoute {
  std::mutex mu;
  std::vector<std::string> read_errors;

  void Install(TestServer& srv) {
    srv.Route("/echo", [this](http::ResponseWriter& w, http::IncomingRequest& r) {
      std::string body;
      if (r.body) {
        char buf[4096];
        for (;;) {
          auto n = r.body->Read(buf);
          if (!n) {
            {
              std::lock_guard l(mu);
              read_errors.push_back(n.error().message());
            }
            w.WriteHeader(400);
            (void)w.Write("body: " + n.error().message());
            return;
          }
          if (*n == 0) break;
          body.append(buf, *n);
        }
      }
      (void)w.Write(fmt::format("len={} body={} x-a=[{}]", body.size(), body, r.headers->Get("X-A")));
    });
  }
  std::vector<std::string> errors() {
    std::lock_guard l(mu);
    return read_errors;
  }
};

// A normal HTTP/1.1 and HTTP/2 request on fresh connections both succeed.
void ExpectStillServing(TestServer& srv, const std::string& after) {
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()})) << after;
  ASSERT_TRUE(c.Write("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok")) << after;
  std::string r = c.ReadResponse();
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after << ": " << r;
  EXPECT_NE(r.find("len=2 body=ok"), std::string::npos) << after << ": " << r;

  H2Client h2;
  ASSERT_TRUE(h2.Connect(srv.port, SharedPki().ca())) << after;
  int32_t id = h2.Get("/echo");
  ASSERT_TRUE(h2.Pump([&] { return h2.responses[id].closed; }, 20s)) << after;
  EXPECT_EQ(h2.responses[id].status, 200) << after;
}

// No session outlives its client: the engine's count drops back to zero.
void ExpectNoConnectionsLeft(TestServer& srv) {
  for (int i = 0; i < 1000 && srv.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.server->ActiveConnections(), 0u);
}

std::string Lines(std::vector<std::string> parts) {
  std::string out;
  for (auto& p : parts) out += p + "\r\n";
  return out + "\r\n";
}

struct H1Case {
  const char* name;
  std::string bytes;
  // Status codes of the answers, in order; after the last one the server closes.
  std::vector<std::string> statuses;
  std::string body_has = {};  // in the first response, when set
};

TEST(BadInput, Http1Requests) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  const std::string post = "POST /echo HTTP/1.1";
  std::string many_headers;
  // Just past the 1 MiB limit in many small fields rather than one long one.
  while (many_headers.size() <= (1u << 20)) many_headers += fmt::format("X-H{}: {}\r\n", many_headers.size(), "v");
  const std::vector<H1Case> cases = {
      {"http/0.9 request line", "GET /echo\r\n\r\n", {"400"}},
      {"request line with extra token", "GET /echo HTTP/1.1 x\r\nHost: a\r\n\r\n", {"400"}},
      {"request line with double space", "GET  /echo HTTP/1.1\r\nHost: a\r\n\r\n", {"400"}},
      {"lowercase protocol", "GET /echo http/1.1\r\nHost: a\r\n\r\n", {"400"}},
      {"bare LF in the request line", "GET /echo HTTP/1.1\nHost: a\r\n\r\n", {"400"}},
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", {"400"}, "missing required Host header"},
      {"two Host fields", Lines({"GET /echo HTTP/1.1", "Host: a", "Host: b"}), {"400"}, "too many Host headers"},
      {"method with a bad character", Lines({"G@T /echo HTTP/1.1", "Host: a"}), {"400"}},
      {"control character in the target", Lines({"GET /ec\x01ho HTTP/1.1", "Host: a"}), {"400"}},
      {"field name with a bad character", Lines({"GET /echo HTTP/1.1", "Host: a", "X(A): v"}), {"400"}},
      {"content-length with a sign", Lines({post, "Host: a", "Content-Length: +2"}) + "ok", {"400"}},
      {"non-numeric content-length", Lines({post, "Host: a", "Content-Length: abc"}), {"400"}},
      {"negative content-length", Lines({post, "Host: a", "Content-Length: -1"}), {"400"}},
      {"overflowing content-length", Lines({post, "Host: a", "Content-Length: 99999999999999999999999"}), {"400"}},
      {"two different content-lengths",
       Lines({post, "Host: a", "Content-Length: 5", "Content-Length: 6"}) + "hello!",
       {"400"}},
      {"content-length list that disagrees", Lines({post, "Host: a", "Content-Length: 5, 6"}) + "hello!", {"400"}},
      {"content-length then chunked",
       Lines({post, "Host: a", "Content-Length: 5", "Transfer-Encoding: chunked"}) + "5\r\nhello\r\n0\r\n\r\n",
       {"400"}},
      {"chunked then content-length",
       Lines({post, "Host: a", "Transfer-Encoding: chunked", "Content-Length: 5"}) + "5\r\nhello\r\n0\r\n\r\n",
       {"400"}},
      // Without chunked last the body length is unknown: reading it as "no body"
      // would run the body as a second request.
      {"transfer-encoding without chunked",
       Lines({post, "Host: a", "Transfer-Encoding: gzip"}) + "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       {"400"}},
      {"chunked not the last coding",
       Lines({post, "Host: a", "Transfer-Encoding: chunked, gzip"}) + "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       {"400"}},
      {"unknown coding with content-length",
       Lines({post, "Host: a", "Transfer-Encoding: gzip", "Content-Length: 5"}) + "hello",
       {"400"}},
      {"duplicate chunked",
       Lines({post, "Host: a", "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}) + "0\r\n\r\n",
       {"400"}},
      {"huge chunk size",
       Lines({post, "Host: a", "Transfer-Encoding: chunked"}) + "ffffffffffffffffffff\r\nab\r\n",
       {"400"},
       "body: "},
      {"negative chunk size",
       Lines({post, "Host: a", "Transfer-Encoding: chunked"}) + "-5\r\nhello\r\n0\r\n\r\n",
       {"400"},
       "body: "},
      {"non-hex chunk size",
       Lines({post, "Host: a", "Transfer-Encoding: chunked"}) + "zz\r\nhello\r\n0\r\n\r\n",
       {"400"},
       "body: "},
      {"chunk without its CRLF",
       Lines({post, "Host: a", "Transfer-Encoding: chunked"}) + "5\r\nhelloXX0\r\n\r\n",
       {"400"},
       "body: "},
      {"chunk extension of 2 MiB",
       Lines({post, "Host: a", "Transfer-Encoding: chunked"}) + "5;e=" + std::string(2 << 20, 'e'),
       {"400"},
       "body: "},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
       "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"200"},
       "len=2 body=ok"},
      {"header line without colon", Lines({"GET /echo HTTP/1.1", "Host: a", "X-A value"}), {"400"}},
      {"space before colon", Lines({"GET /echo HTTP/1.1", "Host: a", "X-A : value"}), {"400"}},
      {"empty header name", Lines({"GET /echo HTTP/1.1", "Host: a", ": value"}), {"400"}},
      {"NUL in a header value", Lines({"GET /echo HTTP/1.1", "Host: a", std::string("X-A: a\0b", 8)}), {"400"}},
      {"NUL in a header name", Lines({"GET /echo HTTP/1.1", "Host: a", std::string("X-\0A: ab", 8)}), {"400"}},
      {"CR alone in a header value", Lines({"GET /echo HTTP/1.1", "Host: a", "X-A: a\rb"}), {"400"}},
      {"header block just over 1 MiB", "GET /echo HTTP/1.1\r\nHost: a\r\n" + many_headers + "\r\n", {"431"}},
      // The rest past the declared length is the next request, and garbage.
      {"body longer than declared",
       Lines({post, "Host: a", "Content-Length: 5"}) + "helloEXTRA\r\n\r\n",
       {"200", "400"},
       "len=5 body=hello"},
      {"bad request in the middle of a pipeline",
       "GET /echo HTTP/1.1\r\nHost: a\r\n\r\nBROKEN\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       {"200", "400"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TlsClient c;
    ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
    (void)c.Write(tc.bytes);  // a server that already answered may refuse the rest
    auto t0 = std::chrono::steady_clock::now();
    std::string all = c.ReadAll();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "server kept the connection open";
    std::vector<std::string> seen;
    for (size_t at = all.find("HTTP/1."); at != std::string::npos; at = all.find("HTTP/1.", at + 1))
      seen.push_back(all.substr(at + 9, 3));
    EXPECT_EQ(seen, tc.statuses) << all.substr(0, 2000);
    if (!tc.body_has.empty()) {
      EXPECT_NE(all.find(tc.body_has), std::string::npos) << all.substr(0, 2000);
    }
  }
  ExpectStillServing(srv, "http/1.1 cases");
  ExpectNoConnectionsLeft(srv);
}

// Folded header lines are joined with spaces: no CR or LF reaches the handler.
TEST(BadInput, Http1ObsFoldIsUnfolded) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c.Write("GET /echo HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n"));
  std::string r = c.ReadResponse();
  if (r.rfind("HTTP/1.1 400 ", 0) != 0) {
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    auto v = r.substr(r.find("x-a=["));
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << v;
    EXPECT_NE(v.find("one"), std::string::npos) << v;
    EXPECT_NE(v.find("two"), std::string::npos) << v;
  }
  ExpectStillServing(srv, "obs-fold");
}

// Clients that hang up mid-body or mid-handshake, or speak garbage instead of
// TLS: the handler learns the body was cut, and nothing is left behind.
TEST(BadInput, ClientsThatGoAway) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  // The client's FIN, not a reset, ends each upload: the handler must see the cut.
  const std::vector<std::string> cut = {
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      // Cut inside the last chunk: its size line came, the empty line that ends the body did not.
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
  };
  for (size_t i = 0; i < cut.size(); ++i) {
    TlsClient c;
    ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
    ASSERT_TRUE(c.Write(cut[i]));
    ::shutdown(c.fd(), SHUT_WR);
    for (int j = 0; j < 1000 && echo.errors().size() <= i; ++j) std::this_thread::sleep_for(10ms);
  }
  auto errors = echo.errors();
  ASSERT_EQ(errors.size(), cut.size());
  for (auto& e : errors) EXPECT_NE(e.find("unexpected EOF"), std::string::npos) << e;

  auto raw = [&](const std::string& bytes, bool half_close) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    bool server_closed = false;
    if (half_close) {
      ::shutdown(fd, SHUT_WR);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        server_closed = true;
        break;
      }
      if (n < 0) break;  // timeout: the server kept the connection
    }
    ::close(fd);
    return server_closed;
  };
  // A record header announcing a handshake, then noise.
  EXPECT_TRUE(raw(std::string("\x16\x03\x01\x00\x40", 5) + std::string(64, '\xa5'), false)) << "garbage ClientHello";
  EXPECT_TRUE(raw(std::string(200, '\xff'), false)) << "no TLS record at all";
  // The first bytes of a ClientHello, then the client stops sending.
  EXPECT_TRUE(raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true)) << "cut handshake";
  ExpectStillServing(srv, "clients that went away");
  ExpectNoConnectionsLeft(srv);
}

// ---- HTTP/2 over raw frames ----

struct H2Case {
  const char* name;
  std::string bytes;  // after the preface and an empty SETTINGS
  uint8_t type;       // kGoaway, or kRst for a stream error
  uint32_t stream;    // for kRst
  uint32_t code;
  bool preface = true;
};

TEST(BadInput, Http2Frames) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  std::string continuations;
  for (int i = 0; i < 2000; ++i) continuations += Frame(kContinuation, 0, 1, Literal("x-c", "v"));
  std::string pings;
  for (int i = 0; i < 5000; ++i) pings += Frame(kPing, 0, 0, std::string(8, 'p'));
  std::string many_settings;
  for (int i = 0; i < 40; ++i) many_settings += Settings(3, 100);
  const std::string post1 = Frame(kHeaders, 0x4, 1, Hpack(true, "/echo"));
  const std::vector<H2Case> cases = {
      {"bad connection preface", "PRI * HTTP/1.1\r\n\r\nXX\r\n\r\n" + Frame(kSettings, 0, 0, ""), kGoaway, 0,
       kProtocolError, false},
      {"PING of 7 bytes", Frame(kPing, 0, 0, std::string(7, 'p')), kGoaway, 0, kFrameSizeError},
      {"SETTINGS of 5 bytes", Frame(kSettings, 0, 0, std::string(5, '\0')), kGoaway, 0, kFrameSizeError},
      {"WINDOW_UPDATE of 3 bytes", Frame(kWinUp, 0, 0, std::string(3, '\0')), kGoaway, 0, kFrameSizeError},
      {"RST_STREAM of 5 bytes", post1 + Frame(kRst, 0, 1, std::string(5, '\0')), kGoaway, 0, kFrameSizeError},
      {"PRIORITY of 4 bytes", Frame(kPriority, 0, 1, std::string(4, '\0')), kRst, 1, kFrameSizeError},
      {"frame past the maximum size", Frame(kPing, 0, 0, std::string(20000, 'p')), kGoaway, 0, kFrameSizeError},
      {"SETTINGS ack with a payload", Frame(kSettings, 1, 0, Settings(4, 1)), kGoaway, 0, kFrameSizeError},
      {"HEADERS with an index past the tables", Frame(kHeaders, 0x5, 1, std::string("\xff\xff\xff\x7f", 4)), kGoaway, 0,
       kCompressionError},
      {"HEADERS with index zero", Frame(kHeaders, 0x5, 1, std::string("\x80", 1)), kGoaway, 0, kCompressionError},
      {"HEADERS with a literal longer than the frame",
       Frame(kHeaders, 0x5, 1, Hpack(false, "/echo") + std::string("\x40\x7f\x01", 3)), kGoaway, 0, kCompressionError},
      {"HEADERS on an even stream", Frame(kHeaders, 0x5, 2, Hpack(false, "/echo")), kGoaway, 0, kProtocolError},
      {"DATA on stream 0", Frame(kData, 0, 0, "abc"), kGoaway, 0, kProtocolError},
      {"huge SETTINGS_INITIAL_WINDOW_SIZE", Frame(kSettings, 0, 0, Settings(4, 0x80000000u)), kGoaway, 0,
       kFlowControlError},
      {"SETTINGS_MAX_FRAME_SIZE out of range", Frame(kSettings, 0, 0, Settings(5, 0x1000000u)), kGoaway, 0,
       kProtocolError},
      {"connection WINDOW_UPDATE overflow",
       Frame(kWinUp, 0, 0, Be32(0x7fffffff)) + Frame(kWinUp, 0, 0, Be32(0x7fffffff)), kGoaway, 0, kFlowControlError},
      {"WINDOW_UPDATE of zero on the connection", Frame(kWinUp, 0, 0, Be32(0)), kGoaway, 0, kProtocolError},
      {"stream WINDOW_UPDATE overflow", post1 + Frame(kWinUp, 0, 1, Be32(0x7fffffff)), kRst, 1, kFlowControlError},
      {"PRIORITY depending on itself", Frame(kPriority, 0, 1, Be32(1) + "\x10"), kRst, 1, kProtocolError},
      {"HEADERS depending on itself", Frame(kHeaders, 0x25, 1, Be32(1) + "\x10" + Hpack(false, "/echo")), kRst, 1,
       kProtocolError},
      {"DATA past the declared content-length",
       Frame(kHeaders, 0x4, 1, Hpack(true, "/echo", std::string("\x0f\x0d\x01", 3) + "2")) +
           Frame(kData, 0x1, 1, "hello"),
       kRst, 1, kProtocolError},
      {"DATA on an idle stream", Frame(kData, 0x1, 5, "abc"), kGoaway, 0, kProtocolError},
      {"CONTINUATION without HEADERS", Frame(kContinuation, 0x4, 1, Hpack(false, "/echo")), kGoaway, 0, kProtocolError},
      {"a flood of CONTINUATION frames", Frame(kHeaders, 0x1, 1, Hpack(false, "/echo")) + continuations, kGoaway, 0,
       kEnhanceYourCalm},
      {"a flood of PINGs", pings, kGoaway, 0, kEnhanceYourCalm},
      {"SETTINGS with too many entries", Frame(kSettings, 0, 0, many_settings), kGoaway, 0, kEnhanceYourCalm},
      {"HEADERS without :path", Frame(kHeaders, 0x5, 1, std::string("\x82\x87\x01\x09", 4) + "localhost"), kRst, 1,
       kProtocolError},
      {"upper-case field name", Frame(kHeaders, 0x5, 1, Hpack(false, "/echo", Literal("X-Up", "v"))), kRst, 1,
       kProtocolError},
      {"connection-specific field", Frame(kHeaders, 0x5, 1, Hpack(false, "/echo", Literal("connection", "close"))),
       kRst, 1, kProtocolError},
      {"content-length that is not a number",
       Frame(kHeaders, 0x4, 1, Hpack(true, "/echo", Literal("content-length", "abc"))) + Frame(kData, 0x1, 1, "abc"),
       kRst, 1, kProtocolError},
      {"second HEADERS without END_STREAM",
       Frame(kHeaders, 0x4, 1, Hpack(true, "/echo")) + Frame(kHeaders, 0x4, 1, Literal("x-t", "v")), kRst, 1,
       kProtocolError},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawH2 c;
    ASSERT_TRUE(c.Connect(srv.port));
    std::string out = tc.preface ? kPreface + Frame(kSettings, 0, 0, "") + tc.bytes : tc.bytes;
    (void)c.tls.Write(out);
    const SeenFrame* f =
        c.WaitFor([&](const SeenFrame& f) { return f.type == kGoaway || (f.type == kRst && f.stream == tc.stream); });
    if (tc.name == std::string("bad connection preface") && !f) {
      EXPECT_TRUE(c.eof);  // closing without a word is what a non-HTTP/2 peer gets
    } else {
      ASSERT_NE(f, nullptr) << "no GOAWAY or RST_STREAM";
      // A stream error may be raised to a connection error, never the reverse.
      if (tc.type == kGoaway) {
        EXPECT_EQ(static_cast<int>(f->type), static_cast<int>(kGoaway));
      }
      EXPECT_EQ(f->code(), tc.code) << "frame type " << static_cast<int>(f->type);
    }
    if (tc.type == kGoaway || (f && f->type == kGoaway)) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(c.WaitFor([](const SeenFrame&) { return false; }), nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
      EXPECT_TRUE(c.eof) << "connection left open after GOAWAY";
    } else {
      // A stream error leaves the connection usable.
      ASSERT_TRUE(c.tls.Write(Frame(kHeaders, 0x5, 7, Hpack(false, "/echo"))));
      const SeenFrame* h = c.WaitFor([](const SeenFrame& f) { return f.stream == 7 && f.type == kHeaders; });
      EXPECT_NE(h, nullptr) << "connection not usable after a stream error";
    }
  }
  ExpectStillServing(srv, "http/2 cases");
  ExpectNoConnectionsLeft(srv);
}

// Opens a connection and has the echo route answer stream 1, so both sides
// have ended it.
::testing::AssertionResult EndStreamOne(RawH2& c, int port) {
  if (!c.Connect(port)) return ::testing::AssertionFailure() << "no connection";
  if (!c.tls.Write(kPreface + Frame(kSettings, 0, 0, "") + Frame(kHeaders, 0x5, 1, Hpack(false, "/echo"))))
    return ::testing::AssertionFailure() << "the request could not be written";
  if (c.WaitFor([](const SeenFrame& f) { return f.stream == 1 && (f.flags & 1) && f.type != kSettings; }) == nullptr)
    return ::testing::AssertionFailure() << "stream 1 was never answered to its end";
  return ::testing::AssertionSuccess();
}

// DATA after the stream ended both ways: a stream (or connection) error with
// STREAM_CLOSED, never a crash or a second dispatch.
TEST(BadInput, Http2DataOnAClosedStream) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  RawH2 c;
  ASSERT_TRUE(EndStreamOne(c, srv.port));
  ASSERT_TRUE(c.tls.Write(Frame(kData, 0x1, 1, "late")));
  const SeenFrame* f = c.WaitFor([](const SeenFrame& f) { return f.type == kGoaway || f.type == kRst; });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code(), kStreamClosed);
  ExpectStillServing(srv, "DATA on a closed stream");
}

// Frames on a stream both sides ended end the connection with STREAM_CLOSED
// however they arrive: split across reads, after newer streams, as trailers.
TEST(BadInput, Http2FramesOnEndedStreams) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent one by one, a moment apart
  };
  const std::string late = Frame(kData, 0x1, 1, "late");
  const std::vector<Case> cases = {
      {"DATA with its head split over two reads", {late.substr(0, 4), late.substr(4)}},
      {"DATA after a newer stream ended", {Frame(kHeaders, 0x5, 3, Hpack(false, "/echo")), late}},
      {"trailers on the ended stream", {Frame(kHeaders, 0x5, 1, Literal("x-t", "v"))}},
      {"DATA behind a PING in the same write", {Frame(kPing, 0, 0, std::string(8, 'p')) + late}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawH2 c;
    ASSERT_TRUE(EndStreamOne(c, srv.port));
    for (size_t i = 0; i < tc.writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(c.tls.Write(tc.writes[i]));
    }
    const SeenFrame* f = c.WaitFor([](const SeenFrame& f) { return f.type == kGoaway; });
    ASSERT_NE(f, nullptr) << "no GOAWAY";
    EXPECT_EQ(f->code(), kStreamClosed);
    EXPECT_EQ(c.WaitFor([](const SeenFrame&) { return false; }), nullptr);
    EXPECT_TRUE(c.eof) << "connection left open after GOAWAY";
  }
  ExpectStillServing(srv, "frames on ended streams");
}

// A body whose bytes look like frames for an ended stream is a body: the
// framing is followed through payloads and across reads, never guessed.
TEST(BadInput, Http2BodyThatLooksLikeFramesIsABody) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  RawH2 c;
  ASSERT_TRUE(EndStreamOne(c, srv.port));
  const std::string fake = Frame(kData, 0x1, 1, "late") + Frame(kHeaders, 0x5, 1, Literal("x-t", "v"));
  // The same bytes plain, then in a padded frame; each payload starts a read
  // of its own, then one is cut at an odd place.
  const std::string data = Frame(kData, 0, 3, fake);
  const std::string padded = Frame(kData, 0x9, 3, std::string(1, '\x03') + fake + std::string(3, '\0'));
  const std::vector<std::string> writes = {Frame(kHeaders, 0x4, 3, Hpack(true, "/echo")),
                                           data.substr(0, 9),
                                           data.substr(9),
                                           padded.substr(0, 10),
                                           padded.substr(10, 7),
                                           padded.substr(17)};
  for (const auto& w : writes) {
    ASSERT_TRUE(c.tls.Write(w));
    std::this_thread::sleep_for(20ms);
  }
  std::string body;
  const SeenFrame* end = c.WaitFor([&](const SeenFrame& f) {
    if (f.type == kData && f.stream == 3) body += f.payload;
    return f.type == kGoaway || f.type == kRst || (f.stream == 3 && f.type == kData && (f.flags & 1));
  });
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(static_cast<int>(end->type), static_cast<int>(kData)) << "code " << end->code();
  EXPECT_EQ(body, fmt::format("len={} body={}{} x-a=[]", 2 * fake.size(), fake, fake));
}

// A header block that never ends holds the whole connection (nothing else may
// be sent meanwhile): it is cut at the read limit.
TEST(BadInput, Http2UnfinishedHeaderBlockIsCut) {
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.read_timeout = 500ms; });
  EchoRoute echo;
  echo.Install(srv);
  RawH2 c;
  ASSERT_TRUE(c.Connect(srv.port));
  // Settings first, both ways: an acknowledgement inside the block would be a protocol error.
  ASSERT_TRUE(c.tls.Write(kPreface + Frame(kSettings, 0, 0, "")));
  ASSERT_NE(c.WaitFor([](const SeenFrame& f) { return f.type == kSettings && (f.flags & 1); }), nullptr);
  ASSERT_TRUE(c.tls.Write(Frame(kHeaders, 0x1, 1, Hpack(false, "/echo"))));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.WaitFor([](const SeenFrame& f) { return f.type == kGoaway; }), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "connection still open";
  ExpectStillServing(srv, "unfinished header block");
  ExpectNoConnectionsLeft(srv);
}

// Uploads cut by the client: a reset or a hang-up reaches the handler that is
// reading as an error, and an upload past the window it was given is refused.
TEST(BadInput, Http2UploadsCutShort) {
  START_SERVER(srv);
  EchoRoute echo;
  echo.Install(srv);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  srv.Route("/hold", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return release; });
    (void)w.Write("held");
  });
  auto wait_errors = [&](size_t n) {
    for (int i = 0; i < 1000 && echo.errors().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return echo.errors().size();
  };
  {
    RawH2 c;
    ASSERT_TRUE(c.Connect(srv.port));
    ASSERT_TRUE(c.tls.Write(kPreface + Frame(kSettings, 0, 0, "") + Frame(kHeaders, 0x4, 1, Hpack(true, "/echo")) +
                            Frame(kData, 0, 1, "part")));
    for (int i = 0; i < 1000 && srv.server->ActiveConnections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(c.tls.Write(Frame(kRst, 0, 1, Be32(8))));  // CANCEL
    ASSERT_EQ(wait_errors(1), 1u) << "reset stream: the handler was not told";
    // The connection goes on.
    ASSERT_TRUE(c.tls.Write(Frame(kHeaders, 0x5, 3, Hpack(false, "/echo"))));
    EXPECT_NE(c.WaitFor([](const SeenFrame& f) { return f.stream == 3 && f.type == kHeaders; }), nullptr);
  }
  {
    RawH2 c;
    ASSERT_TRUE(c.Connect(srv.port));
    ASSERT_TRUE(c.tls.Write(kPreface + Frame(kSettings, 0, 0, "") + Frame(kHeaders, 0x4, 1, Hpack(true, "/echo")) +
                            Frame(kData, 0, 1, "part")));
    std::this_thread::sleep_for(100ms);
    ::shutdown(c.tls.fd(), SHUT_RDWR);
    ASSERT_EQ(wait_errors(2), 2u) << "client hung up: the handler was not told";
  }
  {
    RawH2 c;
    ASSERT_TRUE(c.Connect(srv.port));
    // Twice the 1 MiB stream window, to a handler that reads nothing yet.
    std::string out = kPreface + Frame(kSettings, 0, 0, "") + Frame(kHeaders, 0x4, 1, Hpack(true, "/hold"));
    for (int i = 0; i < 128; ++i) out += Frame(kData, 0, 1, std::string(16384, 'd'));
    (void)c.tls.Write(out);
    const SeenFrame* f = c.WaitFor([](const SeenFrame& f) { return f.type == kGoaway || f.type == kRst; });
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code(), kFlowControlError);
  }
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(echo.errors(), (std::vector<std::string>{"http2: stream closed", "http2: client connection lost"}));
  ExpectStillServing(srv, "cut uploads");
  ExpectNoConnectionsLeft(srv);
}

}  // namespace
}  // namespace tolvu::test
