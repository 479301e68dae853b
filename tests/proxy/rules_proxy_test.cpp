// The rules engine through the real proxy: what the nginx origin sees (it
// echoes the request) and what curl receives, for every phase.
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "tests/proxy/proxy_fixture.hpp"

namespace tolvu::proxy {
namespace {

using testing_fixture::HeadValue;
using testing_fixture::NginxFiles;
using testing_fixture::ProxyFixture;
using testing_fixture::SplitHead;

// Runs rule sets written as JSON through a live proxy, with curl on one side and nginx on the
// other. The helper here takes each set through validation and decoding, so the cases also
// exercise the JSON form of the rules. One nginx and one proxy serve the whole table, while each
// case gets its own site and host name, which keeps its rules away from the others. The origin's
// echo comes back as the body, so a single curl output shows both the request nginx saw and the
// answer the client got.
std::vector<models::ProxyRule> RulesFrom(const char* json) {
  std::vector<models::ProxyRule> rules;
  auto j = JsonParse(json);
  EXPECT_TRUE(j) << json;
  EXPECT_TRUE(models::ValidateProxyRules(*j)) << json;
  for (const auto& r : *j) {
    models::ProxyRule rule;
    auto st = models::DecodeObject(rule, r);
    EXPECT_TRUE(st) << r.dump();
    rules.push_back(std::move(rule));
  }
  return rules;
}

TEST(RulesProxy, EachPhaseChangesWhatTheOriginSeesAndWhatTheClientGets) {
  for (const char* p : {"curl", "nginx"})
    if (!test::HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed";
  test::TempDir dir;
  // The echo puts a space after each value, so "cookie= " in an expected string proves the cookie
  // arrived empty, and len shows the size of the body sent on.
  NginxFiles nginx(dir, R"(
    location / {
      add_header X-Origin yes;
      return 200 "seen m=$request_method uri=$request_uri a=$http_x_a cookie=$http_cookie len=$content_length";
    }
)");
  ASSERT_TRUE(nginx.Start());
  ProxyFixture proxy(dir);
  ASSERT_TRUE(proxy.ok);
  std::string origin = "127.0.0.1:" + std::to_string(nginx.port);

  // One exchange, with the expected texts taken from the echo or the head. In the first case
  // /old/thing?q=1 becomes /new/place?q=1, as a rewrite keeps the query, and " PATCH " loses its
  // blanks. In the request-body case the 5 bytes of "short" are replaced by 13, hence len=13. When
  // a redirect stands before a response body, the body still wins: 503 with 11 bytes and no
  // Location.
  struct Case {
    std::string name;
    const char* rules;
    std::vector<std::string> curl;  // after -H Host
    std::string status;
    std::vector<std::string> client_has;  // in the head or body curl received
    std::vector<std::string> client_lacks;
    bool reaches_origin;  // false when a rule answered
  } cases[] = {
      {"rewrite-headers-method",
       R"([{"if":{"path":"path-to-regex:/old/*"},"then":[
           {"type":"rewrite","to":"/new/place"},{"type":"setRequestHeader","key":"x-a","value":"from-rule"},
           {"type":"deleteRequestHeader","key":"cookie"},{"type":"setRequestMethod","value":" PATCH "}]}])",
       {"-H", "Cookie: secret=1", "/old/thing?q=1"},
       "HTTP/1.1 200",
       {"seen m=PATCH uri=/new/place?q=1 a=from-rule cookie= "},
       {},
       true},
      {"no-match-passes",
       R"([{"if":{"path":"/only"},"then":[{"type":"rewrite","to":"/x"}]}])",
       {"/other"},
       "HTTP/1.1 200",
       {"seen m=GET uri=/other a= "},
       {},
       true},
      {"request-body",
       R"([{"if":{"method":"post"},"then":[{"type":"setRequestBody","value":"0123456789abc"}]}])",
       {"--data-binary", "short", "/post"},
       "HTTP/1.1 200",
       {"seen m=POST uri=/post ", "len=13"},
       {},
       true},
      {"redirect",
       R"([{"if":{"path":"regex:^/go/[0-9]+$"},"then":[{"type":"redirect","to":"https://elsewhere.test/","statusCode":308}]}])",
       {"/go/42"},
       "HTTP/1.1 308",
       {"Location: https://elsewhere.test/\r\n", "Content-Length: 0\r\n"},
       {"seen"},
       false},
      {"redirect-default-302",
       R"([{"then":[{"type":"redirect","to":"/login"}]}])",
       {"/"},
       "HTTP/1.1 302",
       {"Location: /login\r\n"},
       {"seen"},
       false},
      {"body-before-redirect",
       R"([{"then":[{"type":"redirect","to":"/login"},{"type":"setResponseBody","value":"maintenance","statusCode":503}]}])",
       {"/"},
       "HTTP/1.1 503",
       {"Content-Length: 11\r\n", "\r\n\r\nmaintenance"},
       {"Location:", "seen"},
       false},
      {"response-phase",
       R"([{"if":{"path":"/r"},"then":[{"type":"setResponseHeader","key":"x-rule","value":"on"},
           {"type":"deleteResponseHeader","key":"X-ORIGIN"},{"type":"setResponseStatusCode","statusCode":202}]}])",
       {"/r"},
       "HTTP/1.1 202",
       {"X-Rule: on\r\n", "seen m=GET uri=/r "},
       {"X-Origin"},
       true},
      {"response-untouched-elsewhere",
       R"([{"if":{"path":"/r"},"then":[{"type":"setResponseStatusCode","statusCode":202}]}])",
       {"/s"},
       "HTTP/1.1 200",
       {"X-Origin: yes\r\n"},
       {},
       true},
      {"host-with-port-condition",
       R"([{"if":{"host":"port.test:8080"},"then":[{"type":"setResponseBody","value":"by port"}]}])",
       {"/"},
       "HTTP/1.1 200",
       {"seen"},
       {"by port"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port case must use port.test itself. A name built from the case would miss the condition
    // on the host name alone and say nothing about the port.
    std::string host = c.name == "host-with-port-condition" ? "port.test" : c.name + ".test";
    ASSERT_TRUE(proxy.Site(host, origin, [&](models::Proxy& p) { p.rules = RulesFrom(c.rules); }));
    std::vector<std::string> args = {"-H", "Host: " + host};
    // Passes on all but the last argument, which is the path and goes through Plain below. For
    // {"-H", "Cookie: secret=1", "/old/thing?q=1"} the loop copies the first two. Each case
    // therefore needs at least one entry.
    for (size_t i = 0; i + 1 < c.curl.size(); ++i) args.push_back(c.curl[i]);
    args.push_back(proxy.Plain(c.curl.back()));
    auto r = proxy.Curl(args);
    // Without a completed transfer the output checks below would mean nothing, so the test stops.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.status)) << r.out;
    // Head and body are searched as one text, which lets "\r\n\r\nmaintenance" pin the body to the
    // end of the head.
    for (const auto& s : c.client_has) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const auto& s : c.client_lacks) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // nginx answers every request it sees with "seen ...".
    EXPECT_EQ(SplitHead(r.out).second.starts_with("seen"), c.reaches_origin) << r.out;
  }
}

}  // namespace
}  // namespace tolvu::proxy
