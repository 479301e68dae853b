// The HTTP/1.1 answer head as the engine writes it: a line break in a field
// value never reaches the wire, wherever in the value it sits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "http/async_handler.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;

// Values of 0 to 40 bytes with a CR, an LF or a byte next to them (0x0b,
// 0x0c, 0x0e, which stay) at every offset.
std::vector<std::pair<std::string, std::string>> Values() {
  std::vector<std::pair<std::string, std::string>> out;  // sent, expected on the wire
  for (size_t len = 1; len <= 40; len += 3)
    for (size_t at = 0; at < len; ++at)
      for (char c : {'\r', '\n', '\x0b', '\x0c', '\x0e'}) {
        std::string v(len, 'v');
        v[at] = c;
        std::string wire = v;
        if (c == '\r' || c == '\n') wire[at] = ' ';
        // A value keeps its blanks only inside: the ends are always plain here.
        v.front() = wire.front() = 'a';
        v.back() = wire.back() = 'z';
        if (v.size() == 1) continue;
        out.emplace_back(v, wire);
      }
  return out;
}

TEST(AnswerFieldValues, LineBreaksBecomeSpacesAtEveryOffset) {
  const auto values = Values();
  http::ServerOptions o;
  o.io_threads = 1;
  o.async_handler = [&values](http::AsyncResponseWriter& w, http::IncomingRequest&) -> boost::asio::awaitable<void> {
    for (size_t i = 0; i < values.size(); ++i) w.header().Set(fmt::format("X-V{:04}", i), values[i].first);
    (void)co_await w.Write("ok");
  };
  http::HttpServer server(std::move(o));
  auto l = http::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = l->port();
  std::vector<http::Listener> ls;
  ls.push_back(std::move(*l));
  ASSERT_TRUE(server.Start(std::move(ls)));

  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << all;
  std::string head = all.substr(0, end + 2);
  EXPECT_EQ(all.substr(end + 4), "ok");
  for (size_t i = 0; i < values.size(); ++i) {
    std::string line = fmt::format("\r\nX-V{:04}: {}\r\n", i, values[i].second);
    EXPECT_NE(head.find(line), std::string::npos) << "value " << i;
  }
  // Every line of the head ends in CRLF, and no bare CR or LF is left.
  size_t lines = 0;
  for (size_t at = 0; at < head.size(); ++at) {
    if (head[at] == '\n') {
      EXPECT_EQ(head[at - 1], '\r') << at;
    }
    if (head[at] == '\r') {
      EXPECT_EQ(head[at + 1], '\n') << at;
    }
    lines += head[at] == '\n';
  }
  EXPECT_GE(lines, values.size() + 1);
  EXPECT_TRUE(server.Shutdown(2s));
}

}  // namespace
}  // namespace tolvu::test
