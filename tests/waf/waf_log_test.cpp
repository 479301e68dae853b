/*
 * Pins down the text form of WAF log entries and the queue behind them: entries are formatted,
 * parsed back and matched against a host, then a WafLog runs from Start to Stop, once with a path
 * and once without.
 */
#include "waf/waf_log.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tolvu::waf {
namespace {

Time At() { return Time::FromUnixNano(int64_t{1798358102} * 1'000'000'000); }  // 27 Dec 2026 07:55:02 UTC

// Expected stamps carry the offset +0000, so the zone is pinned before a line is formatted.
TEST(WafLog, LineFormat) {
  test::ScopedTz utc("UTC");
  WafLogEntry empty;
  empty.time = At();
  empty.action = "block";
  EXPECT_EQ(FormatWafLogLine(empty), "- - - - [27/Dec/2026:07:55:02 +0000] \"- -\" block \"-\" \"-\" -");

  // The initialiser is positional: address, method, host, path. The line puts the host ahead of
  // the address, and the reason comes last without quotes, so its spaces simply run on to the end.
  WafLogEntry blocked{At(), "198.51.100.7", "GET", "shop.example", "/a b", "block", "", "", "analyzer: score 100"};
  EXPECT_EQ(
      FormatWafLogLine(blocked),
      "shop.example 198.51.100.7 - - [27/Dec/2026:07:55:02 +0000] \"GET /a b\" block \"-\" \"-\" analyzer: score 100");
  WafLogEntry rule{At(), "198.51.100.7", "POST", "shop.example", "/x", "suspect", "xss-script-tag", "xss", ""};
  std::string line = FormatWafLogLine(rule);
  EXPECT_EQ(line,
            "shop.example 198.51.100.7 - - [27/Dec/2026:07:55:02 +0000] \"POST /x\" suspect \"xss-script-tag\" "
            "\"xss\" -");
  // The line ending must not end up in the last field: the reason comes back as "-", the
  // placeholder as written and not an empty string.
  auto rec = ParseWafLogLine(line + "\r\n");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->host, "shop.example");
  EXPECT_EQ(rec->client_ip, "198.51.100.7");
  EXPECT_EQ(rec->action, "suspect");
  EXPECT_EQ(rec->rule_id, "xss-script-tag");
  EXPECT_EQ(rec->category, "xss");
  EXPECT_EQ(rec->reason, "-");
  EXPECT_TRUE(WafLogLineMatchesDomain(line, "SHOP.example"));
  EXPECT_FALSE(WafLogLineMatchesDomain(line, "shop.example.org"));
  // Seven fields stop at the action, with no rule, category or reason, so there is no record.
  EXPECT_FALSE(ParseWafLogLine("a b c d [t] \"x\" block").has_value());
}

TEST(WafLog, WritesQueuedEntriesAndRotates) {
  test::TempDir dir;
  const std::string path = dir.File("logs/waf.log");
  {
    WafLog log;
    log.Enable(path, 300, std::chrono::seconds(30));
    log.Start();
    for (int i = 0; i < 5; ++i) {
      WafLogEntry e;
      e.client_ip = "198.51.100." + std::to_string(i);
      e.host = "h.example";
      e.method = "GET";
      e.path = "/p";
      e.action = "block";
      e.reason = "r";
      log.Record(e);
    }
    log.Stop();  // writes what is queued
  }
  std::string now = test::ReadFile(path), old = test::ReadFile(path + ".1");
  std::string all = old + now;
  EXPECT_FALSE(old.empty());  // five ~80-byte lines pass the 300-byte limit once
  // The space at the end of the needle makes the whole address match, not just its beginning.
  for (int i = 0; i < 5; ++i) EXPECT_NE(all.find("h.example 198.51.100." + std::to_string(i) + " "), std::string::npos);
  EXPECT_EQ(all.find("\n"), all.find("\r\n") + 1);
  size_t lines = 0;
  for (size_t p = all.find("\r\n"); p != std::string::npos; p = all.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 5u);
}

TEST(WafLog, DisabledLogDropsWhenFullWithoutWaiting) {
  WafLog log;
  log.Start();  // no path: nothing is written
  // The count of 10 is exact because nothing takes entries out meanwhile; a Record that waited for
  // room would hang this loop.
  for (size_t i = 0; i < kWafLogQueue + 10; ++i) log.Record(WafLogEntry{});
  EXPECT_EQ(log.Dropped(), 10u);
  log.Stop();
}

}  // namespace
}  // namespace tolvu::waf
