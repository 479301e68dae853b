#pragma once
// Stored WAF rules ("/waf/rules/<ruleId>") and the adopted feed version
// ("/waf/ruleset-version") in the replicated database, and the reload that
// turns the current sources into the active ruleset: stored rules when any
// exist, else the seed, else an empty ruleset.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "models/waf_rule.hpp"
#include "waf/ruleset.hpp"

namespace tolvu::store {
class Database;
}

namespace tolvu::waf {

class WafEngine;

inline constexpr std::string_view kWafRulesPrefix = "/waf/rules/";
inline constexpr std::string_view kWafRulesetVersionKey = "/waf/ruleset-version";

class RuleStore {
 public:
  // The database may come and go (a reopen); null means not available.
  using DbSource = std::function<std::shared_ptr<store::Database>()>;
  explicit RuleStore(DbSource db) : db_(std::move(db)) {}

  // The stored rules in key order; fails without a database or on a listing error.
  Result<std::vector<models::WafRule>> List() const;
  // Validates, then creates or replaces the rule. A rule id holding "/" is
  // refused: it would be stored where neither the listing nor a delete finds it.
  Status Save(models::WafRule& rule) const;
  Status Delete(std::string_view rule_id) const;
  // The adopted feed version; "" when absent or unreadable.
  std::string StoredVersion() const;
  Status SetStoredVersion(std::string_view version) const;

 private:
  DbSource db_;
};

// Builds the active ruleset from the store (or the seed) and publishes it.
void ReloadRuleset(const RuleStore& store, WafEngine& engine);

// Saves the document's rules in order, stopping at the first failure ("failed
// to save rule <id>: ..."; earlier ones stay saved, nothing is reloaded);
// then records the version and reloads.
Status AdoptRuleset(const RuleStore& store, WafEngine& engine, RulesetDocument doc);

}  // namespace tolvu::waf
