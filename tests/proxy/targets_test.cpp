/*
 * Pins down how the proxy orders its targets, builds the backend URL and rewrites headers in both
 * directions. The fixture gives the ordering tests a cache and a TargetHealth over that same
 * cache, so marks set through health_ show in what OrderTargets returns. The header tests fill
 * small maps, run one function and compare what is left, often with its order. MoveResponseHeaders
 * is held to written tables first and then to CopyResponseHeaders on generated input, so a rule
 * changed in one of the two has to change in the other.
 */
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
  // Member order matters: the cache needs the directory's path and health_ needs the cache's
  // pointer. Destruction runs the other way round, so the directory outlives the cache that was
  // given its path.
  std::unique_ptr<store::Cache> cache_ = store::NewCache(4, 1 << 20, dir_.path());
  TargetHealth health_{cache_.get()};
};

TEST_F(TargetsTest, RoundRobinVisitsAllAndPutsUnhealthyLast) {
  std::vector<std::string> c = {"a", "b", "c"};
  std::set<size_t> starts;
  for (int64_t slot = 0; slot < 6; ++slot) {
    // The last argument is the time, and the start moves on once per 10,000,000 units of it. Slot
    // 4 passes 40,000,003, which is still slot 4, and 4 % 3 = 1 puts "b" first; the extra 3 shows
    // that the position inside a slot does not matter.
    auto o = OrderTargets(cache_.get(), health_, "p", c, "round-robin", slot * 10'000'000 + 3);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(std::set<size_t>(o.begin(), o.end()).size(), 3u);
    EXPECT_EQ(o[0], static_cast<size_t>(slot % 3));
    starts.insert(o[0]);
  }
  EXPECT_EQ(starts.size(), 3u);
  // "b" is index 1 and would start slots 1 and 4, yet it has to come last in each of the six. The
  // strategy is spelled with an underscore here and with a hyphen above.
  health_.MarkUnhealthy("p", "b");
  for (int64_t slot = 0; slot < 6; ++slot)
    EXPECT_EQ(OrderTargets(cache_.get(), health_, "p", c, "round_robin", slot * 10'000'000).back(), 1u);
  // Marks belong to one proxy.
  EXPECT_TRUE(health_.IsHealthy("q", "b"));
}

TEST_F(TargetsTest, FailoverKeepsOrderAndRemembersItFiveSeconds) {
  std::vector<std::string> c = {"A", "B", "C"};
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p1", c, "primary_failover", 0), (std::vector<size_t>{0, 1, 2}));
  // A second proxy id keeps this part apart from the order already asked for under p1. With "A"
  // marked, the healthy targets keep their relative order and index 0 moves behind them.
  health_.MarkUnhealthy("p2", "A");
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p2", c, "primary_failover", 0), (std::vector<size_t>{1, 2, 0}));
  health_.MarkHealthy("p2", "A");
  EXPECT_TRUE(health_.IsHealthy("p2", "A"));
  // The remembered order holds although A recovered.
  EXPECT_EQ(OrderTargets(cache_.get(), health_, "p2", c, "primary_failover", 0), (std::vector<size_t>{1, 2, 0}));
  // The order remembered for p2 holds indexes 0 to 2. Applied to a list of one it would point past
  // the end, so a list of another size must get a fresh order.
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
  // Connection names X-Secret, which makes an otherwise ordinary field belong to this hop alone.
  // The copy has to read this list before it can decide about the other fields.
  in.Add("Connection", "keep-alive, X-Secret");
  in.Add("X-Secret", "hop");
  in.Add("Keep-Alive", "timeout=5");
  in.Add("Proxy-Connection", "keep-alive");
  in.Add("Transfer-Encoding", "chunked");
  in.Add("Te", "trailers");
  // Upgrade goes here because its value is not websocket; the second half of the test has the
  // value that keeps it.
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

// Upgrade is among the names that must answer false, so the functions that drop it need a rule of
// their own besides this predicate. Near misses such as Keep-Alivf differ from a real name only in
// the last letter, which catches a check that stops at the length or a prefix.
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
    // The client's map already holds three fields, one for each outcome: Content-Type is replaced
    // by the backend's, Set-Cookie is added to, and Alt-Svc stays because the backend sent none.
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
    // Content-Type, Set-Cookie, Alt-Svc and Etag. The move is called without a length here, so its
    // default must drop the backend's Content-Length just as the copy does.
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
    // Negative means no length is asked for: the backend's value is dropped and one set before
    // stays. Otherwise this number is written out afresh, so a backend's "010" with length 10
    // becomes "10".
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
    // Added one by one, so the repeated row really holds two values under one name, and the merge
    // must reduce them to one.
    for (const auto& v : c.backend) backend.Add("Content-Length", v);
    backend.Add("Server", "origin");
    http::Header out;
    out.Set("Alt-Svc", "h3=\":443\"");
    if (!c.before.empty()) out.Set("Content-Length", c.before);
    MoveResponseHeaders(backend, out, c.length);
    std::vector<std::string> names;
    for (const auto& [n, v] : out) names.push_back(n);
    std::vector<std::string> want_names = {"Alt-Svc", "Content-Length", "Date", "Server"};
    // Index 1 is Content-Length. Rows that want no such field must not show it even as an empty
    // entry.
    if (c.want.empty()) want_names.erase(want_names.begin() + 1);
    EXPECT_EQ(names, want_names) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(*out.Values("Content-Length"), (std::vector<std::string>{c.want})) << c.name;
    }
    EXPECT_EQ(out.Get("Server"), "origin") << c.name;
    EXPECT_TRUE(backend.empty()) << c.name;
  }
}

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A field listed with no values adds nothing, since only the inner loop calls Add.
http::Header HeaderOf(const Fields& fields) {
  http::Header h;
  for (const auto& [name, values] : fields)
    for (const auto& v : values) h.Add(name, v);
  return h;
}

// Keeps the order of iteration, so comparing two results checks where each field sits as well as
// its values. Expected lists must therefore be written in sorted order.
Fields FieldsOf(const http::Header& h) {
  Fields out;
  for (const auto& [name, values] : h) out.emplace_back(name, std::vector<std::string>(values.begin(), values.end()));
  return out;
}

TEST(ForwardHeaders, MergedInOnePassByEveryRule) {
  struct Case {
    const char* name;
    Fields backend;
    Fields before;  // the client's map before the merge
    // Zero is a real length and yields "Content-Length: 0"; only a negative one leaves the field
    // to the other rules.
    int64_t length;
    // When empty, Molvex-Cache is merged like an ordinary field and the backend's HIT beats a MISS
    // set before. When set, it replaces both.
    std::string cache_state;
    Fields want;
  };
  const Fields nginx = {{"Accept-Ranges", {"bytes"}},
                        {"Connection", {"keep-alive"}},
                        {"Content-Length", {"3"}},
                        {"Content-Type", {"text/plain"}},
                        {"Date", {"d"}},
                        {"Etag", {"\"e\""}},
                        {"Server", {"origin"}}};
  // Several rows are about room and position, which a merge in place can get wrong. In the last
  // one the backend brings four fields and keeps only Zed, while five were set before, so the
  // result of six is larger than the map it came from. Vary and Set-Cookie show the two ways to
  // treat a shared name: Vary takes the backend's values alone, Set-Cookie keeps the early ones in
  // front.
  const std::vector<Case> cases = {
      {"common answer: Alt-Svc takes the place Connection leaves",
       nginx,
       {{"Alt-Svc", {"h3"}}},
       3,
       "BYPASS",
       {{"Accept-Ranges", {"bytes"}},
        {"Alt-Svc", {"h3"}},
        {"Content-Length", {"3"}},
        {"Content-Type", {"text/plain"}},
        {"Date", {"d"}},
        {"Etag", {"\"e\""}},
        {"Molvex-Cache", {"BYPASS"}},
        {"Server", {"origin"}}}},
      {"nothing set before, nothing dropped", {{"A", {"1"}}, {"B", {"2"}}}, {}, -1, "", {{"A", {"1"}}, {"B", {"2"}}}},
      {"empty backend", {}, {{"Alt-Svc", {"h3"}}, {"X", {"1"}}}, -1, "", {{"Alt-Svc", {"h3"}}, {"X", {"1"}}}},
      {"both empty", {}, {}, -1, "", {}},
      {"fields set before go first, between and last",
       {{"B", {"b"}}, {"D", {"d"}}},
       {{"A", {"a"}}, {"C", {"c"}}, {"E", {"e"}}},
       -1,
       "",
       {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}, {"E", {"e"}}}},
      {"every hop-by-hop field, Upgrade and the named ones go",
       {{"Connection", {"close, X-Private, keep-alive"}},
        {"Date", {"d"}},
        {"Keep-Alive", {"timeout=5"}},
        {"Proxy-Authenticate", {"Basic"}},
        {"Proxy-Connection", {"keep-alive"}},
        {"Te", {"trailers"}},
        {"Trailer", {"X"}},
        {"Transfer-Encoding", {"chunked"}},
        {"Upgrade", {"h2c"}},
        {"X-Private", {"1"}},
        {"Zed", {"z"}}},
       {{"Alt-Svc", {"h3"}}},
       -1,
       "",
       {{"Alt-Svc", {"h3"}}, {"Date", {"d"}}, {"Zed", {"z"}}}},
      {"the backend wins a name both have",
       {{"Content-Type", {"text/html"}}, {"Vary", {"Accept"}}},
       {{"Content-Type", {"application/octet-stream"}}, {"Vary", {"Origin", "Cookie"}}},
       -1,
       "",
       {{"Content-Type", {"text/html"}}, {"Vary", {"Accept"}}}},
      {"cookies set before go first",
       {{"Date", {"d"}}, {"Set-Cookie", {"a=1", "b=2"}}},
       {{"Alt-Svc", {"h3"}}, {"Set-Cookie", {"early=0"}}},
       -1,
       "",
       {{"Alt-Svc", {"h3"}}, {"Date", {"d"}}, {"Set-Cookie", {"early=0", "a=1", "b=2"}}}},
      {"a field the backend loses keeps the one set before",
       {{"Connection", {"close"}}, {"Date", {"d"}}},
       {{"Connection", {"upgrade"}}},
       -1,
       "",
       {{"Connection", {"upgrade"}}, {"Date", {"d"}}}},
      {"no length: the backend's goes and one set before stays",
       {{"Content-Length", {"10"}}, {"Date", {"d"}}},
       {{"Content-Length", {"7"}}},
       -1,
       "",
       {{"Content-Length", {"7"}}, {"Date", {"d"}}}},
      {"a length replaces repeated and differing values",
       {{"Content-Length", {"10", "11"}}, {"Date", {"d"}}},
       {{"Content-Length", {"7"}}},
       4,
       "",
       {{"Content-Length", {"4"}}, {"Date", {"d"}}}},
      {"a length the backend did not send is added in its place",
       {{"Accept-Ranges", {"bytes"}}, {"Date", {"d"}}},
       {{"Alt-Svc", {"h3"}}},
       0,
       "",
       {{"Accept-Ranges", {"bytes"}}, {"Alt-Svc", {"h3"}}, {"Content-Length", {"0"}}, {"Date", {"d"}}}},
      {"our cache state over the backend's and the one set before",
       {{"Date", {"d"}}, {"Molvex-Cache", {"HIT"}}, {"Server", {"s"}}},
       {{"Molvex-Cache", {"MISS"}}},
       -1,
       "BYPASS",
       {{"Date", {"d"}}, {"Molvex-Cache", {"BYPASS"}}, {"Server", {"s"}}}},
      {"without a cache state the backend's stands",
       {{"Molvex-Cache", {"HIT"}}},
       {{"Molvex-Cache", {"MISS"}}},
       -1,
       "",
       {{"Molvex-Cache", {"HIT"}}}},
      {"many set before, most of the backend's dropped",
       {{"Connection", {"close"}}, {"Keep-Alive", {"1"}}, {"Te", {"x"}}, {"Zed", {"z"}}},
       {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"Y", {"y"}}, {"Zz", {"zz"}}},
       -1,
       "",
       {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"Y", {"y"}}, {"Zed", {"z"}}, {"Zz", {"zz"}}}},
  };
  for (const auto& c : cases) {
    http::Header backend = HeaderOf(c.backend);
    http::Header out = HeaderOf(c.before);
    MoveResponseHeaders(backend, out, c.length, c.cache_state);
    EXPECT_EQ(FieldsOf(out), c.want) << c.name;
    EXPECT_TRUE(backend.empty()) << c.name;
    // The result is still a map: every name is found where it sorts.
    for (const auto& [name, values] : c.want) EXPECT_TRUE(out.Has(name)) << c.name << " " << name;
  }
}

TEST(ForwardHeaders, MergeInPlaceMatchesTheCopy) {
  // The merge in place gives what the copy gives with the length and the
  // cache state set after it, for any mix of fields kept, dropped and set before.
  const std::vector<std::string> names = {"Accept-Ranges",
                                          "Alt-Svc",
                                          "Cache-Control",
                                          "Connection",
                                          "Content-Length",
                                          "Content-Type",
                                          "Date",
                                          "Etag",
                                          "Keep-Alive",
                                          "Molvex-Cache",
                                          "Server",
                                          "Set-Cookie",
                                          "Transfer-Encoding",
                                          "Vary",
                                          "X-A",
                                          "X-B",
                                          "Zed"};
  // A fixed start gives the same rounds on each run, so a failing round number can be reproduced.
  // It must not be zero, because shifts and xors of zero stay zero.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    http::Header backend, before;
    for (size_t i = 0; i < names.size(); ++i) {
      // One number drives three choices. With r = 15 both backend tests hold (15 % 3 = 0, 15 % 7 =
      // 1) and the field gets two values; with r = 8 only "b2" is added. The shift by 8 takes
      // other bits for the client's map, so its fields do not simply follow the backend's.
      uint64_t r = next();
      if (r % 3 == 0) backend.Add(names[i], "b" + std::to_string(round) + "." + std::to_string(i));
      if (r % 7 == 1) backend.Add(names[i], "b2");
      if ((r >> 8) % 4 == 0) before.Add(names[i], "p" + std::to_string(i));
    }
    // Connection may already hold up to two values from the loop, so the names can sit in a later
    // value. The field itself is spelled Zed, which makes both functions face a difference in
    // case.
    if (next() % 4 == 0) backend.Add("Connection", "X-A, zed");
    // -1 stands twice, so about half of the rounds ask for no length.
    const int64_t lengths[] = {-1, -1, 0, 17};
    const int64_t length = lengths[next() % 4];
    const std::string state = next() % 2 ? "BYPASS" : "";
    http::Header copied = before;
    // The copy has to run first, since the move empties the backend's map.
    CopyResponseHeaders(backend, copied);
    // Repeats by hand what the move does with its last two arguments. A negative length or an
    // empty state is skipped, which leaves whatever the copy decided.
    if (length >= 0) copied.Set("Content-Length", std::to_string(length));
    if (!state.empty()) copied.Set("Molvex-Cache", state);
    http::Header moved = before;
    MoveResponseHeaders(backend, moved, length, state);
    ASSERT_EQ(FieldsOf(moved), FieldsOf(copied)) << "round " << round << " length " << length << " " << state;
    ASSERT_TRUE(backend.empty());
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
  // Two values are present beforehand, and both must give way to the decided address; appending to
  // them would pass on what the client claimed.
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
  // A value that is not a number counts as 0, the same as a missing field.
  h.Set("Molvex-Recursions", "x1");
  EXPECT_EQ(RecursionCount(h), 0);

  http::Header both;
  both.Add("Content-Length", "3");
  both.Add("Transfer-Encoding", "chunked");
  // Two ways to tell where the body ends contradict each other, so the request is refused. Below,
  // 3 and 4 are refused for the same reason, while 3 sent twice leaves only one reading and
  // passes.
  EXPECT_FALSE(CheckFraming(both));
  http::Header two;
  two.Add("Content-Length", "3");
  two.Add("Content-Length", "4");
  EXPECT_FALSE(CheckFraming(two));
  http::Header same;
  same.Add("Content-Length", "3");
  same.Add("Content-Length", "3");
  EXPECT_TRUE(CheckFraming(same));

  // The flag picks which port is the default, 443 when true and 80 when false, so a:443 keeps its
  // port without it. In [::1]:80 only the colon after the bracket starts a port.
  EXPECT_EQ(StripDefaultPort("a:443", true), "a");
  EXPECT_EQ(StripDefaultPort("a:443", false), "a:443");
  EXPECT_EQ(StripDefaultPort("a:80", false), "a");
  EXPECT_EQ(StripDefaultPort("[::1]:80", false), "[::1]");
  EXPECT_EQ(StripDefaultPort("a:8080", false), "a:8080");

  EXPECT_EQ(ServerletIdFromTarget("serverlet-abc"), "abc");
  // Scheme, port and path are cut before the prefix is taken off, leaving "abc". A dot in the
  // host, as in serverlet-abc.local, makes it an ordinary name and gives an empty id.
  EXPECT_EQ(ServerletIdFromTarget("http://serverlet-abc:8080/x"), "abc");
  EXPECT_EQ(ServerletIdFromTarget("serverlet-abc.local"), "");
  EXPECT_EQ(ServerletIdFromTarget("10.0.0.1"), "");
  EXPECT_EQ(VolumeTargetName("volume-site"), "site");
  EXPECT_EQ(VolumeTargetName("https://volume-site/x"), "site");
}

}  // namespace
}  // namespace tolvu::proxy
