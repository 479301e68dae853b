/*
 * Checks how rule documents are parsed and compiled and how the compiled ruleset matches requests.
 * Documents pass through LoadSeedRuleset or ParseRulesetDocument, and CompileRuleset turns their
 * rules into a Ruleset plus a count of demoted inline rules. MatchInline looks at the inline rules
 * and pools host, path, query and user agent, while MatchAll covers every compiled rule but tests
 * each text by itself and takes no host. A randomized test holds both against plain
 * one-rule-at-a-time matchers.
 */
#include "waf/ruleset.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace tolvu::waf {
namespace {

// Inline is the default here, so tests meant for the analyzer alone must pass false for inl.
models::WafRule Rule(std::string id, std::string target, std::vector<std::string> all,
                     std::vector<std::string> none = {}, bool inl = true, std::string severity = "high") {
  models::WafRule r;
  r.ruleId = std::move(id);
  r.category = "test";
  r.target = std::move(target);
  r.allOf = std::move(all);
  r.noneOf = std::move(none);
  r.severity = std::move(severity);
  r.inline_ = inl;
  r.enabled = true;
  return r;
}

// Maps "no match" to "", which lets a table of cases give the expected result as a plain string.
std::string IdOf(const CompiledWafRule* r) { return r ? r->rule_id : ""; }

// Keeps the order of the matches, so comparisons against the result check order as well as
// content.
std::vector<std::string> Ids(const std::vector<const CompiledWafRule*>& v) {
  std::vector<std::string> out;
  for (auto* r : v) out.push_back(r->rule_id);
  return out;
}

std::shared_ptr<const Ruleset> Seed() {
  auto doc = LoadSeedRuleset();
  EXPECT_TRUE(doc.has_value());
  return CompileRuleset(doc->version, doc->rules).ruleset;
}

// Pins the seed's totals, so adding, removing or retagging a seed rule means updating the numbers
// here. Each of the four maps adds up to the 125 rules; for tokens, 77 + 38 + 10.
TEST(SeedRuleset, CompilesToTheDocumentedShape) {
  auto doc = LoadSeedRuleset();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->version, "seed-1");
  auto compiled = CompileRuleset(doc->version, doc->rules);
  const auto& rs = *compiled.ruleset;
  EXPECT_EQ(rs.version(), "seed-1");
  EXPECT_EQ(rs.Count(), 125u);
  EXPECT_EQ(rs.InlineCount(), 4u);
  EXPECT_EQ(compiled.demoted, 0);

  std::map<std::string, int> category, target, severity, tokens;
  std::set<std::string> ids;
  for (const auto& r : rs.rules()) {
    ++category[r.category];
    ++target[r.target];
    ++severity[r.severity];
    // The token count is turned into a string so that this tally can share one map type with the
    // others.
    ++tokens[std::to_string(r.all_of.size())];
    EXPECT_TRUE(r.none_of.empty()) << r.rule_id;
    EXPECT_FALSE(r.description.empty()) << r.rule_id;
    // Folding a token again must change nothing: the compiled tokens are already in lower case,
    // the form ContainsFoldedToken is given in its own test.
    for (const auto& t : r.all_of) EXPECT_EQ(t, FoldAscii(t)) << r.rule_id;
    ids.insert(r.rule_id);
  }
  // A duplicate id would collapse in the set and make it smaller than the rule count.
  EXPECT_EQ(ids.size(), 125u);
  EXPECT_EQ(category, (std::map<std::string, int>{{"scanner", 44},
                                                  {"sqli", 19},
                                                  {"xss", 16},
                                                  {"traversal", 11},
                                                  {"cmdi", 9},
                                                  {"ssrf", 7},
                                                  {"rce", 6},
                                                  {"header_injection", 4},
                                                  {"nosqli", 3},
                                                  {"xxe", 3},
                                                  {"ssti", 3}}));
  EXPECT_EQ(target, (std::map<std::string, int>{{"any", 79}, {"path", 30}, {"userAgent", 14}, {"query", 2}}));
  EXPECT_EQ(severity, (std::map<std::string, int>{{"high", 83}, {"medium", 33}, {"low", 9}}));
  EXPECT_EQ(tokens, (std::map<std::string, int>{{"1", 77}, {"2", 38}, {"3", 10}}));

  std::vector<std::string> inline_ids;
  // inline_rules() holds indexes into rules(), not rules, and its order is part of the
  // expectation.
  for (auto i : rs.inline_rules()) inline_ids.push_back(rs.rules()[i].rule_id);
  EXPECT_EQ(inline_ids,
            (std::vector<std::string>{"sqli-union-select", "xss-script-tag", "rce-jndi-lookup", "traversal-dotdot"}));
  EXPECT_EQ(rs.rules()[0].description, "UNION-based SQL injection");
  EXPECT_EQ(rs.rules().back().rule_id, "xxe-parameter-entity");
}

// Tokens of one rule may be found in different texts, in any mix of the four. An empty want means
// that no inline rule matched, even if a rule for the analyzer would.
TEST(Ruleset, InlineMatchAcrossTheFourTexts) {
  auto rs = Seed();
  struct Case {
    const char* host;
    const char* path;
    const char* query;
    const char* ua;
    const char* want;
  } cases[] = {
      {"shop.example", "/", "", "Mozilla/5.0", ""},
      {"shop.example", "/items", "id=1 union select 1", "", "sqli-union-select"},
      {"shop.example", "/union", "", "select-agent", "sqli-union-select"},  // tokens in different texts
      {"shop.example", "/", "q=Select", "UNION", "sqli-union-select"},      // case folded
      {"shop.example", "/a/../../etc", "", "", "traversal-dotdot"},
      {"shop.example", "/", "x=<SCRIPT>alert(1)", "", "xss-script-tag"},
      {"shop.example", "/", "", "${jndi:ldap://x}", "rce-jndi-lookup"},
      {"shop.example", "/.env", "", "", ""},                      // a scanner rule, not inline
      {"union.example", "/", "", "select", "sqli-union-select"},  // the host counts too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdOf(rs->MatchInline(c.host, c.path, c.query, c.ua)), c.want)
        << c.host << " " << c.path << " " << c.query << " " << c.ua;
  }
}

TEST(Ruleset, AnalyzerMatchTestsEachTargetTextAlone) {
  auto compiled =
      CompileRuleset("t", {Rule("both", "any", {"union", "select"}, {}, false), Rule("p", "path", {"x"}, {}, false),
                           Rule("q", "query", {"x"}, {}, false), Rule("ua", "userAgent", {"x"}, {}, false),
                           Rule("host-none", "any", {"evil"}, {"trusted"}, true)});
  // A reference into the ruleset that compiled owns, so compiled has to stay alive for the whole
  // test.
  const auto& rs = *compiled.ruleset;
  // "any" needs both tokens in one text.
  EXPECT_EQ(Ids(rs.MatchAll("/union", "", "select")), std::vector<std::string>{});
  EXPECT_EQ(Ids(rs.MatchAll("/union-select", "", "")), std::vector<std::string>{"both"});
  // "q" and "ua" each find "x" in their own text, and the result lists them in the order the rules
  // were given.
  EXPECT_EQ(Ids(rs.MatchAll("", "x", "x")), (std::vector<std::string>{"q", "ua"}));  // empty path: "p" never
  EXPECT_EQ(Ids(rs.MatchAll("/x", "", "")), std::vector<std::string>{"p"});
  // noneOf in the host stops the inline match; the analyzer never sees the host.
  EXPECT_EQ(rs.MatchInline("trusted.example", "/evil", "", ""), nullptr);
  EXPECT_EQ(IdOf(rs.MatchInline("other.example", "/evil", "", "")), "host-none");
  // Being inline does not take a rule away from the analyzer: MatchAll reports it too.
  EXPECT_EQ(Ids(rs.MatchAll("/evil", "", "")), std::vector<std::string>{"host-none"});
  EXPECT_EQ(Ids(rs.MatchAll("/evil-trusted", "", "")), std::vector<std::string>{});
}

TEST(Ruleset, InlineCapDemotesTheExcessAndSkipsDisabledAndInvalid) {
  std::vector<models::WafRule> rules;
  // The closing "!" keeps tokens apart: "tok3!" is not contained in "/tok31!", so each path below
  // can match just one rule.
  for (int i = 0; i < 40; ++i) rules.push_back(Rule("r" + std::to_string(i), "any", {"tok" + std::to_string(i) + "!"}));
  auto disabled = Rule("off", "any", {"zzz"});
  disabled.enabled = false;
  auto bad_target = Rule("bad", "body", {"zzz"});
  auto empty_token = Rule("empty", "any", {""});
  // The three unusable rules go in near the front, where they would matter if they used up inline
  // slots: the cap would then be reached at r28. That r31 is still inline below shows they take
  // none.
  rules.insert(rules.begin() + 3, {disabled, bad_target, empty_token});
  auto compiled = CompileRuleset("db", rules);
  EXPECT_EQ(compiled.demoted, 8);
  EXPECT_EQ(compiled.ruleset->Count(), 40u);
  EXPECT_EQ(compiled.ruleset->InlineCount(), 32u);
  EXPECT_EQ(IdOf(compiled.ruleset->MatchInline("", "/tok31!", "", "")), "r31");
  EXPECT_EQ(compiled.ruleset->MatchInline("", "/tok32!", "", ""), nullptr);  // demoted
  // r39 is past the inline cap, but demotion costs it only the inline check; the analyzer still
  // finds it.
  EXPECT_EQ(Ids(compiled.ruleset->MatchAll("/tok39!", "", "")), std::vector<std::string>{"r39"});
  EXPECT_EQ(compiled.ruleset->MatchInline("", "/zzz", "", ""), nullptr);
  EXPECT_EQ(EmptyRuleset()->Count(), 0u);
  EXPECT_EQ(EmptyRuleset()->version(), "empty");
  EXPECT_EQ(EmptyRuleset()->MatchInline("a", "b", "c", "d"), nullptr);
}

// The compiled matchers must agree with the one-rule-at-a-time definition.
TEST(Ruleset, CompiledMatchersAgreeWithThePlainMatcherOnRandomInput) {
  // A fixed seed repeats the same input on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261231);
  // Few characters, in both cases, make short tokens turn up often in the random texts and put
  // case folding to work.
  const std::string alphabet = "abcABC./%";
  // Returns between min and max characters, both included. A min of 0, as used for the request
  // texts, also produces empty ones.
  auto word = [&](int min, int max) {
    std::string s(std::uniform_int_distribution<int>(min, max)(rng), ' ');
    for (auto& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  const char* targets[] = {"any", "path", "query", "userAgent"};
  int inline_hits = 0, all_hits = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<models::WafRule> rules;
    // Every 20th round uses many rules, so token sets span many 64-bit words.
    int n = round % 20 == 0 ? 1200 : std::uniform_int_distribution<int>(1, 40)(rng);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> all, none;
      int na = std::uniform_int_distribution<int>(1, 3)(rng);
      // After folding, the alphabet has 6 distinct characters, so tokens of up to 3 give at most 6
      // + 36 + 216 = 258 different ones. The large rounds allow 6 characters to get enough
      // distinct tokens for the wide sets they are meant to test.
      for (int k = 0; k < na; ++k) all.push_back(word(1, round % 20 == 0 ? 6 : 3));
      int nn = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int k = 0; k < nn; ++k) none.push_back(word(1, 3));
      // About half the rules ask to be inline, so the large rounds also run well past the inline
      // cap.
      rules.push_back(Rule("r" + std::to_string(i), targets[rng() % 4], all, none, rng() % 2 == 0));
    }
    auto rs = CompileRuleset("rnd", rules).ruleset;
    for (int q = 0; q < 100; ++q) {
      std::string host = word(0, 6), path = word(0, 12), query = word(0, 12), ua = word(0, 12);
      auto inl = rs->MatchInline(host, path, query, ua);
      // Compares rule pointers, so the compiled matcher must pick the same rule as the plain one,
      // not merely agree that something matched.
      ASSERT_EQ(inl, MatchInlinePlain(*rs, host, path, query, ua)) << host << "|" << path << "|" << query << "|" << ua;
      auto all = rs->MatchAll(path, query, ua);
      // The vectors must hold the same rules in the same order.
      ASSERT_EQ(all, MatchAllPlain(*rs, path, query, ua)) << path << "|" << query << "|" << ua;
      inline_hits += inl != nullptr;
      all_hits += !all.empty();
    }
  }
  // Both outcomes were exercised, so agreement means something.
  EXPECT_GT(inline_hits, 100);
  // There are 200 rounds of 100 requests, 20000 in total, so this bound demands more than 1000
  // requests without an inline match.
  EXPECT_LT(inline_hits, 19000);
  EXPECT_GT(all_hits, 100);
}

TEST(Ruleset, ContainsFoldedToken) {
  EXPECT_TRUE(ContainsFoldedToken("xxUnIoNxx", "union"));
  EXPECT_FALSE(ContainsFoldedToken("uni", "union"));
  // An empty token matches nothing, although an empty string is formally part of every text.
  // Otherwise a rule with such a token would hit every request.
  EXPECT_FALSE(ContainsFoldedToken("anything", ""));
  EXPECT_FALSE(ContainsFoldedToken("\xC3\x89", "\xC3\xA9"));  // only A-Z fold
}

// Plus signs are replaced in the raw text and not in the decoded result, so "%2B" stays "+" and
// does not become a space.
TEST(UnescapeOrSelf, QueryComponentRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},           {"a+b", "a b"}, {"%75nion", "union"}, {"%3Cscript", "<script"},
      {"100%", "100%"},    // bad escape: unchanged
      {"%zz+x", "%zz+x"},  // unchanged as a whole, plus sign included
      {"%2B", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeOrSelf(c.in), c.want) << c.in;
}

TEST(RulesetDocument, FeedDocumentsKeepValidRulesOnly) {
  // "b" has an unknown target and the last entry is not an object, so both are dropped without
  // failing the document. "c" is disabled but valid, so it is kept.
  auto ok = ParseRulesetDocument(R"({"version":"v7","rules":[
      {"ruleId":"a","category":"x","target":"path","allOf":["p"],"severity":"low"},
      {"ruleId":"b","category":"x","target":"nowhere","allOf":["p"],"severity":"low"},
      {"ruleId":"c","category":"x","target":"any","allOf":["q"],"severity":"high","enabled":false},
      "not a rule"]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->version, "v7");
  ASSERT_EQ(ok->rules.size(), 2u);
  EXPECT_EQ(ok->rules[0].ruleId, "a");
  EXPECT_TRUE(ok->rules[0].enabled);  // no "enabled": enabled
  EXPECT_EQ(ok->rules[1].ruleId, "c");
  EXPECT_FALSE(ok->rules[1].enabled);

  auto malformed = ParseRulesetDocument("{\"version\":");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().message().starts_with("malformed ruleset: ")) << malformed.error().message();
  // The sole rule has a blank id and no target or severity. A document left with no valid rule is
  // an error, not an empty ruleset.
  auto none = ParseRulesetDocument(R"({"version":"v","rules":[{"ruleId":" ","allOf":["x"]}]})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "ruleset contains no valid rules");
  // A missing "rules" list is refused as well.
  EXPECT_FALSE(ParseRulesetDocument(R"({"version":"v"})").has_value());
}

}  // namespace
}  // namespace tolvu::waf
