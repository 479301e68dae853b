// Response bodies handed to the engine as sources: every kind over both
// protocols, framing when the size is unknown or wrong, and a handler that
// returns while its client has not read anything yet.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "foundation/strings.hpp"
#include "tests/http/h2_client.hpp"
#include "tests/http/pki_shared.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

// Bytes that show a dropped, doubled or reordered piece.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

const std::string& Big() {
  static const std::string big = Pattern(300 * 1024 + 17);
  return big;
}

// Hands out `data` in pieces of at most `step` bytes.
http::BodySourcePtr Generator(std::string data, size_t step, int64_t size) {
  auto pos = std::make_shared<size_t>(0);
  auto bytes = std::make_shared<std::string>(std::move(data));
  return http::GeneratorBody(
      [pos, bytes, step](std::span<char> buf) -> Result<size_t> {
        size_t n = std::min({buf.size(), step, bytes->size() - *pos});
        std::memcpy(buf.data(), bytes->data() + *pos, n);
        *pos += n;
        return n;
      },
      size);
}

TEST(BodySource, EveryKindOverBothProtocols) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  std::string file = srv.dir.File("body.bin");
  { std::ofstream(file, std::ios::binary) << Big(); }
  auto shared = std::make_shared<const std::string>(Big());
  struct Case {
    std::string name;
    std::function<http::BodySourcePtr()> make;
    bool sized;
  };
  std::vector<Case> cases = {
      {"static", [] { return http::StaticBytesBody(Big()); }, true},
      {"shared", [shared] { return http::SharedBytesBody(shared); }, true},
      {"owned", [] { return http::OwnedBytesBody(Big()); }, true},
      {"file",
       [file] {
         auto f = http::FileBody(file);
         return f ? *f : nullptr;
       },
       true},
      {"generator", [] { return Generator(Big(), 1000, -1); }, false},
      {"generator-sized", [] { return Generator(Big(), 70000, static_cast<int64_t>(Big().size())); }, true},
  };
  for (auto& c : cases) {
    srv.Route("/" + c.name, [make = c.make](http::ResponseWriter& w, http::IncomingRequest&) {
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write("head:");  // bytes written before the hand-over go first
      auto src = make();
      ASSERT_TRUE(src);
      ASSERT_TRUE(w.SendBody(src));
      EXPECT_FALSE(w.Write("late"));  // the body belongs to the engine now
    });
  }
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.name);
      auto r = Curl(SharedPki(), {proto, "-D", "-", srv.url("/" + c.name)});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      auto split = r.out.find("\r\n\r\n");
      ASSERT_NE(split, std::string::npos);
      std::string head = tolvu::AsciiLower(std::string_view(r.out).substr(0, split));
      std::string body = r.out.substr(split + 4);
      EXPECT_TRUE(body == "head:" + Big()) << "body of " << body.size() << " bytes";
      // The head waits for the hand-over, so a source of known size gives the length.
      std::string length = fmt::format("ontent-length: {}", Big().size() + 5);
      if (c.sized) {
        EXPECT_NE(head.find(length), std::string::npos) << head;
      } else {
        EXPECT_EQ(head.find("ontent-length"), std::string::npos) << head;
        if (std::string(proto) == "--http1.1") {
          EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
        }
      }
    }
  }
}

TEST(BodySource, KnownSizeBecomesContentLengthAndHeadSendsNoBody) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  srv.Route("/doc", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(Big())));
  });
  srv.Route("/stream",
            [](http::ResponseWriter& w, http::IncomingRequest&) { ASSERT_TRUE(w.SendBody(Generator("abc", 1, -1))); });
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto length = fmt::format("content-length: {}\r\n", Big().size());
    auto r = Curl(SharedPki(), {proto, "-D", "-", "-o", "/dev/null", srv.url("/doc")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(tolvu::AsciiLower(r.out).find(length), std::string::npos) << r.out;
    auto h = Curl(SharedPki(), {proto, "-I", srv.url("/doc")});
    ASSERT_EQ(h.exit_code, 0) << h.err;
    EXPECT_NE(tolvu::AsciiLower(h.out).find(length), std::string::npos) << h.out;
    auto s = Curl(SharedPki(), {proto, srv.url("/stream")});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.out, "abc");
  }
}

// A declared length the source does not meet must not look like a complete
// response: HTTP/1.1 closes after what there is, HTTP/2 resets the stream.
// A source that fails part-way ends the same way, and is logged.
TEST(BodySource, ShortOrFailingSourceIsNeverAComplete) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  srv.Route("/short", [](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Length", "100");
    ASSERT_TRUE(w.SendBody(Generator(std::string(60, 'x'), 7, -1)));
  });
  srv.Route("/long", [](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Length", "10");
    ASSERT_TRUE(w.SendBody(Generator(std::string(60, 'y'), 7, -1)));  // cut at the declared 10
  });
  srv.Route("/failing", [](http::ResponseWriter& w, http::IncomingRequest&) {
    auto sent = std::make_shared<int>(0);
    ASSERT_TRUE(w.SendBody(http::GeneratorBody([sent](std::span<char> buf) -> Result<size_t> {
      if ((*sent)++ == 3) return Fail("disk went away");
      std::memset(buf.data(), 'z', 10);
      return size_t{10};
    })));
  });
  srv.Route("/too-big", [](http::ResponseWriter& w, http::IncomingRequest&) {
    w.header().Set("Content-Length", "3");
    EXPECT_FALSE(w.SendBody(http::StaticBytesBody("four")));
  });
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto s = Curl(SharedPki(), {proto, srv.url("/short")});
    EXPECT_NE(s.exit_code, 0) << s.out;
    EXPECT_LE(s.out.size(), 60u);
    auto l = Curl(SharedPki(), {proto, srv.url("/long")});
    EXPECT_EQ(l.exit_code, 0) << l.err;
    EXPECT_EQ(l.out, std::string(10, 'y'));
    auto f = Curl(SharedPki(), {proto, srv.url("/failing")});
    EXPECT_NE(f.exit_code, 0) << f.out;
    EXPECT_EQ(f.out, std::string(f.out.size(), 'z'));
    EXPECT_LE(f.out.size(), 30u);
    auto t = Curl(SharedPki(), {proto, srv.url("/too-big")});
    EXPECT_NE(t.exit_code, 0) << t.out;  // declared 3, nothing sent
  }
  EXPECT_NE(srv.log().find("http: response body from 127.0.0.1:"), std::string::npos) << srv.log();
  EXPECT_NE(srv.log().find("http2: response body from 127.0.0.1:"), std::string::npos) << srv.log();
  EXPECT_NE(srv.log().find("disk went away"), std::string::npos) << srv.log();
}

// The handler is done as soon as it hands the body over: a client that reads
// nothing holds no worker, on either protocol.
TEST(BodySource, HandlerReturnsBeforeTheClientReads) {
  START_SERVER(srv);
  static const std::string huge = Pattern(24 << 20);  // more than the socket buffers hold
  std::atomic<int> returned{0};
  srv.Route("/huge", [&](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(huge)));
    returned.fetch_add(1);
  });
  TlsClient h1;
  ASSERT_TRUE(h1.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(h1.Write("GET /huge HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  H2Client h2;
  ASSERT_TRUE(h2.Connect(srv.port, SharedPki().ca()));
  h2.Get("/huge");
  for (int i = 0; i < 200 && returned.load() < 2; ++i) {
    h2.ReadAvailable(0);  // a few frames at most: the stream window is 64 KiB
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(returned.load(), 2);
  // The body still arrives whole once the client reads.
  h1.SetTimeout(20s);
  std::string got = h1.ReadUntil("\r\n\r\n");
  ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", huge.size())), std::string::npos) << got;
  std::string body = h1.ReadExactly(huge.size());
  EXPECT_TRUE(body == huge) << body.size();
}

}  // namespace
}  // namespace tolvu::test
