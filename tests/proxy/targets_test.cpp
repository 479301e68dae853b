#include "proxy/targets.hpp"

#include <gtest/gtest.h>

#include <set>

#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

class TargetsTest : public ::testing::Test {
 protected:
  void TearDown() override { cache_->Stop(); }
  test::TempDir dir_;
  std::unique_ptr<store::Cache> cache_ = store::NewCache(4, 1 << 20, dir_.path());
  TargetHealth health_{cache_.get()};
};

TEST_F(TargetsTest, RoundRobinVisitsAllAndPutsUnhealthyLast) {
  std::vector<std::string> c = {"a", "b", "c"};
  std::set<size_t> starts;
  for (int64_t slot = 0; slot < 6; ++slot) {
    auto o = OrderTargets(cache_.get(), health_, "p", c, "round-robin", slot * 10'000'000 + 3);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(std::set<size_t>(o.begin(), o.end()).size(), 3u);
    EXPECT_EQ(o[0], static_cast<size_t>(slot % 3));
    starts.insert(o[0]);
  }
  EXPECT_EQ(starts.size(), 3u);
  health_.MarkUnhealthy("p", "b");
  for (int64_t slot = 0; slot < 6; ++slot)
    EXPECT_EQ(OrderTargets(cache_.get(), health_, "p", c, "round_robin", slot * 10'000'000).back(), 1u);
  // Marks belong to one proxy.
  EXPECT_TRUE(health_.IsHealthy("q", "b"));
}

TEST_F(TargetsTest, FailoverKeepsOrderAndRemembersItFiveSeconds) {
  std::vector<std::string> c = {"A", "B", "C"};
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p1", c, "primary_failover", 0), (std::vector<size_t>{0, 1, 2}));
  health_.MarkUnhealthy("p2", "A");
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p2", c, "primary_failover", 0), (std::vector<size_t>{1, 2, 0}));
  health_.MarkHealthy("p2", "A");
  EXPECT_TRUE(health_.IsHealthy("p2", "A"));
  // The remembered order holds although A recovered.
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p2", c, "primary_failover", 0), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p2", {"x"}, "primary_failover", 0), (std::vector<size_t>{0}));
  EXPECT_TRUE(OrderTargets(cache_.get(), health_, "p2", {}, "primary_failover", 0).empty());
}

TEST(BuildTargetUrl, Table) {
  struct Case {
    std::string target, path, uri;
    bool keep_path, keep_query;
    std::string want;
  } cases[] = {
      {"10.0.0.5:8080/api", "/users", "/users?x=1", true, true, "http://10.0.0.5:8080/api/users?x=1"},
      {"https://b.example", "/users", "/users?x=1", true, false, "https://b.example/users"},
      {"b.example/fixed", "/users", "/users?x=1", false, true, "http://b.example/fixed?x=1"},
      {"b.example", "/u", "/u", true, true, "http://b.example/u"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildTargetUrl(c.target, c.path, c.uri, c.keep_path, c.keep_query), c.want) << c.target;
}

TEST(ForwardHeaders, RequestSideDropsHopByHopInternalAndConnectionNamed) {
  http::Header in;
  in.Add("Accept", "text/html");
  in.Add("Cookie", "a=1");
  in.Add("Connection", "keep-alive, X-Secret");
  in.Add("X-Secret", "hop");
  in.Add("Keep-Alive", "timeout=5");
  in.Add("Proxy-Connection", "keep-alive");
  in.Add("Transfer-Encoding", "chunked");
  in.Add("Te", "trailers");
  in.Add("Upgrade", "h2c");
  in.Add("Alt-Svc", "x");
  in.Add("Host", "client.example");
  in.Add("Content-Length", "5");
  in.Add("Molvex-Recursions", "7");
  in.Add("Molvex-Anything", "x");
  http::Header out;
  CopyProxyHeaders(in, out);
  std::vector<std::string> names;
  for (const auto& [n, v] : out) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Cookie"}));

  // A websocket upgrade keeps Upgrade and Connection.
  http::Header ws;
  ws.Add("Upgrade", "websocket");
  ws.Add("Connection", "Upgrade");
  http::Header wout;
  CopyProxyHeaders(ws, wout);
  EXPECT_EQ(wout.Get("Upgrade"), "websocket");
  EXPECT_EQ(wout.Get("Connection"), "Upgrade");
}

TEST(ForwardHeaders, HopByHopNamesInAnySpellingAndNothingElse) {
  for (std::string_view name :
       {"Keep-Alive", "keep-alive", "Proxy-Authenticate", "PROXY-AUTHENTICATE", "Proxy-Authorization", "TE", "Te", "te",
        "Trailer", "trailer", "Transfer-Encoding", "transfer-encoding", "Connection", "CONNECTION", "Proxy-Connection"})
    EXPECT_TRUE(IsHopByHopHeader(name)) << name;
  // Names of the same lengths, and the longer and shorter neighbours.
  for (std::string_view name : {"", "T", "TF", "Tes", "Trailers", "Trailex", "Keep-Alivf", "Connectiom", "Connections",
                                "Proxy-Connectiom", "Transfer-Encodinh", "Proxy-Authenticatf", "Proxy-Authorizatiom",
                                "Content-Length", "Upgrade", "Date", "Set-Cookie", "Content-Type"})
    EXPECT_FALSE(IsHopByHopHeader(name)) << name;
}

TEST(ForwardHeaders, ResponseSideKeepsEveryCookie) {
  // Copied or moved, the client gets the same fields.
  for (bool move : {false, true}) {
    http::Header backend;
    backend.Add("Set-Cookie", "a=1");
    backend.Add("Set-Cookie", "b=2");
    backend.Add("Content-Type", "text/plain");
    backend.Add("Content-Length", "10");
    backend.Add("Connection", "close, X-Internal");
    backend.Add("X-Internal", "1");
    backend.Add("Transfer-Encoding", "chunked");
    backend.Add("Keep-Alive", "timeout=5");
    backend.Add("Etag", "\"v1\"");
    http::Header out;
    out.Set("Content-Type", "application/octet-stream");
    out.Add("Set-Cookie", "early=0");
    out.Set("Alt-Svc", "h3=\":443\"");
    if (move)
      MoveResponseHeaders(backend, out);
    else
      CopyResponseHeaders(backend, out);
    EXPECT_EQ(*out.Values("Set-Cookie"), (std::vector<std::string>{"early=0", "a=1", "b=2"})) << move;
    EXPECT_EQ(*out.Values("Content-Type"), (std::vector<std::string>{"text/plain"})) << move;
    EXPECT_EQ(out.Get("Etag"), "\"v1\"") << move;
    EXPECT_EQ(out.Get("Alt-Svc"), "h3=\":443\"") << move;
    EXPECT_EQ(out.size(), 4u) << move;
    for (std::string gone : {"Content-Length", "Connection", "X-Internal", "Transfer-Encoding", "Keep-Alive"})
      EXPECT_FALSE(out.Has(gone)) << gone << " " << move;
    // Moved, nothing of the backend's map is left behind.
    if (move) {
      EXPECT_TRUE(backend.empty());
    }
  }
}

TEST(ForwardHeaders, MovedAnswerCarriesTheLengthAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> backend;  // the backend's Content-Length values
    std::string before;                // set on the client's map first, "" for none
    int64_t length;
    std::string want;  // "" for no field
  };
  const std::vector<Case> cases = {
      {"kept as sent", {"10"}, "", 10, "10"},
      {"leading zero", {"010"}, "", 10, "10"},
      {"repeated", {"10", "10"}, "", 10, "10"},
      {"differs", {"99"}, "", 10, "10"},
      {"none sent", {}, "", 5, "5"},
      {"over one set before", {"10"}, "7", 10, "10"},
      {"no length", {"10"}, "", -1, ""},
      {"no length, one set before", {}, "7", -1, "7"},
  };
  for (const auto& c : cases) {
    http::Header backend;
    backend.Add("Date", "Fri, 01 Jan 2027 00:00:00 GMT");
    for (const auto& v : c.backend) backend.Add("Content-Length", v);
    backend.Add("Server", "origin");
    http::Header out;
    out.Set("Alt-Svc", "h3=\":443\"");
    if (!c.before.empty()) out.Set("Content-Length", c.before);
    MoveResponseHeaders(backend, out, c.length);
    std::vector<std::string> names;
    for (const auto& [n, v] : out) names.push_back(n);
    std::vector<std::string> want_names = {"Alt-Svc", "Content-Length", "Date", "Server"};
    if (c.want.empty()) want_names.erase(want_names.begin() + 1);
    EXPECT_EQ(names, want_names) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(*out.Values("Content-Length"), (std::vector<std::string>{c.want})) << c.name;
    }
    EXPECT_EQ(out.Get("Server"), "origin") << c.name;
    EXPECT_TRUE(backend.empty()) << c.name;
  }
}

TEST(ForwardHeaders, ForwardedFromTheDecidedAddress) {
  http::Header out;
  SetForwardedHeaders(out, "Molvex Tolvu/2", "203.0.113.7", "Shop.test:8080", true);
  EXPECT_EQ(out.Get("X-Forwarded-For"), "203.0.113.7");
  EXPECT_EQ(out.Get("X-Forwarded-Host"), "Shop.test:8080");
  EXPECT_EQ(out.Get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(out.Get("Molvex-Server"), "Molvex Tolvu/2");
  http::Header copied;
  copied.Add("X-Forwarded-For", "198.51.100.1");
  copied.Add("X-Forwarded-For", "dropped");
  SetForwardedHeaders(copied, "s", "203.0.113.7", "h", false);
  EXPECT_EQ(*copied.Values("X-Forwarded-For"), (std::vector<std::string>{"203.0.113.7"}));
  EXPECT_EQ(copied.Get("X-Forwarded-Proto"), "http");
}

TEST(ForwardChecks, RecursionFramingPortsAndNames) {
  http::Header h;
  EXPECT_EQ(RecursionCount(h), 0);
  h.Set("Molvex-Recursions", "2");
  EXPECT_EQ(RecursionCount(h), 2);
  h.Set("Molvex-Recursions", "x1");
  EXPECT_EQ(RecursionCount(h), 0);

  http::Header both;
  both.Add("Content-Length", "3");
  both.Add("Transfer-Encoding", "chunked");
  EXPECT_FALSE(CheckFraming(both));
  http::Header two;
  two.Add("Content-Length", "3");
  two.Add("Content-Length", "4");
  EXPECT_FALSE(CheckFraming(two));
  http::Header same;
  same.Add("Content-Length", "3");
  same.Add("Content-Length", "3");
  EXPECT_TRUE(CheckFraming(same));

  EXPECT_EQ(StripDefaultPort("a:443", true), "a");
  EXPECT_EQ(StripDefaultPort("a:443", false), "a:443");
  EXPECT_EQ(StripDefaultPort("a:80", false), "a");
  EXPECT_EQ(StripDefaultPort("[::1]:80", false), "[::1]");
  EXPECT_EQ(StripDefaultPort("a:8080", false), "a:8080");

  EXPECT_EQ(ServerletIdFromTarget("serverlet-abc"), "abc");
  EXPECT_EQ(ServerletIdFromTarget("http://serverlet-abc:8080/x"), "abc");
  EXPECT_EQ(ServerletIdFromTarget("serverlet-abc.local"), "");
  EXPECT_EQ(ServerletIdFromTarget("10.0.0.1"), "");
  EXPECT_EQ(VolumeTargetName("volume-site"), "site");
  EXPECT_EQ(VolumeTargetName("https://volume-site/x"), "site");
}

}  // namespace
}  // namespace tolvu::proxy
