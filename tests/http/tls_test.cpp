// TLS settings of the engine against real openssl and curl clients.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.hpp"
#include "tests/http/pki_shared.hpp"
#include "tests/http/tls_client.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

void Ping(http::ResponseWriter& w, http::IncomingRequest& r) { (void)w.Write("pong " + r.alpn); }

ChildResult SClient(int port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl",     "s_client",  "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-servername", "localhost", "-CAfile",  SharedPki().ca()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunChild(argv, {}, "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 20s);
}

TEST(Tls, OnlyTls13IsAccepted) {
  START_SERVER(srv, [](http::ServerOptions&, http::TlsOptions& t) { t.alpn = {"h2", "http/1.1"}; });
  srv.Route("/ping", Ping);
  auto old = SClient(srv.port, {"-tls1_2"});
  EXPECT_NE(old.exit_code, 0) << old.out;
  EXPECT_EQ(old.out.find("pong"), std::string::npos);

  auto ok = SClient(srv.port, {"-tls1_3", "-alpn", "http/1.1", "-ign_eof"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("Protocol  : TLSv1.3"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("ALPN protocol: http/1.1"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("pong http/1.1"), std::string::npos) << ok.out;

  // Server preference: h2 first when the client offers both.
  auto both = SClient(srv.port, {"-alpn", "http/1.1,h2"});
  EXPECT_NE((both.out + both.err).find("ALPN protocol: h2"), std::string::npos) << both.out << both.err;

  // Handshake noise stays out of the log: the lines the engine wrote carry the
  // texts HttpErrorLogWriter drops.
  EXPECT_NE(srv.log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << srv.log();
  EXPECT_NE(srv.log().find("tls: client offered only unsupported versions"), std::string::npos) << srv.log();
}

TEST(Tls, PlainHttpToTlsPortIsLoggedAsNoise) {
  REQUIRE_PEERS("curl");
  START_SERVER(srv);
  auto r = RunChild({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(srv.port) + "/"});
  EXPECT_NE(r.exit_code, 0);
  for (int i = 0; i < 100 && srv.log().find("client sent an HTTP request") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(srv.log().find("client sent an HTTP request to an HTTPS server"), std::string::npos) << srv.log();
}

TEST(Tls, ClientCertificatesWhenACaIsSet) {
  START_SERVER(srv, [](http::ServerOptions&, http::TlsOptions& t) { t.client_ca_file = SharedPki().ca(); });
  srv.Route("/ping", Ping);
  ASSERT_TRUE(srv.server);

  // No certificate: accepted.
  TlsClient none;
  ASSERT_TRUE(none.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  EXPECT_TRUE(none.HandshakeAccepted());

  // A certificate from the trusted CA: accepted.
  TlsClient good;
  ASSERT_TRUE(good.Connect(srv.port, {.ca_file = SharedPki().ca(),
                                      .cert_file = SharedPki().good_client_cert(),
                                      .key_file = SharedPki().good_client_key()}));
  EXPECT_TRUE(good.HandshakeAccepted());

  // A certificate from another CA: refused.
  TlsClient bad;
  bool connected = bad.Connect(srv.port, {.ca_file = SharedPki().ca(),
                                          .cert_file = SharedPki().bad_client_cert(),
                                          .key_file = SharedPki().bad_client_key()});
  EXPECT_FALSE(connected && bad.HandshakeAccepted());

  // The same through curl.
  if (HaveProgram("curl")) {
    auto ok = Curl(SharedPki(), {"--http1.1", srv.url("/ping")});
    EXPECT_EQ(ok.out, "pong http/1.1") << ok.err;
    auto refused = Curl(SharedPki(), {"--http1.1", "--cert", SharedPki().bad_client_cert(), "--key",
                                      SharedPki().bad_client_key(), srv.url("/ping")});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_EQ(refused.out, "");
  }
}

// A certificate that has to be loaded (a database read) pauses only its own
// handshake: the single event loop serves other clients meanwhile, and the
// paused handshake selects from memory once the load is done.
TEST(Tls, SlowCertificateLoadLeavesTheLoopFree) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> loaded{false};
  std::atomic<int> loads{0};
  std::atomic<int> slow_selects_before_load{0}, slow_selects_after_load{0};
  std::vector<std::thread> loaders;
  std::mutex loaders_mu;
  START_SERVER(srv, [&](http::ServerOptions& o, http::TlsOptions& t) {
    o.io_threads = 1;
    t.alpn = {"http/1.1"};
    t.select_certificate = [&](std::string_view name) -> std::shared_ptr<const http::TlsCertificate> {
      if (name == "slow.test") ++(loaded ? slow_selects_after_load : slow_selects_before_load);
      return nullptr;  // the context's own certificate serves
    };
    t.certificate_ready = [&](std::string_view name) { return name != "slow.test" || loaded.load(); };
    t.load_certificate = [&](std::string, std::function<void()> done) {
      ++loads;
      std::lock_guard l(loaders_mu);
      loaders.emplace_back([&, done] {
        (void)opened.wait_for(20s);  // bounded: a failing test still ends
        loaded = true;
        done();
      });
    };
  });
  srv.Route("/ping", Ping);
  auto slow = std::async(std::launch::async, [&] {
    return SClient(srv.port, {"-servername", "slow.test", "-alpn", "http/1.1", "-ign_eof"});
  });
  // Whatever fails below, the load ends and its thread is joined first.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    open.set_value();
    if (slow.valid()) slow.wait();
    std::lock_guard l(loaders_mu);
    for (auto& t : loaders) t.join();
    loaders.clear();
  }};
  for (int i = 0; i < 1000 && loads == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(loads, 1);

  TlsClient other;
  ASSERT_TRUE(other.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(other.Write("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_NE(other.ReadResponse().find("pong http/1.1"), std::string::npos);
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "the paused handshake went on without its load";

  open.set_value();
  open = std::promise<void>();  // the exit handler sets this one
  auto r = slow.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("pong http/1.1"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(slow_selects_before_load, 0);
  EXPECT_EQ(slow_selects_after_load, 1);
}

// Large answers go out a record at a time, cut to suit where the source sits
// in its page: whatever the offset and size, and with a client that drains
// slowly so records wait and are retried, the bytes arrive whole and in order.
TEST(Tls, LargeWritesArriveWholeFromAnyPageOffset) {
  constexpr size_t kSpan = (8 << 20) + 3 * 4096;
  static char* pattern = [] {
    auto* p = static_cast<char*>(std::aligned_alloc(4096, kSpan));
    for (size_t i = 0; i < kSpan; ++i) p[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return p;
  }();
  START_SERVER(srv);
  srv.Route("/big", [](http::ResponseWriter& w, http::IncomingRequest& r) {
    size_t at = 0, n = 0;
    ASSERT_EQ(std::sscanf(r.target.c_str(), "/big?at=%zu&n=%zu", &at, &n), 2);
    ASSERT_TRUE(w.SendBody(http::StaticBytesBody(std::string_view(pattern + at, n))));
  });
  struct Case {
    size_t at, n;
  };
  const std::vector<Case> cases = {{0, 16385},    {0, 8 << 20},  {8, 200000},           {100, 40000},
                                   {2048, 99999}, {4000, 70000}, {4090, 16384 * 3 + 1}, {4095, 6 << 20}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("at {} n {}", tc.at, tc.n));
    TlsClient c;
    int small = 32 * 1024;
    ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(
        c.Write(fmt::format("GET /big?at={}&n={} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", tc.at, tc.n)));
    std::string head = c.ReadUntil("\r\n\r\n");
    size_t end = head.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << head;
    EXPECT_NE(head.find(fmt::format("Content-Length: {}", tc.n)), std::string::npos) << head.substr(0, end);
    std::this_thread::sleep_for(20ms);  // the server's writes fill the small window and wait
    std::string body = head.substr(end + 4) + c.ReadAll();
    ASSERT_EQ(body.size(), tc.n);
    EXPECT_TRUE(body == std::string_view(pattern + tc.at, tc.n)) << "bytes differ";
  }
}

TEST(Tls, ContextBuilder) {
  ASSERT_TRUE(SharedPki().ok) << SharedPki().error;
  http::TlsOptions o;
  ASSERT_TRUE(http::LoadTlsKeyPair(o, SharedPki().cert(), SharedPki().key()));
  auto plain = http::NewTlsContext(o);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->client_auth());
  EXPECT_EQ((*plain)->min_version(), 0x0304);

  // An unreadable or empty CA file leaves client certificates off.
  TempDir d;
  WriteFile(d.File("empty.pem"), "not a certificate\n");
  for (std::string ca : {d.File("missing.pem"), d.File("empty.pem")}) {
    auto with = o;
    with.client_ca_file = ca;
    auto ctx = http::NewTlsContext(with);
    ASSERT_TRUE(ctx);
    EXPECT_FALSE((*ctx)->client_auth()) << ca;
  }
  auto with = o;
  with.client_ca_file = SharedPki().ca();
  auto ctx = http::NewTlsContext(with);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE((*ctx)->client_auth());
  EXPECT_EQ((*ctx)->client_ca_count(), 1u);

  // Bad material is refused with a clear message.
  auto bad_cert = o;
  bad_cert.cert_pem = "garbage";
  ASSERT_FALSE(http::NewTlsContext(bad_cert));
  EXPECT_EQ(http::NewTlsContext(bad_cert).error().message().rfind("failed to load TLS certificate: ", 0), 0u);
  auto mismatch = o;
  mismatch.key_pem = ReadFile(SharedPki().good_client_key());
  ASSERT_FALSE(http::NewTlsContext(mismatch));
  EXPECT_EQ(http::NewTlsContext(mismatch).error().message(), "TLS key does not match certificate");
  EXPECT_FALSE(http::LoadTlsKeyPair(o, d.File("nope.pem"), SharedPki().key()));
}

TEST(Listener, ReusePortAndAdoptedDescriptor) {
  auto a = http::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->address(), "127.0.0.1:" + std::to_string(a->port()));
  // A second process (here: listener) may bind the same port while the first listens.
  auto b = http::Listener::Tcp("127.0.0.1", a->port());
  ASSERT_TRUE(b) << b.error().message();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(http::Listener::FromFd(fd));  // not listening
  ::close(fd);
  auto adopted = http::Listener::FromFd(b->Release());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->port(), a->port());

  TempDir d;
  auto u = http::Listener::Unix(d.File("s.sock"));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_unix());
  EXPECT_EQ(u->address(), d.File("s.sock"));
  EXPECT_FALSE(http::Listener::Unix(d.File("s.sock")));  // taken: the caller removes old files
}

TEST(Listener, EngineServesAnAdoptedDescriptor) {
  START_SERVER(srv);  // for the PKI
  auto l = http::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = l->port();
  auto adopted = http::Listener::FromFd(l->Release());
  ASSERT_TRUE(adopted);
  http::TlsOptions t;
  ASSERT_TRUE(http::LoadTlsKeyPair(t, SharedPki().cert(), SharedPki().key()));
  http::ServerOptions o;
  o.tls = *http::NewTlsContext(t);
  o.handler = Ping;
  http::HttpServer s(std::move(o));
  std::vector<http::Listener> ls;
  ls.push_back(std::move(*adopted));
  ASSERT_TRUE(s.Start(std::move(ls)));
  TlsClient c;
  ASSERT_TRUE(c.Connect(port, {.ca_file = SharedPki().ca()}));
  EXPECT_TRUE(c.HandshakeAccepted());
  EXPECT_TRUE(s.Shutdown(2s));
}

}  // namespace
}  // namespace tolvu::test
