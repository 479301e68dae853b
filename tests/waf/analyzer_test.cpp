/*
 * Runs access-log lines through the analyzer and checks which sources end up on the engine's
 * blocklist, for how long and why. Lines go in either directly through Feed or through a log file
 * in a temporary directory that AnalyzeNewLines reads. Engine and analyzer share one hand-moved
 * clock, so block times can be compared exactly. Scores, offenses and entries carry over between
 * the steps of a test, so the order of its steps matters.
 */
#include "waf/analyzer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/mesh/mesh_log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "waf/waf_engine.hpp"

namespace tolvu::waf {
namespace {

using namespace std::chrono_literals;
using mesh::test::LogCapture;

mesh::IpAddr Ip(std::string_view s) { return mesh::IpAddr::Parse(s).value(); }

// One access-log line as the proxy writes it.
std::string Line(std::string_view ip, std::string_view target, int status = 200, std::string_view ua = "Mozilla/5.0") {
  // The timestamp is fixed: the tests move time through now_ alone, and windows and expiry are
  // expected to follow that clock.
  return fmt::format("shop.example {} - - [27/Dec/2026:08:15:02 +0000] \"GET {} HTTP/1.1\" {} 512 \"-\" \"{}\" p1\r\n",
                     ip, target, status, ua);
}

// Builds a blocking engine with the seed rules and an analyzer on top of it. The callbacks read
// now_ and protected_ on each call, so a test can change either after construction. The engine is
// declared before the analyzer that is given it, so it is destroyed after it.
class AnalyzerTest : public ::testing::Test {
 protected:
  AnalyzerTest() {
    WafSettings s;
    s.blocking = true;
    s.allowlist = ParseAllowlist({"192.0.2.128/25"});
    engine_ = std::make_unique<WafEngine>(std::move(s), [this] { return now_; });
    auto doc = LoadSeedRuleset().value();
    // The rule ids the tests expect, such as sqli-sleep, come from this seed set.
    engine_->SetRuleset(CompileRuleset(doc.version, doc.rules).ruleset);
    AnalyzerOptions o;
    o.log_path = dir_.File("proxy.log");
    o.clock = [this] { return now_; };
    o.protected_addresses = [this] { return protected_; };
    analyzer_ = std::make_unique<Analyzer>(*engine_, o);
  }
  void Append(const std::string& text, const std::string& name = "proxy.log") {
    // Append mode also creates the file when it is missing, which the rotation test relies on
    // after its rename.
    std::ofstream(dir_.File(name), std::ios::app) << text;
  }
  // Scores lines straight away, as one pass would.
  void Feed(const std::vector<std::string>& lines) { analyzer_->AnalyzeLines(lines); }
  std::optional<BlockInfo> Entry(std::string_view key) {
    // Matches the key text exactly. Entries for a network are keyed by its first address, without
    // a prefix length.
    for (auto& e : engine_->blocklist().Entries())
      if (e.key == key) return e;
    return std::nullopt;
  }
  Duration Left(const BlockInfo& e) { return Duration(e.expires_at - now_); }

  test::TempDir dir_;
  // Nanoseconds: 1.8e9 seconds times 1e9 is 1.8e18, which still fits in int64_t.
  int64_t now_ = int64_t{1'800'000'000} * 1'000'000'000;
  std::vector<mesh::IpAddr> protected_;
  std::unique_ptr<WafEngine> engine_;
  std::unique_ptr<Analyzer> analyzer_;
};

TEST_F(AnalyzerTest, OffenseLadder) {
  // The fifth offense repeats 24h because the ladder stops there.
  const Duration want[] = {5min, 30min, 6h, 24h, 24h};
  for (auto d : want) {
    Feed({Line("198.51.100.7", "/a?q=../../etc")});  // traversal-dotdot, high
    auto e = Entry("198.51.100.7");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(Left(*e), d);
    EXPECT_EQ(e->rule_id, "traversal-dotdot");
    EXPECT_EQ(e->reason, "analyzer: score 100 crossed threshold");
    // An hour is short enough for the count to keep growing, even when the previous block, such as
    // the 6h one, is still running.
    now_ += Duration(1h).count();
  }
  EXPECT_EQ(Entry("198.51.100.7")->offense_count, 5);
  // A day and more without offenses starts the ladder again.
  now_ += Duration(25h).count();
  // The loop's last step added an hour, so this comes 26 hours after the fifth offense.
  Feed({Line("198.51.100.7", "/a?q=../../etc")});
  EXPECT_EQ(Entry("198.51.100.7")->offense_count, 1);
  EXPECT_EQ(Left(*Entry("198.51.100.7")), 5min);
}

TEST_F(AnalyzerTest, ScoresAccumulateWithinTheWindow) {
  // Four of these matches reach 120, so each is worth 30: three give 90 and stay below the
  // threshold, which a single high match worth 100 crosses.
  std::vector<std::string> medium(3, Line("198.51.100.8", "/s?x=sleep(1)"));  // sqli-sleep, medium
  Feed(medium);
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.8")));
  Feed({Line("198.51.100.8", "/s?x=sleep(2)")});
  auto e = Entry("198.51.100.8");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->reason, "analyzer: score 120 crossed threshold");
  EXPECT_EQ(e->rule_id, "sqli-sleep");

  // Points older than the window are forgotten.
  now_ += Duration(1h).count();
  // The first block lasted 5 minutes and has expired by now, so a blocked address below could come
  // just from these new points.
  Feed(medium);
  now_ += Duration(301s).count();
  // If the earlier 90 points still counted, this line would bring the score to 120 and block the
  // address.
  Feed({Line("198.51.100.8", "/s?x=sleep(3)")});
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.8")));

  // Two IPv6 addresses of one /64 share one score.
  Feed({Line("2001:db8:1:2::1", "/s?x=sleep(1)"), Line("2001:db8:1:2::2", "/s?x=sleep(1)"),
        Line("2001:db8:1:2::3", "/s?x=sleep(1)")});
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("2001:db8:1:2::9")));
  Feed({Line("2001:db8:1:2::4", "/s?x=sleep(1)")});
  // The address ending in ::9 sent nothing; it is blocked because the entry covers the whole /64.
  EXPECT_TRUE(engine_->blocklist().IsBlocked(Ip("2001:db8:1:2::9")));
  EXPECT_TRUE(Entry("2001:db8:1:2::").has_value());
}

TEST_F(AnalyzerTest, NotFoundBurstBlocksAsBruteForce) {
  // Eight 404s for one path must not block, which shows that repeats of a path are not counted
  // like distinct ones.
  std::vector<std::string> same(8, Line("198.51.100.9", "/missing", 404));
  Feed(same);
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.9")));
  std::vector<std::string> distinct;
  for (int i = 0; i < 7; ++i) distinct.push_back(Line("198.51.100.9", fmt::format("/m{}", i), 404));
  Feed(distinct);  // with "/missing": eight distinct paths
  auto e = Entry("198.51.100.9");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->rule_id, "brute-force");
}

TEST_F(AnalyzerTest, ExemptAndAllowlistedSourcesAreNotBlockedAndStartAgain) {
  LogCapture cap("debug");
  // One address is private and the other lies in the fixture's allowlist. Each line scores 100, so
  // both cross the threshold.
  Feed({Line("10.1.2.3", "/a?q=../../x"), Line("192.0.2.200", "/a?q=../../x")});
  std::string out = cap.Take();
  EXPECT_NE(out.find("Analyzer: source 10.1.2.3 crossed threshold but is allowlisted/private, not blocking"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("source 192.0.2.200 crossed threshold"), std::string::npos);
  EXPECT_EQ(engine_->blocklist().Count(), 0u);
  // The score restarted at 0: three medium matches stay below the threshold.
  Feed(std::vector<std::string>(3, Line("192.0.2.200", "/s?x=sleep(1)")));
  EXPECT_EQ(engine_->blocklist().Count(), 0u);
}

TEST_F(AnalyzerTest, SubnetEscalation) {
  LogCapture cap("info");
  Feed({Line("203.0.113.5", "/.env"), Line("203.0.113.9", "/.env")});
  // This address sent nothing, so it can be blocked just through its network. Two offenders are
  // not enough for that.
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("203.0.113.77")));
  Feed({Line("203.0.113.200", "/.env")});
  EXPECT_NE(cap.Take().find("Analyzer: subnet escalation blocked prefix 203.0.113.0/24 (3 offenders)"),
            std::string::npos);
  EXPECT_EQ(engine_->blocklist().BlockReason(Ip("203.0.113.77")).value_or(""),
            "analyzer: subnet escalation, 3 offenders");
  auto net = Entry("203.0.113.0");
  ASSERT_TRUE(net.has_value());
  // A network's first block is 30 minutes, against 5 for a single address.
  EXPECT_EQ(Left(*net), 30min);

  // IPv6: three /64 sources of one /48.
  Feed({Line("2001:db8:5:1::1", "/.env"), Line("2001:db8:5:2::1", "/.env"), Line("2001:db8:5:3::1", "/.env")});
  // A fourth /64 that sent nothing, inside the same /48; the next check uses a neighboring /48.
  EXPECT_TRUE(engine_->blocklist().IsBlocked(Ip("2001:db8:5:ffff::1")));
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("2001:db8:6::1")));

  // Offenders older than 30 minutes are forgotten at the end of a pass.
  Feed({Line("198.51.100.1", "/.env"), Line("198.51.100.2", "/.env")});
  now_ += Duration(31min).count();
  analyzer_->AnalyzeNewLines();  // no log file: just the pruning
  // Counting the two offenders from 31 minutes ago, this would be the third and would block the
  // /24.
  Feed({Line("198.51.100.3", "/.env")});
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.99")));
}

TEST_F(AnalyzerTest, EscalationSparesNetworksHoldingProtectedAddresses) {
  protected_ = {Ip("198.51.100.1")};  // this server, say
  Feed({Line("198.51.100.5", "/.env"), Line("198.51.100.6", "/.env"), Line("198.51.100.7", "/.env")});
  EXPECT_TRUE(engine_->blocklist().IsBlocked(Ip("198.51.100.7")));
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.1")));
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.50")));
  // A network holding an allowlisted prefix is not escalated either.
  Feed({Line("192.0.2.1", "/.env"), Line("192.0.2.2", "/.env"), Line("192.0.2.3", "/.env")});
  // The offenders lie outside the allowlisted upper half, so they are blocked themselves, though
  // their /24 is not.
  EXPECT_TRUE(engine_->blocklist().IsBlocked(Ip("192.0.2.3")));
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("192.0.2.4")));
  EXPECT_FALSE(Entry("192.0.2.0").has_value());
  // A protected source itself is never blocked.
  Feed({Line("198.51.100.1", "/.env")});
  EXPECT_FALSE(engine_->blocklist().IsBlocked(Ip("198.51.100.1")));
}

TEST_F(AnalyzerTest, ParsesEscapedFieldsAndSkipsBadLines) {
  Append(Line("198.51.100.20", "/q?x=%3Cscript%3E"));                     // decoded before matching
  // The doubled backslashes put the literal text \x22 into the log, as a proxy writes a quote
  // inside a quoted field.
  Append(Line("198.51.100.21", "/", 200, "sqlmap/1.7\\x22 \\x5b\\x5d"));  // escaped quote and brackets
  Append("shop.example 198.51.100.22, 10.0.0.1 - - [x] \"GET / HTTP/1.1\" 200 1 \"-\" \"a\" p\r\n");  // forwarded list
  Append("too few fields\r\n");
  Append(Line("not-an-ip", "/"));
  Append(Line("198.51.100.23", "/.env" + std::string(1100000, 'x')));  // over the line limit: skipped
  Append(Line("198.51.100.24", "/.git/config"));
  analyzer_->AnalyzeNewLines();
  // value_or turns a missing entry into a failed comparison, so the remaining checks still run.
  EXPECT_EQ(Entry("198.51.100.20").value_or(BlockInfo{}).rule_id, "xss-script-tag");
  EXPECT_EQ(Entry("198.51.100.21").value_or(BlockInfo{}).rule_id, "scanner-ua-sqlmap");
  EXPECT_TRUE(engine_->blocklist().IsBlocked(Ip("198.51.100.24")));  // read past the over-long line
  EXPECT_FALSE(Entry("198.51.100.23").has_value());
  auto st = analyzer_->Stats();
  // The good lines are those from .20, .21 and .24. The forwarded list, the short line, the bad
  // address and the over-long line make up the four bad ones.
  EXPECT_EQ(st.lines, 3u);
  EXPECT_EQ(st.bad_lines, 4u);
  EXPECT_EQ(ParseAccessLogLine(Line("198.51.100.1", "/p?q", 404, "-"))->user_agent, "");
  EXPECT_EQ(ParseAccessLogLine(Line("198.51.100.1", "/p?q", 404))->status, 404);
  // The \x20 becomes a space and the doubled backslash a single one, while the unknown escape \q
  // is kept as it stands.
  EXPECT_EQ(UnescapeLogField("a\\x20b\\\\c\\q"), "a b\\c\\q");
}

TEST_F(AnalyzerTest, RotationAndTruncationNeitherRereadNorSkip) {
  Append(Line("198.51.100.30", "/"));
  Append("shop.example 198.51.100.31 - - [x] \"GET / HTTP/1.1\" 200");  // being written
  analyzer_->AnalyzeNewLines();
  // The unfinished line has no newline yet, so it counts as neither read nor bad until the rest
  // arrives.
  EXPECT_EQ(analyzer_->Stats().lines, 1u);
  Append(" 1 \"-\" \"a\" p\r\n");  // completed
  analyzer_->AnalyzeNewLines();
  EXPECT_EQ(analyzer_->Stats().lines, 2u);
  EXPECT_EQ(analyzer_->Stats().bad_lines, 0u);

  // Lines appended just before the rotation are read from the ".1" file.
  Append(Line("198.51.100.32", "/"));
  ASSERT_EQ(std::rename(dir_.File("proxy.log").c_str(), dir_.File("proxy.log.1").c_str()), 0);
  Append(Line("198.51.100.33", "/"));
  analyzer_->AnalyzeNewLines();
  // Two lines were counted before; the pass adds one from the renamed file and one from the new
  // log.
  EXPECT_EQ(analyzer_->Stats().lines, 4u);
  analyzer_->AnalyzeNewLines();
  // A second pass finds nothing new, so the rotated file's tail is not read twice.
  EXPECT_EQ(analyzer_->Stats().lines, 4u);

  // Truncated in place: read again from the start.
  { std::ofstream(dir_.File("proxy.log"), std::ios::trunc); }
  analyzer_->AnalyzeNewLines();
  EXPECT_EQ(analyzer_->offset(), 0);
  Append(Line("198.51.100.34", "/.env"));
  analyzer_->AnalyzeNewLines();
  // The counter runs on across the truncation: four earlier lines plus this one.
  EXPECT_EQ(analyzer_->Stats().lines, 5u);
  EXPECT_TRUE(engine_->blocklist().IsBlocked(Ip("198.51.100.34")));
}

}  // namespace
}  // namespace tolvu::waf
