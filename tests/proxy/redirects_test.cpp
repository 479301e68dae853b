/*
 * Runs the redirect logic over tables of cases: a Location value is resolved against a base URL,
 * and an answer's status and headers are turned into the next request or into none. First builds
 * the request a chase starts from, and NextHop takes two requests, the first one of the chase and
 * the one just answered. Its result has two layers: the outer one fails when the Location cannot
 * be used, and an outer success with nothing inside means that no further request follows.
 */
#include "proxy/redirects.hpp"

#include <gtest/gtest.h>

namespace tolvu::proxy {
namespace {

// For "../z" against /x/y the last segment y goes, leaving /x/, then ".." climbs to the root and
// the path is /z. Surplus ".." steps stop at the root. Fragments are dropped, the scheme comes out
// in lower case, an empty path becomes "/", and "#frag" alone keeps the base's query.
TEST(ResolveLocation, ReferenceForms) {
  struct Case {
    std::string base, location, want;
  } cases[] = {
      {"http://a.test:8080/x/y?q=1", "/z", "http://a.test:8080/z"},
      {"http://a.test:8080/x/y?q=1", "z?k=2", "http://a.test:8080/x/z?k=2"},
      {"http://a.test:8080/x/y?q=1", "../z", "http://a.test:8080/z"},
      {"http://a.test:8080/x/y?q=1", "./", "http://a.test:8080/x/"},
      {"http://a.test:8080/x/y?q=1", "?k=3", "http://a.test:8080/x/y?k=3"},
      {"http://a.test:8080/x/y?q=1", "#frag", "http://a.test:8080/x/y?q=1"},
      {"http://a.test/x", "//b.test/p#f", "http://b.test/p"},
      {"https://a.test/x", "//b.test", "https://b.test/"},
      {"http://a.test/x", "HTTPS://b.test:444/p/../q?r", "https://b.test:444/q?r"},
      {"http://a.test/x", "http://b.test", "http://b.test/"},
      {"http://a.test/a/b/c", "../../../../d", "http://a.test/d"},
  };
  for (const auto& c : cases) {
    auto r = ResolveLocation(c.base, c.location);
    ASSERT_TRUE(r) << c.location << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.location;
  }
  // The base is valid here, so a refusal is due to the Location. An empty one is refused too, not
  // read as the base itself.
  for (std::string bad : {"ftp://b.test/x", "javascript:alert(1)", "http://", "/a b", "http:/b.test", ""}) {
    EXPECT_FALSE(ResolveLocation("http://a.test/", bad)) << bad;
  }
}

// The URL holds an address while Host holds a name, so a test can tell a Host that was kept from
// one taken from the URL. Content-Type is set even without a body.
HopRequest First(std::string method, bool body, std::string host = "shop.test") {
  HopRequest h;
  h.url = "http://10.0.0.5:8080/start";
  h.method = std::move(method);
  h.with_body = body;
  h.headers.Set("Host", std::move(host));
  h.headers.Set("Cookie", "c=1");
  h.headers.Set("Authorization", "Bearer x");
  h.headers.Set("Content-Type", "text/plain");
  h.headers.Set("Molvex-Recursions", "1");
  return h;
}

// A 307 must send the same body again, so a POST whose body is not repeatable is not followed,
// while a GET without a body is followed even with repeatable false.
TEST(NextHop, MethodBodyAndStatus) {
  struct Case {
    int status;
    std::string method;
    bool body, repeatable;
    bool follows;
    std::string next_method;
    bool next_body;
  } cases[] = {
      {301, "POST", true, true, true, "GET", false},  {302, "POST", true, true, true, "GET", false},
      {303, "PUT", true, true, true, "GET", false},   {302, "HEAD", false, true, true, "HEAD", false},
      {302, "GET", false, true, true, "GET", false},  {307, "POST", true, true, true, "POST", true},
      {308, "PUT", true, true, true, "PUT", true},    {307, "POST", true, false, false, "", false},
      {307, "GET", false, false, true, "GET", false}, {200, "GET", false, true, false, "", false},
      {304, "GET", false, true, false, "", false},    {300, "GET", false, true, false, "", false},
  };
  for (const auto& c : cases) {
    auto first = First(c.method, c.body);
    http::Header answer;
    answer.Set("Location", "/next");
    auto r = NextHop(first, first, c.status, answer, c.repeatable);
    ASSERT_TRUE(r) << c.status;
    ASSERT_EQ(r->has_value(), c.follows) << c.status << " " << c.method;
    // The inner optional is empty in these rows and must not be dereferenced.
    if (!c.follows) continue;
    EXPECT_EQ((*r)->method, c.next_method) << c.status;
    EXPECT_EQ((*r)->with_body, c.next_body) << c.status;
    EXPECT_EQ((*r)->url, "http://10.0.0.5:8080/next");
    EXPECT_EQ((*r)->headers.Has("Content-Type"), c.next_body) << c.status;
    EXPECT_EQ((*r)->headers.Get("Molvex-Recursions"), "1");
  }
  // A redirect without Location is the answer; a Location that is no http(s) URL is an error.
  auto first = First("GET", false);
  EXPECT_FALSE(NextHop(first, first, 302, http::Header{}, true)->has_value());
  http::Header bad;
  bad.Set("Location", "ftp://files.test/x");
  EXPECT_FALSE(NextHop(first, first, 302, bad, true));
}

TEST(NextHop, HostCredentialsAndReferer) {
  struct Case {
    std::string location;
    std::string host;
    bool credentials;
    std::string referer;
  } cases[] = {
      // Relative: the Host chosen for the first request stays, and so do credentials.
      {"/next", "shop.test", true, "http://10.0.0.5:8080/start"},
      // Absolute to the same address: Host follows the URL.
      {"http://10.0.0.5:8080/n", "10.0.0.5:8080", true, "http://10.0.0.5:8080/start"},
      // Another host: no credentials.
      {"http://other.test/n", "other.test", false, "http://10.0.0.5:8080/start"},
      {"//other.test:81/n", "other.test:81", false, "http://10.0.0.5:8080/start"},
      {"https://other.test/n", "other.test", false, "http://10.0.0.5:8080/start"},
  };
  for (const auto& c : cases) {
    auto first = First("GET", false);
    http::Header answer;
    answer.Set("Location", c.location);
    auto r = NextHop(first, first, 302, answer, true);
    ASSERT_TRUE(r && r->has_value()) << c.location;
    const auto& h = (*r)->headers;
    EXPECT_EQ(h.Get("Host"), c.host) << c.location;
    EXPECT_EQ(h.Has("Cookie"), c.credentials) << c.location;
    EXPECT_EQ(h.Has("Authorization"), c.credentials) << c.location;
    EXPECT_EQ(h.Get("Referer"), c.referer) << c.location;
  }
  // Subdomains of the first host keep credentials; https to http sends no Referer.
  auto first = First("GET", false);
  // Host still says shop.test, so credentials kept for api.a.test show that the comparison is with
  // the host in the URL.
  first.url = "https://a.test/start";
  http::Header answer;
  answer.Set("Location", "http://api.a.test/n");
  auto r = NextHop(first, first, 302, answer, true);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->headers.Has("Cookie"));
  EXPECT_FALSE((*r)->headers.Has("Referer"));
  // Once the chase has left the first server, a relative redirect does not bring the chosen Host back.
  HopRequest away = **r;
  answer.Set("Location", "/again");
  // The two requests differ here: first still carries shop.test, but the answer came from
  // api.a.test, and that is the Host expected.
  auto r2 = NextHop(first, away, 302, answer, true);
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_EQ((*r2)->headers.Get("Host"), "api.a.test");
  EXPECT_EQ((*r2)->url, "http://api.a.test/again");
}

}  // namespace
}  // namespace tolvu::proxy
