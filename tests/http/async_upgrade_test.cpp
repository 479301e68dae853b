// Upgrades from the asynchronous handler form: the handler takes the
// HTTP/1.1 connection over on its own loop (a byte splice to a backend, a
// websocket bridged to a descriptor), plain and TLS, with raw clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http/async_handler.hpp"
#include "http/websocket.hpp"
#include "tests/http/http_fixture.hpp"
#include "tests/http/pki_shared.hpp"
#include "tests/http/tls_client.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A plain client with the TlsClient calls the tests use.
class PlainClient {
 public:
  // Close puts the descriptor back to -1, so a test that has already called it does not close the
  // same number twice here.
  ~PlainClient() { Close(); }
  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A peer that never answers makes recv fail after 20 seconds, so a broken upgrade shows up as
    // a failed comparison, not as a hung test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // One send, with a short count reported as failure; MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of a signal that ends the process.
  bool Write(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // One recv may bring more than was asked for, so whatever follows the marker stays in pending_
  // for the next call. If the 101 head and "EARLY" come in one segment, the head is returned and
  // "EARLY" waits for ReadExactly.
  std::string ReadUntil(const std::string& marker) {
    for (;;) {
      size_t pos = pending_.find(marker);
      if (pos != std::string::npos) {
        std::string out = pending_.substr(0, pos + marker.size());
        pending_.erase(0, pos + marker.size());
        return out;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream, an error and the timeout all end here: the caller gets what had arrived,
      // without the marker, and must check the content.
      if (n <= 0) {
        std::string out = std::move(pending_);
        pending_.clear();
        return out;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Takes bytes left over by ReadUntil first and touches the socket only if they are too few. The
  // result is shorter than n when the stream ends or times out.
  std::string ReadExactly(size_t n) {
    while (pending_.size() < n) {
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      pending_.append(buf, static_cast<size_t>(got));
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }
  std::string ReadAll() { return ReadUntil(std::string(1, '\0') + "never"); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A backend that answers any upgrade with 101 and "EARLY", then sends back
// every byte it gets upper-cased until the client side ends.
class UpperBackend {
 public:
  UpperBackend() {
    lfd_ = ListenLoopback(8, port);
    // Started in the constructor body because mu_ and request_ are declared after thread_ and
    // exist only by now. The socket already listens, so a client can connect before Serve reaches
    // accept.
    thread_ = std::thread([this] { Serve(); });
  }
  ~UpperBackend() {
    ::shutdown(lfd_, SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever reached, without which this join
    // would not return. The descriptor is closed after the join so that Serve never holds a reused
    // number.
    thread_.join();
    ::close(lfd_);
  }
  std::string Request() {
    std::lock_guard l(mu_);
    return request_;
  }
  int port = 0;
  // Set from the backend's thread and polled by the test. Only an orderly end of stream makes it
  // true; a receive error or timeout leaves it false.
  std::atomic<bool> saw_eof{false};

 private:
  void Serve() {
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t end = in.find("\r\n\r\n");
    {
      std::lock_guard l(mu_);
      request_ = in.substr(0, end == std::string::npos ? in.size() : end + 4);
    }
    // Bytes that came in the same read as the head already belong to the upgraded stream; dropping
    // them would lose an early "first".
    std::string rest = end == std::string::npos ? "" : in.substr(end + 4);
    // "EARLY" goes out in the same send as the head, so the dialling side may read it along with
    // the head and has to pass it on to the client.
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nEARLY";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    auto upper = [&](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    };
    // Done after the answer is sent, which fixes the order the client sees: "EARLY", then "FIRST".
    if (!rest.empty()) upper(rest);
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        saw_eof = n == 0;
        break;
      }
      upper(std::string(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  }

  int lfd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

// Runs a server around one handler. Any failed step leaves ok false, so tests check it before
// connecting. Handlers here capture locals by reference, so those locals must be declared before
// this object and outlive it.
struct UpgradeServer {
  UpgradeServer(bool tls, const TestPki& pki, http::AsyncHandler handler) {
    http::ServerOptions o;
    o.io_threads = 1;  // an upgraded connection must leave the one loop free
    o.async_handler = std::move(handler);
    if (tls) {
      http::TlsOptions t;
      t.alpn = {"http/1.1"};
      // Returning early leaves server null, which is why the destructor tests it before shutting
      // down.
      if (!http::LoadTlsKeyPair(t, pki.cert(), pki.key())) return;
      auto ctx = http::NewTlsContext(t);
      if (!ctx) return;
      o.tls = *ctx;
    }
    server = std::make_unique<http::HttpServer>(std::move(o));
    port = StartOnFreePort(*server);
    ok = port != 0;
  }
  ~UpgradeServer() {
    if (server) (void)server->Shutdown(2s);
  }
  std::unique_ptr<http::HttpServer> server;
  int port = 0;
  bool ok = false;
};

// A plain request on another connection, answered while an upgrade holds its own.
template <class Client>
std::string Plain(Client& c) {
  if (!c.Write("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n")) return "write failed";
  std::string head = c.ReadUntil("\r\n\r\n");
  // Reads just the five bytes of "plain", since the connection may stay open and reading to its
  // end would then wait for the timeout.
  return head + c.ReadExactly(5);
}

// Sends one client through the handler to the backend and back, then checks a second client, more
// traffic and the closing. The backend and the promise come before the server because the handler
// refers to both.
template <class Client>
void SpliceThrough(bool tls) {
  SCOPED_TRACE(tls ? "tls" : "plain");
  UpperBackend backend;
  std::promise<Status> spliced;
  UpgradeServer srv(
      tls, SharedPki(), [&](http::AsyncResponseWriter& w, http::IncomingRequest& r) -> asio::awaitable<void> {
        // The second client's request comes through this same handler, so it is told apart by
        // target before any upgrade is tried.
        if (r.target == "/plain") {
          (void)co_await w.Write("plain");
          co_return;
        }
        if (!http::CanUpgrade(w)) {
          w.WriteHeader(500);
          co_return;
        }
        http::UpgradeDial dial;
        dial.host = "127.0.0.1";
        dial.port = static_cast<uint16_t>(backend.port);
        dial.request = "GET /ws HTTP/1.1\r\nHost: backend\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        auto answer = co_await http::DialUpgrade(w, dial);
        if (!answer || answer->status != 101) {
          w.WriteHeader(502);
          // The promise is filled on this path too, so the test waiting on it gets the reason
          // instead of waiting on.
          spliced.set_value(answer ? Status(Fail("status")) : Status(Fail(answer.error())));
          co_return;
        }
        // The test takes this result while the client is still connected and sends "abc" only
        // later, so the splice must report once the connection is taken over, not when the stream
        // ends.
        spliced.set_value(co_await http::SpliceUpgrade(
            w, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
            std::move(answer->backend)));
      });
  ASSERT_TRUE(srv.ok);
  Client c;
  if constexpr (std::is_same_v<Client, TlsClient>)
    ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  else
    ASSERT_TRUE(c.Connect(srv.port));
  // Bytes after the request head ("first") belong to the upgraded stream.
  ASSERT_TRUE(c.Write("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nfirst"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  // Five bytes the backend sent unasked, then the five sent behind the request head, upper-cased:
  // nothing is lost or reordered on either side of the takeover.
  EXPECT_EQ(c.ReadExactly(10), "EARLYFIRST");
  auto st = spliced.get_future().get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_NE(backend.Request().find("GET /ws HTTP/1.1\r\n"), std::string::npos) << backend.Request();

  // The one loop serves another client while the pair is pumped.
  Client other;
  if constexpr (std::is_same_v<Client, TlsClient>)
    ASSERT_TRUE(other.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  else
    ASSERT_TRUE(other.Connect(srv.port));
  EXPECT_NE(Plain(other).find("plain"), std::string::npos);

  ASSERT_TRUE(c.Write("abc"));
  EXPECT_EQ(c.ReadExactly(3), "ABC");
  c.Close();
  // The end has to travel through the server to the backend's thread, so it is polled for, up to
  // 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && !backend.saw_eof; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(backend.saw_eof) << "the client's end must reach the backend";
}

TEST(AsyncUpgrade, WebSocketRequestsAreToldApart) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool upgrade;
  };
  // Both fields are needed, names and values match in any case, and Connection is a list in which
  // "upgrade" may be one of several entries. An upgrade to another protocol, such as h2c, does not
  // count.
  const std::vector<Case> cases = {
      {{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {{{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, upgrade"}}, true},
      {{{"upgrade", "websocket"}, {"connection", "UPGRADE"}}, true},
      {{}, false},
      {{{"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
      {{{"Upgrade", ""}, {"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}, {"Connection", ""}}, false},
  };
  for (const auto& c : cases) {
    http::Header h;
    std::string shown;
    for (const auto& [name, value] : c.fields) {
      h.Add(name, value);
      shown += name + ": " + value + "; ";
    }
    EXPECT_EQ(http::IsWebSocketUpgrade(h), c.upgrade) << shown;
  }
}

TEST(AsyncUpgrade, SpliceToABackendKeepsTheLoopFree) {
  SpliceThrough<PlainClient>(false);
  SpliceThrough<TlsClient>(true);
}

// Client frames are masked; server frames are not (small payloads only).
std::string ClientFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  // The top bit marks the frame as masked and the low seven bits hold the length. Values 126 and
  // 127 announce a longer length field, so payloads must stay at 125 bytes or less. "in!" gives
  // 0x83.
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // The four mask bytes repeat over the payload: 'i' (0x69) with 0x11 becomes 0x78, and a fifth
  // byte would use 0x11 again.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST(AsyncUpgrade, WebSocketBridgedToADescriptor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int ours = pair[0];
  timeval tv{20, 0};
  ::setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::promise<Status> accepted;
  std::promise<std::string> ended;
  UpgradeServer srv(true, SharedPki(),
                    [&](http::AsyncResponseWriter& w, http::IncomingRequest& r) -> asio::awaitable<void> {
                      http::WebSocketBridge b;
                      // The server's side gets one end of the socket pair and the test keeps the
                      // other, so the test plays the program behind the descriptor.
                      b.open = [&]() -> Result<http::BridgeDescriptors> { return http::BridgeDescriptors{pair[1]}; };
                      b.on_end = [&](const std::string& why, bool) { ended.set_value(why); };
                      auto st = co_await http::AcceptWebSocketBridge(w, r, std::move(b));
                      // The refused /bad request also gets here, and a promise takes only one
                      // value, so only /ws may fill it.
                      if (r.target == "/ws") accepted.set_value(std::move(st));
                    });
  ASSERT_TRUE(srv.ok);

  // Not a handshake: refused with an answer, nothing taken over.
  TlsClient bad;
  ASSERT_TRUE(bad.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  // The upgrade fields are right but the key and version are absent, so the refusal comes from the
  // handshake check.
  ASSERT_TRUE(bad.Write("GET /bad HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  std::string refusal = bad.ReadResponse();
  EXPECT_EQ(refusal.rfind("HTTP/1.1 400 ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("websocket: unsupported version"), std::string::npos) << refusal;

  TlsClient c;
  ASSERT_TRUE(c.Connect(srv.port, {.ca_file = SharedPki().ca()}));
  ASSERT_TRUE(
      c.Write("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  // This token is derived from the key in the request above; changing one means changing the
  // other.
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  auto st = accepted.get_future().get();
  EXPECT_TRUE(st) << st.error().message();

  // Descriptor to client: one binary message per read.
  ASSERT_EQ(::write(ours, "out", 3), 3);
  // 0x82 is a final binary frame and 0x03 an unmasked length of three, so the whole frame is five
  // bytes.
  EXPECT_EQ(c.ReadExactly(5), std::string("\x82\x03out", 5));
  // Client to descriptor: the payload, unmasked.
  ASSERT_TRUE(c.Write(ClientFrame(0x2, "in!")));
  char buf[16];
  ssize_t n = ::read(ours, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "in!");
  // The descriptor's end closes the websocket with a close frame.
  ::close(ours);
  std::string close = c.ReadExactly(2);
  ASSERT_EQ(close.size(), 2u);
  // 0x88 is a final close frame. The cast matters where char is signed, since the byte would
  // otherwise compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
  auto why = ended.get_future();
  ASSERT_EQ(why.wait_for(20s), std::future_status::ready);
  // The client has not closed its side, so this reason must come from the descriptor's end.
  EXPECT_EQ(why.get(), "EOF");
}

}  // namespace
}  // namespace tolvu::test
