/*
 * Exercises RuleStore on a real database, together with the two functions that carry its rules
 * into the engine. Save and Delete change the database alone; the engine keeps its ruleset until
 * ReloadRuleset compiles the stored rules, or the seed when there are none. AdoptRuleset does the
 * whole sequence itself: it saves each rule, records the version and reloads.
 */
#include "waf/rule_store.hpp"

#include <gtest/gtest.h>

#include "store/database.hpp"
#include "tests/mesh/mesh_log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "waf/waf_engine.hpp"

namespace tolvu::waf {
namespace {

using mesh::test::LogCapture;

// The token is derived from the id, so "r01" looks for "tok-r01!". The closing "!" keeps one id's
// token from matching inside that of a longer id.
models::WafRule Rule(std::string id, bool inl = false, bool enabled = true) {
  models::WafRule r;
  r.ruleId = std::move(id);
  r.category = "t";
  r.target = "any";
  r.allOf = {"tok-" + r.ruleId + "!"};
  r.severity = "medium";
  r.inline_ = inl;
  r.enabled = enabled;
  return r;
}

class RuleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::OpenDatabase(dir_.File("db"), false, "test-server");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }
  test::TempDir dir_;
  std::shared_ptr<store::Database> db_;
  // The store asks the callback for the database when it needs it, so it can be constructed while
  // db_ is still null, before SetUp opens it.
  RuleStore store_{[this] { return db_; }};
  WafEngine engine_{WafSettings{}};
};

TEST_F(RuleStoreTest, StoredRulesReplaceTheSeedUntilTheLastIsDeleted) {
  ReloadRuleset(store_, engine_);
  EXPECT_EQ(engine_.ruleset()->version(), "seed-1");
  EXPECT_EQ(engine_.ruleset()->Count(), 125u);

  // A disabled rule alone is enough to replace the seed.
  auto off = Rule("off", true, false);
  ASSERT_TRUE(store_.Save(off));
  ReloadRuleset(store_, engine_);
  EXPECT_EQ(engine_.ruleset()->version(), "db");
  // The engine now runs no rules at all: the stored rule is disabled, yet its presence keeps the
  // seed out.
  EXPECT_EQ(engine_.ruleset()->Count(), 0u);

  auto on = Rule("on", true);
  ASSERT_TRUE(store_.Save(on));
  ReloadRuleset(store_, engine_);
  EXPECT_EQ(engine_.ruleset()->Count(), 1u);
  EXPECT_EQ(engine_.ruleset()->InlineCount(), 1u);

  ASSERT_TRUE(store_.Delete("off"));
  ASSERT_TRUE(store_.Delete("on"));
  ReloadRuleset(store_, engine_);
  EXPECT_EQ(engine_.ruleset()->version(), "seed-1");
  EXPECT_EQ(engine_.ruleset()->InlineCount(), 4u);
}

TEST_F(RuleStoreTest, InvalidRulesAreRefused) {
  auto bad = Rule("x");
  bad.severity = "extreme";
  auto s = store_.Save(bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid waf rule: invalid severity: extreme");
  // Apart from the slash in its id this rule is valid, so the id is what gets it refused. The
  // empty list below shows that neither attempt wrote anything.
  auto nested = Rule("a/b");
  EXPECT_FALSE(store_.Save(nested));
  auto listed = store_.List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(RuleStoreTest, InlineCapWarning) {
  for (int i = 0; i < 40; ++i) {
    // The zero-padded number makes key order equal numeric order; without it "r10" would sort
    // before "r2" and a different set would stay inline. 40 inline rules against a cap of 32 leave
    // 8 to demote.
    auto r = Rule(fmt::format("r{:02}", i), true);
    ASSERT_TRUE(store_.Save(r));
  }
  LogCapture cap("warn");
  ReloadRuleset(store_, engine_);
  std::string out = cap.Take();
  EXPECT_NE(out.find("waf: 8 rules exceeded the inline cap (32) and were demoted to analyzer-only"), std::string::npos)
      << out;
  EXPECT_EQ(engine_.ruleset()->Count(), 40u);
  EXPECT_EQ(engine_.ruleset()->InlineCount(), 32u);
  // Listing order is key order: r00..r31 stay inline.
  EXPECT_EQ(engine_.ruleset()->rules()[engine_.ruleset()->inline_rules().back()].rule_id, "r31");
}

TEST_F(RuleStoreTest, AdoptionStopsAtTheFirstFailedSaveAndKeepsTheOldRuleset) {
  ReloadRuleset(store_, engine_);
  auto before = engine_.ruleset();
  ASSERT_TRUE(store_.SetStoredVersion("v1"));
  // The slash makes the third save fail. "fourth" is valid, so its absence from the list shows
  // that adoption stopped there, while "first" and "second" stay stored without a rollback.
  RulesetDocument doc{"v2", {Rule("first"), Rule("second"), Rule("th/ird"), Rule("fourth")}};
  auto s = AdoptRuleset(store_, engine_, doc);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to save rule th/ird: ")) << s.error().message();
  EXPECT_EQ(engine_.ruleset(), before);  // not reloaded
  EXPECT_EQ(store_.StoredVersion(), "v1");
  auto listed = store_.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);

  // "first" replaces the stored rule with the same id and "fifth" is new, so with the leftover
  // "second" the store holds 3.
  RulesetDocument good{"v3", {Rule("first"), Rule("fifth")}};
  ASSERT_TRUE(AdoptRuleset(store_, engine_, good));
  EXPECT_EQ(store_.StoredVersion(), "v3");
  EXPECT_EQ(engine_.ruleset()->version(), "db");
  EXPECT_EQ(engine_.ruleset()->Count(), 3u);  // adoption never deletes "second"
}

TEST(RuleStoreNoDb, FailsClearlyAndRunsTheSeed) {
  RuleStore store([] { return std::shared_ptr<store::Database>(); });
  WafEngine engine{WafSettings{}};
  auto r = Rule("x");
  // The adoption error has no "failed to save rule" prefix, so the missing database is reported as
  // such and not as the failure of one rule.
  for (const auto& s : {store.Save(r), store.Delete("x"), AdoptRuleset(store, engine, {"v", {Rule("y")}})}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "waf: database not available");
  }
  EXPECT_EQ(store.StoredVersion(), "");
  ReloadRuleset(store, engine);
  EXPECT_EQ(engine.ruleset()->version(), "seed-1");
}

}  // namespace
}  // namespace tolvu::waf
