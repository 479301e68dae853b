// Clients that stop taking their responses: HTTP/2 streams held at a zero
// window and HTTP/1.1 pipelines that are never read cost bounded memory, leave
// others served, and end at the write limit; past the process-wide cap on
// buffered response bytes new requests are refused.

#include <gtest/gtest.h>

#include <thread>

#include "tests/http/h2_client.hpp"
#include "tests/http/pki_shared.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

const std::string& Script() {
  static const std::string s(4600 * 1024, 'j');  // the size of the largest public document
  return s;
}

void Tweak(http::ServerOptions& o, http::TlsOptions&) { o.write_timeout = 1500ms; }

TEST(StalledClients, ZeroWindowStreamsAreBoundedAndResetAtTheWriteLimit) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, Tweak);
  srv.Route("/script.js", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(Script())));
  });
  // A body built per request, as most API answers are: the largest case.
  srv.Route("/built", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::OwnedBytesBody(std::string(256 * 1024, 'b'))));
  });
  srv.Route("/small", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ok"); });
  (void)Script();
  size_t before = ResidentBytes();

  std::vector<std::unique_ptr<H2Client>> stalled;
  for (int c = 0; c < 2; ++c) {
    auto cl = std::make_unique<H2Client>();
    ASSERT_TRUE(cl->Connect(srv.port, SharedPki().ca(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    for (int i = 0; i < 250; ++i) cl->Get(i % 5 == 0 ? "/built" : "/script.js");
    stalled.push_back(std::move(cl));
  }
  // Every head arrives; no body byte can.
  for (auto& cl : stalled) {
    ASSERT_TRUE(cl->PumpUntilHeads(250));
    for (auto& [id, r] : cl->responses) EXPECT_EQ(r.body.size(), 0u);
  }
  size_t during = ResidentBytes();
  // Others are served while 500 streams stall, over both protocols.
  for (const char* proto : {"--http1.1", "--http2"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Curl(SharedPki(), {proto, srv.url("/small")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  // A few tens of MiB at most (a copy per stream would be gigabytes).
  if (kResidentBoundsHold) {
    EXPECT_LT(during, before + (96u << 20)) << "before " << before << " during " << during;
  }

  // At the write limit each stream is reset and each connection, holding
  // nothing else, is closed with a GOAWAY.
  for (auto& cl : stalled) {
    cl->Pump([&] { return cl->closed(); }, 10s);
    EXPECT_TRUE(cl->goaway);
    size_t reset = 0;
    for (auto& [id, r] : cl->responses) reset += r.closed && r.error == NGHTTP2_CANCEL;
    EXPECT_EQ(reset, 250u);
  }
  for (int i = 0; i < 100 && srv.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.server->ActiveConnections(), 0u);
}

// A stream that gets its window keeps going however long the response takes;
// only the one that is held shut is reset.
TEST(StalledClients, OnlyStreamsWithoutProgressAreReset) {
  START_SERVER(srv, Tweak);
  srv.Route("/script.js", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(Script())));
  });
  H2Client cl;
  // A small window on every stream: the body trickles in over several seconds.
  ASSERT_TRUE(cl.Connect(srv.port, SharedPki().ca(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}}));
  int32_t slow = cl.Get("/script.js");
  auto t0 = std::chrono::steady_clock::now();
  cl.Pump(
      [&] {
        std::this_thread::sleep_for(10ms);  // a TLS record per turn: longer in all than the write limit
        return cl.responses[slow].closed;
      },
      30s);
  EXPECT_TRUE(cl.responses[slow].closed);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(cl.responses[slow].error, 0u);
  EXPECT_EQ(cl.responses[slow].body.size(), Script().size());
  EXPECT_FALSE(cl.goaway);
}

TEST(StalledClients, PipelinedRequestsNeverReadAreBoundedAndClosed) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, Tweak);
  srv.Route("/script.js", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(Script())));
  });
  srv.Route("/built", [](http::ResponseWriter& w, http::IncomingRequest&) {
    std::string body(1 << 20, 'b');
    (void)w.Write(body);  // one big blocking write: the engine must not take it whole
  });
  srv.Route("/small", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ok"); });
  (void)Script();
  size_t before = ResidentBytes();
  std::vector<std::unique_ptr<TlsClient>> clients;
  std::string pipeline;
  for (int i = 0; i < 40; ++i)
    pipeline += fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", i % 2 ? "built" : "script.js");
  for (int c = 0; c < 20; ++c) {
    auto cl = std::make_unique<TlsClient>();
    ASSERT_TRUE(cl->Connect(srv.port, {.ca_file = SharedPki().ca()}));
    int small = 4096;
    ::setsockopt(cl->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    cl->SetTimeout(2s);
    ASSERT_TRUE(cl->Write(pipeline));
    clients.push_back(std::move(cl));
  }
  std::this_thread::sleep_for(500ms);
  size_t during = ResidentBytes();
  auto r = Curl(SharedPki(), {"--http1.1", srv.url("/small")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
  EXPECT_LT(during, before + (96u << 20)) << "before " << before << " during " << during;
  // Nobody reads: each connection is closed at the write limit.
  for (int i = 0; i < 250 && srv.server->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.server->ActiveConnections(), 0u);
}

// Response bytes held for stalled clients count against one cap for the
// whole process; past it requests are refused, not queued, and served again
// once the holder is gone.
TEST(StalledClients, BufferedBytesCapRefusesNewRequests) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv, [](http::ServerOptions& o, http::TlsOptions&) { o.max_buffered_response_bytes = 1 << 20; });
  srv.Route("/built", [](http::ResponseWriter& w, http::IncomingRequest&) {
    ASSERT_TRUE(w.SendBody(http::OwnedBytesBody(std::string(4 << 20, 'b'))));
  });
  srv.Route("/small", [](http::ResponseWriter& w, http::IncomingRequest&) { (void)w.Write("ok"); });
  auto holder = std::make_unique<H2Client>();
  ASSERT_TRUE(holder->Connect(srv.port, SharedPki().ca(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
  int32_t held = holder->Get("/built");
  ASSERT_TRUE(holder->Pump([&] { return holder->responses[held].status == 200; }));

  auto h1 = Curl(SharedPki(), {"--http1.1", "-w", "%{http_code}", "-o", "/dev/null", srv.url("/small")});
  EXPECT_EQ(h1.out, "503") << h1.err;
  H2Client other;
  ASSERT_TRUE(other.Connect(srv.port, SharedPki().ca()));
  int32_t refused = other.Get("/small");
  other.Pump([&] { return other.responses[refused].closed; });
  EXPECT_EQ(other.responses[refused].error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));

  holder.reset();  // the held body goes with its connection
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto again = Curl(SharedPki(), {"--http2", srv.url("/small")});
    served = again.exit_code == 0 && again.out == "ok";
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace tolvu::test
