// The response cache through the real proxy: curl as the client, nginx and a
// stepped origin behind it. A hit is told apart from a fresh answer by
// changing the origin's file after the miss: a hit still has the old bytes.
#include <gtest/gtest.h>

#include <random>

#include "proxy/response_cache.hpp"
#include "tests/proxy/proxy_fixture.hpp"

namespace tolvu::proxy {
namespace {

using testing_fixture::HeadValue;
using testing_fixture::LiveCurl;
using testing_fixture::NginxFiles;
using testing_fixture::ProxyFixture;
using testing_fixture::SplitHead;
using testing_fixture::StepOrigin;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

class ResponseCacheProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "nginx", "gzip"})
      if (!test::HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
    nginx_ = std::make_unique<NginxFiles>(dir_, R"(
    location /c/ { add_header Cache-Control "max-age=60"; }
    location /cookie/ { add_header Cache-Control "max-age=60"; add_header Set-Cookie "s=1"; }
    location /private/ { add_header Cache-Control "private, max-age=60"; }
    location /nostore/ { add_header Cache-Control "max-age=60"; add_header Cache-Control "no-store"; }
    location /vary/ { add_header Cache-Control "max-age=60"; add_header Vary "Cookie"; }
    location /none/ { }
)");
    for (const char* dir : {"/c", "/cookie", "/private", "/nostore", "/vary", "/none"}) {
      nginx_->Put(std::string(dir) + "/small.txt", Bytes(1024, 1));
      nginx_->Put(std::string(dir) + "/large.bin", Bytes(1 << 20, 2));
    }
    nginx_->Put("/c/large.txt", Bytes(1 << 20, 3));
    ASSERT_TRUE(nginx_->Start());
    proxy_ = std::make_unique<ProxyFixture>(dir_);
    ASSERT_TRUE(proxy_->ok);
    origin_ = "127.0.0.1:" + std::to_string(nginx_->port);
    ASSERT_TRUE(proxy_->Site("cache.test", origin_));
  }
  // curl -i through the proxy: head and body.
  std::pair<std::string, std::string> Get(const std::string& path, std::vector<std::string> extra = {},
                                          const std::string& host = "cache.test") {
    std::vector<std::string> args = {"-H", "Host: " + host};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(proxy_->Plain(path));
    auto r = proxy_->Curl(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return SplitHead(r.out);
  }

  // An entry is stored just after the last byte went out, so curl may be back first: wait for it.
  bool WaitForEntries(size_t n, const std::string& host = "cache.test") {
    for (int i = 0; i < 200; ++i) {
      if (proxy_->cache().ListByPrefix("pmeta:pcache:" + host).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  test::TempDir dir_;
  std::unique_ptr<NginxFiles> nginx_;
  std::unique_ptr<ProxyFixture> proxy_;
  std::string origin_;
};

TEST_F(ResponseCacheProxyTest, MissThenHitWithIdenticalBytesSmallAndLarge) {
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    std::string encoding;
  } cases[] = {
      {"/c/small.txt", {}, ""},
      {"/c/large.bin", {}, ""},  // over 256 KiB: through the streamed store
      {"/c/small.txt", {"-H", "Accept-Encoding: gzip"}, "gzip"},
      {"/c/large.txt", {"-H", "Accept-Encoding: gzip"}, "gzip"},
      {"/c/small.txt?v=2", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.encoding);
    auto [head1, body1] = Get(c.path, c.extra);
    ASSERT_TRUE(head1.starts_with("HTTP/1.1 200")) << head1;
    EXPECT_EQ(HeadValue(head1, "Molvex-Cache"), "MISS") << head1;
    EXPECT_EQ(HeadValue(head1, "Content-Encoding"), c.encoding) << head1;
    ASSERT_TRUE(WaitForEntries(static_cast<size_t>(&c - cases) + 1));
    std::string file = c.path.substr(0, c.path.find('?'));
    std::string original = test::ReadFile(nginx_->root + "/www" + file);
    nginx_->Put(file, Bytes(original.size(), 99));  // the origin changes: a hit still has the old bytes
    auto [head2, body2] = Get(c.path, c.extra);
    EXPECT_EQ(HeadValue(head2, "Molvex-Cache"), "HIT") << head2;
    EXPECT_EQ(body2, body1);
    EXPECT_EQ(HeadValue(head2, "Content-Encoding"), c.encoding) << head2;
    EXPECT_EQ(HeadValue(head2, "Etag"), HeadValue(head1, "Etag")) << head2;
    EXPECT_EQ(HeadValue(head2, "Content-Length"), std::to_string(body2.size())) << head2;
    if (c.encoding.empty()) {
      EXPECT_EQ(body2, original);
    } else {
      EXPECT_EQ(test::RunChild({"gzip", "-dc"}, {}, body2).out, original);
    }
    nginx_->Put(file, original);
  }
  // Another encoding is another entry: a miss with the changed file.
  nginx_->Put("/c/small.txt", Bytes(1024, 50));
  auto [head, body] = Get("/c/small.txt", {"-H", "Accept-Encoding: br"});
  EXPECT_EQ(HeadValue(head, "Molvex-Cache"), "MISS") << head;
  // HEAD and requests with Range go to the origin.
  auto [range_head, range_body] = Get("/c/small.txt", {"-H", "Range: bytes=0-9"});
  EXPECT_TRUE(range_head.starts_with("HTTP/1.1 206")) << range_head;
  EXPECT_EQ(range_body, Bytes(1024, 50).substr(0, 10));
}

// A stored answer is served only to a request Forward would not refuse or
// send on: too many hops is refused even for a stored page, a Range goes to
// the origin, and a hop count that is no number counts as none.
TEST_F(ResponseCacheProxyTest, StoredAnswersAreServedOnlyWhereForwardingWouldBe) {
  auto [head, body] = Get("/c/small.txt");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_TRUE(WaitForEntries(1));
  struct Case {
    std::vector<std::string> extra;
    std::string status;
    bool hit;
  } cases[] = {
      {{}, "200", true},
      {{"-H", "Molvex-Recursions: 2"}, "200", true},
      {{"-H", "Molvex-Recursions: x"}, "200", true},
      {{"-H", "Molvex-Recursions: 3"}, "508", false},
      {{"-H", "Molvex-Recursions: 12"}, "508", false},
      {{"-H", "Range: bytes=0-9"}, "206", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    auto [h, b] = Get("/c/small.txt", c.extra);
    EXPECT_TRUE(h.starts_with("HTTP/1.1 " + c.status)) << h;
    EXPECT_EQ(HeadValue(h, "Molvex-Cache") == "HIT", c.hit) << h;
  }
}

// Over TLS and HTTP/2 a miss is followed by a hit with the same bytes.
TEST_F(ResponseCacheProxyTest, HitOverHttp2) {
  std::string port = std::to_string(proxy_->https_port);
  for (std::string path : {"/c/small.txt", "/c/large.bin"}) {
    SCOPED_TRACE(path);
    std::string want = test::ReadFile(nginx_->root + "/www" + path);
    for (const char* state : {"MISS", "HIT"}) {
      auto r = proxy_->Curl(
          {"-k", "--http2", "--resolve", "cache.test:" + port + ":127.0.0.1", "https://cache.test:" + port + path});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      auto [head, body] = SplitHead(r.out);
      EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
      EXPECT_EQ(HeadValue(head, "Molvex-Cache"), state) << head;
      EXPECT_EQ(body, want);
      ASSERT_TRUE(WaitForEntries(path == "/c/small.txt" ? 1 : 2));
    }
  }
}

TEST_F(ResponseCacheProxyTest, AnswersThatMustNotBeSharedNeverHit) {
  for (std::string dir : {"/cookie", "/private", "/nostore", "/vary", "/none"}) {
    SCOPED_TRACE(dir);
    for (int i = 0; i < 2; ++i) {
      auto [head, body] = Get(dir + "/small.txt");
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
      EXPECT_EQ(HeadValue(head, "Molvex-Cache"), "BYPASS") << head;
      EXPECT_EQ(body, Bytes(1024, 1));
    }
  }
  // An authorized request shares nothing the origin did not declare shareable.
  for (int i = 0; i < 2; ++i) {
    auto [head, body] = Get("/c/small.txt", {"-H", "Authorization: Bearer secret"});
    EXPECT_EQ(HeadValue(head, "Molvex-Cache"), "BYPASS") << head;
  }
  EXPECT_EQ(proxy_->cache().ListByPrefix("pmeta:").size(), 0u);
}

TEST_F(ResponseCacheProxyTest, NotModifiedByEtagAndDate) {
  auto [head, body] = Get("/c/small.txt");
  ASSERT_EQ(HeadValue(head, "Molvex-Cache"), "MISS") << head;
  ASSERT_TRUE(WaitForEntries(1));
  std::string etag = HeadValue(head, "Etag"), modified = HeadValue(head, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  struct Case {
    std::vector<std::string> extra;
    std::string status;
  } cases[] = {
      {{"-H", "If-None-Match: " + etag}, "HTTP/1.1 304"},
      {{"-H", "If-None-Match: *"}, "HTTP/1.1 304"},
      {{"-H", "If-None-Match: \"other\""}, "HTTP/1.1 200"},
      {{"-H", "If-Modified-Since: " + modified}, "HTTP/1.1 304"},
      {{"-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, "HTTP/1.1 200"},
      {{"-H", "If-Modified-Since: not a date"}, "HTTP/1.1 200"},
      // The date test still runs when the tag did not match.
      {{"-H", "If-None-Match: \"other\"", "-H", "If-Modified-Since: " + modified}, "HTTP/1.1 304"},
  };
  for (const auto& c : cases) {
    auto [h, b] = Get("/c/small.txt", c.extra);
    EXPECT_TRUE(h.starts_with(c.status)) << c.extra.back() << "\n" << h;
    EXPECT_EQ(HeadValue(h, "Molvex-Cache"), "HIT") << h;
    if (c.status == "HTTP/1.1 304") {
      EXPECT_TRUE(b.empty());
      EXPECT_EQ(HeadValue(h, "Etag"), etag) << h;
      EXPECT_EQ(HeadValue(h, "Cache-Control"), "max-age=60") << h;
      EXPECT_EQ(HeadValue(h, "Content-Type"), "") << h;  // only the revalidation headers
    } else {
      EXPECT_EQ(b, Bytes(1024, 1));
    }
  }
}

// Neither a client that leaves mid-body nor an origin that resets mid-body
// leaves an entry: the next request is a miss that reaches the origin.
TEST_F(ResponseCacheProxyTest, IncompleteBodiesLeaveNoEntry) {
  std::string whole = Bytes(600000, 7);
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: max-age=60\r\n"
      "Content-Length: " +
      std::to_string(whole.size()) + "\r\n\r\n";
  {  // the client leaves
    StepOrigin origin(head, {whole.substr(0, 300000), whole.substr(300000)});
    ASSERT_TRUE(proxy_->Site("leave.test", "127.0.0.1:" + std::to_string(origin.port)));
    {
      LiveCurl curl({"-H", "Host: leave.test", proxy_->Plain("/x")});
      ASSERT_TRUE(curl.ReadUntil([](const std::string& o) { return o.size() >= 100000; }));
      curl.Kill();
    }
    origin.Release(1);  // the rest arrives after the client has gone
    // Wait until the proxy has given up on the first exchange.
    for (int i = 0; i < 100 && !proxy_->cache().ListByPrefix("pmeta:").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(proxy_->cache().ListByPrefix("pmeta:pcache:leave.test").size(), 0u);
    auto [h, b] = Get("/x", {}, "leave.test");
    EXPECT_EQ(HeadValue(h, "Molvex-Cache"), "MISS") << h;
    EXPECT_EQ(b, whole);
    EXPECT_EQ(origin.requests(), 2);
    ASSERT_TRUE(WaitForEntries(1, "leave.test"));
    auto [h2, b2] = Get("/x", {}, "leave.test");  // that one was whole: stored
    EXPECT_EQ(HeadValue(h2, "Molvex-Cache"), "HIT") << h2;
    EXPECT_EQ(b2, whole);
    EXPECT_EQ(origin.requests(), 2);
  }
  for (size_t cut : {500u, 300000u}) {  // the origin resets, in the one-piece and the streamed case
    SCOPED_TRACE(cut);
    std::string small_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
        "max-age=60\r\nContent-Length: " +
        std::to_string(cut == 500 ? 1000 : whole.size()) + "\r\n\r\n";
    StepOrigin origin(small_head, {whole.substr(0, cut), "RESET"});
    origin.Release(1);
    std::string host = "reset" + std::to_string(cut) + ".test";
    ASSERT_TRUE(proxy_->Site(host, "127.0.0.1:" + std::to_string(origin.port)));
    for (int i = 0; i < 2; ++i) {
      auto r = proxy_->Curl({"-H", "Host: " + host, proxy_->Plain("/x")});
      EXPECT_NE(r.exit_code, 0) << "a cut body must not look whole";
      EXPECT_NE(HeadValue(SplitHead(r.out).first, "Molvex-Cache"), "HIT") << r.out.substr(0, 300);
    }
    EXPECT_EQ(origin.requests(), 2);
    EXPECT_EQ(proxy_->cache().ListByPrefix("pmeta:pcache:" + host).size(), 0u);
  }
}

// Metadata that outlived its body (evicted or expired apart) is forgotten
// and the origin answers: no error, and the next answer is stored again.
TEST_F(ResponseCacheProxyTest, EntryWithoutItsBodyIsForwarded) {
  EXPECT_EQ(HeadValue(Get("/c/small.txt").first, "Molvex-Cache"), "MISS");
  ASSERT_TRUE(WaitForEntries(1));
  std::string key = ResponseCacheKey("cache.test", "/c/small.txt", "/c/small.txt", "");
  ASSERT_TRUE(proxy_->cache().Delete("pbody:" + key));
  ASSERT_TRUE(proxy_->cache().Exists("pmeta:" + key));
  auto [head, body] = Get("/c/small.txt");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(HeadValue(head, "Molvex-Cache"), "MISS") << head;
  EXPECT_EQ(body, Bytes(1024, 1));
  ASSERT_TRUE(WaitForEntries(1));
  EXPECT_EQ(HeadValue(Get("/c/small.txt").first, "Molvex-Cache"), "HIT");
}

TEST_F(ResponseCacheProxyTest, AnswersStoredBeforeARestartAreServedAfterIt) {
  EXPECT_EQ(HeadValue(Get("/c/small.txt").first, "Molvex-Cache"), "MISS");
  ASSERT_TRUE(WaitForEntries(1));
  proxy_.reset();  // the service and its cache stop; the cache keeps its snapshot
  nginx_->Put("/c/small.txt", Bytes(1024, 9));
  proxy_ = std::make_unique<ProxyFixture>(dir_);
  ASSERT_TRUE(proxy_->ok);  // the record is still in the database
  ASSERT_TRUE(proxy_->cache().Exists("pmeta:" + ResponseCacheKey("cache.test", "/c/small.txt", "/c/small.txt", "")));
  auto [head, body] = Get("/c/small.txt");
  EXPECT_EQ(HeadValue(head, "Molvex-Cache"), "HIT") << head;
  EXPECT_EQ(body, Bytes(1024, 1)) << "the stored bytes, not the origin's new ones";
}

TEST_F(ResponseCacheProxyTest, PurgeEmptiesEveryFormOfThePath) {
  Get("/c/small.txt");
  Get("/c/small.txt", {"-H", "Accept-Encoding: gzip"});
  Get("/c/small.txt?q=1");
  Get("/c/large.bin");
  ASSERT_TRUE(WaitForEntries(4));
  EXPECT_EQ(HeadValue(Get("/c/small.txt").first, "Molvex-Cache"), "HIT");
  EXPECT_EQ(PurgeResponseCache(proxy_->cache(), "cache.test", "/c/small.txt"), 6u);
  EXPECT_EQ(HeadValue(Get("/c/small.txt").first, "Molvex-Cache"), "MISS");
  EXPECT_EQ(HeadValue(Get("/c/small.txt", {"-H", "Accept-Encoding: gzip"}).first, "Molvex-Cache"), "MISS");
  EXPECT_EQ(HeadValue(Get("/c/large.bin").first, "Molvex-Cache"), "HIT");
}

}  // namespace
}  // namespace tolvu::proxy
