// The proxy's outgoing transport remembers hosts that announce HTTP/3, tries
// HTTP/3 with them and carries the exchange over HTTP/1.1 or HTTP/2 otherwise.
#include "proxy/h3_fallback.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "http/h3_server.hpp"
#include "tests/proxy/test_certs.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

namespace asio = boost::asio;

// Passes no HTTP/3 client to the transport, so this case covers only what it remembers about a
// host and the exchange over TCP. Just the /h3 location sends Alt-Svc, which lets the test see the
// host before and after an announcement.
TEST(H3FallbackTransport, RemembersAnnouncedHostsAndFallsBack) {
  if (!test::HaveProgram("nginx")) TOLVU_MISSING_PEER() << "nginx is not installed";
  test::TempDir dir;
  int port = test::FreeTcpPort();
  auto pem = test::MakeSelfSigned("origin.test");
  ASSERT_TRUE(test::WriteFile(dir.File("o.crt"), pem.cert));
  ASSERT_TRUE(test::WriteFile(dir.File("o.key"), pem.key, 0600));
  // In the fmt template doubled braces come out as single ones for nginx, and {0} puts the same
  // port into both listen and Alt-Svc. The announcement h3=":port" names no host, which means the
  // same host on that port.
  test::NginxServer nginx(dir, "nginx",
                          fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl http2;
    ssl_certificate {1};
    ssl_certificate_key {2};
    location /h3 {{ add_header Alt-Svc 'h3=":{0}"; ma=86400' always; return 200 "announced $server_protocol"; }}
    location / {{ return 200 "quiet $server_protocol"; }}
  }})",
                                      port, dir.File("o.crt"), dir.File("o.key")),
                          {port});
  ASSERT_TRUE(nginx.ok);
  asio::io_context ioc;
  http::AsyncUpstreamClient client;
  H3FallbackTransport transport(&client);
  http::UpstreamTarget target{"127.0.0.1", static_cast<uint16_t>(port), true, false};
  // This string is the key the host is remembered under. It includes the port, so the same address
  // with port 1 is still unknown at the end.
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto get = [&](std::string path) {
    auto f = asio::co_spawn(
        ioc,
        [&, path]() -> asio::awaitable<std::string> {
          http::Header h;
          h.Set("Host", "origin.test");
          http::UpstreamRequest req;
          req.target = path;
          req.headers = &h;
          auto r = co_await transport.RoundTrip(co_await asio::this_coro::executor, target, host, req);
          if (!r) co_return "error: " + r.error().message();
          std::string body, buf(4096, '\0');
          while (true) {
            auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
            // A read error and the end of the body both stop the loop here, so a broken transfer
            // shows up as a shorter string in the comparison.
            if (!n || *n == 0) break;
            body.append(buf.data(), *n);
          }
          co_return body;
        },
        asio::use_future);
    // An io_context that ran out of work in the previous call stays stopped, and run_one_for would
    // then return at once without running the new coroutine, so the wait below would never finish.
    ioc.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one_for(std::chrono::seconds(1));
    return f.get();
  };
  EXPECT_EQ(get("/"), "quiet HTTP/2.0");
  EXPECT_FALSE(transport.KnowsH3(host));
  EXPECT_EQ(get("/h3"), "announced HTTP/2.0");
  EXPECT_TRUE(transport.KnowsH3(host));
  // Known for HTTP/3 now: the exchange still arrives, over the fallback.
  EXPECT_EQ(get("/"), "quiet HTTP/2.0");
  // The last answer came from the quiet location, so the host is still known from the earlier /h3
  // answer.
  EXPECT_TRUE(transport.KnowsH3(host));
  EXPECT_FALSE(transport.KnowsH3("127.0.0.1:1"));
}

// Runs nginx on TCP and an H3Server on UDP under one port number, which works because the two
// protocols have separate port spaces. The bodies start with "tcp" or "udp", so each expected
// string shows which side answered.
TEST(H3FallbackTransport, AnnouncedHostsGoOverHttp3AndFallBackWhenItsUdpSideIsDown) {
  if (!test::HaveProgram("nginx")) TOLVU_MISSING_PEER() << "nginx is not installed";
  test::TempDir dir;
  int port = test::FreeTcpPort();
  auto pem = test::MakeSelfSigned("origin.test");
  ASSERT_TRUE(test::WriteFile(dir.File("o.crt"), pem.cert));
  ASSERT_TRUE(test::WriteFile(dir.File("o.key"), pem.key, 0600));
  test::NginxServer nginx(dir, "nginx",
                          fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl http2;
    ssl_certificate {1};
    ssl_certificate_key {2};
    location / {{ add_header Alt-Svc 'h3=":{0}"; ma=86400' always; return 200 "tcp $server_protocol"; }}
  }})",
                                      port, dir.File("o.crt"), dir.File("o.key")),
                          {port});
  ASSERT_TRUE(nginx.ok);
  // The same origin's UDP side: HTTP/3 on the same port number.
  http::H3ServerOptions so;
  so.loops = std::make_shared<http::EventLoops>(1);
  so.cert_pem = pem.cert;
  so.key_pem = pem.key;
  so.handler = [](http::AsyncResponseWriter& w, http::IncomingRequest& r) -> asio::awaitable<void> {
    std::string body = "udp " + r.proto + " " + r.host + " " + r.headers->Get("X-Test") + " " + r.method;
    // A request without a body stream adds nothing after the method. Each chunk read gets a
    // leading space, so "POST payload" also requires the payload to arrive in one read.
    if (r.async_body) {
      char buf[4096];
      for (;;) {
        auto n = co_await r.async_body->Read(buf);
        if (!n || *n == 0) break;
        body.append(" ").append(buf, *n);
      }
    }
    (void)co_await w.Write(body);  // a failed write ends the exchange anyway
  };
  auto udp = std::make_unique<http::H3Server>(std::move(so));
  ASSERT_TRUE(udp->Start("127.0.0.1:" + std::to_string(port)));

  asio::io_context ioc;
  http::AsyncUpstreamClient client;
  http::H3UpstreamClient h3;
  H3FallbackTransport transport(&client, &h3);
  http::UpstreamTarget target{"127.0.0.1", static_cast<uint16_t>(port), true, false};
  std::string host = "127.0.0.1:" + std::to_string(port);
  // The coroutine captures method and body by reference. That holds because exchange does not
  // return until the future is ready, so both parameters outlive it.
  auto exchange = [&](std::string method, std::string body) {
    auto f = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<std::string> {
          http::Header h;
          h.Set("Host", "origin.test");
          h.Set("X-Test", "t1");
          http::UpstreamRequest req;
          req.method = method;
          req.target = "/";
          req.headers = &h;
          req.prefix = body;
          auto r = co_await transport.RoundTrip(co_await asio::this_coro::executor, target, host, req);
          if (!r) co_return "error: " + r.error().message();
          // The protocol and status come from the client's view of the response, the rest from the
          // server's: in "HTTP/2 200: tcp HTTP/2.0" the last part is nginx's $server_protocol.
          std::string got = (*r)->protocol + " " + std::to_string((*r)->status) + ": ", buf(4096, '\0');
          while (true) {
            auto n = co_await (*r)->Read(std::span<char>(buf.data(), buf.size()));
            // Keeps what was already received and appends the error, so a failure midway differs
            // from a clean end.
            if (!n) co_return got + " error: " + n.error().message();
            if (*n == 0) break;
            got.append(buf.data(), *n);
          }
          co_return got;
        },
        asio::use_future);
    ioc.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one_for(std::chrono::seconds(1));
    return f.get();
  };
  // The first answer always comes over TCP and teaches the host.
  EXPECT_EQ(exchange("GET", ""), "HTTP/2 200: tcp HTTP/2.0");
  EXPECT_TRUE(transport.KnowsH3(host));
  EXPECT_EQ(exchange("GET", ""), "HTTP/3 200: udp HTTP/3.0 origin.test t1 GET");
  EXPECT_EQ(exchange("POST", "payload"), "HTTP/3 200: udp HTTP/3.0 origin.test t1 POST payload");
  // The UDP side goes away: the exchange falls back, the host stays known.
  udp->Stop();
  EXPECT_EQ(exchange("GET", ""), "HTTP/2 200: tcp HTTP/2.0");
  EXPECT_TRUE(transport.KnowsH3(host));
}

}  // namespace
}  // namespace tolvu::proxy
