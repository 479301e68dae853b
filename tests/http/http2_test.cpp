// HTTP/2 over TLS: curl, nghttp and h2load against the engine.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/strings.hpp"
#include "tests/http/h2_client.hpp"
#include "tests/http/pki_shared.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

void EchoInfo(http::ResponseWriter& w, http::IncomingRequest& r) {
  w.header().Set("Content-Type", "text/plain");
  w.header().Set("X-Remote", r.remote_addr);
  (void)w.Write(fmt::format("{} {} {} alpn={} host={} cookie={}\n", r.method, r.target, r.proto, r.alpn, r.host,
                            r.headers->Get("Cookie")));
}

// Reads a child's output as it comes (popen), for streamed responses.
class Stream {
 public:
  explicit Stream(const std::string& cmd) : f_(::popen(cmd.c_str(), "r")) {}
  ~Stream() {
    if (f_) ::pclose(f_);
  }
  std::string Line() {
    char buf[4096];
    if (!f_ || !std::fgets(buf, sizeof buf, f_)) return {};
    return buf;
  }
  int Close() {
    int rc = ::pclose(f_);
    f_ = nullptr;
    return rc;
  }

 private:
  FILE* f_;
};

TEST(Http2, CurlOverTcpAndUnixSocket) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  srv.Route("/info", EchoInfo);
  auto r = Curl(SharedPki(), {"--http2", "-i", "-H", "Cookie: a=1", "-H", "Cookie: b=2", srv.url("/info?q=1")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("HTTP/2 200", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("GET /info?q=1 HTTP/2.0 alpn=h2 host=localhost:" + std::to_string(srv.port)), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("x-remote: 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("content-length: "), std::string::npos) << r.out;

  auto u = Curl(SharedPki(), {"--http2", "-i", "--unix-socket", srv.socket_path, "https://localhost/info"});
  ASSERT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(u.out.rfind("HTTP/2 200", 0), 0u) << u.out;
  EXPECT_NE(u.out.find("x-remote: @\r\n"), std::string::npos) << u.out;

  auto missing = Curl(SharedPki(), {"--http2", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", srv.url("/x")});
  EXPECT_EQ(missing.out, "404 2");
}

TEST(Http2, ManyConcurrentStreamsWithH2load) {
  REQUIRE_PEERS("h2load");
  std::string body(40 * 1024, 'j');  // before the server: its handlers read it until it stops
  START_SERVER(srv);
  srv.Route("/doc", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(body);
  });
  auto r = RunChild({"h2load", "-n", "3000", "-c", "4", "-m", "100", "-t", "2", srv.url("/doc")}, {}, "", 60s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3000 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status codes: 3000 2xx"), std::string::npos) << r.out;
}

// One answer over HTTP/2 whose handler sets `fields` in order: the fields
// the client's library took, by name. A field it finds malformed resets the
// stream instead, which fails here.
void FetchAnswerFields(TestServer& srv, const std::vector<std::pair<std::string, std::string>>& fields,
                       std::map<std::string, std::string>& got) {
  srv.Route("/fields", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    for (const auto& [name, value] : fields) w.header().Set(name, value);
    (void)w.Write("ok");
  });
  H2Client client;
  ASSERT_TRUE(client.Connect(srv.port, SharedPki().ca()));
  int32_t id = client.Get("/fields");
  ASSERT_TRUE(client.Pump([&] { return client.responses[id].closed; }));
  const auto& r = client.responses[id];
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  for (const auto& [n, v] : r.fields) got[n] = v;
}

// An answer's fields as the client gets them: names in lower case, no field
// that only means something to one HTTP/1.1 connection (in any spelling),
// and no CR, LF or NUL in a value at any offset (each becomes a space).
TEST(Http2, AnswerFieldsAreLowerCaseWithoutConnectionFieldsOrLineBreaks) {
  START_SERVER(srv, [](http::ServerOptions&, http::TlsOptions&) {});
  struct Case {
    std::string name, value;
    std::string wire_name, wire_value;  // wire_name empty: the field must not reach the client
  };
  std::vector<Case> cases;
  for (std::string n : {"connection", "KEEP-ALIVE", "Proxy-Connection", "transfer-Encoding", "UpGrade"})
    cases.push_back({n, "x", "", ""});
  // Names of the same lengths that differ in one byte go out as any field.
  for (std::string n : {"Connectiom", "Keep-Alivf", "Proxy-Connectiom", "Transfer-Encodinf", "Upgradf", "X-Mixed-Case"})
    cases.push_back({n, "kept", AsciiLower(n), "kept"});
  // The map keeps these as "Aaa-Bbb": a capital after the dash at every offset
  // of names up to 24 bytes, across the eight-byte steps the names are lowered in.
  for (size_t len = 3; len <= 24; ++len)
    for (size_t dash = 1; dash + 1 < len; ++dash) {
      std::string n = std::string(dash, 'a') + "-" + std::string(len - dash - 1, 'b');
      cases.push_back({n, "kept", n, "kept"});
    }
  for (size_t len = 3; len <= 24; ++len)
    for (size_t at = 1; at + 1 < len; ++at)
      // A tab stays: it is looked at byte by byte like the three, and kept.
      for (char c : {'\r', '\n', '\0', '\t'}) {
        std::string v(len, 'v');
        v[at] = c;
        v.front() = 'a';
        v.back() = 'z';
        std::string wire = v;
        if (c == '\r' || c == '\n' || c == '\0') wire[at] = ' ';
        std::string name = fmt::format("X-V{:04}", cases.size());
        cases.push_back({name, v, AsciiLower(name), wire});
      }
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& c : cases) sent.emplace_back(c.name, c.value);
  std::map<std::string, std::string> got;
  ASSERT_NO_FATAL_FAILURE(FetchAnswerFields(srv, sent, got));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = got.find(c.wire_name.empty() ? AsciiLower(c.name) : c.wire_name);
    if (c.wire_name.empty()) {
      EXPECT_EQ(it, got.end());
    } else {
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second, c.wire_value);
    }
  }
}

// Control bytes other than those three, and blanks at a value's ends: a
// client's library resets a stream whose field holds one, and the answer is
// lost. Each control byte but the tab becomes a space, at offsets across the
// eight-byte steps values are scanned in, and the ends lose their blanks.
TEST(Http2, AnswerValuesCarryNoControlBytesOrBlankEnds) {
  START_SERVER(srv, [](http::ServerOptions&, http::TlsOptions&) {});
  std::vector<std::pair<std::string, std::string>> cases = {
      // sent, as the client gets it
      {"\x0bvalue", "value"},
      {"value\x7f", "value"},
      {"\tvalue\t", "value"},
      {" \x01 v \x1f", "v"},
      {"\x0b", ""},
      {"a\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7fz", "a        z"},
      {"\x1b[31mred\x1b[0m", "[31mred [0m"},
      {"plain value", "plain value"},
      // Ends of blanks and control bytes around values of one, two and more words.
      {"\t01234567\x01", "01234567"},
      {"\x01\t abcdefghijklmnop\x7f \x0b", "abcdefghijklmnop"},
      {"abcdefg\x01\x02hijklmno\x7f", "abcdefg  hijklmno"},
      {" \x1f\t\x7f \x01\x02\x03\x04\x05\x06\x07\x08", ""},
  };
  for (size_t len : {3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24})
    for (size_t at = 1; at + 1 < len; ++at)
      for (char c : {'\x01', '\x08', '\x0b', '\x0c', '\x0e', '\x1f', '\x7f', '\t'}) {
        std::string v(len, 'v');
        v[at] = c;
        v.front() = 'a';
        v.back() = 'z';
        std::string wire = v;
        if (c != '\t') wire[at] = ' ';
        cases.emplace_back(v, wire);
      }
  std::vector<std::pair<std::string, std::string>> sent;
  for (size_t i = 0; i < cases.size(); ++i) sent.emplace_back(fmt::format("X-C{:04}", i), cases[i].first);
  std::map<std::string, std::string> got;
  ASSERT_NO_FATAL_FAILURE(FetchAnswerFields(srv, sent, got));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto it = got.find(fmt::format("x-c{:04}", i));
    ASSERT_NE(it, got.end()) << i;
    EXPECT_EQ(it->second, cases[i].second) << i;
  }
}

// The length and the date go out once each: the handler's own when it set
// them, else the engine's. A declared length the handler's writes do not
// meet resets the stream, whatever digits spell it.
TEST(Http2, LengthAndDateComeFromTheHandlerOrTheEngine) {
  START_SERVER(srv, [](http::ServerOptions&, http::TlsOptions&) {});
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string length;  // the content-length the client gets; empty: the stream is reset
    std::string date;    // the date the client gets; empty: the engine's (any)
  };
  const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::vector<Case> cases = {
      {{}, "5", ""},
      {{{"Date", kDate}}, "5", kDate},
      {{{"Content-Length", "5"}}, "5", ""},
      {{{"Content-Length", "5"}, {"Date", kDate}}, "5", kDate},
      {{{"Content-Length", "0005"}}, "0005", ""},
      {{{"Content-Length", "0000000000000000005"}}, "0000000000000000005", ""},
      {{{"Content-Length", "3"}}, "", ""},
      {{{"Content-Length", "0003"}}, "", ""},
      {{{"Content-Length", "9"}}, "", ""},
  };
  srv.Route("/len", [&](http::ResponseWriter& w, http::IncomingRequest& r) {
    const auto& c = cases[std::stoul(r.target.substr(r.target.find('=') + 1))];
    for (const auto& [name, value] : c.set) w.header().Set(name, value);
    (void)w.Write("hello");
  });
  H2Client client;
  ASSERT_TRUE(client.Connect(srv.port, SharedPki().ca()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    int32_t id = client.Get("/len?c=" + std::to_string(i));
    ASSERT_TRUE(client.Pump([&] { return client.responses[id].closed; }));
    const auto& r = client.responses[id];
    if (cases[i].length.empty()) {
      EXPECT_NE(r.error, 0u);
      continue;
    }
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.body, "hello");
    std::vector<std::string> lengths, dates;
    for (const auto& [n, v] : r.fields) {
      if (n == "content-length") lengths.push_back(v);
      if (n == "date") dates.push_back(v);
    }
    EXPECT_EQ(lengths, std::vector<std::string>{cases[i].length});
    ASSERT_EQ(dates.size(), 1u);
    if (!cases[i].date.empty()) {
      EXPECT_EQ(dates[0], cases[i].date);
    }
  }
}

// Request fields come in with lower-case names; handlers find them in the
// map's spelling ("x-a-b" as "X-A-B"), whatever the name's length and its
// dashes' places across the eight-byte steps they are spelled in. Names of
// other token bytes keep the spelling the map gives them.
TEST(Http2, RequestFieldNamesAreSpelledAsTheMapSpellsThem) {
  START_SERVER(srv, [](http::ServerOptions&, http::TlsOptions&) {});
  std::vector<std::string> names = {"a", "ab", "x-1a", "x--y", "-x", "x-", "x_y-z", "x.y-z", "x-y~z-w0", "0-9-a-z"};
  for (size_t len = 2; len <= 26; ++len)
    for (size_t dash = 0; dash < len; ++dash) {
      std::string n(len, 'q');
      n[dash] = '-';
      if (dash + 2 < len) n[dash + 1] = '7';  // a digit where a word starts
      names.push_back(fmt::format("{}{}", n, len % 10));
    }
  std::mutex mu;
  std::map<std::string, std::string> got;
  srv.Route("/names", [&](http::ResponseWriter& w, http::IncomingRequest& r) {
    {
      std::lock_guard lock(mu);
      for (const auto& [name, values] : *r.headers) got[name] = values.empty() ? "" : values.front();
    }
    (void)w.Write("ok");
  });
  std::vector<std::pair<std::string, std::string>> sent;
  for (size_t i = 0; i < names.size(); ++i) sent.emplace_back(names[i], fmt::format("v{}", i));
  H2Client client;
  ASSERT_TRUE(client.Connect(srv.port, SharedPki().ca()));
  int32_t id = client.Get("/names", sent);
  ASSERT_TRUE(client.Pump([&] { return client.responses[id].closed; }));
  ASSERT_EQ(client.responses[id].error, 0u);
  ASSERT_EQ(client.responses[id].status, 200);
  std::lock_guard lock(mu);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto it = got.find(http::CanonicalHeaderKey(names[i]));
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second, fmt::format("v{}", i));
  }
}

TEST(Http2, StreamLimit) {
  REQUIRE_PEERS("nghttp");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.max_concurrent_streams = 2; });
  std::atomic<int> running{0}, peak{0};
  srv.Route("/work", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(30ms);
    --running;
    (void)w.Write("done\n");
  });
  auto count_ok = [](const std::string& out) {
    size_t ok = 0;
    for (size_t p = out.find(" 200 "); p != std::string::npos; p = out.find(" 200 ", p + 1)) ++ok;
    return ok;
  };
  auto run = [&](const std::string& assumed_limit) {
    std::vector<std::string> argv = {"nghttp", "-n", "-s", "-M", assumed_limit};
    for (int i = 0; i < 12; ++i) argv.push_back(srv.url("/work?i=" + std::to_string(i)));
    return RunChild(argv, {}, "", 60s);
  };
  // A client that honours the advertised limit gets everything, two at a time.
  auto polite = run("2");
  EXPECT_EQ(polite.exit_code, 0) << polite.err;
  EXPECT_EQ(count_ok(polite.out), 12u) << polite.out;
  EXPECT_EQ(peak.load(), 2);
  // One that opens twelve before reading the server's settings has the extra
  // streams refused. The two admitted ones are held until the refusals are in,
  // so none ends early and frees a slot for a late stream on a slow machine.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  srv.Route("/hold", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    released.wait_for(30s);
    --running;
    (void)w.Write("done\n");
  });
  H2Client pushy;
  ASSERT_TRUE(pushy.Connect(srv.port, SharedPki().ca()));
  std::vector<int32_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(pushy.Get("/hold"));
  auto closed = [&] {
    int n = 0;
    for (auto id : ids) n += pushy.responses[id].closed ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(pushy.Pump([&] { return closed() >= 10; }, 30s));
  release.set_value();
  ASSERT_TRUE(pushy.Pump([&] { return closed() == 12; }, 30s));
  int ok = 0, refused = 0;
  for (auto id : ids) {
    if (pushy.responses[id].status == 200) ++ok;
    if (pushy.responses[id].error == NGHTTP2_REFUSED_STREAM) ++refused;
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(refused, 10);
  EXPECT_LE(peak.load(), 2);
}

TEST(Http2, RapidResetIsCut) {
  START_SERVER(srv);
  std::atomic<int> handled{0};
  srv.Route("/slow", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    ++handled;
    std::this_thread::sleep_for(20ms);
    (void)w.Write("x");
  });
  H2Client c;
  ASSERT_TRUE(c.Connect(srv.port, SharedPki().ca()));
  // Open and cancel streams as fast as possible: the server must end the
  // connection instead of starting a handler for each. What the server sends
  // is read as it comes, so its GOAWAY is seen even when this client is slow
  // and the server has closed the connection by the time it is read.
  for (int i = 0; i < 3000 && !c.goaway && !c.write_failed() && c.ReadAvailable(0); ++i) {
    int32_t id = c.Get("/slow");
    c.Reset(id);
  }
  c.Pump([&] { return c.goaway; }, 30s);
  EXPECT_TRUE(c.goaway);
  if (c.goaway) {
    EXPECT_TRUE(c.goaway_error == NGHTTP2_INTERNAL_ERROR || c.goaway_error == NGHTTP2_ENHANCE_YOUR_CALM)
        << c.goaway_error;
  }
  EXPECT_LT(handled.load(), 3000);
  // Other clients are still served.
  H2Client d;
  ASSERT_TRUE(d.Connect(srv.port, SharedPki().ca()));
  int32_t id = d.Get("/slow");
  EXPECT_TRUE(d.Pump([&] { return d.responses[id].closed; }, 30s));
  EXPECT_EQ(d.responses[id].status, 200);
}

TEST(Http2, SlowStreamDoesNotStallOthersOnTheConnection) {
  REQUIRE_PEERS("nghttp");
  // Before the server, so that they outlive the handlers using them.
  std::mutex mu;
  std::condition_variable cv;
  bool fast_done = false;
  START_SERVER(srv);
  srv.Route("/slow", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    std::unique_lock l(mu);
    bool ok = cv.wait_for(l, 10s, [&] { return fast_done; });
    (void)w.Write(ok ? "slow-after-fast\n" : "slow-timeout\n");
  });
  srv.Route("/fast", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    (void)w.Write("fast\n");
    std::lock_guard l(mu);
    fast_done = true;
    cv.notify_all();
  });
  // One connection, /slow first: /fast must be answered while /slow waits for it.
  auto r = RunChild({"nghttp", srv.url("/slow"), srv.url("/fast")}, {}, "", 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("slow-after-fast"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fast\n"), std::string::npos) << r.out;
}

TEST(Http2, StreamedResponse) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  std::promise<void> go;
  auto go_f = go.get_future().share();
  srv.Route("/events", [&, go_f](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write("first\n");
    ASSERT_TRUE(w.Flush());
    ASSERT_EQ(go_f.wait_for(10s), std::future_status::ready);
    (void)w.Write("second\n");
  });
  Stream s("curl -sS -N --http2 --max-time 20 --cacert " + SharedPki().ca() + " " + srv.url("/events"));
  EXPECT_EQ(s.Line(), "first\n");  // arrives while the handler still waits
  go.set_value();
  EXPECT_EQ(s.Line(), "second\n");
  EXPECT_EQ(s.Close(), 0);
}

TEST(Http2, StreamedRequestBodyBeyondTheWindows) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) {
    o.stream_window_bytes = 64 * 1024;
    o.connection_window_bytes = 128 * 1024;
  });
  srv.Route("/upload", [](http::ResponseWriter& w, http::IncomingRequest& r) {
    ASSERT_TRUE(r.body);
    char buf[10000];
    size_t total = 0;
    uint64_t sum = 0;
    for (;;) {
      auto n = r.body->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    (void)w.Write(fmt::format("{} {} {}", r.content_length, total, sum));
  });
  TempDir d;
  std::string data;
  uint64_t sum = 0;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) {
    data.push_back(static_cast<char>((i * 7) % 251));
    sum = sum * 31 + static_cast<unsigned char>(data.back());
  }
  WriteFile(d.File("body.bin"), data);
  // Two uploads on one connection: unread bytes of the first would starve the second.
  auto r =
      Curl(SharedPki(), {"--http2", "--data-binary", "@" + d.File("body.bin"), srv.url("/upload"), "--next", "--http2",
                         "--cacert", SharedPki().ca(), "--data-binary", "@" + d.File("body.bin"), srv.url("/upload")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want = fmt::format("{} {} {}", data.size(), data.size(), sum);
  EXPECT_EQ(r.out, want + want);
}

TEST(Http2, UnreadBodiesGiveTheWindowBack) {
  REQUIRE_PEERS("h2load", "nghttp");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) {
    o.stream_window_bytes = 64 * 1024;
    o.connection_window_bytes = 64 * 1024;
  });
  srv.Route("/ignore", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ok"); });
  TempDir d;
  // One connection, one request at a time, each body nearly the whole
  // connection window and never read: every request after the first only
  // gets through when the earlier bodies' bytes were given back.
  WriteFile(d.File("body.bin"), std::string(60 * 1024, 'x'));
  auto seq =
      RunChild({"h2load", "-n", "8", "-c", "1", "-m", "1", "-N", "10s", "-d", d.File("body.bin"), srv.url("/ignore")},
               {}, "", 60s);
  ASSERT_EQ(seq.exit_code, 0) << seq.err;
  EXPECT_NE(seq.out.find("8 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos) << seq.out;
  // A body far past both windows that nobody reads: once the answer is out,
  // the rest is taken in and dropped, so the upload completes (a stalled one
  // ends in nghttp's "[ERROR] Timeout").
  WriteFile(d.File("huge.bin"), std::string(3 << 20, 'y'));
  auto huge = RunChild({"nghttp", "--timeout=20", "-d", d.File("huge.bin"), srv.url("/ignore")}, {}, "", 30s);
  EXPECT_EQ(huge.exit_code, 0) << huge.err;
  EXPECT_EQ(huge.out, "ok");
  EXPECT_EQ(huge.err.find("[ERROR]"), std::string::npos) << huge.err;
}

// Answers that end before their requests' bodies leave their streams open
// until the client ends or resets them; whichever of them ends first, each
// close must end its own stream and no other.
TEST(Http2, StreamsAnsweredBeforeTheirBodiesEndCloseAsThemselves) {
  START_SERVER(srv);
  srv.Route("/early", [](http::ResponseWriter& w, http::IncomingRequest& r) { (void)w.Write("early " + r.target); });
  struct Case {
    const char* name;
    bool reset_first;  // the client resets the first answered stream, else the last
  };
  for (const Case& c : {Case{"reset the first answered", true}, Case{"reset the last answered", false}}) {
    SCOPED_TRACE(c.name);
    H2Client client;
    ASSERT_TRUE(client.Connect(srv.port, SharedPki().ca()));
    int32_t first = client.RequestWithBody("POST", "/early?n=1");
    ASSERT_TRUE(client.Pump([&] { return client.responses[first].body == "early /early?n=1"; }));
    int32_t second = client.RequestWithBody("POST", "/early?n=2");
    ASSERT_TRUE(client.Pump([&] { return client.responses[second].body == "early /early?n=2"; }));
    // Both answers are complete; both streams wait for the client's side.
    EXPECT_FALSE(client.responses[first].closed);
    EXPECT_FALSE(client.responses[second].closed);
    int32_t reset = c.reset_first ? first : second, ended = c.reset_first ? second : first;
    client.Reset(reset);
    client.SendBody(ended, "rest of the body", true);
    ASSERT_TRUE(client.Pump([&] { return client.responses[ended].closed; }));
    EXPECT_EQ(client.responses[ended].error, 0u);
    EXPECT_EQ(client.responses[ended].status, 200);
    // The connection goes on serving.
    int32_t after = client.Get("/early?n=3");
    ASSERT_TRUE(client.Pump([&] { return client.responses[after].closed; }));
    EXPECT_EQ(client.responses[after].status, 200);
    EXPECT_EQ(client.responses[after].body, "early /early?n=3");
    EXPECT_EQ(client.responses[after].error, 0u);
    EXPECT_FALSE(client.goaway);
  }
}

TEST(Http2, HeaderLimit) {
  START_SERVER(srv);
  srv.Route("/info", EchoInfo);
  H2Client c;
  ASSERT_TRUE(c.Connect(srv.port, SharedPki().ca()));
  auto headers = [](int n) {
    std::vector<std::pair<std::string, std::string>> h;
    for (int i = 0; i < n; ++i) h.emplace_back(fmt::format("x-big-{}", i), std::string(30000, 'a' + i % 26));
    return h;
  };
  int32_t small = c.Get("/info", headers(30));  // ~900 KB
  ASSERT_TRUE(c.Pump([&] { return c.responses[small].closed; }));
  EXPECT_EQ(c.responses[small].status, 200);
  int32_t big = c.Get("/info", headers(40));  // ~1.2 MB
  ASSERT_TRUE(c.Pump([&] { return c.responses[big].closed; }));
  EXPECT_EQ(c.responses[big].status, 431);
  EXPECT_EQ(c.responses[big].body, "431 Request Header Fields Too Large");
  // The same connection goes on serving.
  int32_t after = c.Get("/info");
  ASSERT_TRUE(c.Pump([&] { return c.responses[after].closed; }));
  EXPECT_EQ(c.responses[after].status, 200);
}

TEST(Http2, GracefulShutdownFinishesInFlightStreams) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  std::promise<void> started;
  std::promise<void> go;
  auto go_f = go.get_future().share();
  srv.Route("/slow", [&, go_f](http::ResponseWriter& w, http::IncomingRequest&) {
    started.set_value();
    ASSERT_EQ(go_f.wait_for(10s), std::future_status::ready);
    (void)w.Write("finished");
  });
  auto client = std::async(std::launch::async, [&] { return Curl(SharedPki(), {"--http2", srv.url("/slow")}); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { return srv.server->Shutdown(10s); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  go.set_value();
  auto r = client.get();
  EXPECT_EQ(r.out, "finished") << r.err;
  EXPECT_TRUE(stopped.get());
}

TEST(Http2, IdleConnectionsAreClosed) {
  REQUIRE_PEERS("nghttp");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.idle_timeout = 300ms; });
  srv.Route("/info", EchoInfo);
  // nghttp keeps the connection open after its requests only until the server ends it.
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunChild({"nghttp", "-v", "--timeout=20", srv.url("/info")}, {}, "", 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  for (int i = 0; i < 200 && srv.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server->ActiveConnections(), 0u);
}

}  // namespace
}  // namespace tolvu::test
