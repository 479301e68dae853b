/*
 * Runs a real HTTP/3 server on a loopback UDP port and checks what a QUIC test client sees of it.
 * The fixture starts the server with one coroutine handler, which picks its behaviour from the
 * request target, so each test chooses a scenario by path and, where needed, by changing options
 * before the start. Large bodies are compared by length and SHA-256 over a generated byte pattern
 * that both sides can compute. Lines the server logs are collected under a mutex, and several
 * tests require that there are none.
 */
#include "http/h3_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "foundation/reuse_port.hpp"
#include "tests/http/pki_shared.hpp"
#include "tests/support/h3_client.hpp"

namespace tolvu::test {
namespace {

namespace asio = boost::asio;

// The digest is written high nibble first in lower case, so a byte 0xAF becomes "af". The echo
// handler and the test that checks it both call this, so their strings compare directly.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Byte i of the generated download.
char PatternByte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

// Anything that matches none of the special targets falls through to the last part, which answers
// with one line describing the request as the server presented it.
asio::awaitable<void> Handle(http::AsyncResponseWriter& w, http::IncomingRequest& r) {
  // The exception leaves the coroutine before any head is written; the test for failed handlers
  // expects a stream reset and a log line from it.
  if (r.target == "/throw") throw std::runtime_error("handler failed");
  if (r.target == "/refuse") {
    w.Refuse();
    co_return;
  }
  if (r.target.starts_with("/bytes/")) {
    // The 7 is the length of "/bytes/", so "/bytes/100" gives 100. A target without a number makes
    // stoull throw, which ends like "/throw".
    uint64_t total = std::stoull(r.target.substr(7));
    w.header().Set("Content-Length", std::to_string(total));
    std::string piece(131072, 0);
    for (uint64_t off = 0; off < total;) {
      // The last piece is cut to what is left, so the bytes written add up to exactly the
      // announced Content-Length.
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - off));
      // The pattern takes the absolute offset, not the position in the piece, so the stream is the
      // same whatever the piece size. The test hashes it in 1 MiB pieces while this loop writes
      // 128 KiB ones.
      for (size_t i = 0; i < n; ++i) piece[i] = PatternByte(off + i);
      auto wr = co_await w.Write(std::string_view(piece.data(), n));
      // After a failed write nobody receives the rest, so generating more would be wasted.
      if (!wr) co_return;
      off += n;
    }
    co_return;
  }
  if (r.target == "/echo") {
    std::string body;
    // A request without a body may come with a null reader; it is then answered as a body of zero
    // bytes.
    if (r.async_body) {
      char buf[16384];
      for (;;) {
        // Read has three outcomes: an error, answered with 500 so that a cut body is not taken for
        // a short one; zero, the end of the body; or a count of bytes now in buf.
        auto n = co_await r.async_body->Read(buf);
        if (!n) {
          w.WriteHeader(500);
          co_return;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    w.header().Set("X-Body-Sha256", Sha256Hex(body));
    (void)co_await w.Write(std::to_string(body.size()));  // a failed write ends the exchange anyway
    co_return;
  }
  w.header().Set("Content-Type", "text/plain");
  // Each property goes into one string, so a test can check them all with a single comparison.
  // X-Test is looked up in this spelling although the client sends it in lower case.
  std::string line = r.method + " " + r.target + " " + r.proto + " tls=" + (r.tls ? "1" : "0") +
                     " sni=" + r.tls_server_name + " host=" + r.host + " alpn=" + r.alpn +
                     " x=" + r.headers->Get("X-Test");
  (void)co_await w.Write(line);  // a failed write ends the exchange anyway
}

class H3ServerTest : public ::testing::Test {
 protected:
  // The tweak runs after the defaults are filled in and before the options are moved into the
  // server, so it can override any of them.
  void StartServer(std::function<void(http::H3ServerOptions&)> tweak = {}) {
    ASSERT_TRUE(SharedPki().ok) << SharedPki().error;
    http::H3ServerOptions o;
    o.handler = Handle;
    o.loops = loops_;
    o.cert_pem = ReadFile(SharedPki().cert());
    o.key_pem = ReadFile(SharedPki().key());
    // The client certificate serves here as a second server certificate: its common name, "good
    // client", differs from the default one's "localhost", so the client can tell which was
    // chosen.
    auto alt = http::TlsCertificate::FromPem(ReadFile(SharedPki().good_client_cert()),
                                             ReadFile(SharedPki().good_client_key()));
    ASSERT_TRUE(alt) << alt.error().message();
    // The certificate is captured by value because the callback is used long after this function
    // has returned. A null result leaves the choice at the default certificate, as the
    // "other.test" case shows.
    o.select_certificate = [alt = *alt](std::string_view name) -> std::shared_ptr<const http::TlsCertificate> {
      return name == "alt.test" ? alt : nullptr;
    };
    // Log lines can come from the server's loops while the test thread reads them, hence the lock
    // here and in Errors().
    o.error_log = [this](std::string_view line) {
      std::lock_guard l(mu_);
      errors_ += std::string(line) + "\n";
    };
    if (tweak) tweak(o);
    server_ = std::make_unique<http::H3Server>(std::move(o));
    // Port 0 lets the kernel pick a free port; the real one is read back from Address() below.
    auto st = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
    auto hp = SplitHostPort(server_->Address());
    ASSERT_TRUE(hp);
    port_ = hp->second;
  }
  std::string Errors() {
    std::lock_guard l(mu_);
    return errors_;
  }

  std::shared_ptr<http::EventLoops> loops_ = std::make_shared<http::EventLoops>(3);
  std::unique_ptr<http::H3Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::string errors_;
};

TEST_F(H3ServerTest, ServesTheHandlerWithTlsFlagAndTheCertificateOfTheServerName) {
  StartServer();
  struct Case {
    std::string sni;
    std::string common_name;
  };
  // The empty name stands for a client that gives no server name: it gets the default certificate,
  // and the handler reports an empty sni.
  for (const Case& c : {Case{"alt.test", "good client"}, Case{"other.test", "localhost"}, Case{"", "localhost"}}) {
    SCOPED_TRACE(c.sni);
    H3TestClient client;
    ASSERT_TRUE(client.Connect(port_, c.sni)) << client.error();
    EXPECT_EQ(client.PeerCommonName(), c.common_name);
    EXPECT_EQ(client.Alpn(), "h3");
    H3Answer a;
    H3Request rq;
    rq.path = "/page?q=1";
    // This port is not the one the server listens on, so the host in the answer must come from the
    // request's authority and not from the socket.
    rq.authority = "site.test:8443";
    rq.headers = {{"x-test", "yes"}};
    ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.body, "GET /page?q=1 HTTP/3.0 tls=1 sni=" + c.sni + " host=site.test:8443 alpn=h3 x=yes");
    // A second request on the same connection.
    ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
    EXPECT_EQ(a.status, 200);
  }
  EXPECT_EQ(Errors(), "");
}

TEST_F(H3ServerTest, RequestBodyLargerThanTheWindowArrivesWhole) {
  StartServer([](http::H3ServerOptions& o) { o.stream_window_bytes = 64 * 1024; });
  H3TestClient client;
  ASSERT_TRUE(client.Connect(port_, "")) << client.error();
  // 3 MiB is 48 windows of 64 KiB, and 17 bytes more. The client can finish only if the server
  // keeps granting credit as the handler reads, and the odd tail makes the handler's last read a
  // short one.
  std::string body(3 * 1024 * 1024 + 17, 0);
  for (size_t i = 0; i < body.size(); ++i) body[i] = PatternByte(i);
  H3Request rq;
  rq.method = "POST";
  rq.path = "/echo";
  rq.authority = "site.test";
  rq.body = body;
  H3Answer a;
  ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::to_string(body.size()));
  // HTTP/3 field names travel in lower case, so the handler's X-Body-Sha256 is looked up this way.
  auto it = a.headers.find("x-body-sha256");
  ASSERT_NE(it, a.headers.end());
  EXPECT_EQ(it->second, Sha256Hex(body));
}

TEST_F(H3ServerTest, HeaderBlockLimit) {
  StartServer();
  struct Case {
    size_t value_bytes;
    int status;
  };
  // No limit is set, so the default applies; the two sizes lie on either side of it. The larger
  // block must be answered with 431 on its own stream, not by closing the connection.
  for (const Case& c : {Case{60000, 200}, Case{70000, 431}}) {
    SCOPED_TRACE(c.value_bytes);
    H3TestClient client;
    ASSERT_TRUE(client.Connect(port_, "")) << client.error();
    H3Request rq;
    rq.authority = "site.test";
    rq.headers = {{"x-big", std::string(c.value_bytes, 'v')}};
    H3Answer a;
    ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
    EXPECT_EQ(a.status, c.status);
    // The connection stays usable after a refused header block.
    rq.headers.clear();
    ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
    EXPECT_EQ(a.status, 200);
  }
}

TEST_F(H3ServerTest, FailedHandlersResetTheStreamInsteadOfAnEmptyAnswer) {
  StartServer();
  struct Case {
    std::string path;
    uint64_t code;
  };
  for (const Case& c : {Case{"/throw", NGHTTP3_H3_INTERNAL_ERROR}, Case{"/refuse", NGHTTP3_H3_REQUEST_REJECTED}}) {
    SCOPED_TRACE(c.path);
    H3TestClient client;
    ASSERT_TRUE(client.Connect(port_, "")) << client.error();
    H3Request rq;
    rq.path = c.path;
    rq.authority = "site.test";
    H3Answer a;
    // A reset is a finished exchange for Fetch, so it still returns true; the outcome is in
    // reset_code, and status stays 0 because no head arrived.
    ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.reset_code, c.code);
  }
  EXPECT_NE(Errors().find("HTTP/3: panic serving"), std::string::npos);
}

TEST_F(H3ServerTest, HundredMebibyteDownloadArrivesIntact) {
  StartServer();
  constexpr uint64_t kTotal = uint64_t{100} << 20;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string piece(1 << 20, 0);
  // The total is a whole number of pieces (100 of 1 MiB), so the loop ends exactly at kTotal
  // without a shorter last piece.
  for (uint64_t off = 0; off < kTotal; off += piece.size()) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternByte(off + i);
    EVP_DigestUpdate(md, piece.data(), piece.size());
  }
  unsigned char d[32];
  unsigned dl = 0;
  EVP_DigestFinal_ex(md, d, &dl);
  EVP_MD_CTX_free(md);
  std::string want;
  for (unsigned i = 0; i < dl; ++i) want += fmt::format("{:02x}", d[i]);

  H3TestClient client;
  ASSERT_TRUE(client.Connect(port_, "")) << client.error();
  H3Request rq;
  rq.path = "/bytes/" + std::to_string(kTotal);
  rq.authority = "site.test";
  // The body is not kept; the length and the digest in the answer are enough to compare.
  rq.keep_body = false;
  H3Answer a;
  ASSERT_TRUE(client.Fetch(rq, a, std::chrono::seconds(400))) << client.error();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body_bytes, kTotal);
  EXPECT_EQ(a.sha256_hex, want);
}

// How many UDP sockets of this process are bound to `port`. Asked of the
// kernel's socket table rather than by binding the port again, which another
// process on a busy machine may have taken in the meantime.
int OwnUdpSocketsOnPort(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // This is the form in which the links under /proc/self/fd name a socket, so the inode ties a
      // table row to a descriptor of this process.
      inodes.insert("socket:[" + inode + "]");
    }
  }
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read; the error code makes that a skipped
    // entry instead of an exception.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && inodes.count(target.string())) ++n;
  }
  return n;
}

TEST_F(H3ServerTest, StopClosesConnectionsAndFreesThePort) {
  StartServer();
  H3TestClient client;
  ASSERT_TRUE(client.Connect(port_, "")) << client.error();
  H3Request rq;
  rq.authority = "site.test";
  H3Answer a;
  ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
  EXPECT_EQ(server_->ActiveConnections(), 1u);
  // Without this check, a lookup that never finds anything would also pass the zero check after
  // Stop.
  EXPECT_GT(OwnUdpSocketsOnPort(port_), 0);  // the table shows the server's sockets
  server_->Stop();
  // There is no waiting here: Stop must have dropped its connections by the time it returns.
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  ASSERT_TRUE(client.WaitForClose(std::chrono::seconds(10))) << client.error();
  EXPECT_EQ(client.close_code(), NGHTTP3_H3_NO_ERROR);
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(OwnUdpSocketsOnPort(port_), 0) << "a socket of the stopped server still holds the port";
}

TEST_F(H3ServerTest, UnderLoadNewConnectionsProveTheirAddressFirst) {
  // With a threshold of 0 even the first connection is sent a Retry and has to come back with its
  // token.
  StartServer([](http::H3ServerOptions& o) { o.retry_above = 0; });
  H3TestClient client;
  ASSERT_TRUE(client.Connect(port_, "")) << client.error();
  EXPECT_TRUE(client.retried());
  EXPECT_GE(server_->stats().retries_sent.load(), 1u);
  H3Request rq;
  rq.authority = "site.test";
  H3Answer a;
  ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
  EXPECT_EQ(a.status, 200);
}

TEST_F(H3ServerTest, RandomDatagramsLeaveItServing) {
  StartServer();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fixed seed gives the same datagrams on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string d;
  for (int i = 0; i < 3000; ++i) {
    d.resize(1 + rng() % 1400);
    for (auto& ch : d) ch = static_cast<char>(rng());
    // Some look like long-header Initial packets of version 1, some like short headers.
    if (i % 3 == 0 && d.size() > 6) {
      // The top two bits mark a long header, and the zero type bits below them an Initial. Bytes 1
      // to 4 spell version 1, and byte 5 is a connection ID length from 0 to 20, the range that
      // version allows. The size check above covers these indexes.
      d[0] = static_cast<char>(0xc0 | (rng() & 0x0f));
      d[1] = d[2] = d[3] = 0;
      d[4] = 1;
      d[5] = static_cast<char>(rng() % 21);
    } else if (i % 3 == 1) {
      // Here the long-header bit is clear and the fixed bit set, as in a short header. The
      // remaining third stays plain noise.
      d[0] = static_cast<char>(0x40 | (rng() & 0x3f));
    }
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // loss is fine here
  }
  ::close(fd);
  // Several clients at once, so connections land on every loop.
  std::vector<std::unique_ptr<H3TestClient>> clients;
  // The clients stay in the vector, so all six connections are open together when the requests
  // below are made.
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<H3TestClient>());
    ASSERT_TRUE(clients.back()->Connect(port_, "")) << clients.back()->error();
  }
  for (auto& c : clients) {
    H3Request rq;
    rq.authority = "site.test";
    H3Answer a;
    ASSERT_TRUE(c->Fetch(rq, a)) << c->error();
    EXPECT_EQ(a.status, 200);
  }
  EXPECT_EQ(Errors(), "");
}

}  // namespace
}  // namespace tolvu::test
