#include "proxy/entry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "api/error_response.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/test_support.hpp"
#include "waf/analyzer.hpp"

namespace tolvu::proxy {
namespace {

class BlockingChecker : public WafChecker {
 public:
  WafVerdict verdict;
  std::string seen_path, seen_query, seen_host, seen_client;
  WafVerdict Check(const mesh::IpAddr& client, std::string_view, std::string_view host, std::string_view path,
                   std::string_view query, std::string_view) override {
    seen_client = client.ToString();
    seen_host = host;
    seen_path = path;
    seen_query = query;
    return verdict;
  }
};

// Proxy records by key, looked up as the store would answer.
struct RecordLookup {
  std::map<std::string, models::Proxy> records;
  ProxyLookup lookup{[this](const std::string& key) -> std::optional<models::Proxy> {
    auto it = records.find(key);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }};
};

struct Fixture : RecordLookup {
  std::map<std::string, std::string> challenges;  // domain/token -> answer
  // The limiter counts per second: a fixed clock keeps a test's requests in one
  // window however slowly a loaded machine runs them.
  explicit Fixture(int64_t soft = 1000, int64_t hard = 2000)
      : limiter(nullptr, RateLimits{.ip_soft = soft, .ip_hard = hard},
                [] { return int64_t{1767225600} * 1000000000; }) {}
  ProxyRateLimiter limiter;
  WafCheckerSlot waf;
  ProxyMetrics metrics{ProxyMetricsOptions{}};
  int forwarded = 0;
  EntryInfo last;
  ProxyEntry entry{EntryDeps{
      .https_port = 8443,
      .limiter = &limiter,
      .waf = &waf,
      .lookup = &lookup,
      .acme = [this](const std::string& d, const std::string& t) -> std::optional<std::string> {
        auto it = challenges.find(d + "/" + t);
        if (it == challenges.end()) return std::nullopt;
        return it->second;
      },
      .forward =
          [this](http::ResponseWriter& w, http::IncomingRequest&, const models::Proxy&, const EntryInfo& info) {
            ++forwarded;
            last = info;
            w.WriteHeader(200);
            (void)w.Write("forwarded");
          },
      .metrics = &metrics,
  }};

  void Site(const std::string& domain, std::function<void(models::Proxy&)> edit = {}) {
    auto p = models::NewProxy(domain, "http", "127.0.0.1:1");
    if (edit) edit(p);
    records["/proxies/" + domain] = p;
  }

  test::MemoryResponseWriter Run(test::MemoryRequest& r) {
    test::MemoryResponseWriter w;
    entry.Handle(w, r.in);
    return w;
  }
};

test::MemoryRequest Get(std::string host, std::string target = "/", std::string remote = "198.51.100.20:4000") {
  test::MemoryRequest r("GET", std::move(target), "", std::move(remote));
  r.in.host = std::move(host);
  return r;
}

TEST(ProxyEntry, GateAnswers) {
  Fixture f;
  f.Site("shop.test");
  f.Site("secure.test", [](models::Proxy& p) { p.enforceHttps = true; });
  f.Site("legal.test", [](models::Proxy& p) { p.status = "inactive_for_legal_reasons"; });
  f.Site("paid.test", [](models::Proxy& p) { p.status = "inactive_for_payment_failure"; });
  f.Site("odd.test", [](models::Proxy& p) { p.status = "whatever"; });

  struct Case {
    std::string host, target;
    bool tls;
    int status;
    std::string body_has, location;
    std::string cache = "BYPASS";  // every answer past the host check says so
  } cases[] = {
      {"Shop.Test", "/", false, 200, "forwarded", ""},
      {"odd.test", "/", false, 200, "forwarded", ""},
      {"unknown.test:81", "/", false, 404, "No matching proxy configuration found for website unknown.test:81", ""},
      {"secure.test:8080", "/a?b=1", false, 301, "", "https://secure.test:8443/a?b=1"},
      {"secure.test", "/a?b=1", true, 200, "forwarded", ""},
      {"legal.test", "/", false, 423, "Molvex policy violation", ""},
      {"paid.test", "/", true, 423, "failed payments", ""},
      {"bad host", "/", false, 400, "invalid host", "", ""},
      {"", "/", false, 400, "invalid host", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.host, c.target);
    r.in.tls = c.tls;
    r.Header("Accept", "application/json");
    auto w = f.Run(r);
    EXPECT_EQ(w.status_code, c.status) << c.host;
    EXPECT_NE(w.body.find(c.body_has), std::string::npos) << c.host << ": " << w.body;
    EXPECT_EQ(w.sent_headers.Get("Location"), c.location) << c.host;
    EXPECT_EQ(w.sent_headers.Get("Alt-Svc"), AltSvcValue(8443)) << c.host;
    EXPECT_EQ(w.sent_headers.Get("Molvex-Cache"), c.cache) << c.host;
    if (c.status == 404 || c.status == 423) {
      EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json") << c.host;
    }
  }
  EXPECT_EQ(f.last.host, "secure.test");
  EXPECT_TRUE(f.last.tls);
}

// The not-found page is remembered per host and kind, and with it the last
// body made for an id of our own: each answer is still the full renderer's
// bytes for its own host, id and client, in any order of hosts, of ids made
// here and given by the client (which may need an escape), and of clients.
TEST(ProxyEntry, NotFoundPageIsTheRenderersBytesForEachHostInTurn) {
  Fixture f;
  const std::string long_host = std::string(1000, 'a') + ".test";              // near the longest host taken
  const std::string long_client = "2001:db8:" + std::string(40, '1') + "::1";  // past what is kept
  struct Ask {
    std::string host, accept;
    std::string id;  // empty: one made here
    std::string client = "198.51.100.20";
  } asks[] = {
      {"a.test", "application/json", "rid-7"},
      {"a.test", "application/json", ""},
      {"a.test", "application/json", ""},
      {"b.test:8080", "application/json", ""},
      {"a.test", "text/html", ""},
      {"a.test", "text/html", ""},
      {"a.test", "application/json", "<\"id\">&"},
      {"a.test", "application/json", ""},
      {"a.test", "application/json", "", "203.0.113.9"},
      {"a.test", "application/json", ""},
      {"a.test", "text/html", "<\"id\">&", "203.0.113.9"},
      {"a.test", "text/html", "", "203.0.113.9"},
      {"A.Test", "application/json", ""},
      {long_host, "application/json", "rid-7"},
      {"b.test:8080", "text/html", "rid-7"},
      {"a.test", "application/json", "", long_client},
      {"a.test", "application/json", "", long_client},
      {"a.test", "application/json", ""},
  };
  const std::regex made_id("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> made;
  for (const auto& a : asks) {
    auto r = Get(a.host, "/", a.client + ":4000");
    r.Header("Accept", a.accept);
    if (!a.id.empty()) r.Header("X-Request-Id", a.id);
    auto w = f.Run(r);
    std::string id = a.id;
    if (id.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(w.body, m, made_id)) << w.body;
      id = m.str();
      EXPECT_TRUE(made.insert(id).second) << "an id made twice: " << id;
    }
    std::string what = a.host.substr(0, 20) + " " + a.accept + " " + a.id + " " + a.client;
    auto want = api::RenderErrorBody(
        404, "Not found: No matching proxy configuration found for website " + a.host + " on our servers.", a.accept,
        id, a.client);
    EXPECT_EQ(w.status_code, 404) << what;
    EXPECT_EQ(w.body, want.body) << what;
    EXPECT_EQ(w.sent_headers.Get("Content-Type"), want.content_type) << what;
  }
  // A body made again over the last one has every byte of its own id: each
  // random digit of the ids in a row takes more than one value (a stale one
  // stays put; chance alone keeps one for 12 ids once in 16^11).
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto r = Get("a.test");
    r.Header("Accept", "application/json");
    auto w = f.Run(r);
    ids.push_back(Json::parse(w.body)["requestId"].get<std::string>());
  }
  for (size_t at = 20; at < 36; ++at) {
    if (at == 23) continue;  // a dash
    std::set<char> seen;
    for (const auto& id : ids) seen.insert(id.at(at));
    EXPECT_GT(seen.size(), 1u) << "digit " << at << " of " << ids.front();
  }
}

// The client and host a loop worked out last are kept for the next request:
// each request still gets those of its own peer, forwarded list and host, in
// any order of them.
TEST(ProxyEntry, ClientAndHostAreEachRequestsOwn) {
  Fixture f;
  const std::string long_host = std::string(300, 'b') + ".shop.test";
  f.Site("shop.test");
  f.Site(long_host);
  const std::string long_list = std::string(300, ' ') + "203.0.113.77";
  struct Ask {
    std::string remote, forwarded, host;
  } asks[] = {
      {"10.0.0.1:1", "", "shop.test"},
      {"10.0.0.1:2", "", "Shop.Test"},
      {"10.0.0.1:2", "203.0.113.5", "shop.test"},
      {"10.0.0.1:3", "203.0.113.5", "shop.test:8080"},
      {"10.0.0.2:3", "203.0.113.5", "shop.test"},
      {"10.0.0.2:3", "203.0.113.6, 10.0.0.9", "shop.test"},
      {"198.51.100.9:3", "203.0.113.6, 10.0.0.9", "shop.test"},
      {"198.51.100.9:4", "", "shop.test"},
      {"[::ffff:10.0.0.1]:5", "203.0.113.5", "shop.test"},
      {"[::ffff:10.0.0.1]:6", "203.0.113.5", "a b"},
      {"[::ffff:10.0.0.1]:6", "203.0.113.5", "shop.test"},
      {"10.0.0.1:7", long_list, long_host},
      {"10.0.0.1:7", long_list, "a b"},
      {"10.0.0.1:8", "", long_host},
      {"10.0.0.1:8", "", "shop.test"},
  };
  for (const auto& a : asks) {
    auto r = Get(a.host, "/", a.remote);
    if (!a.forwarded.empty()) r.Header("X-Forwarded-For", a.forwarded);
    f.last = EntryInfo{};
    auto w = f.Run(r);
    std::string what = a.remote + " | " + a.forwarded.substr(0, 40) + " | " + a.host.substr(0, 20);
    auto host = NormalizeHost(a.host);
    if (!host) {
      EXPECT_EQ(w.status_code, 400) << what;
      continue;
    }
    ASSERT_EQ(w.status_code, 200) << what << ": " << w.body;
    auto want = DecideClientAddress(a.remote, a.forwarded);
    EXPECT_EQ(f.last.address.client, want.client) << what;
    EXPECT_EQ(f.last.address.connection, want.connection) << what;
    EXPECT_EQ(f.last.host, *host) << what;
  }
}

TEST(ProxyEntry, HeaderLimitsAnswer431BeforeAnythingElse) {
  Fixture f;
  f.Site("shop.test");
  auto r = Get("bad host");
  for (int i = 0; i < 501; ++i) r.Header("X-H" + std::to_string(i), "v");
  auto w = f.Run(r);
  EXPECT_EQ(w.status_code, 431);
  EXPECT_EQ(w.body, "Request Header Fields Too Large\n");
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ProxyEntry, RateLimitSoftIs429AndHardRefuses) {
  Fixture f(2, 3);
  f.Site("shop.test");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(f.Run(*std::make_unique<test::MemoryRequest>(Get("shop.test"))).status_code, 200);
  auto r = Get("shop.test");
  auto w = f.Run(r);
  EXPECT_EQ(w.status_code, 429);
  EXPECT_EQ(w.body, "429 Too Many Requests\n");
  int retry = std::stoi(w.sent_headers.Get("Retry-After"));
  EXPECT_GE(retry, 30);
  EXPECT_LE(retry, 59);
  EXPECT_EQ(w.sent_headers.Get("Alt-Svc"), AltSvcValue(8443));
  auto r2 = Get("shop.test");
  auto hard = f.Run(r2);
  EXPECT_TRUE(hard.refused);
  EXPECT_FALSE(hard.head_sent);
  EXPECT_EQ(f.forwarded, 2);
}

TEST(ProxyEntry, LoopbackExemptionOnlyForThePeerItself) {
  Fixture f(2, 3);
  f.Site("shop.test");
  // The connection's own loopback address is never limited.
  for (int i = 0; i < 10; ++i) {
    auto r = Get("shop.test", "/", "127.0.0.1:5000");
    EXPECT_EQ(f.Run(r).status_code, 200);
  }
  // A loopback address named in the header is limited like any other.
  int limited = 0;
  for (int i = 0; i < 4; ++i) {
    auto r = Get("shop.test", "/", "10.0.0.9:5000");
    r.Header("X-Forwarded-For", "127.0.0.1");
    auto w = f.Run(r);
    if (w.status_code == 429 || w.refused) ++limited;
  }
  EXPECT_EQ(limited, 2);
  // A public peer cannot borrow a loopback address through the header.
  for (int i = 0; i < 3; ++i) {
    auto r = Get("shop.test", "/", "198.51.100.77:5000");
    r.Header("X-Forwarded-For", "127.0.0.1");
    (void)f.Run(r);
  }
  auto r = Get("shop.test", "/", "198.51.100.77:5000");
  EXPECT_TRUE(f.Run(r).refused);
}

TEST(ProxyEntry, WafVerdictGives403PageWithDetail) {
  Fixture f;
  f.Site("shop.test");
  auto checker = std::make_shared<BlockingChecker>();
  f.waf.Store(checker);
  auto r = Get("Shop.Test", "/a%20b?q=%20x", "10.0.0.1:1");
  r.Header("X-Forwarded-For", "::ffff:203.0.113.5");
  EXPECT_EQ(f.Run(r).status_code, 200);  // an allow verdict passes
  EXPECT_EQ(checker->seen_path, "/a b");
  EXPECT_EQ(checker->seen_query, "q=%20x");
  EXPECT_EQ(checker->seen_host, "shop.test");
  EXPECT_EQ(checker->seen_client, "203.0.113.5");

  struct Case {
    WafVerdict v;
    std::string message;
  } cases[] = {
      {{.action = 2, .rule_id = "r1", .category = "sqli", .description = "SQL injection"},
       "Forbidden: Request was blocked by Molvex WAF (SQL injection)"},
      {{.action = 1, .reason = "abuse"}, "Forbidden: Request was blocked by Molvex WAF (abuse)"},
      {{.action = 1}, "Forbidden: Request was blocked by Molvex WAF"},
  };
  for (const auto& c : cases) {
    checker->verdict = c.v;
    auto req = Get("shop.test", "/", "198.51.100.3:1");
    req.Header("Accept", "application/json");
    req.Header("X-Request-Id", "rid-1");
    auto w = f.Run(req);
    EXPECT_EQ(w.status_code, 403);
    auto body = Json::parse(w.body);
    EXPECT_EQ(body["message"], "Forbidden");
    EXPECT_EQ(body["errors"][0]["message"], c.message);
    EXPECT_EQ(body["requestId"], "rid-1");
    EXPECT_EQ(body["clientIp"], "198.51.100.3");
  }
  EXPECT_EQ(f.forwarded, 1);
}

TEST(ProxyEntry, AcmeChallengesAnswerOrFallThrough) {
  Fixture f;
  f.Site("shop.test");
  f.challenges["shop.test/tok_en-1"] = "tok_en-1.keyauth";
  struct Case {
    std::string method, host, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "Shop.Test:80", "/.well-known/acme-challenge/tok_en-1", 200, "tok_en-1.keyauth"},
      {"HEAD", "shop.test", "/.well-known/acme-challenge/tok_en-1", 200, ""},
      // These continue to the proxy like any request.
      {"POST", "shop.test", "/.well-known/acme-challenge/tok_en-1", 200, "forwarded"},
      {"GET", "shop.test", "/.well-known/acme-challenge/", 200, "forwarded"},
      {"GET", "shop.test", "/.well-known/acme-challenge/other", 200, "forwarded"},
      {"GET", "shop.test", "/.well-known/acme-challenge/..%2ftok_en-1", 200, "forwarded"},
      {"GET", "nosite.test", "/.well-known/acme-challenge/tok_en-1", 404, ""},
  };
  for (const auto& c : cases) {
    test::MemoryRequest r(c.method, c.target, "", "198.51.100.1:1");
    r.in.host = c.host;
    auto w = f.Run(r);
    EXPECT_EQ(w.status_code, c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace tolvu::proxy

namespace tolvu::proxy {
namespace {

// Every answer of the entry, gates included, is counted under its proxy id
// and logged with the status the client got and the body bytes it was sent.
TEST(ProxyEntry, EveryExchangeIsCountedAndLogged) {
  test::TempDir dir;
  Fixture f(3, 4);
  f.metrics.EnableRequestLogging(dir.File("proxy.log"), 0, std::chrono::hours(1));
  f.Site("shop.test");
  f.Site("legal.test", [](models::Proxy& p) { p.status = "inactive_for_legal_reasons"; });
  f.challenges["shop.test/tok_1"] = "tok_1.key";

  auto run = [&](std::string host, std::string target, std::string remote) {
    auto r = Get(std::move(host), std::move(target), std::move(remote));
    r.Header("User-Agent", "agent \"q\"");
    return f.Run(r);
  };
  EXPECT_EQ(run("shop.test", "/a b", "198.51.100.1:1").status_code, 200);
  const size_t page_404 = run("none.test", "/", "198.51.100.1:1").body.size();
  EXPECT_EQ(run("legal.test", "/", "198.51.100.1:1").status_code, 423);
  EXPECT_EQ(run("shop.test", "/.well-known/acme-challenge/tok_1", "198.51.100.9:1").status_code, 200);
  EXPECT_EQ(run("bad host", "/", "198.51.100.2:1").status_code, 400);
  // The fourth request from one address is refused softly, the fifth hard.
  EXPECT_EQ(run("shop.test", "/", "198.51.100.1:1").status_code, 429);
  EXPECT_TRUE(run("shop.test", "/", "198.51.100.1:1").refused);
  auto checker = std::make_shared<BlockingChecker>();
  checker->verdict = {.action = 1, .reason = "abuse"};
  f.waf.Store(checker);
  auto blocked = run("shop.test", "/", "198.51.100.3:1");
  EXPECT_EQ(blocked.status_code, 403);

  f.metrics.request_log().Flush();
  std::string text = test::ReadFile(dir.File("proxy.log"));
  std::vector<std::string> lines;
  for (size_t pos = 0, e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    lines.push_back(text.substr(pos, e - pos));
  ASSERT_EQ(lines.size(), 8u) << text;
  struct Want {
    std::string id;
    std::string status_bytes;  // fields 7 and 8
    std::string request;
  } want[] = {
      {"shop.test", "200 9", "\"GET /a\\x20b HTTP/1.1\""},
      {"__proxy__", "404 ", "\"GET / HTTP/1.1\""},
      {"legal.test", "423 ", "\"GET / HTTP/1.1\""},
      {"__acme__", "200 9", "\"GET /.well-known/acme-challenge/tok_1 HTTP/1.1\""},
      {"__proxy__", "400 26", "\"GET / HTTP/1.1\""},
      {"__rate_limit__", "429 22", "\"GET / HTTP/1.1\""},
      {"__rate_limit__", "503 -", "\"GET / HTTP/1.1\""},
      {"__waf__", "403 ", "\"GET / HTTP/1.1\""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(LogLineProxyId(lines[i]), want[i].id);
    EXPECT_NE(lines[i].find("] " + want[i].request + " " + want[i].status_bytes), std::string::npos);
    EXPECT_NE(lines[i].find("\"agent \\x22q\\x22\""), std::string::npos);
  }
  // Error pages: the byte count is the page's length.
  EXPECT_GT(page_404, 0u);
  EXPECT_NE(lines[1].find("404 " + std::to_string(page_404) + " "), std::string::npos);
  EXPECT_EQ(f.metrics.Requests("shop.test"), 1u);
  EXPECT_EQ(f.metrics.Requests("legal.test"), 1u);
  EXPECT_EQ(f.metrics.Requests("__acme__"), 0u);  // log only
  EXPECT_EQ(f.metrics.Requests("__rate_limit__"), 2u);
  EXPECT_EQ(f.metrics.Requests("__waf__"), 1u);
}

// Each logged field comes from its own part of the exchange, whatever the
// peer's family, the Host's length or port, or the fields the client sent.
TEST(ProxyEntry, LoggedFieldsOfOddPeersAndHosts) {
  test::TempDir dir;
  Fixture f;
  f.metrics.EnableRequestLogging(dir.File("proxy.log"), 0, std::chrono::hours(1));
  f.Site("shop.test");
  const std::string label(60, 'h');
  const std::string long_host = label + "." + label + "." + label + ".test";
  struct Case {
    std::string host, remote, xff, agent, referer;
    std::string want_host, want_client, want_id, want_status;
  };
  const std::vector<Case> cases = {
      {"none.test", "[2001:db8::7]:4443", "", "", "", "none.test", "2001:db8::7", "__proxy__", "404"},
      {"none.test", "[2001:db8::7]:4443", "203.0.113.5", "a", "r", "none.test", "2001:db8::7", "__proxy__", "404"},
      {"shop.test:80", "10.1.2.3:9", "203.0.113.77", "agent/1", "https://ref.test/", "shop.test", "203.0.113.77",
       "shop.test", "200"},
      {"shop.test:8080", "198.51.100.20:1", "", "", "", "shop.test:8080", "198.51.100.20", "shop.test", "200"},
      {long_host, "198.51.100.21:65535", "", std::string(300, 'u'), "", long_host, "198.51.100.21", "__proxy__", "404"},
      {"bad host", "[::1]:80", "", "", "", "bad host", "::1", "__proxy__", "400"},
  };
  std::vector<size_t> sizes;
  for (const auto& c : cases) {
    auto r = Get(c.host, "/p?q=1", c.remote);
    if (!c.xff.empty()) r.Header("X-Forwarded-For", c.xff);
    if (!c.agent.empty()) r.Header("User-Agent", c.agent);
    if (!c.referer.empty()) r.Header("Referer", c.referer);
    sizes.push_back(f.Run(r).body.size());
  }
  f.metrics.request_log().Flush();
  std::string text = test::ReadFile(dir.File("proxy.log"));
  std::vector<std::string> lines;
  for (size_t pos = 0, e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    lines.push_back(text.substr(pos, e - pos));
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(lines[i]);
    auto fields = waf::SplitLogFields(lines[i]);
    ASSERT_EQ(fields.size(), 11u);
    // Quoted fields without their quotes.
    auto field = [&](size_t k) {
      std::string_view v = fields[k];
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return waf::UnescapeLogField(v);
    };
    EXPECT_EQ(field(0), c.want_host);
    EXPECT_EQ(field(1), c.want_client);
    EXPECT_EQ(field(2), c.xff.empty() ? "-" : c.xff);
    EXPECT_EQ(field(5), "GET /p?q=1 HTTP/1.1");
    EXPECT_EQ(field(6), c.want_status);
    EXPECT_EQ(field(7), std::to_string(sizes[i]));
    EXPECT_EQ(field(8), c.referer.empty() ? "-" : c.referer);
    EXPECT_EQ(field(9), c.agent.empty() ? "-" : c.agent);
    EXPECT_EQ(field(10), c.want_id);
  }
}

// The Unix second a log line shows ("[02/Jan/2006:15:04:05 -0700]"); -1 when
// it has none.
int64_t LoggedSecond(const std::string& line) {
  auto open = line.find('[');
  auto close = line.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return -1;
  std::string stamp = line.substr(open + 1, close - open - 1);
  std::tm tm{};
  const char* rest = strptime(stamp.c_str(), "%d/%b/%Y:%H:%M:%S", &tm);
  int sign = 0, hh = 0, mm = 0;
  if (!rest || *rest != ' ' || (rest[1] != '+' && rest[1] != '-')) return -1;
  sign = rest[1] == '-' ? -1 : 1;
  if (std::sscanf(rest + 2, "%2d%2d", &hh, &mm) != 2) return -1;
  return static_cast<int64_t>(timegm(&tm)) - sign * (hh * 3600 + mm * 60);
}

// A line never shows a second before the one its exchange happened in: at
// the turn of a second, where a clock trailing by a tick still names the last.
TEST(ProxyEntry, LoggedSecondIsNeverBeforeTheExchanges) {
  using namespace std::chrono_literals;
  using std::chrono::system_clock;
  test::TempDir dir;
  Fixture f(1'000'000'000, 2'000'000'000);
  f.metrics.EnableRequestLogging(dir.File("proxy.log"), 0, std::chrono::hours(1));
  auto second_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  };
  // From a little before a second turns to well past its first ticks.
  auto now = system_clock::now();
  auto turn = std::chrono::ceil<std::chrono::seconds>(now);
  if (turn - now < 30ms) turn += 1s;
  std::this_thread::sleep_until(turn - 20ms);
  std::vector<int64_t> before;
  while (system_clock::now() < turn + 60ms) {
    before.push_back(second_now());
    auto r = Get("none.test");
    EXPECT_EQ(f.Run(r).status_code, 404);
    std::this_thread::sleep_for(20us);  // a few hundred lines, well within what the log queues
  }
  f.metrics.request_log().Flush();
  std::string text = test::ReadFile(dir.File("proxy.log"));
  std::vector<std::string> lines;
  for (size_t pos = 0, e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    lines.push_back(text.substr(pos, e - pos));
  ASSERT_EQ(lines.size(), before.size());
  ASSERT_LT(before.front(), before.back()) << "the requests did not span the turn of a second";
  for (size_t i = 0; i < lines.size(); ++i) {
    int64_t shown = LoggedSecond(lines[i]);
    ASSERT_NE(shown, -1) << lines[i];
    EXPECT_GE(shown, before[i]) << "line " << i << " of " << lines.size() << ": " << lines[i];
    EXPECT_LE(shown, before[i] + 1) << lines[i];
  }
}

// A body handed to the engine is counted as it is pulled, and the exchange
// is recorded only once the engine lets go of it.
TEST(ProxyEntry, HandedOverBodyIsCountedWhenSent) {
  test::TempDir dir;
  ProxyMetrics metrics{ProxyMetricsOptions{}};
  metrics.EnableRequestLogging(dir.File("proxy.log"), 0, std::chrono::hours(1));
  RecordLookup records;
  records.records["/proxies/big.test"] = models::NewProxy("big.test", "http", "127.0.0.1:1");
  ProxyEntry entry(
      EntryDeps{.https_port = 0,
                .lookup = &records.lookup,
                .forward =
                    [](http::ResponseWriter& w, http::IncomingRequest& r, const models::Proxy&, const EntryInfo&) {
                      char buf[4096];
                      while (true) {
                        auto n = r.body->Read(buf);
                        if (!n || *n == 0) break;
                      }
                      (void)w.Write("head-");
                      (void)w.SendBody(http::OwnedBytesBody(std::string(100000, 'z')));
                    },
                .metrics = &metrics});
  auto r = test::MemoryRequest("POST", "/up", std::string(777, 'u'), "192.0.2.50:9");
  r.in.host = "big.test";
  test::MemoryResponseWriter w;
  entry.Handle(w, r.in);
  EXPECT_EQ(w.body.size(), 100005u);
  metrics.request_log().Flush();
  std::string text = test::ReadFile(dir.File("proxy.log"));
  EXPECT_NE(text.find("\"POST /up HTTP/1.1\" 200 100005 "), std::string::npos) << text;
  EXPECT_EQ(metrics.Requests("big.test"), 1u);
  EXPECT_EQ(metrics.BytesUp("big.test"), 777u);
}

// Holds a handed-over body as an engine does that sends it after the handler
// has returned, possibly after the request itself is gone.
class HoldingWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return inner.header(); }
  void WriteHeader(int status) override { inner.WriteHeader(status); }
  Result<size_t> Write(std::string_view data) override { return inner.Write(data); }
  Status SendBody(std::shared_ptr<http::BodySource> body) override {
    held = std::move(body);
    return Ok();
  }
  Status Flush() override { return inner.Flush(); }

  test::MemoryResponseWriter inner;
  std::shared_ptr<http::BodySource> held;
};

// The record of an exchange whose body outlives both the handler and the
// request carries the request's own fields, taken while it was alive; an
// exchange without such a body reads them at its end.
TEST(ProxyEntry, RecordOfABodySentAfterTheRequestIsGone) {
  test::TempDir dir;
  ProxyMetrics metrics{ProxyMetricsOptions{}};
  metrics.EnableRequestLogging(dir.File("proxy.log"), 0, std::chrono::hours(1));
  RecordLookup records;
  records.records["/proxies/late.test"] = models::NewProxy("late.test", "http", "127.0.0.1:1");
  ProxyEntry entry(
      EntryDeps{.https_port = 0,
                .lookup = &records.lookup,
                .forward = [](http::ResponseWriter& w, http::IncomingRequest&, const models::Proxy&,
                              const EntryInfo&) { (void)w.SendBody(http::OwnedBytesBody(std::string(5000, 'z'))); },
                .metrics = &metrics});
  auto make = [](std::string target, std::string agent) {
    auto r = std::make_unique<test::MemoryRequest>("GET", std::move(target), "", "10.1.2.3:9");
    r->in.host = "late.test:80";
    r->Header("X-Forwarded-For", "203.0.113.77");
    r->Header("User-Agent", std::move(agent));
    r->Header("Referer", "https://ref.test/" + std::string(40, 'r'));
    return r;
  };

  HoldingWriter late;
  auto first = make("/held/" + std::string(64, 'p') + "?q=1", "held-agent/" + std::string(40, 'a'));
  entry.Handle(late, first->in);
  ASSERT_TRUE(late.held);
  EXPECT_EQ(metrics.Requests("late.test"), 0u);  // not ended while the engine holds the body
  // The request goes (its room overwritten first), then the body is sent.
  first->in.method.assign(16, '#');
  first->in.target.assign(100, '#');
  first->in.headers->Set("User-Agent", std::string(100, '#'));
  first = nullptr;
  while (true) {
    auto piece = late.held->Pull(1 << 20);
    ASSERT_TRUE(piece);
    if (piece->empty()) break;
  }
  late.held = nullptr;
  EXPECT_EQ(metrics.Requests("late.test"), 1u);

  test::MemoryResponseWriter direct;
  auto second = make("/direct", "direct-agent");
  entry.Handle(direct, second->in);

  metrics.request_log().Flush();
  std::string text = test::ReadFile(dir.File("proxy.log"));
  std::vector<std::string> lines;
  for (size_t pos = 0, e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    lines.push_back(text.substr(pos, e - pos));
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::string held_prefix = "late.test 203.0.113.77 203.0.113.77 - [";
  EXPECT_TRUE(lines[0].starts_with(held_prefix)) << lines[0];
  EXPECT_NE(lines[0].find("] \"GET /held/" + std::string(64, 'p') + "?q=1 HTTP/1.1\" 200 5000 \"https://ref.test/" +
                          std::string(40, 'r') + "\" \"held-agent/" + std::string(40, 'a') + "\" late.test"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(held_prefix)) << lines[1];
  EXPECT_NE(lines[1].find("] \"GET /direct HTTP/1.1\" 200 5000 \"https://ref.test/" + std::string(40, 'r') +
                          "\" \"direct-agent\" late.test"),
            std::string::npos)
      << lines[1];
}

// What the entry hands to an engine's asynchronous writer; whether it
// waited for a write shows in `awaited_writes`.
class MemoryAsyncWriter final : public http::AsyncResponseWriter {
 public:
  explicit MemoryAsyncWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  http::Header& header() override { return headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  asio::awaitable<Result<size_t>> Write(std::string_view data) override {
    ++awaited_writes;
    body.append(data);
    co_return data.size();
  }
  std::optional<Result<size_t>> WriteNow(std::string_view data) override {
    if (data.size() > now_limit) return std::nullopt;
    body.append(data);
    return data.size();
  }
  asio::awaitable<Status> Flush() override { co_return Ok(); }
  Status SendBody(std::shared_ptr<http::BodySource>) override { return Fail("not offered here"); }
  bool Refuse() override {
    refused = true;
    return true;
  }
  asio::any_io_executor executor() const override { return ex_; }

  http::Header headers;
  int status = 0;
  std::string body;
  bool refused = false;
  int awaited_writes = 0;
  size_t now_limit = SIZE_MAX;  // longer writes are not taken at once

 private:
  asio::any_io_executor ex_;
};

// Log lines without their time, which differs between two runs.
std::vector<std::string> LogLinesWithoutTime(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0, e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2) {
    std::string line = text.substr(pos, e - pos);
    size_t open = line.find(" - ["), close = line.find("] ");
    if (open != std::string::npos && close != std::string::npos) line.erase(open, close - open);
    lines.push_back(line);
  }
  return lines;
}

// On the loop, a gate's answer (and an ACME answer without a pool to wait
// on) is decided and sent at once, with no coroutine to run; what the client
// gets and what is counted and logged is exactly what the blocking path
// gives for the same requests. A request that passes the gates goes on in
// the coroutine returned.
TEST(ProxyEntry, GateAnswersOnTheLoopAreSentAtOnceAsTheBlockingPathSendsThem) {
  test::TempDir dir;
  auto setup = [&](Fixture& f, const std::string& log) {
    f.metrics.EnableRequestLogging(dir.File(log), 0, std::chrono::hours(1));
    f.Site("shop.test");
    f.Site("secure.test", [](models::Proxy& p) { p.enforceHttps = true; });
    f.Site("legal.test", [](models::Proxy& p) { p.status = "inactive_for_legal_reasons"; });
    f.Site("paid.test", [](models::Proxy& p) { p.status = "inactive_for_payment_failure"; });
    f.challenges["shop.test/tok_1"] = "tok_1.key";
  };
  Fixture blocking(2, 3), loop(2, 3);
  setup(blocking, "blocking.log");
  setup(loop, "loop.log");
  asio::io_context io;

  struct Case {
    std::string method, host, target, remote;
    bool gate;  // answered by a gate, at once
    std::string accept = "application/json";
    int extra_fields = 0;
    bool waf = false;
  } cases[] = {
      {"GET", "unknown.test:81", "/", "198.51.100.1:1", true},
      {"GET", "unknown.test:81", "/", "198.51.100.1:1", true, "text/html"},
      {"GET", "Secure.Test:8080", "/a?b=1", "198.51.100.2:1", true},
      {"GET", "legal.test", "/", "198.51.100.2:1", true},
      {"GET", "paid.test", "/x", "198.51.100.7:1", true, "text/html"},
      {"GET", "bad host", "/", "198.51.100.3:1", true},
      {"GET", "shop.test", "/", "198.51.100.3:1", true, "application/json", 501},
      {"GET", "shop.test", "/.well-known/acme-challenge/tok_1", "198.51.100.4:1", true},
      {"HEAD", "shop.test", "/.well-known/acme-challenge/tok_1", "198.51.100.4:1", true},
      {"GET", "shop.test", "/", "198.51.100.5:1", true, "application/json", 0, true},
      {"GET", "shop.test", "/a", "198.51.100.6:1", false},
      {"GET", "shop.test", "/.well-known/acme-challenge/nope", "198.51.100.6:1", false},
      // The third and fourth request from one address: a soft, then a hard refusal.
      {"GET", "shop.test", "/b", "198.51.100.6:1", true},
      {"GET", "shop.test", "/c", "198.51.100.6:1", true},
  };
  auto checker = std::make_shared<BlockingChecker>();
  checker->verdict = {.action = 1, .reason = "abuse"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.target);
    auto make = [&] {
      auto r = std::make_unique<test::MemoryRequest>(c.method, c.target, "", c.remote);
      r->in.host = c.host;
      r->Header("Accept", c.accept);
      r->Header("X-Request-Id", "rid-9");
      r->Header("User-Agent", "agent/1");
      for (int i = 0; i < c.extra_fields; ++i) r->Header("X-H" + std::to_string(i), "v");
      return r;
    };
    for (Fixture* f : {&blocking, &loop}) f->waf.Store(c.waf ? checker : nullptr);
    auto r1 = make();
    auto want = blocking.Run(*r1);

    auto r2 = make();
    MemoryAsyncWriter got(io.get_executor());
    http::AsyncRest rest = loop.entry.StartAsync(got, r2->in);
    EXPECT_EQ(!rest, c.gate);
    if (rest) {
      asio::co_spawn(io, std::move(*rest), asio::detached);
      io.restart();
      io.run();
    }
    EXPECT_EQ(got.awaited_writes, c.gate ? 0 : 1);
    EXPECT_EQ(got.refused, want.refused);
    EXPECT_EQ(got.status, want.status_code);
    EXPECT_EQ(got.body, want.body);
    // The soft refusal's Retry-After is drawn at random for each answer.
    auto fields = [](http::Header h) {
      h.Del("Retry-After");
      std::vector<std::pair<std::string, std::vector<std::string>>> out;
      for (const auto& [name, values] : h) out.emplace_back(name, values);
      return out;
    };
    if (!want.refused) {
      EXPECT_EQ(fields(got.headers), fields(want.sent_headers));
      EXPECT_EQ(got.headers.Has("Retry-After"), want.sent_headers.Has("Retry-After"));
    }
  }
  EXPECT_EQ(blocking.forwarded, 2);
  EXPECT_EQ(loop.forwarded, 2);

  for (Fixture* f : {&blocking, &loop}) f->metrics.request_log().Flush();
  auto want_lines = LogLinesWithoutTime(test::ReadFile(dir.File("blocking.log")));
  auto got_lines = LogLinesWithoutTime(test::ReadFile(dir.File("loop.log")));
  ASSERT_EQ(want_lines.size(), std::size(cases));
  EXPECT_EQ(got_lines, want_lines);
  for (std::string id : {"shop.test", "__proxy__", "legal.test", "paid.test", "__rate_limit__", "__waf__"})
    EXPECT_EQ(loop.metrics.Requests(id), blocking.metrics.Requests(id)) << id;
}

// An answer too long for the engine to take at once is not lost: the
// coroutine returned sends it whole, and it is counted once.
TEST(ProxyEntry, GateAnswerTooLongToTakeAtOnceIsSentByTheRest) {
  Fixture f;
  asio::io_context io;
  auto r = Get("unknown.test");
  r.Header("Accept", "text/html");
  r.Header("X-Request-Id", "rid-2");
  MemoryAsyncWriter w(io.get_executor());
  w.now_limit = 10;
  http::AsyncRest rest = f.entry.StartAsync(w, r.in);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(w.body.empty());
  asio::co_spawn(io, std::move(*rest), asio::detached);
  io.run();
  auto want = api::RenderErrorBody(
      404, "Not found: No matching proxy configuration found for website unknown.test on our servers.", "text/html",
      "rid-2", "198.51.100.20");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.awaited_writes, 1);
  EXPECT_EQ(w.body, want.body);
  EXPECT_EQ(w.headers.Get("Content-Type"), want.content_type);
  EXPECT_EQ(f.metrics.Requests("__proxy__"), 1u);
}

// The fields a thread keeps made for its pages follow each entry's own
// Alt-Svc: entries with it on (two ports) and off answer on one thread in
// turn, on the blocking path and on the loop, and each answer carries its
// entry's value or none.
TEST(ProxyEntry, PageFieldsFollowEachEntrysAltSvc) {
  RecordLookup records;
  const int ports[] = {8443, 0, 9443};
  std::vector<std::unique_ptr<ProxyEntry>> entries;
  for (int port : ports)
    entries.push_back(std::make_unique<ProxyEntry>(EntryDeps{.https_port = port, .lookup = &records.lookup}));
  asio::io_context io;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < entries.size(); ++i) {
      for (std::string accept : {"application/json", "text/html"}) {
        SCOPED_TRACE(std::to_string(ports[i]) + " " + accept);
        auto check = [&](const http::Header& h) {
          EXPECT_EQ(h.Has("Alt-Svc"), ports[i] > 0);
          EXPECT_EQ(h.Get("Alt-Svc"), ports[i] > 0 ? AltSvcValue(ports[i]) : "");
          EXPECT_EQ(h.Get("Content-Type"), accept);
          EXPECT_EQ(h.Get("Molvex-Cache"), "BYPASS");
        };
        auto r = Get("unknown.test");
        r.Header("Accept", accept);
        test::MemoryResponseWriter w;
        entries[i]->Handle(w, r.in);
        EXPECT_EQ(w.status_code, 404);
        check(w.sent_headers);

        auto r2 = Get("unknown.test");
        r2.Header("Accept", accept);
        MemoryAsyncWriter got(io.get_executor());
        EXPECT_FALSE(entries[i]->StartAsync(got, r2.in));
        EXPECT_EQ(got.status, 404);
        check(got.headers);
      }
    }
  }
}

}  // namespace
}  // namespace tolvu::proxy
