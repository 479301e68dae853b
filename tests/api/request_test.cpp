/*
 * Checks the request record that AcquireRequest builds from an incoming in-memory request: derived
 * fields, headers, query, body limits, cloning and reuse through a pool. The header map is shared
 * with the incoming request, while the query is parsed on first use and the body is read on first
 * demand and then kept. Several tests therefore depend on call order, such as reading the body
 * before asking for it again with another limit. In each test the incoming request is declared
 * before the record that refers to it, so it is destroyed after it.
 */
#include "api/request.hpp"

#include <gtest/gtest.h>

#include "tests/api/api_test_env.hpp"
#include "tests/support/memory_transport.hpp"

namespace tolvu::api {
namespace {

using test::MemoryRequest;

TEST(Request, FillsFieldsFromIncomingRequest) {
  // The target has an escaped space and a repeated key, and the peer is a bracketed IPv6 address.
  // The url keeps the escapes as sent, while the path is decoded.
  MemoryRequest m("GET", "/v2/proxies/a%20b?limit=10&x=1&x=2", "", "[2001:db8::1]:443");
  m.in.proto = "HTTP/2.0";
  m.Header("content-type", "application/json");
  auto r = AcquireRequest(&m.in);
  ASSERT_TRUE(r);
  auto& req = **r;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "/v2/proxies/a%20b?limit=10&x=1&x=2");
  EXPECT_EQ(req.path, "/v2/proxies/a b");
  EXPECT_EQ(req.client_ip, "2001:db8::1");
  EXPECT_EQ(req.host, "api.example.test");
  EXPECT_TRUE(req.IsHTTP2());
  EXPECT_FALSE(req.IsHTTP3());
  // A target that is only a path names no scheme. It stays empty, so IsHTTPS and IsHTTP are both
  // false and no port is derived.
  EXPECT_EQ(req.scheme, "");
  EXPECT_FALSE(req.IsHTTPS());
  EXPECT_FALSE(req.IsHTTP());
  EXPECT_EQ(req.port, "");
  EXPECT_EQ(req.String(), "GET /v2/proxies/a%20b?limit=10&x=1&x=2 HTTP/2.0");
  // Canonical names: both spellings reach the same header.
  EXPECT_EQ(req.GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(req.GetContentType(), "application/json");
  EXPECT_EQ(req.GetQuery("limit"), "10");
  // For a repeated key GetQuery gives the first value; a missing key gives an empty string, just
  // like a key with an empty value.
  EXPECT_EQ(req.GetQuery("x"), "1");
  EXPECT_EQ(req.GetQuery("missing"), "");
}

TEST(Request, HeaderMapIsSharedWithIncomingRequest) {
  MemoryRequest m("GET", "/");
  auto r = AcquireRequest(&m.in);
  (*r)->SetHeader("x-added", "1");
  EXPECT_EQ(m.in.headers->Get("X-Added"), "1");
  // Takes a share in the map, not a copy. Releasing the record must therefore not empty the map in
  // place, or the holder would lose its headers.
  auto held = (*r)->headers;
  r->reset();  // back to the pool: the map handed out stays intact
  EXPECT_EQ(held->Get("X-Added"), "1");
}

TEST(Request, AbsoluteTargetGivesSchemeAndPort) {
  // A port named in the target wins; otherwise the scheme decides, 443 for https and 80 for http.
  // For the IPv6 host the port is what follows the closing bracket, 8443, and not a part of the
  // address.
  struct Case {
    std::string target, scheme, port, path;
  } cases[] = {
      {"https://example.test/a?b=1", "https", "443", "/a"},
      {"http://example.test/a", "http", "80", "/a"},
      {"http://example.test:8080/x", "http", "8080", "/x"},
      {"https://[2001:db8::1]:8443/", "https", "8443", "/"},
      {"/plain", "", "", "/plain"},
  };
  for (const auto& c : cases) {
    MemoryRequest m("GET", c.target);
    auto r = AcquireRequest(&m.in);
    EXPECT_EQ((*r)->scheme, c.scheme) << c.target;
    EXPECT_EQ((*r)->port, c.port) << c.target;
    EXPECT_EQ((*r)->path, c.path) << c.target;
    EXPECT_EQ((*r)->IsHTTPS(), c.scheme == "https");
  }
}

TEST(Request, SchemeSetLaterGivesDefaultPort) {
  MemoryRequest m("GET", "/a");
  // The TLS mark on the incoming request alone fills in neither scheme nor port. The port appears
  // once SetScheme is called.
  m.in.tls = true;
  auto r = AcquireRequest(&m.in);
  EXPECT_EQ((*r)->port, "");
  (*r)->SetScheme("https");
  EXPECT_TRUE((*r)->IsHTTPS());
  EXPECT_EQ((*r)->port, "443");
  MemoryRequest e("GET", "http://h.test:8080/a");
  auto x = AcquireRequest(&e.in);
  x->get()->SetScheme("https");
  EXPECT_EQ((*x)->port, "8080");  // a port named in the target stays
}

TEST(Request, ClientIpFromRemoteAddress) {
  // The port and brackets are removed when the address has the form host:port; other text is kept
  // whole. A bare "2001:db8::1" must not be cut at its last colon, which would leave "2001:db8:".
  struct Case {
    std::string remote, ip;
  } cases[] = {{"192.0.2.7:51234", "192.0.2.7"},
               {"[2001:db8::1]:443", "2001:db8::1"},
               {"@", "@"},
               {"/run/tolvu/api.sock", "/run/tolvu/api.sock"},
               {"", ""},
               {"2001:db8::1", "2001:db8::1"}};
  for (const auto& c : cases) {
    MemoryRequest m("GET", "/", "", c.remote);
    auto r = AcquireRequest(&m.in);
    EXPECT_EQ((*r)->client_ip, c.ip) << c.remote;
  }
}

TEST(Request, RealIpPrefersFirstForwardedFor) {
  MemoryRequest m("GET", "/");
  // The spaces around the first element are trimmed. Without a usable first element the result is
  // the peer address that MemoryRequest supplies, 192.0.2.7.
  m.Header("X-Forwarded-For", " 203.0.113.9 , 10.0.0.1");
  auto r = AcquireRequest(&m.in);
  EXPECT_EQ((*r)->GetRealIP(), "203.0.113.9");
  (*r)->SetHeader("X-Forwarded-For", "");
  EXPECT_EQ((*r)->GetRealIP(), "192.0.2.7");
  // An empty first element names nobody: the peer address stands.
  (*r)->SetHeader("X-Forwarded-For", " , 10.0.0.1");
  EXPECT_EQ((*r)->GetRealIP(), "192.0.2.7");
  (*r)->DelHeader("X-Forwarded-For");
  EXPECT_EQ((*r)->GetRealIP(), "192.0.2.7");
}

// The limit is inclusive: 10485760 bytes pass and one more byte fails. A call without a limit must
// fail at the same size.
TEST(Request, BodyLimitBoundaries) {
  const std::string exact(kDefaultBodyLimit, 'a');
  {
    MemoryRequest m("POST", "/", exact);
    auto r = AcquireRequest(&m.in);
    auto b = (*r)->Body(kDefaultBodyLimit);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->size(), exact.size());
  }
  {
    MemoryRequest m("POST", "/", exact + "b");
    auto r = AcquireRequest(&m.in);
    auto b = (*r)->Body(kDefaultBodyLimit);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "request body exceeds maximum size of 10485760 bytes");
    // The failure is remembered: no tail of the body is handed out later.
    auto again = (*r)->Body();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), b.error().message());
  }
  {
    // No limit given still means a limit.
    MemoryRequest m("POST", "/", exact + "b");
    auto r = AcquireRequest(&m.in);
    EXPECT_FALSE((*r)->Body());
  }
}

TEST(Request, DeclaredOversizeBodyIsNotRead) {
  MemoryRequest m("POST", "/", "small");
  // The body holds five bytes, but the declared length is one over the limit. The refusal rests on
  // the declaration alone, which the zero read calls confirm.
  m.in.content_length = kDefaultBodyLimit + 1;
  auto counting = std::make_shared<test::CountingBodyReader>(m.in.body);
  m.in.body = counting;
  auto r = AcquireRequest(&m.in);
  auto b = (*r)->Body();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "request body exceeds maximum size of 10485760 bytes");
  EXPECT_EQ(counting->calls, 0u);
}

TEST(Request, BodyIsReadOnceAndKept) {
  MemoryRequest m("POST", "/", "hello world");
  // The counting reader wraps the original body, so the test can tell bytes served from memory
  // from a second read of the source.
  auto counting = std::make_shared<test::CountingBodyReader>(m.in.body);
  m.in.body = counting;
  auto r = AcquireRequest(&m.in);
  auto first = (*r)->Body(100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "hello world");
  // The count is compared with its earlier value and not with a fixed number, since one Body call
  // may need several reads to reach the end.
  size_t calls = counting->calls;
  auto second = (*r)->Body(3);  // a smaller limit does not apply to kept bytes
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "hello world");
  EXPECT_EQ(counting->calls, calls);
  // BodyReader after Body reads the same bytes from the start, every time.
  for (int i = 0; i < 2; ++i) {
    auto reader = (*r)->BodyReader();
    // The buffer is larger than the 11 bytes of the body, so a single read is expected to return
    // all of them.
    char buf[64];
    auto n = reader->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hello world");
  }
}

TEST(Request, BodyReadFailureIsWrapped) {
  MemoryRequest m("POST", "/");
  // The reader is given some data as well as an error. Body must report the failure, with its own
  // text in front, and not return the partial data.
  m.in.body = std::make_shared<test::FailingBodyReader>("abc", "connection reset");
  auto r = AcquireRequest(&m.in);
  auto b = (*r)->Body();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "failed to read request body: connection reset");
}

// A record made without an incoming request still has a header map, an empty query and an empty
// body, so callers need no special case for it.
TEST(Request, EmptyRecordWithoutIncomingRequest) {
  auto r = AcquireRequest();
  ASSERT_TRUE(r);
  ASSERT_NE((*r)->headers, nullptr);
  EXPECT_TRUE((*r)->headers->empty());
  EXPECT_TRUE((*r)->Query().empty());
  auto b = (*r)->Body();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
}

TEST(Request, QueryEditsParseFirstAndLeaveUrl) {
  MemoryRequest m("GET", "/v2/x?a=1&b=2&b=3&c=%2Fslash+space");
  auto r = AcquireRequest(&m.in);
  auto& req = **r;
  req.SetQuery("a", "9");  // first use parses, then replaces only "a"
  EXPECT_EQ(req.GetQuery("a"), "9");
  // Setting "a" must not lose the other pairs from the URL, so the query has to be parsed before
  // the first edit is applied.
  EXPECT_EQ(req.Query().at("b"), (std::vector<std::string>{"2", "3"}));
  // Both forms of decoding apply: %2F becomes a slash and the plus sign a space.
  EXPECT_EQ(req.GetQuery("c"), "/slash space");
  req.AddQuery("b", "4");
  EXPECT_EQ(req.Query().at("b").size(), 3u);
  req.DelQuery("b");
  EXPECT_EQ(req.GetQuery("b"), "");
  // Edits change the parsed query alone; the url still shows the target as it was received.
  EXPECT_EQ(req.url, "/v2/x?a=1&b=2&b=3&c=%2Fslash+space");
}

TEST(Request, MalformedQueryPairsAreSkipped) {
  // Splitting at "&" gives five pieces. "bad=%zz" has an invalid escape and ";x=1" holds a
  // semicolon, so both are dropped. "b=" and "c" are kept with empty values, which leaves three
  // keys.
  auto q = ParseQueryString("a=1&bad=%zz&;x=1&b=&c");
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.at("a")[0], "1");
  EXPECT_EQ(q.at("b")[0], "");
  EXPECT_EQ(q.at("c")[0], "");
}

TEST(Request, CloneIsIndependent) {
  MemoryRequest m("POST", "/a?q=1", "body");
  m.Header("X-One", "1");
  auto r = AcquireRequest(&m.in);
  (*r)->connection_kind = "socket";
  // Body and query are loaded before cloning, so the clone starts with the kept values and any
  // sharing of them would show in the edits below.
  ASSERT_TRUE((*r)->Body());
  (*r)->GetQuery("q");
  auto c = (*r)->Clone();
  c->SetHeader("X-One", "changed");
  c->SetQuery("q", "2");
  c->SetBody("other");
  EXPECT_EQ((*r)->GetHeader("X-One"), "1");
  EXPECT_EQ((*r)->GetQuery("q"), "1");
  EXPECT_EQ(*(*r)->Body(), "body");
  EXPECT_EQ(c->connection_kind, "socket");
  // The clone has no link to the incoming request, unlike the record it was made from.
  EXPECT_EQ(c->raw, nullptr);
}

TEST(Request, ReleasedRecordsComeBackEmpty) {
  MemoryRequest m("POST", "/first?x=1", "data");
  m.in.proto = "HTTP/1.1";
  auto r = AcquireRequest(&m.in);
  (*r)->connection_kind = "tcp";
  ASSERT_TRUE((*r)->Body());
  // Kept for comparing addresses only; it must not be dereferenced after the record is released.
  Request* addr = r->get();
  r->reset();
  auto again = AcquireRequest();
  // The pool hands the same record back, emptied.
  EXPECT_EQ(again->get(), addr);
  EXPECT_EQ((*again)->method, "");
  EXPECT_EQ((*again)->connection_kind, "");
  EXPECT_TRUE((*again)->headers->empty());
  // The old body was "data". An empty result shows that the kept bytes were dropped along with the
  // other fields.
  EXPECT_TRUE((*again)->Body()->empty());
}

}  // namespace
}  // namespace tolvu::api
