// The known HTTP/2 resource attacks from hand-built frames: each one costs
// bounded memory, leaves other clients served, and ends the offending
// connection (with a GOAWAY where the client still reads).

#include <gtest/gtest.h>

#include <thread>

#include "tests/http/h2_frames.hpp"
#include "tests/http/pki_shared.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

const std::string& BigBody() {
  static const std::string s(8 << 20, 'B');
  return s;
}

struct Attack {
  const char* name;
  std::string settings;  // the client's first SETTINGS payload
  std::string bytes;     // everything after it, written without reading
  uint32_t goaway_code;
  size_t paced = 0;  // when set: written this many bytes at a time, a millisecond apart
};

std::vector<Attack> Attacks() {
  std::vector<Attack> out;
  std::string pings, settings, empty, resets, zero, rapid, dribble;
  for (int i = 0; i < 20000; ++i) pings += Frame(kPing, 0, 0, std::string(8, 'p'));
  out.push_back({"ping flood", "", pings, kEnhanceYourCalm});
  for (int i = 0; i < 20000; ++i) settings += Frame(kSettings, 0, 0, "");
  out.push_back({"settings flood", "", settings, kEnhanceYourCalm});
  empty = Frame(kHeaders, 0x4, 1, Hpack(true, "/echo"));
  for (int i = 0; i < 5000; ++i) empty += Frame(kData, 0, 1, "");
  out.push_back({"empty frame flood", "", empty, kEnhanceYourCalm});
  // Requests the server must answer with RST_STREAM, from a client that never reads them.
  for (uint32_t id = 1; id < 40000; id += 2)
    resets += Frame(kHeaders, 0x5, id, Hpack(false, "/small", Literal("X-Up", "v")));
  out.push_back({"reset flood", "", resets, kEnhanceYourCalm});
  std::string empties;
  for (int i = 0; i < 200; ++i) empties += std::string("\x00\x00\x00", 3);
  for (uint32_t id = 1; id < 4000; id += 2) zero += Frame(kHeaders, 0x5, id, Hpack(false, "/small", empties));
  out.push_back({"zero-length headers", "", zero, kEnhanceYourCalm});
  for (uint32_t id = 1; id < 40000; id += 2)
    rapid += Frame(kHeaders, 0x5, id, Hpack(false, "/small")) + Frame(kRst, 0, id, Be32(8));
  out.push_back({"rapid reset", "", rapid, 0});  // any GOAWAY code: the library picks it
  // A response let out a few bytes at a time.
  std::string dribble_step = Frame(kWinUp, 0, 1, Be32(100)) + Frame(kWinUp, 0, 0, Be32(100));
  dribble = Frame(kHeaders, 0x5, 1, Hpack(false, "/big"));
  for (int i = 0; i < 1100; ++i) dribble += dribble_step;
  out.push_back({"data dribble", Settings(4, 1), dribble, kEnhanceYourCalm, dribble_step.size()});
  return out;
}

TEST(Http2Attacks, BoundedAndEndedWhileOthersAreServed) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.write_timeout = 2s; });
  srv.Route("/small", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ok"); });
  srv.Route("/big", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(BigBody())));
  });
  srv.Route("/echo", [](http::ResponseWriter& w, http::IncomingRequest& r) {
    char buf[4096];
    while (r.body) {
      auto n = r.body->Read(buf);
      if (!n || *n == 0) break;
    }
    (void)w.Write("done");
  });
  (void)BigBody();
  for (const auto& a : Attacks()) {
    SCOPED_TRACE(a.name);
    size_t before = ResidentBytes();
    RawH2 c;
    ASSERT_TRUE(c.Connect(srv.port));
    c.tls.SetTimeout(10s);
    std::thread attacker([&] {
      if (!a.paced) {
        (void)c.tls.Write(kPreface + Frame(kSettings, 0, 0, a.settings) + a.bytes);
        return;
      }
      (void)c.tls.Write(kPreface + Frame(kSettings, 0, 0, a.settings));
      for (size_t at = 0; at < a.bytes.size(); at += a.paced) {
        if (!c.tls.Write(a.bytes.substr(at, a.paced))) return;
        std::this_thread::sleep_for(1ms);
      }
    });
    auto r = Curl(SharedPki(), {"--http2", srv.url("/small")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    attacker.join();
    const SeenFrame* g = c.WaitFor([](const SeenFrame& f) { return f.type == kGoaway; });
    ASSERT_NE(g, nullptr) << "no GOAWAY";
    if (a.goaway_code) {
      EXPECT_EQ(g->code(), a.goaway_code);
    }
    EXPECT_EQ(c.WaitFor([](const SeenFrame&) { return false; }), nullptr);
    EXPECT_TRUE(c.eof) << "connection left open";
    EXPECT_LT(ResidentBytes(), before + (64u << 20));
    auto after = Curl(SharedPki(), {"--http2", srv.url("/small")});
    EXPECT_EQ(after.out, "ok") << after.err;
  }
  for (int i = 0; i < 150 && srv.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.server->ActiveConnections(), 0u);
}

// Windows wide open, but the client never reads the socket: what waits for
// it is bounded by the engine, not by the responses asked for, and the
// connection is closed at the write limit.
TEST(Http2Attacks, InternalDataBufferingIsBoundedAndClosed) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.write_timeout = 1500ms; });
  srv.Route("/small", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ok"); });
  srv.Route("/big", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(BigBody())));
  });
  srv.Route("/built", [](http::ResponseWriter& w, http::IncomingRequest&) {
    (void)w.Write(std::string(256 << 10, 'b'));  // one blocking write of a body built here
  });
  (void)BigBody();
  size_t before = ResidentBytes();
  std::vector<std::unique_ptr<RawH2>> clients;
  for (int k = 0; k < 4; ++k) {
    auto c = std::make_unique<RawH2>();
    ASSERT_TRUE(c->Connect(srv.port));
    int small = 4096;
    ::setsockopt(c->tls.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string out =
        kPreface + Frame(kSettings, 0, 0, Settings(4, 0x7fffffff)) + Frame(kWinUp, 0, 0, Be32(0x7fff0000));
    for (uint32_t id = 1; id < 200; id += 2)
      out += Frame(kHeaders, 0x5, id, Hpack(false, id % 20 == 1 ? "/built" : "/big"));
    ASSERT_TRUE(c->tls.Write(out));
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);
  auto r = Curl(SharedPki(), {"--http2", srv.url("/small")});
  EXPECT_EQ(r.out, "ok") << r.err;
  if (kResidentBoundsHold) {
    EXPECT_LT(ResidentBytes(), before + (96u << 20));
  }
  for (int i = 0; i < 300 && srv.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.server->ActiveConnections(), 0u);
}

}  // namespace
}  // namespace tolvu::test
