// The proxy's servers over a real database, driven by real clients (curl,
// openssl s_client, nghttp) on loopback ports.
#include "proxy/service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "foundation/build_info.hpp"
#include "foundation/reuse_port.hpp"
#include "models/cert.hpp"
#include "models/proxy.hpp"
#include "models/repository.hpp"
#include "store/database.hpp"
#include "tests/proxy/test_certs.hpp"
#include "tests/support/h3_client.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

using test::ConnectLoopback;
using test::RunChild;

// Each test gets a fresh database in a temporary directory, a self-signed default certificate and
// one running service that listens for plain HTTP and for TLS on loopback ports. Tests write
// records with PutProxy and PutCert, then send requests from child processes through Curl and
// SClient. A test may stop and reset the service itself, because TearDown checks for null.
class ProxyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    auto db = store::OpenDatabase(dir_.File("db"), true, "node-1");
    ASSERT_TRUE(db) << db.error().message();
    // The service gets a copy of this shared pointer in its options, so both it and the fixture
    // own the database. TearDown therefore destroys the service before it closes the database.
    db_ = std::shared_ptr<store::Database>(std::move(*db));
    // The common name is what the certificate tests look for when no stored record fits the
    // requested name.
    auto pem = test::MakeSelfSigned("default-cert");
    ASSERT_TRUE(test::WriteFile(dir_.File("api.crt"), pem.cert));
    ASSERT_TRUE(test::WriteFile(dir_.File("api.key"), pem.key, 0600));
    ProxyServiceOptions o;
    o.http_host = "127.0.0.1";
    o.http_port = test::FreeTcpPort();
    o.https_port = test::FreeTcpPort();
    o.cert_file = dir_.File("api.crt");
    o.key_file = dir_.File("api.key");
    o.db = db_;
    // The service is given a pointer to the fixture's slot, so a checker stored later by a test
    // takes effect without a restart. The slot has to outlive the service.
    o.waf = &waf_;
    o.io_threads = 1;
    // Answers in place of an upstream. The body names the record that matched and the client
    // address the entry settled on, so a test can tell a wildcard match from an exact one and see
    // whether a forwarded address was taken.
    o.forward = [](http::ResponseWriter& w, http::IncomingRequest&, const models::Proxy& p, const EntryInfo& info) {
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write("site " + p.domain + " for " + info.address.client);
    };
    // The options are moved into the service below, so the helpers keep their own copies of the
    // ports to build URLs and --resolve entries.
    http_port_ = o.http_port;
    https_port_ = o.https_port;
    service_ = std::make_unique<ProxyService>(std::move(o));
    service_->Start();
    // Start returns nothing, so a non-empty address is the sign that a listener is up. A fatal
    // failure here keeps the test body from running, while TearDown still runs.
    ASSERT_FALSE(service_->HttpAddress().empty());
    ASSERT_FALSE(service_->HttpsAddress().empty());
  }
  void TearDown() override {
    // Both members can be null here: SetUp may have stopped before creating them, and the HTTP/3
    // test resets the service itself.
    if (service_) service_->Stop(std::chrono::seconds(1));
    service_.reset();
    if (db_) (void)db_->Close();  // the directory goes with the test
  }

  // The edit runs before the write, so the record is stored once in its final form and no
  // half-configured site is ever visible. A failed ASSERT returns from this helper only, and the
  // calling test goes on.
  void PutProxy(const std::string& domain, std::function<void(models::Proxy&)> edit = {}) {
    auto p = models::NewProxy(domain, "http", "127.0.0.1:1");
    if (edit) edit(p);
    ASSERT_TRUE(models::Repository<models::Proxy>(*db_).Upsert(p));
    // Waits until the change has been handed to the database's listeners, so that a request sent
    // right after this call meets the new record.
    db_->WaitForCallbacks();
  }
  // The domain keys the record while the common name goes into the certificate. Keeping the two
  // different lets a test read from the handshake which record was served. A second call for the
  // same domain overwrites the first, which is how the tests renew a certificate or change its
  // state.
  void PutCert(const std::string& domain, const std::string& cn, const std::string& state = "active") {
    models::Cert c;
    c.domain = domain;
    auto pem = test::MakeSelfSigned(cn);
    c.state = state;
    c.publicKey = pem.cert;
    c.privateKey = pem.key;
    ASSERT_TRUE(db_->Set("/certs/" + domain, *c.ToJsonText()));
    db_->WaitForCallbacks();
  }

  std::string Plain(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  // curl -i; the head and body of the answer.
  test::ChildResult Curl(std::vector<std::string> args) const {
    // With -sS progress output is dropped but errors still reach stderr for the failure messages.
    // The 20 second limit is shorter than the 30 seconds given to the child, so a hung request
    // ends with curl's own exit code and not with a killed process.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, {}, "", std::chrono::seconds(30));
  }
  // The subject line and the ALPN line of a handshake.
  std::string SClient(const std::string& server_name, const std::string& alpn) const {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(https_port_)};
    // An empty name must produce a handshake without any server name, which is a case of its own
    // in the certificate test.
    if (!server_name.empty())
      argv.insert(argv.end(), {"-servername", server_name});
    else
      argv.push_back("-noservername");
    if (!alpn.empty()) argv.insert(argv.end(), {"-alpn", alpn});
    // A line starting with Q makes s_client quit after the handshake, so the child does not wait
    // for its time limit.
    auto r = RunChild(argv, {}, "Q\n", std::chrono::seconds(20));
    // The whole standard output is returned and the exit code is dropped. Callers search the text,
    // so a failed handshake shows up as a missing string.
    return r.out;
  }

  // Members are destroyed in reverse order, so the directory is removed last, after the service,
  // the checker slot and the database that has its files there.
  test::TempDir dir_;
  std::shared_ptr<store::Database> db_;
  WafCheckerSlot waf_;
  std::unique_ptr<ProxyService> service_;
  int http_port_ = 0;
  int https_port_ = 0;
};

TEST_F(ProxyServiceTest, GatesOverEveryTransport) {
  PutProxy("secure.test", [](models::Proxy& p) { p.enforceHttps = true; });
  PutProxy("legal.test", [](models::Proxy& p) { p.status = "inactive_for_legal_reasons"; });
  PutProxy("paid.test", [](models::Proxy& p) { p.status = "inactive_for_payment_failure"; });
  // The leading dot makes a wildcard record. The case below reaches it two labels deep, as
  // a.b.wild.test, and the answer names the record as .wild.test.
  PutProxy(".wild.test");
  std::string resolve = "--resolve";
  // Curl is told to reach the name at loopback, so the real host name goes into both the TLS
  // server name and the request, without DNS. The -k option accepts the self-signed certificate.
  auto tls = [&](const std::string& host) {
    return std::vector<std::string>{"-k", resolve, host + ":" + std::to_string(https_port_) + ":127.0.0.1",
                                    "https://" + host + ":" + std::to_string(https_port_) + "/a?b=1"};
  };
  // The last field is text that must appear anywhere in the head or body. In the redirect case
  // Secure.Test:8080 must come back in lower case, with 8080 replaced by the HTTPS port and with
  // path and query kept.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line, has;
  } cases[] = {
      {"h1 plain 404", {"-H", "Host: nosite.test", Plain()}, "HTTP/1.1 404", "No matching proxy configuration"},
      {"h1 plain 301",
       {"-H", "Host: Secure.Test:8080", Plain("/a?b=1")},
       "HTTP/1.1 301",
       "Location: https://secure.test:" + std::to_string(https_port_) + "/a?b=1"},
      {"h1 plain 423 legal", {"-H", "Host: legal.test", Plain()}, "HTTP/1.1 423", "Molvex policy violation"},
      {"h1 plain 423 payment", {"-H", "Host: paid.test", Plain()}, "HTTP/1.1 423", "failed payments"},
      {"h1 plain wildcard", {"-H", "Host: a.b.wild.test", Plain()}, "HTTP/1.1 200", "site .wild.test for 127.0.0.1"},
      {"h1 plain bad host", {"-H", "Host: a b", Plain()}, "HTTP/1.1 400", "invalid host"},
  };
  for (auto& c : cases) {
    auto r = Curl(c.args);
    // Without -f, curl exits with 0 for 4xx answers too, so a non-zero code here means that the
    // transfer itself failed.
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.status_line)) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << c.name << ": " << r.out;
    // Expected on each answer in the table, including the 400 for a malformed host. The search
    // text stops before the h3 port, which the byte-for-byte test checks.
    EXPECT_NE(r.out.find("Alt-Svc: h2=\":" + std::to_string(https_port_) + "\"; ma=86400; persist=1, h3=\":"),
              std::string::npos)
        << c.name;
  }
  // Over TLS: HTTP/1.1 and HTTP/2 by ALPN; the enforced site is served there.
  for (std::string v : {"--http1.1", "--http2"}) {
    auto args = tls("secure.test");
    args.insert(args.begin(), v);
    auto r = Curl(args);
    // HTTP/2 has no reason phrase and curl prints its version without a minor number, so the two
    // status lines differ in form.
    std::string proto = v == "--http2" ? "HTTP/2 200" : "HTTP/1.1 200";
    EXPECT_TRUE(r.out.starts_with(proto)) << v << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("site secure.test"), std::string::npos) << r.out;

    args = tls("nosite.test");
    args.insert(args.begin(), v);
    r = Curl(args);
    // The leading space makes one search fit both "HTTP/2 404" and "HTTP/1.1 404 Not Found".
    EXPECT_NE(r.out.find(" 404"), std::string::npos) << v << ": " << r.out << r.err;
  }
}

TEST_F(ProxyServiceTest, HeaderLimitsAnswer431) {
  std::vector<std::string> args = {"-H", "Host: nosite.test"};
  // Curl adds User-Agent and Accept of its own, so together with Host the request carries 504
  // fields.
  for (int i = 0; i < 501; ++i) {
    args.push_back("-H");
    args.push_back("X-H" + std::to_string(i) + ": v");
  }
  args.push_back(Plain());
  auto r = Curl(args);
  // The host has no site and would otherwise get a 404, so a 431 shows that the limit is applied
  // before the site lookup.
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 431")) << r.out;
  EXPECT_NE(r.out.find("Request Header Fields Too Large"), std::string::npos);
  // One header of 32769 bytes (name + value) over HTTP/2.
  r = Curl({"--http2", "-k", "-H", "X-Big: " + std::string(32769 - 5, 'a'), "--resolve",
            "x.test:" + std::to_string(https_port_) + ":127.0.0.1", "https://x.test:" + std::to_string(https_port_)});
  // The name X-Big takes 5 bytes and the value 32764, which gives 32769, one more than 32 KiB.
  // Here too the host has no site, so the limit has to win over the 404.
  EXPECT_TRUE(r.out.starts_with("HTTP/2 431")) << r.out << r.err;
}

TEST_F(ProxyServiceTest, WafBlockPageFromTheSlot) {
  // Decides on the path alone. A default verdict lets the request through, while action 2 blocks
  // it, and the rule's description is expected in the text of the 403 page.
  struct Block : WafChecker {
    WafVerdict Check(const mesh::IpAddr&, std::string_view, std::string_view, std::string_view path, std::string_view,
                     std::string_view) override {
      if (path == "/evil") return {.action = 2, .rule_id = "t1", .category = "test", .description = "test rule"};
      return {};
    }
  };
  PutProxy("shop.test");
  waf_.Store(std::make_shared<Block>());
  auto r = Curl({"-H", "Host: shop.test", "-H", "Accept: application/json", Plain("/evil")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 403")) << r.out;
  EXPECT_NE(r.out.find("Forbidden: Request was blocked by Molvex WAF (test rule)"), std::string::npos) << r.out;
  r = Curl({"-H", "Host: shop.test", Plain("/fine")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
  // Emptying the slot removes the check on the running service, so the path that was just blocked
  // must now reach the site.
  waf_.Store(nullptr);
  r = Curl({"-H", "Host: shop.test", Plain("/evil")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
}

TEST_F(ProxyServiceTest, AcmeAnswerFromStoredRecords) {
  PutProxy("shop.test");
  // The pending state is what lets the challenge path be answered from the store. Further down the
  // same token goes to the site once the certificate is active.
  PutCert("shop.test", "pending-cert", "pending");
  ASSERT_TRUE(db_->Set("/acme-challenges/shop.test/tok-1", "tok-1.thumbprint"));
  // The records are stored under the lower-case name, so the upper-case host also checks that the
  // lookup ignores case.
  auto r = Curl({"-H", "Host: SHOP.test", Plain("/.well-known/acme-challenge/tok-1")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
  // Matching from the blank line to the end proves that the body is exactly the stored value, with
  // no newline or other text added.
  EXPECT_TRUE(r.out.ends_with("\r\n\r\ntok-1.thumbprint")) << r.out;
  // Unknown tokens and active certificates continue to the site.
  r = Curl({"-H", "Host: shop.test", Plain("/.well-known/acme-challenge/tok-2")});
  EXPECT_NE(r.out.find("site shop.test"), std::string::npos) << r.out;
  // Overwrites the pending record under the same key, while the stored token stays in place. Only
  // the certificate's state has changed before the next request.
  PutCert("shop.test", "now-active");
  r = Curl({"-H", "Host: shop.test", Plain("/.well-known/acme-challenge/tok-1")});
  EXPECT_NE(r.out.find("site shop.test"), std::string::npos) << r.out;
}

TEST_F(ProxyServiceTest, CertificateSelectionFollowsRecords) {
  if (!test::HaveProgram("openssl")) TOLVU_MISSING_PEER() << "openssl is not installed";
  PutCert("exact.test", "exact-cert");
  PutCert(".wild.test", "wild-cert");
  // Pairs a requested server name with the common name expected back. Matching ignores case, a
  // wildcard record covers a.wild.test but not wild.test itself, and a handshake without a name
  // gets the default certificate.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "default-cert"},          {"EXACT.test", "exact-cert"},   {"a.wild.test", "wild-cert"},
      {"wild.test", "default-cert"}, {"other.test", "default-cert"},
  };
  for (const auto& c : cases) {
    auto out = SClient(c.name, "");
    EXPECT_NE(out.find("CN = " + c.want), std::string::npos) << c.name << ": " << out.substr(0, 400);
  }
  // The catch-all record takes the place of the default certificate for names that have no closer
  // record, so other.test changes its answer from the loop above.
  PutCert(".*", "catch-all-cert");
  EXPECT_NE(SClient("other.test", "").find("CN = catch-all-cert"), std::string::npos);
  // A renewed record serves on the next handshake.
  PutCert("exact.test", "renewed-cert");
  EXPECT_NE(SClient("exact.test", "").find("CN = renewed-cert"), std::string::npos);
  // Once the exact record is gone the name falls back to the catch-all and not to the default
  // certificate. The deletion bypasses the helpers, so the wait for callbacks is made by hand.
  ASSERT_TRUE(db_->Delete("/certs/exact.test"));
  db_->WaitForCallbacks();
  EXPECT_NE(SClient("exact.test", "").find("CN = catch-all-cert"), std::string::npos);
}

TEST_F(ProxyServiceTest, Http3ServesTheEntryWithTheCertificateOfTheName) {
  PutProxy("h3.test");
  PutCert("h3.test", "h3-cert");
  auto hp = SplitHostPort(service_->Http3Address());
  ASSERT_TRUE(hp) << service_->Http3Address();
  // HTTP/3 runs over UDP and can share the number of the TCP port, so Alt-Svc can advertise the
  // same port for h2 and h3.
  EXPECT_EQ(hp->second, https_port_);
  struct Case {
    std::string sni;
    std::string common_name;
  };
  // Each name gets a new connection, since the certificate is chosen during the handshake. Unknown
  // and absent names must still complete it, with the default certificate.
  for (const Case& c : {Case{"h3.test", "h3-cert"}, Case{"H3.TEST", "h3-cert"}, Case{"none.test", "default-cert"},
                        Case{"", "default-cert"}}) {
    SCOPED_TRACE(c.sni);
    test::H3TestClient client;
    ASSERT_TRUE(client.Connect(hp->second, c.sni)) << client.error();
    EXPECT_EQ(client.PeerCommonName(), c.common_name);
  }
  // This connection stays open for the rest of the test, so that the stop further down has a live
  // client to close.
  test::H3TestClient client;
  ASSERT_TRUE(client.Connect(hp->second, "h3.test")) << client.error();
  test::H3Request rq;
  rq.authority = "h3.test";
  test::H3Answer a;
  ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "site h3.test for 127.0.0.1");
  auto alt = a.headers.find("alt-svc");
  ASSERT_NE(alt, a.headers.end());
  EXPECT_NE(alt->second.find("h3=\":" + std::to_string(https_port_) + "\""), std::string::npos) << alt->second;
  // An unknown host is the entry's answer too, not a bare QUIC failure.
  rq.authority = "unknown.test";
  ASSERT_TRUE(client.Fetch(rq, a)) << client.error();
  // The connection was opened with the server name h3.test, so the 404 also shows that the site is
  // chosen by the request's authority and not by the name in the handshake.
  EXPECT_EQ(a.status, 404);

  // Stopping with a client still connected must end its connection with the orderly HTTP/3 code,
  // not leave it to time out. Afterwards the service reports no HTTP/3 address.
  service_->Stop(std::chrono::seconds(1));
  ASSERT_TRUE(client.WaitForClose(std::chrono::seconds(10))) << client.error();
  EXPECT_EQ(client.close_code(), NGHTTP3_H3_NO_ERROR);
  EXPECT_EQ(service_->Http3Address(), "");
  service_.reset();
}

TEST_F(ProxyServiceTest, AlpnOffersNoH3OverTcp) {
  if (!test::HaveProgram("openssl")) TOLVU_MISSING_PEER() << "openssl is not installed";
  // The client lists h3 first, yet h2 must be agreed on. HTTP/3 needs QUIC and can't be spoken on
  // a TCP connection.
  EXPECT_NE(SClient("a.test", "h3,h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(SClient("a.test", "http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  EXPECT_NE(SClient("a.test", "h3").find("No ALPN negotiated"), std::string::npos);
}

// The hard refusal: HTTP/1.1 clients see the connection closed without an
// answer, HTTP/2 clients a stream refused; soft refusals are 429.
TEST_F(ProxyServiceTest, RateLimiterRefusals) {
  PutProxy("shop.test");
  const std::string client = "203.0.113.50";
  // Curl connects from loopback and names another client in X-Forwarded-For. The answer must
  // repeat that address, or the bucket fetched next would not be the one these requests are
  // counted in.
  auto r = Curl({"-H", "Host: shop.test", "-H", "X-Forwarded-For: " + client, Plain()});
  ASSERT_NE(r.out.find("site shop.test for " + client), std::string::npos) << r.out;
  auto bucket = service_->limiter().IpBucket(client);
  // The bucket is the limiter's live state, so the fields written below act on the following
  // requests without sending the traffic that would normally fill them.
  ASSERT_TRUE(bucket);

  // Soft: the window is already past the soft limit.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Counted in seconds, unlike blocked_until below, which is in nanoseconds. Starting the window 5
  // seconds ahead keeps it from running out while curl starts.
  bucket->window_start = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 5;  // stays current
  bucket->count = 600000;
  r = Curl({"-H", "Host: shop.test", "-H", "X-Forwarded-For: " + client, Plain()});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 429")) << r.out;
  EXPECT_NE(r.out.find("Retry-After: "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("429 Too Many Requests\n")) << r.out;

  // Hard: blocked.
  bucket->blocked_until = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 600'000'000'000LL;
  r = Curl({"-H", "Host: shop.test", "-H", "X-Forwarded-For: " + client, Plain()});
  EXPECT_EQ(r.exit_code, 52) << r.out << r.err;  // empty reply from server
  EXPECT_TRUE(r.out.empty()) << r.out;
  if (test::HaveProgram("nghttp")) {
    // The URL holds the loopback address, so the site is named through an explicit :authority. The
    // -v option prints each frame, and the refusal shows only there because no answer is sent.
    auto n = RunChild({"nghttp", "-v", "-H", "X-Forwarded-For: " + client, "-H", ":authority: shop.test",
                       "https://127.0.0.1:" + std::to_string(https_port_) + "/"},
                      {}, "", std::chrono::seconds(20));
    EXPECT_NE(n.out.find("recv RST_STREAM"), std::string::npos) << n.out;
    EXPECT_NE(n.out.find("error_code=REFUSED_STREAM"), std::string::npos) << n.out;
  }
  // The loopback peer itself is never limited.
  r = Curl({"-H", "Host: shop.test", Plain()});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
}

// An early answer never leaves the unread body to be parsed as the next request.
TEST_F(ProxyServiceTest, EarlyAnswerDoesNotRunTheBodyAsARequest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(http_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Its malformed host would earn a 400. If these bytes were ever parsed as a request, they would
  // show both as a third answer and as that status.
  std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a b\r\n\r\n";
  // Content-Length covers the inner request exactly, 24 + 11 + 2 = 37 bytes, so the next request
  // begins right after it. All of it goes out in one write, to have the body and the second
  // request follow without waiting for the first answer.
  std::string req = "POST / HTTP/1.1\r\nHost: nosite.test\r\nContent-Length: " + std::to_string(smuggled.size()) +
                    "\r\n\r\n" + smuggled + "GET /second HTTP/1.1\r\nHost: nosite.test\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[8192];
  // The last request asks for the connection to be closed, so reading up to the end of the stream
  // collects each answer.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t answers = 0;
  // Counts status lines. The two expected are the 404 for the POST and the 404 for /second.
  for (size_t p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1)) ++answers;
  EXPECT_EQ(answers, 2u) << got;
  EXPECT_EQ(got.find("HTTP/1.1 400"), std::string::npos) << got;
}

// The gate answers over HTTP/1.1, byte for byte: status line, every field in
// its place, framing and body, as they were before the answer heads were
// written any faster. Only the date and the request id differ between runs.
TEST_F(ProxyServiceTest, GateAnswersByteForByte) {
  PutProxy("secure.test", [](models::Proxy& p) { p.enforceHttps = true; });
  PutProxy("legal.test", [](models::Proxy& p) { p.status = "inactive_for_legal_reasons"; });
  std::string many;
  for (int i = 0; i < 501; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string alt = "Alt-Svc: h2=\":" + std::to_string(https_port_) +
                          "\"; ma=86400; persist=1, h3=\":" + std::to_string(https_port_) +
                          "\"; ma=86400; persist=1\r\n";
  // The request id stands as "ID", 2 bytes where a generated one has 36. The length helper below
  // therefore adds 34 to the size of this text.
  const std::string json404 =
      "{\"name\":\"Tolvu\",\"version\":\"" + std::string(BuildInfo.Version) +
      "\",\"message\":\"Not found\",\"requestId\":\"ID\",\"clientIp\":\"127.0.0.1\",\"errors\":[{\"message\":\"Not "
      "found: No matching proxy configuration found for website nosite.test on our servers.\"}]}";
  const std::string json423 =
      "{\"name\":\"Tolvu\",\"version\":\"" + std::string(BuildInfo.Version) +
      "\",\"message\":\"Website inactive\",\"requestId\":\"ID\",\"clientIp\":\"127.0.0.1\",\"errors\":[{\"message\":"
      "\"Website inactive: The website legal.test has been temporarily disabled for Molvex policy violation or another "
      "legal reason. If you're the website owner, please contact us immediately.\"}]}";
  // The forwarded address is two characters longer than the loopback one, so this body needs a
  // Content-Length of its own.
  const std::string forwarded404 =
      std::regex_replace(json404, std::regex("\"clientIp\":\"127\\.0\\.0\\.1\""), "\"clientIp\":\"203.0.113.5\"");
  // The length of a body whose request id (36 bytes) stands as "ID" here.
  auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size() + 34) + "\r\n"; };
  // An asterisk in the expected head marks a value masked before comparing. Where the client sends
  // "ID" as its own request id, the body already has its final size, so those cases use the plain
  // size without the added 34. The HEAD case expects neither a body nor a Content-Length, and the
  // 431 carries no Alt-Svc or Molvex-Cache field.
  struct Case {
    std::string name, request, head, body;
    bool any_length = false;  // a body that differs in length from run to run: its length is checked, not its bytes
  } cases[] = {
      {"404 json", "GET /x HTTP/1.1\r\nHost: nosite.test\r\nAccept: application/json\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt + length(json404) +
           "Content-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       json404},
      // The page itself is the error page test's; here its head and length.
      {"404 html", "GET /x HTTP/1.1\r\nHost: nosite.test\r\nAccept: text/html\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt +
           "Content-Length: *\r\nContent-Type: text/html\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       "", true},
      // Compressed, the answer's fields are those the compression sees and changes.
      {"404 gzip", "GET /x HTTP/1.1\r\nHost: nosite.test\r\nAccept: application/json\r\nAccept-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt +
           "Content-Encoding: gzip\r\nContent-Length: *\r\nContent-Type: application/json\r\nDate: *\r\nMolvex-Cache: "
           "BYPASS\r\nVary: Accept-Encoding\r\n\r\n",
       "", true},
      // The client's own request id goes into the page afresh; the fields are the same.
      {"404 given id", "GET /x HTTP/1.1\r\nHost: nosite.test\r\nAccept: application/json\r\nX-Request-Id: ID\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt + "Content-Length: " + std::to_string(json404.size()) +
           "\r\nContent-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       json404},
      {"404 head", "HEAD /x HTTP/1.1\r\nHost: nosite.test\r\nAccept: application/json\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt + "Content-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       ""},
      {"404 HTTP/1.0 kept alive",
       "GET /x HTTP/1.0\r\nHost: nosite.test\r\nConnection: keep-alive\r\nAccept: application/json\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n" + alt + length(json404) +
           "Content-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\nConnection: keep-alive\r\n\r\n",
       json404},
      // Field names are matched in any spelling: the given id, the kind of
      // page, the forwarded client and the kept-alive HTTP/1.0 connection.
      {"404 names in any case",
       "GET /x HTTP/1.1\r\nhost: nosite.test\r\nACCEPT: application/json\r\nx-request-id: ID\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt + "Content-Length: " + std::to_string(json404.size()) +
           "\r\nContent-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       json404},
      {"404 forwarded client",
       "GET /x HTTP/1.1\r\nHost: nosite.test\r\naccept: application/json\r\nx-forwarded-for: 203.0.113.5\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + alt + length(forwarded404) +
           "Content-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       forwarded404},
      {"404 HTTP/1.0 kept alive, any case",
       "GET /x HTTP/1.0\r\nHost: nosite.test\r\nCONNECTION: Keep-Alive\r\naccept: application/json\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n" + alt + length(json404) +
           "Content-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\nConnection: keep-alive\r\n\r\n",
       json404},
      {"400 bad host", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + alt +
           "Content-Length: 26\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nX-Content-Type-Options: "
           "nosniff\r\n\r\n",
       "Bad Request: invalid host\n"},
      {"301", "GET /a?b=1 HTTP/1.1\r\nHost: Secure.Test:8080\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\n" + alt + "Content-Length: 0\r\nDate: *\r\nLocation: https://secure.test:" +
           std::to_string(https_port_) + "/a?b=1\r\nMolvex-Cache: BYPASS\r\n\r\n",
       ""},
      {"423", "GET / HTTP/1.1\r\nHost: legal.test\r\nAccept: application/json\r\n\r\n",
       "HTTP/1.1 423 Locked\r\n" + alt + length(json423) +
           "Content-Type: application/json\r\nDate: *\r\nMolvex-Cache: BYPASS\r\n\r\n",
       json423},
      {"431", "GET / HTTP/1.1\r\nHost: nosite.test\r\n" + many + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 32\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nDate: *\r\nX-Content-Type-Options: nosniff\r\n\r\n",
       "Request Header Fields Too Large\n"},
  };
  for (const auto& c : cases) {
    int fd = ConnectLoopback(http_port_);
    ASSERT_GE(fd, 0);
    // The answer under test, then one that closes, so the first ends where the second begins.
    std::string req = c.request + "GET /end HTTP/1.1\r\nHost: nosite.test\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The search starts at 1 because the answer under test often begins with the very same status
    // line. If no second answer follows, the search gives npos and the whole input is kept.
    std::string first = got.substr(0, got.find("HTTP/1.1 404 Not Found\r\n", 1));
    size_t end = first.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name << ": " << got;
    // The head keeps its closing blank line, as the expected texts do. All that follows counts as
    // body, so stray bytes after a HEAD answer would fail the comparison.
    std::string head = first.substr(0, end + 4), body = first.substr(end + 4);
    // What changes from run to run: the date, and the request id.
    head = std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
    // The announced length is compared with the bytes received before it is masked, so a wrong
    // length can't hide behind the asterisk.
    if (c.any_length) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(head, m, std::regex("Content-Length: (\\d+)\r\n"))) << head;
      EXPECT_EQ(body.size(), std::stoul(m[1].str())) << c.name;
      head = std::regex_replace(head, std::regex("Content-Length: \\d+\r\n"), "Content-Length: *\r\n");
      // Only the HTML page can be searched as text, because the other case of varying length
      // arrives compressed.
      if (c.name == "404 html") {
        EXPECT_NE(body.find("No matching proxy configuration found for website nosite.test"), std::string::npos);
      }
    } else {
      // A generated id becomes "ID" wherever it stands. One given by the client is already "ID"
      // and passes through unchanged.
      body = std::regex_replace(body, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "ID");
      EXPECT_EQ(body, c.body) << c.name;
    }
    EXPECT_EQ(head, c.head) << c.name;
  }
}

// The same gate answer asked again in a later second carries that second's
// date, however much of its head is kept from the last one.
TEST_F(ProxyServiceTest, RepeatedGateAnswerCarriesTheDateItIsSentIn) {
  // Formats the current time as an HTTP date, in GMT and to the second, for comparison with the
  // header as text.
  auto date_now = [] {
    time_t t = ::time(nullptr);
    tm g{};
    gmtime_r(&t, &g);
    char b[64];
    strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return std::string(b);
  };
  // Opens a new connection for each question and returns the date field, or an empty string when
  // there is none. It uses EXPECT because ASSERT returns without a value and can't be used in a
  // lambda that returns one.
  auto ask = [&] {
    int fd = ConnectLoopback(http_port_);
    EXPECT_GE(fd, 0);
    const std::string req =
        "GET /x HTTP/1.1\r\nHost: nosite.test\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(got, m, std::regex("\r\nDate: ([^\r]*)\r\n"))) << got;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  std::string last;
  for (int i = 0; i < 2; ++i) {
    // Waiting 1.1 seconds guarantees that the second question falls into a later second than the
    // first.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string before = date_now();
    std::string date = ask();
    std::string after = date_now();
    // The clock may tick between the two readings. If they are 07 and 08, the answer may carry
    // either, but no older date.
    EXPECT_TRUE(date == before || date == after) << date << " not in [" << before << ", " << after << "]";
    // In the first round the last date is empty, so any date passes. In the second this catches an
    // answer that still carries the first one's date.
    EXPECT_NE(date, last);
    last = date;
  }
}

// With a registry the listening socket outlives a stopped service: a request
// sent while no service runs waits in the backlog and the next service on the
// same port answers it. Without one, a stopped service leaves nothing behind.
TEST(ProxyServiceSockets, RegistryKeepsThePortBetweenServices) {
  // Declared before the services because the options hold only a pointer to it, so it is destroyed
  // after them.
  SocketRegistry registry;
  ProxyServiceOptions o;
  o.http_host = "127.0.0.1";
  o.http_port = test::FreeTcpPort();
  o.https_port = test::FreeTcpPort();
  o.io_threads = 1;
  o.sockets = &registry;

  // The options are copied here and not moved, since the second service is built from the same
  // ones and must get the same port.
  auto first = std::make_unique<ProxyService>(o);
  first->Start();
  ASSERT_FALSE(first->HttpAddress().empty());
  first->Stop(std::chrono::seconds(1));
  first.reset();

  // The kernel completes the connection for any listening socket, even when nobody accepts. Both
  // the connect and the write below can therefore succeed before the second service exists.
  int fd = ConnectLoopback(o.http_port);
  ASSERT_GE(fd, 0) << "the port refused a connection between two services";
  std::string req = "GET / HTTP/1.1\r\nHost: nosite.test\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ProxyService second(o);
  second.Start();
  EXPECT_EQ(second.HttpAddress(), "127.0.0.1:" + std::to_string(o.http_port));
  std::string got;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // No site is configured, so a 404 is the normal answer. It can only come from the second
  // service, as the first was destroyed before the connection was opened.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
  second.Stop(std::chrono::seconds(1));
  EXPECT_TRUE(registry.Holds(SocketRegistry::TcpKey("127.0.0.1", o.http_port)));

  // Bound by the service itself: closed with it.
  o.sockets = nullptr;
  // A new port is needed because the registry still holds the first one listening, and a
  // connection there would succeed whatever this service does.
  o.http_port = test::FreeTcpPort();
  {
    ProxyService own(o);
    own.Start();
    ASSERT_FALSE(own.HttpAddress().empty());
    own.Stop(std::chrono::seconds(1));
  }
  // The inner scope has already destroyed the service, so a refused connection, seen as a negative
  // descriptor, shows that its listening socket is gone.
  int refused = ConnectLoopback(o.http_port);
  EXPECT_LT(refused, 0) << "a service without a registry left its port listening";
  if (refused >= 0) ::close(refused);
}

}  // namespace
}  // namespace tolvu::proxy
