#include "waf/waf_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/mesh/mesh_log_capture.hpp"

namespace tolvu::waf {
namespace {

using namespace std::chrono_literals;
using mesh::test::CountOccurrences;
using mesh::test::LogCapture;

mesh::IpAddr Ip(std::string_view s) { return mesh::IpAddr::Parse(s).value(); }

struct RecordingSink : WafLogSink {
  std::mutex mu;
  std::vector<WafLogEntry> entries;
  void Record(WafLogEntry e) override {
    std::lock_guard l(mu);
    entries.push_back(std::move(e));
  }
};

struct FakeClock {
  std::atomic<int64_t> now{int64_t{1'800'000'000} * 1'000'000'000};
  NanoClock Fn() {
    return [this] { return now.load(); };
  }
};

std::shared_ptr<const Ruleset> Seed() {
  auto doc = LoadSeedRuleset().value();
  return CompileRuleset(doc.version, doc.rules).ruleset;
}

struct Fixture {
  explicit Fixture(bool blocking, std::vector<std::string> allow = {}) {
    WafSettings s;
    s.blocking = blocking;
    s.allowlist = ParseAllowlist(allow);
    engine = std::make_unique<WafEngine>(std::move(s), clock.Fn());
    engine->SetRuleset(Seed());
    sink = std::make_shared<RecordingSink>();
    engine->SetLogSink(sink);
  }
  proxy::WafVerdict Get(std::string_view ip, std::string_view path, std::string_view query = "",
                        std::string_view ua = "curl-ish") {
    return engine->Check(Ip(ip), "GET", "shop.example", path, query, ua);
  }
  FakeClock clock;
  std::unique_ptr<WafEngine> engine;
  std::shared_ptr<RecordingSink> sink;
};

TEST(WafCheck, BlocklistHitsInBothModes) {
  Fixture blocking(true, {"198.51.100.0/24"});
  blocking.engine->blocklist().Block(Ip("198.51.100.7"), 5min, "analyzer: score 100 crossed threshold", "x", 1);
  auto v = blocking.Get("198.51.100.7", "/");
  EXPECT_EQ(v.action, 1);
  EXPECT_EQ(v.reason, "analyzer: score 100 crossed threshold");  // allowlisted, still blocked
  EXPECT_TRUE(v.rule_id.empty() && v.description.empty());
  // An IPv4-mapped client is the IPv4 address.
  EXPECT_EQ(blocking.Get("::ffff:198.51.100.7", "/").action, 1);
  ASSERT_EQ(blocking.sink->entries.size(), 2u);
  const auto& e = blocking.sink->entries[0];
  EXPECT_EQ(e.action, "block");
  EXPECT_EQ(e.client_ip, "198.51.100.7");
  EXPECT_EQ(e.host, "shop.example");
  EXPECT_EQ(e.reason, "analyzer: score 100 crossed threshold");
  EXPECT_TRUE(e.rule_id.empty());

  Fixture detect(false);
  detect.engine->blocklist().Block(Ip("198.51.100.7"), 5min, "r", "x", 1);
  EXPECT_FALSE(detect.Get("198.51.100.7", "/").Blocks());
  EXPECT_EQ(detect.engine->Counters().blocked, 1u);
  EXPECT_EQ(detect.engine->Counters().checks, 1u);
  EXPECT_TRUE(detect.sink->entries.empty());
}

TEST(WafCheck, InlineRulesOnDecodedTexts) {
  Fixture f(true);
  struct Case {
    const char* path;
    const char* query;
    const char* ua;
    const char* want;  // rule id, "" = allowed
  } cases[] = {
      {"/products", "page=2&sort=price", "Mozilla/5.0", ""},
      {"/items", "id=1%20%75nion%20select%201", "Mozilla/5.0", "sqli-union-select"},  // "u" encoded
      {"/union", "", "select-bot", "sqli-union-select"},
      {"/a", "q=%3Cscript%3E", "", "xss-script-tag"},
      {"/x/%2e%2e/%2e%2e/", "", "", "traversal-dotdot"},  // path decoded a second time
      {"/search", "q=50%", "", ""},                       // a bad escape is matched as written
  };
  for (const auto& c : cases) {
    auto v = f.Get("203.0.113.9", c.path, c.query, c.ua);
    EXPECT_EQ(v.rule_id, c.want) << c.path << "?" << c.query;
    EXPECT_EQ(v.Blocks(), *c.want != 0) << c.path;
    if (v.Blocks()) {
      EXPECT_EQ(v.action, 2);
      EXPECT_FALSE(v.description.empty());
    }
  }
  EXPECT_EQ(f.engine->Counters().suspect, 4u);
  ASSERT_EQ(f.sink->entries.size(), 4u);
  EXPECT_EQ(f.sink->entries[0].action, "suspect");
  EXPECT_EQ(f.sink->entries[0].rule_id, "sqli-union-select");
  EXPECT_EQ(f.sink->entries[0].category, "sqli");
  EXPECT_EQ(f.sink->entries[0].path, "/items");

  // A plus sign in the path is a space for matching.
  models::WafRule r;
  r.ruleId = "space";
  r.category = "t";
  r.target = "any";
  r.allOf = {"a b"};
  r.severity = "low";
  r.inline_ = true;
  r.enabled = true;
  f.engine->SetRuleset(CompileRuleset("db", {r}).ruleset);
  EXPECT_EQ(f.Get("203.0.113.9", "/a+b").rule_id, "space");
}

// A thread keeps the texts it last found clean: the same request asked
// again after a new ruleset, of another engine, or with any one text changed
// is scanned afresh, and a kept clean scan never hides a match.
TEST(WafCheck, RepeatedCleanRequestsStillMeetNewRulesAndOtherTexts) {
  auto rule = [](std::string id, std::string token) {
    models::WafRule r;
    r.ruleId = std::move(id);
    r.category = "t";
    r.target = "any";
    r.allOf = {std::move(token)};
    r.severity = "high";
    r.inline_ = true;
    r.enabled = true;
    return r;
  };
  Fixture a(true), b(true);
  b.engine->SetRuleset(CompileRuleset("b", {rule("b-ping", "ping")}).ruleset);
  struct Step {
    Fixture* f;
    const char* host;
    const char* path;
    const char* query;
    const char* ua;
    const char* reload;  // a token the engine's next ruleset looks for, before the check
    const char* want;    // rule id, "" = allowed
  } steps[] = {
      {&a, "shop.example", "/ping", "", "probe", nullptr, ""},
      {&a, "shop.example", "/ping", "", "probe", nullptr, ""},
      {&b, "shop.example", "/ping", "", "probe", nullptr, "b-ping"},  // the same texts, another engine
      {&a, "shop.example", "/ping", "", "probe", nullptr, ""},
      {&a, "shop.example", "/ping", "", "probe", "probe", "new-probe"},  // a new ruleset at once
      {&a, "shop.example", "/ping", "", "probe", "zzz", ""},
      {&a, "shop.example", "/ping", "", "probe-select-union", nullptr, ""},
      {&a, "shop.example", "/ping", "x=%3Cscript%3E", "probe", "script", "new-script"},
      {&a, "shop.example", "/ping", "", "probe", "zzz", ""},
      {&a, "shop.example", "/ping", "", "probeunion select", nullptr, ""},
      {&a, "zzz.example", "/ping", "", "probe", nullptr, "new-zzz"},  // the host alone changed
      {&a, "shop.example", "/pingzzz", "", "probe", nullptr, "new-zzz"},
      {&a, "shop.example", "/ping", "zzz", "probe", nullptr, "new-zzz"},
      {&a, "shop.example", "/ping", "", "probezzz", nullptr, "new-zzz"},
      {&a, "shop.example", "/ping", "", "probe", nullptr, ""},
      {&a, "shop.example", "/ping", "", "probe", "probe", "new-probe"},  // the old one gone, maybe its room reused
  };
  uint64_t scanned = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.reload)
      s.f->engine->SetRuleset(CompileRuleset("r", {rule(std::string("new-") + s.reload, s.reload)}).ruleset);
    auto v = s.f->engine->Check(Ip("203.0.113.9"), "GET", s.host, s.path, s.query, s.ua);
    EXPECT_EQ(v.rule_id, s.want) << "step " << i;
    EXPECT_EQ(v.Blocks(), *s.want != 0) << "step " << i;
    if (s.f == &a) ++scanned;
  }
  // Kept or not, every request is counted as scanned.
  EXPECT_EQ(a.engine->Counters().scanned, scanned);
}

TEST(WafCheck, AllowlistAndDetectOnly) {
  Fixture allow(true, {"203.0.113.0/24", "2001:db8::1", "not-an-address"});
  EXPECT_EQ(allow.engine->AllowlistSize(), 2u);
  EXPECT_FALSE(allow.Get("203.0.113.50", "/union/select").Blocks());
  EXPECT_FALSE(allow.Get("2001:db8::1", "/union/select").Blocks());
  EXPECT_TRUE(allow.Get("2001:db8::2", "/union/select").Blocks());
  EXPECT_EQ(allow.engine->Counters().suspect, 3u);

  Fixture detect(false);
  LogCapture cap("info");
  for (int i = 0; i < 45; ++i) EXPECT_FALSE(detect.Get("203.0.113.9", "/union/select").Blocks());
  std::string out = cap.Take();
  // Decisions 1, 21 and 41 are logged.
  EXPECT_EQ(CountOccurrences(out,
                             "waf: [detect-only] would block 203.0.113.9 for rule sqli-union-select (GET "
                             "/union/select)"),
            3)
      << out;
  EXPECT_EQ(detect.engine->Counters().suspect, 45u);
  EXPECT_TRUE(detect.sink->entries.empty());
}

TEST(WafCheck, AdaptiveSamplingFollowsTheLastBusySecond) {
  struct Case {
    int requests;
    int64_t every;
  } cases[] = {{1, 1}, {5000, 1}, {5001, 1}, {10000, 2}, {14999, 2}, {15000, 3}, {20000, 4}};
  for (const auto& c : cases) {
    Fixture f(true);
    for (int i = 0; i < c.requests; ++i) f.engine->ShouldScan();
    f.clock.now += Duration(1s).count();
    int scanned = 0;
    for (int i = 0; i < 400; ++i) scanned += f.engine->ShouldScan();
    EXPECT_EQ(f.engine->SampleEvery(), c.every) << c.requests;
    EXPECT_EQ(scanned, 400 / c.every) << c.requests;
    // A quiet second afterwards brings full scanning back.
    f.clock.now += Duration(5s).count();
    f.engine->ShouldScan();
    EXPECT_EQ(f.engine->SampleEvery(), 1) << c.requests;
  }
  // The blocklist is consulted on every request, sampled or not.
  Fixture f(true);
  f.engine->blocklist().Block(Ip("198.51.100.7"), 5min, "r", "x", 1);
  for (int i = 0; i < 20000; ++i) f.engine->ShouldScan();
  f.clock.now += Duration(1s).count();
  int blocked = 0, matched = 0;
  for (int i = 0; i < 100; ++i) {
    blocked += f.Get("198.51.100.7", "/union/select").action == 1;
    matched += f.Get("203.0.113.1", "/union/select").action == 2;
  }
  EXPECT_EQ(blocked, 100);
  // Blocklist hits return before sampling, so the step of 4 thins the 100 others.
  EXPECT_EQ(matched, 25);
  EXPECT_EQ(f.engine->Counters().scanned, 25u);
}

// Each thread counts apart; the totals and the busy second's rate are the
// sums over all of them.
TEST(WafCheck, CountsAndTheSamplingRateAddUpOverThreads) {
  Fixture f(true);
  f.engine->blocklist().Block(Ip("198.51.100.7"), 5min, "r", "x", 1);
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        (void)f.Get("198.51.100.7", "/");  // blocklisted: counted, never sampled
        (void)f.Get("203.0.113.1", "/union/select");
      }
    });
  }
  for (auto& t : threads) t.join();
  WafCounters c = f.engine->Counters();
  EXPECT_EQ(c.checks, uint64_t{2} * kThreads * kEach);
  EXPECT_EQ(c.blocked, uint64_t{kThreads} * kEach);
  // 12,000 requests in one second against a threshold of 5,000: none is
  // sampled out yet, and the next second scans one in two.
  EXPECT_EQ(c.scanned, uint64_t{kThreads} * kEach);
  EXPECT_EQ(c.suspect, uint64_t{kThreads} * kEach);
  f.clock.now += Duration(1s).count();
  (void)f.engine->ShouldScan();
  EXPECT_EQ(f.engine->SampleEvery(), 2);
}

// Run under ThreadSanitizer too: the check must see complete rulesets and
// blocklists while both are replaced and cleaned.
TEST(WafCheck, ConcurrentCheckAgainstReloadBlockAndCleanup) {
  Fixture f(true);
  auto seed = Seed();
  models::WafRule r;
  r.ruleId = "only";
  r.category = "t";
  r.target = "any";
  r.allOf = {"needle"};
  r.severity = "high";
  r.inline_ = true;
  r.enabled = true;
  auto other = CompileRuleset("db", {r}).ruleset;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int i = 0;
      while (!done.load()) {
        auto v = f.engine->Check(Ip("203.0.113." + std::to_string(1 + (i++ % 200))), "GET", "h",
                                 t % 2 ? "/needle" : "/union/select", "", "");
        // Either ruleset, or a block: never a half-built answer.
        bool ok = v.action == 1
                      ? !v.reason.empty()
                      : (v.action == 2 && (v.rule_id == "only" || v.rule_id == "sqli-union-select")) || v.action == 0;
        if (!ok) bad.fetch_add(1);
      }
    });
  }
  std::thread reloader([&] {
    for (int i = 0; i < 300; ++i) f.engine->SetRuleset(i % 2 ? seed : other);
  });
  std::thread blocker([&] {
    for (int i = 0; i < 300; ++i) {
      auto ip = Ip("203.0.113." + std::to_string(1 + i % 200));
      f.engine->blocklist().Block(ip, 1s, "stress", "x", 1);
      if (i % 3 == 0) f.engine->blocklist().Unblock(ip);
      if (i % 50 == 0) f.clock.now += Duration(2s).count();
    }
  });
  std::thread cleaner([&] {
    for (int i = 0; i < 100; ++i) f.engine->blocklist().Cleanup();
  });
  reloader.join();
  blocker.join();
  cleaner.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(f.engine->Counters().checks, 0u);
}

}  // namespace
}  // namespace tolvu::waf
