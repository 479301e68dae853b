// HTTP/1.1 over TLS: real curl and a byte-level TLS client against the engine.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/http/pki_shared.hpp"
#include "tests/http/tls_client.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

// A gate a handler waits on until the test opens it (bounded).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The flag is set under the mutex, so a waiter that has just found it false cannot miss the
  // notification. The gate stays open: a Wait that starts after Open returns at once.
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Returns false when the limit passes first. The handlers ignore the result, so a test that
  // fails before opening its gate holds them for ten seconds at most.
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return open; });
  }
};

// Reports what the engine knows of the connection and the request, so tests can check it from the
// client's side. Taking substr from 0 is fine for a missing User-Agent, as it gives an empty
// string.
void EchoInfo(http::ResponseWriter& w, http::IncomingRequest& r) {
  w.header().Set("Content-Type", "text/plain");
  w.header().Set("X-Remote", r.remote_addr);
  w.header().Set("X-Local", r.local_addr);
  (void)w.Write(fmt::format("{} {} {} alpn={} tls={} sni={} host={} agent={}\n", r.method, r.target, r.proto, r.alpn,
                            r.tls, r.tls_server_name, r.host, r.headers->Get("User-Agent").substr(0, 4)));
}

TEST(Http1, CurlOverTcpAndUnixSocket) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  srv.Route("/info", EchoInfo);

  // -i puts the response head into curl's output, so the status line and fields can be searched
  // together with the body.
  auto r = Curl(SharedPki(), {"--http1.1", "-i", srv.url("/info?x=1")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GET /info?x=1 HTTP/1.1 alpn=http/1.1 tls=true sni=localhost host=localhost:"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("X-Remote: 127.0.0.1:"), std::string::npos) << r.out;
  // The listener's address, on this and on a later connection alike.
  std::string local = fmt::format("X-Local: 127.0.0.1:{}\r\n", srv.port);
  EXPECT_NE(r.out.find(local), std::string::npos) << r.out;
  auto later = Curl(SharedPki(), {"--http1.1", "-i", srv.url("/info")});
  EXPECT_NE(later.out.find(local), std::string::npos) << later.out;
  EXPECT_NE(r.out.find("Content-Length: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Date: "), std::string::npos) << r.out;

  // curl connects to the socket path but still takes the host and the TLS server name from the
  // URL, so the certificate is checked as it is over TCP.
  auto u = Curl(SharedPki(), {"--http1.1", "-i", "--unix-socket", srv.socket_path, "https://localhost/info"});
  ASSERT_EQ(u.exit_code, 0) << u.err;
  // The connecting end of the Unix socket has no path of its own, and the expected remote address
  // for it is "@".
  EXPECT_NE(u.out.find("X-Remote: @\r\n"), std::string::npos) << u.out;
  EXPECT_NE(u.out.find("X-Local: " + srv.socket_path + "\r\n"), std::string::npos) << u.out;
  EXPECT_NE(u.out.find("GET /info HTTP/1.1 alpn=http/1.1 tls=true"), std::string::npos) << u.out;

  // The body is thrown away and -w prints the status, so the output is exactly the three digits.
  auto missing = Curl(SharedPki(), {"--http1.1", "-s", "-o", "/dev/null", "-w", "%{http_code}", srv.url("/nope")});
  EXPECT_EQ(missing.out, "404");
  EXPECT_TRUE(srv.server->Shutdown(5s));
}

TEST(Http1, KeepAlivePipeliningAndClose) {
  START_SERVER(srv);
  srv.Route("/info", EchoInfo);
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  EXPECT_EQ(c.alpn(), "http/1.1");
  // Two pipelined requests on one connection, then one asking to close.
  ASSERT_TRUE(c.Write("GET /info?n=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /info?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Answers to pipelined requests must come in the order of the requests. Each ReadResponse takes
  // one of them and leaves the rest for the next call.
  std::string first = c.ReadResponse();
  std::string second = c.ReadResponse();
  EXPECT_NE(first.find("GET /info?n=1"), std::string::npos) << first;
  EXPECT_NE(second.find("GET /info?n=2"), std::string::npos) << second;
  // Same connection: same client port seen by both.
  auto port_of = [](const std::string& r) { return r.substr(r.find("X-Remote: "), 26); };
  EXPECT_EQ(port_of(first), port_of(second));
  ASSERT_TRUE(c.Write("GET /info?n=3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  // ReadAll reads until the connection ends, so this also tests that the server closes after
  // answering.
  std::string last = c.ReadAll();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_NE(last.find("GET /info?n=3"), std::string::npos) << last;
  EXPECT_TRUE(c.eof());

  // HTTP/1.0 without keep-alive: the server closes after the answer.
  TlsClient c10;
  ASSERT_TRUE(c10.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c10.Write("GET /info HTTP/1.0\r\n\r\n"));
  std::string r10 = c10.ReadAll();
  // rfind with position 0 can match only at the start, which makes it a prefix test. The request
  // had no Host field, which HTTP/1.0 permits.
  EXPECT_EQ(r10.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r10;
  EXPECT_NE(r10.find("GET /info HTTP/1.0"), std::string::npos);
}

// An idle connection gives up its reader while it waits; the next request,
// even one that arrives in pieces with pauses between, is still read whole.
TEST(Http1, IdleConnectionWakesForTheNextRequest) {
  START_SERVER(srv);
  srv.Route("/info", EchoInfo);
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  auto port_of = [](const std::string& r) { return r.substr(r.find("X-Remote: "), 26); };
  ASSERT_TRUE(c.Write("GET /info?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string first = c.ReadResponse();
  ASSERT_NE(first.find("GET /info?n=1"), std::string::npos) << first;
  // Three rounds, each with 100 ms of silence and then a request in three writes: request line,
  // Host, blank line. The first piece has to wake the idle connection, and the later ones have to
  // join it in the same head.
  for (int n = 2; n <= 4; ++n) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Write("GET /info?n=" + std::to_string(n) + " HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Write("Host: a\r\n"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.Write("\r\n"));
    std::string next = c.ReadResponse();
    EXPECT_NE(next.find("GET /info?n=" + std::to_string(n)), std::string::npos) << next;
    EXPECT_EQ(port_of(next), port_of(first));
  }
}

TEST(Http1, MalformedRequestGets400) {
  START_SERVER(srv);
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  // A line with neither target nor version cannot be read as a request. ReadAll then returns
  // because the server closes the connection behind its 400.
  ASSERT_TRUE(c.Write("BROKEN\r\n\r\n"));
  std::string r = c.ReadAll();
  EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r;
}

TEST(Http1, HeaderLimit) {
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.max_header_bytes = 1 << 20; });
  srv.Route("/info", EchoInfo);
  {
    TlsClient c;
    ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
    // 921,600 bytes, under the limit of 1,048,576 with room left for the rest of the head.
    std::string big(900 * 1024, 'a');
    ASSERT_TRUE(c.Write("GET /info HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n"));
    std::string r = c.ReadUntil("\r\n");
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\n");
  }
  {
    TlsClient c;
    ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
    // 1,126,400 bytes, over the limit. The result of the write below is ignored because the server
    // may answer and close before it has taken the whole head, and that is no failure of the test.
    std::string big(1100 * 1024, 'a');
    (void)c.Write("GET /info HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n");
    std::string r = c.ReadUntil("\r\n");
    EXPECT_EQ(r, "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  }
}

TEST(Http1, SlowHandlerDoesNotStallOtherConnections) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.io_threads = 1; });
  Gate gate;
  std::atomic<bool> slow_started{false};
  // The flag tells the test that the handler is running, and the gate then holds it there. Both
  // belong to the test function and are captured by reference.
  srv.Route("/slow", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    slow_started = true;
    gate.Wait();
    (void)w.Write("slow done");
  });
  srv.Route("/fast", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("fast"); });
  // Runs on a thread of its own, because curl does not return until the gate is opened further
  // down.
  auto slow = std::async(std::launch::async, [&] { return Curl(SharedPki(), {"--http1.1", srv.url("/slow")}); });
  // Polls for at most 500 * 10 ms = 5 seconds, so a handler that does not start fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !slow_started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slow_started);
  // One I/O thread, a handler blocked on it: other connections are still served.
  for (int i = 0; i < 3; ++i) {
    auto fast = Curl(SharedPki(), {"--http1.1", srv.url("/fast")});
    EXPECT_EQ(fast.out, "fast") << fast.err;
  }
  // Opened after the three fast requests have been answered, which proves they did not wait for
  // the slow one.
  gate.Open();
  EXPECT_EQ(slow.get().out, "slow done");
}

TEST(Http1, StreamedChunkedResponse) {
  START_SERVER(srv);
  Gate gate;
  srv.Route("/stream", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write("part one\n");
    // Sends out the head and the first part. Without it the text could stay buffered while the
    // client waits for it and the handler waits for the client, until the gate times out.
    ASSERT_TRUE(w.Flush());
    gate.Wait();  // the client must see part one before part two exists
    (void)w.Write("part two\n");
  });
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c.Write("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  // The head leaves before the handler has finished, when the length of the body is not known yet,
  // so there is no length to declare and chunks are used.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // "part one" and its newline are 9 bytes, which is the chunk size in front. Seeing this chunk
  // while the gate is still closed shows that the flush did not wait for the end.
  EXPECT_EQ(c.ReadUntil("part one\n\r\n"), "9\r\npart one\n\r\n");
  gate.Open();
  // The second part is 9 bytes too, followed by the empty chunk that ends the body once the
  // handler returns.
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "9\r\npart two\n\r\n0\r\n\r\n");
}

TEST(Http1, LargeStreamedResponseThroughCurl) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  srv.Route("/big", [](http::ResponseWriter& w, http::IncomingRequest&) {
    std::string block(1000, 'x');
    for (int i = 0; i < 5000; ++i) {
      // The first byte of each block marks its number, from 'a' to 'z' and round again, so lost or
      // swapped blocks can be noticed. The last block has i = 4999, and 4999 % 26 = 7 gives 'h'.
      block[0] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(w.Write(block));
    }
  });
  auto r = Curl(SharedPki(), {"--http1.1", "-o", "-", srv.url("/big")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.out[0], 'a');
  EXPECT_EQ(r.out[4999 * 1000], static_cast<char>('a' + 4999 % 26));
}

TEST(Http1, ContentLengthIsEnforced) {
  START_SERVER(srv);
  // Carries the result of the second write from the handler to the test. Waiting on its future
  // also waits until the handler has got that far.
  std::promise<std::string> err;
  srv.Route("/cl", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Length", "5");
    auto a = w.Write("hello");
    // "hello" uses up the five declared bytes, so this sixth one must be refused. Were it sent,
    // the client would take it for the start of the next response.
    auto b = w.Write("!");
    err.set_value(a && !b ? b.error().message() : "no error");
  });
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c.Write("GET /cl HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(c.ReadExactly(5), "hello");
  EXPECT_EQ(err.get_future().get(), "http: wrote more than the declared Content-Length");
}

TEST(Http1, StreamedRequestBodyAndExpectContinue) {
  START_SERVER(srv);
  srv.Route("/echo", [](http::ResponseWriter& w, http::IncomingRequest& r) {
    ASSERT_TRUE(r.body);
    char buf[4096];
    size_t total = 0;
    for (;;) {
      // Read must return what has arrived and not wait to fill the 4096 bytes: the client holds
      // back the rest of the body until it has seen the first piece echoed.
      auto n = r.body->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      // Zero bytes without an error marks the end of the body, for a chunked body and for one with
      // a length alike.
      if (*n == 0) break;
      total += *n;
      // Echo each piece at once: the client sends the rest only after seeing it.
      (void)w.Write(std::string_view(buf, *n));
      ASSERT_TRUE(w.Flush());
    }
    (void)w.Write(fmt::format("|total={}", total));
  });
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c.Write("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  // This interim answer must come before any part of the body, since the client sends none until
  // it has seen it.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Write("5\r\nhello\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(c.ReadUntil("hello\r\n"), "5\r\nhello\r\n");
  ASSERT_TRUE(c.Write("6\r\n world\r\n0\r\n\r\n"));
  // " world" is 6 bytes, and "|total=11" is 9, for the 5 + 6 bytes read. The chunk framing of the
  // request does not count towards the total.
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "6\r\n world\r\n9\r\n|total=11\r\n0\r\n\r\n");

  // Content-Length body, read fully, and the connection serves the next request.
  std::string body(200000, 'z');
  ASSERT_TRUE(c.Write("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + body));
  // The echoed body consists of 'z' alone, so the end marker cannot turn up inside it. With 4096
  // bytes at most per read, the handler needs at least 49 reads to get through it.
  std::string all = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(all.find("|total=200000"), std::string::npos);
}

TEST(Http1, UnreadBodyDoesNotBreakTheConnection) {
  START_SERVER(srv);
  srv.Route("/ignore", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ignored"); });
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  // The handler does not read the ten body bytes. The engine has to step over them, or
  // "0123456789" would be taken for the start of the second request.
  ASSERT_TRUE(
      c.Write("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"
              "GET /ignore HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("ignored").find("200 OK"), std::string::npos);
  EXPECT_NE(c.ReadUntil("ignored").find("200 OK"), std::string::npos);
  // Expect: 100-continue never honoured: the body never comes, so the connection closes.
  TlsClient e;
  ASSERT_TRUE(e.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(e.Write("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  // The client keeps its ten bytes back because no 100 Continue came. With the body still owed, a
  // following request could not be told from it, so the connection cannot be reused.
  std::string r = e.ReadAll();
  EXPECT_NE(r.find("ignored"), std::string::npos);
  EXPECT_EQ(r.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(e.eof());
}

TEST(Http1, Hijack) {
  START_SERVER(srv);
  srv.Route("/upgrade", [](http::ResponseWriter& w, http::IncomingRequest& r) {
    ASSERT_TRUE(w.CanHijack());
    EXPECT_EQ(r.headers->Get("Upgrade"), "echo");
    // From here the handler owns the connection. It writes even the 101 head itself, as the engine
    // adds nothing more.
    auto conn = w.Hijack();
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
    char buf[256];
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      std::string s(buf, *n);
      // "bye" ends the loop without an echo, which is why the client's last read expects nothing
      // before the end of the connection.
      if (s.find("bye") != std::string::npos) break;
      ASSERT_TRUE((*conn)->Write("echo:" + s));
    }
    (*conn)->Close();
    // The engine writes nothing more on a hijacked connection.
    EXPECT_FALSE(w.Write("late"));
  });
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  // The bytes right after the head reach the hijacker first.
  ASSERT_TRUE(c.Write("GET /upgrade HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  // "early" was sent in the same write as the head, so the engine may already have read it. It
  // must be handed to the hijacker and not be lost.
  EXPECT_EQ(c.ReadUntil("early"), "echo:early");
  ASSERT_TRUE(c.Write("ping"));
  EXPECT_EQ(c.ReadUntil("ping"), "echo:ping");
  ASSERT_TRUE(c.Write("bye"));
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.eof());
}

TEST(Http1, GracefulShutdownFinishesInFlightRequests) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  Gate gate;
  std::atomic<bool> started{false};
  srv.Route("/slow", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    started = true;
    gate.Wait();
    (void)w.Write("finished");
  });
  srv.Route("/info", EchoInfo);
  // An idle keep-alive connection must not hold the shutdown up.
  TlsClient idle;
  ASSERT_TRUE(idle.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(idle.Write("GET /info HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_NE(idle.ReadResponse().find("200 OK"), std::string::npos);

  auto slow = std::async(std::launch::async, [&] { return Curl(SharedPki(), {"--http1.1", "-i", srv.url("/slow")}); });
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  // Shutdown blocks until the running request is done, so it gets a thread of its own while the
  // test still has to open the gate.
  auto stopped = std::async(std::launch::async, [&] { return srv.server->Shutdown(10s); });
  // Shutdown waits for the in-flight request.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  // Read before the gate opens: the idle connection has to go at once, not only when the busy one
  // has finished.
  EXPECT_EQ(idle.ReadAll(), "");  // the idle connection was closed
  gate.Open();
  auto r = slow.get();
  EXPECT_NE(r.out.find("finished"), std::string::npos) << r.out << r.err;
  // The answer tells the client not to reuse a connection that the stopping server is about to
  // close.
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_TRUE(stopped.get());
  // No longer accepting.
  auto after = Curl(SharedPki(), {"--http1.1", srv.url("/info")});
  // With the listener gone curl cannot connect, which it reports with an exit code other than
  // zero.
  EXPECT_NE(after.exit_code, 0);
}

TEST(Http1, ShutdownDeadlineCutsStuckRequests) {
  START_SERVER(srv);
  std::atomic<bool> started{false};
  // Tells the test whether the blocked read came back with an error.
  std::promise<bool> read_failed;
  srv.Route("/upload", [&](http::ResponseWriter&, http::IncomingRequest& r) {
    started = true;
    char buf[100];
    auto n = r.body->Read(buf);  // the client never sends the body
    read_failed.set_value(!n);
  });
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c.Write("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n"));
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  // The handler is stuck waiting for 100 bytes that do not come. After 200 ms Shutdown stops
  // waiting, reports the deadline and cuts the connection, which is what frees the handler.
  auto st = srv.server->Shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().message();
  // A wide bound for slow machines. It is there to tell a cut-off request from one that is waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(read_failed.get_future().get());
}

TEST(Http1, ReadTimeoutClosesSilentClients) {
  // Both limits are short here, so the unfinished head and the silent connection after an answer
  // each end soon. Which limit applies when is the subject of the next test.
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) {
    o.read_timeout = 300ms;
    o.idle_timeout = 300ms;
  });
  srv.Route("/info", EchoInfo);
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(c.Write("GET /info HTTP/1.1\r\nHost: a\r\n"));  // head never completed
  auto t0 = std::chrono::steady_clock::now();
  // Nothing is sent for a head that was not completed in time; the connection just closes.
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Idle keep-alive connection closed after the idle limit.
  TlsClient k;
  ASSERT_TRUE(k.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(k.Write("GET /info HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(k.ReadResponse().find("200 OK"), std::string::npos);
  EXPECT_EQ(k.ReadAll(), "");
  EXPECT_TRUE(k.eof());
}

// Between requests the idle limit applies, not the read limit: a shorter
// idle limit closes a keep-alive connection that stays silent, a shorter
// read limit leaves it open for the next request.
TEST(Http1, IdleLimitAppliesBetweenRequests) {
  struct Case {
    std::string name;
    std::chrono::milliseconds read, idle;
    bool closed;
  } cases[] = {
      {"idle limit shorter", 20s, 300ms, true},
      {"read limit shorter", 300ms, 20s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the limits are fixed when it starts. The two limits lie
    // far apart, 300 ms and 20 s, so the behaviour shows which one was used.
    START_SERVER(srv, [&](http::ServerOptions& o, http::TlsOptions&) {
      o.read_timeout = c.read;
      o.idle_timeout = c.idle;
    });
    srv.Route("/info", EchoInfo);
    TlsClient k;
    ASSERT_TRUE(k.Connect(srv.port, {.ca_file = SharedPki().ca()}));
    ASSERT_TRUE(k.Write("GET /info HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_NE(k.ReadResponse().find("200 OK"), std::string::npos);
    if (c.closed) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(k.ReadAll(), "");
      EXPECT_TRUE(k.eof());
      // Ten seconds is half of the longer limit. A server that applied the read limit of 20 s here
      // would still be open by then.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    } else {
      // One second is past the read limit of 300 ms and well within the idle limit of 20 s, so the
      // connection must still answer.
      std::this_thread::sleep_for(1s);  // past the read limit
      ASSERT_TRUE(k.Write("GET /info HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_NE(k.ReadResponse().find("200 OK"), std::string::npos);
    }
  }
}

TEST(Http1, HeadAndNoBodyStatuses) {
  START_SERVER(srv);
  srv.Route("/nc", [](http::ResponseWriter& w, http::IncomingRequest&) {
    // A 204 answer has no body. What the handler writes after it must not reach the client, or it
    // would be read as the start of the next response.
    w.WriteHeader(204);
    (void)w.Write("dropped");
  });
  srv.Route("/info", EchoInfo);
  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(
      c.Write("GET /nc HTTP/1.1\r\nHost: a\r\n\r\nHEAD /info HTTP/1.1\r\nHost: a\r\n\r\nGET /nc HTTP/1.1\r\nHost: "
              "a\r\nConnection: close\r\n\r\n"));
  std::string all = c.ReadAll();
  EXPECT_EQ(all.find("dropped"), std::string::npos) << all;
  EXPECT_EQ(all.find("GET /info"), std::string::npos) << all;
  EXPECT_EQ(all.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << all;
  size_t n = 0;
  // Counts status lines. EchoInfo's text contains "HTTP/1.1 " as well, so a HEAD request answered
  // with its body would bring the count to four.
  for (size_t p = all.find("HTTP/1.1 "); p != std::string::npos; p = all.find("HTTP/1.1 ", p + 1)) ++n;
  EXPECT_EQ(n, 3u) << all;
}

// Fixed fields given to the engine go out exactly as if each had been Set
// into the header map at that moment (what every other writer does), in
// whatever order the handler mixes them with its own fields.
TEST(Http1, FixedFieldsGoOutAsTheSameFieldsSet) {
  using Fixed = std::shared_ptr<const http::FixedFields>;
  // The result is shared and const because the engine is given a pointer to the fields and the
  // handler's own one may be gone when the head is written.
  auto fixed = [](std::vector<std::pair<http::FieldName, std::string>> f) {
    return std::make_shared<const http::FixedFields>(std::move(f));
  };
  using FN = http::FieldName;
  // give: hands fixed fields over, to the engine or as the Sets they stand for.
  using Give = std::function<void(http::ResponseWriter&, const Fixed&)>;
  // A case is a handler that receives the way of handing over fixed fields as a parameter. The
  // same steps can then run once with the engine's call and once with plain Sets.
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&, const Give&)> run;
  } cases[] = {
      {"alone",
       [&](http::ResponseWriter& w, const Give& give) {
         give(w, fixed({{FN("Content-Type"), "text/x"}, {FN("X-B"), "1"}}));
         (void)w.Write("hi");
       }},
      {"replacing the map's",
       [&](http::ResponseWriter& w, const Give& give) {
         w.header().Set("Content-Type", "old");
         w.header().Add("X-Two", "a");
         w.header().Add("X-Two", "b");
         w.header().Set("A-First", "1");
         w.header().Set("Zeta", "z");
         // X-Two has two values in the map and must end up with just "c", as Set would replace
         // both of them.
         give(w, fixed({{FN("Content-Type"), "new"}, {FN("Molvex-Cache"), "BYPASS"}, {FN("X-Two"), "c"}}));
         w.WriteHeader(404);
         (void)w.Write("gone");
       }},
      {"then set by the handler",
       [&](http::ResponseWriter& w, const Give& give) {
         give(w, fixed({{FN("X-A"), "1"}, {FN("X-C"), "3"}}));
         // Comes after the fixed fields, so this value must win for X-A while X-C stays at 3.
         w.header().Set("X-A", "2");
         (void)w.Write("x");
       }},
      {"every run around the engine's fields",
       [&](http::ResponseWriter& w, const Give& give) {
         // The names are chosen to sort around the fields the engine adds: Accept-Ranges before
         // Content-Length, Content-Type between it and Date, and Molvex-Cache after Date.
         give(w, fixed({{FN("Accept-Ranges"), "none"}, {FN("Content-Type"), "t"}, {FN("Molvex-Cache"), "BYPASS"}}));
         w.WriteHeader(404);
         (void)w.Write("gone");
       }},
      {"one set covering the other",
       [&](http::ResponseWriter& w, const Give& give) {
         give(w, fixed({{FN("Alt-Svc"), "a"}}));
         give(w, fixed({{FN("Alt-Svc"), "b"}, {FN("Content-Type"), "c"}}));
         (void)w.Write("x");
       }},
      {"one set not covering the other",
       [&](http::ResponseWriter& w, const Give& give) {
         give(w, fixed({{FN("Alt-Svc"), "a"}, {FN("X-Q"), "q"}}));
         // The second set lacks X-Q, so replacing the first set as a whole would lose that field.
         // Only Alt-Svc may change, from "a" to "b".
         give(w, fixed({{FN("Alt-Svc"), "b"}}));
         (void)w.Write("x");
       }},
      {"line breaks in a value",
       [&](http::ResponseWriter& w, const Give& give) {
         // Each CR or LF in the value goes out as a space, giving "a  Injected: 1 b" on one line
         // and no field of its own for the second part.
         give(w, fixed({{FN("X-Bad"), "a\r\nInjected: 1\nb"}}));
         (void)w.Write("x");
       }},
      {"beside the engine's own framing",
       [&](http::ResponseWriter& w, const Give& give) {
         w.header().Set("Content-Length", "2");
         w.header().Set("Connection", "close");
         w.header().Set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
         give(w, fixed({{FN("Content-Type"), "t"}, {FN("Expires"), "0"}, {FN("Zz"), "z"}}));
         (void)w.Write("ok");
       }},
      {"after the head went out",
       [&](http::ResponseWriter& w, const Give& give) {
         w.header().Set("X-Early", "1");
         (void)w.Write("part");
         (void)w.Flush();
         // The head has already gone out with the flush, so this field can no longer be sent. The
         // handler's later write must still work.
         give(w, fixed({{FN("X-Late"), "1"}}));
         (void)w.Write("rest");
       }},
  };
  START_SERVER(srv);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The routes keep a copy of the case's function, but that function still refers to `fixed` in
    // this test, so the handlers must not run after the test has ended.
    auto run = cases[i].run;
    srv.Route("/engine/" + std::to_string(i), [run](http::ResponseWriter& w, http::IncomingRequest&) {
      run(w, [](http::ResponseWriter& w, const Fixed& f) { w.SetFixedFields(f); });
    });
    srv.Route("/set/" + std::to_string(i), [run](http::ResponseWriter& w, http::IncomingRequest&) {
      run(w, [](http::ResponseWriter& w, const Fixed& f) { f->SetInto(w.header()); });
    });
  }
  auto fetch = [&](const std::string& path) {
    TlsClient c;
    if (!c.Connect(srv.port, {.ca_file = SharedPki().ca()})) return std::string("no connection");
    if (!c.Write("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return std::string("no write");
    std::string all = c.ReadAll();
    // The date may change between two fetches. Its value is replaced but the line is kept, so the
    // place of Date among the other fields is still compared.
    return std::regex_replace(all, std::regex("\r\nDate: [^\r]*"), "\r\nDate: *");
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string want = fetch("/set/" + std::to_string(i));
    // fetch reports its own troubles as plain text, and two equal failures would compare as equal.
    // This makes sure the reference is a real response.
    EXPECT_TRUE(want.starts_with("HTTP/1.1 ")) << cases[i].name << ": " << want;
    EXPECT_EQ(fetch("/engine/" + std::to_string(i)), want) << cases[i].name;
  }
  // The lines themselves, for a few of the cases.
  std::string replacing = fetch("/engine/1");
  EXPECT_NE(replacing.find("\r\nA-First: 1\r\nContent-Length: 4\r\nContent-Type: new\r\nDate: *\r\nMolvex-Cache: "
                           "BYPASS\r\nX-Two: c\r\nZeta: z\r\n"),
            std::string::npos)
      << replacing;
  EXPECT_NE(fetch("/engine/2").find("\r\nX-A: 2\r\nX-C: 3\r\n"), std::string::npos);
  EXPECT_EQ(fetch("/engine/3"),
            "HTTP/1.1 404 Not Found\r\nAccept-Ranges: none\r\nContent-Length: 4\r\nContent-Type: t\r\nDate: "
            "*\r\nMolvex-Cache: BYPASS\r\nConnection: close\r\n\r\ngone");
  EXPECT_NE(fetch("/engine/6").find("\r\nX-Bad: a  Injected: 1 b\r\n"), std::string::npos);
  EXPECT_EQ(fetch("/engine/8").find("X-Late"), std::string::npos);
  EXPECT_TRUE(srv.server->Shutdown(5s));
}

// Both engines: the throw is logged with the client's address, the response
// it leaves behind is cut off, and the server goes on serving.
TEST(HttpEngine, ThrowingHandlerIsLoggedAndItsResponseCut) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  srv.Route("/throw", [](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("partial");
    // The text written just before is still buffered when this is thrown, so the client must see
    // neither it nor a response that looks complete.
    throw std::runtime_error("boom");
  });
  // An int does not derive from std::exception and has no message, so the log line is expected to
  // end in "unknown exception".
  srv.Route("/throw-other", [](http::ResponseWriter&, http::IncomingRequest&) { throw 42; });
  srv.Route("/info", EchoInfo);
  // Counts log lines by their start and end, because the client's port in the middle differs from
  // one connection to the next. A last line without a newline is counted as well, its end being
  // set to the size of the log.
  auto lines_with = [&](const std::string& prefix, const std::string& suffix) {
    size_t n = 0;
    std::string log = srv.log();
    for (size_t b = 0, e; b < log.size(); b = e + 1) {
      e = log.find('\n', b);
      if (e == std::string::npos) e = log.size();
      std::string_view line(log.data() + b, e - b);
      if (line.starts_with(prefix) && line.ends_with(suffix)) ++n;
    }
    return n;
  };
  struct Case {
    const char* flag;
    const char* engine;
  };
  for (Case c : {Case{"--http1.1", "http"}, Case{"--http2", "http2"}}) {
    SCOPED_TRACE(c.flag);
    auto thrown = Curl(SharedPki(), {c.flag, srv.url("/throw")});
    EXPECT_NE(thrown.exit_code, 0) << "a cut response passed as complete: " << thrown.out;
    EXPECT_EQ(thrown.out.find("partial"), std::string::npos) << thrown.out;
    auto other = Curl(SharedPki(), {c.flag, srv.url("/throw-other")});
    EXPECT_NE(other.exit_code, 0) << other.out;
    // The log is shared by both rounds, but the name before the colon keeps them apart: a line
    // starting "http2:" does not match the prefix "http:". So each count is exactly 1 in its own
    // round.
    const std::string prefix = fmt::format("{}: panic serving 127.0.0.1:", c.engine);
    EXPECT_EQ(lines_with(prefix, ": boom"), 1u) << srv.log();
    EXPECT_EQ(lines_with(prefix, ": unknown exception"), 1u) << srv.log();
    auto ok = Curl(SharedPki(), {c.flag, "-o", "/dev/null", "-w", "%{http_code}", srv.url("/info")});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "200");
  }
}

}  // namespace
}  // namespace tolvu::test
