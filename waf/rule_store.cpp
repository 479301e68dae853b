/*
 * Reads and writes rules through whatever database the source returns at that moment, and rebuilds
 * the engine's ruleset from them. Each RuleStore method asks for the database anew and holds the
 * shared pointer until it returns. AdoptRuleset saves rules first, then the version, then reloads,
 * so a failed save leaves the old version in place and the next fetch tries again.
 */
#include "waf/rule_store.hpp"

#include "foundation/log.hpp"
#include "models/repository.hpp"
#include "store/database.hpp"
#include "waf/waf_engine.hpp"

namespace tolvu::waf {

namespace {
// ReloadRuleset and AdoptRuleset recognize a missing database by comparing this exact text, so the
// methods must return it without a prefix.
constexpr std::string_view kNoDatabase = "waf: database not available";
}

Result<std::vector<models::WafRule>> RuleStore::List() const {
  auto db = db_ ? db_() : nullptr;
  if (!db) return Fail(std::string(kNoDatabase));
  return models::Repository<models::WafRule>(*db).List(kWafRulesPrefix);
}

Status RuleStore::Save(models::WafRule& rule) const {
  auto db = db_ ? db_() : nullptr;
  if (!db) return Fail(std::string(kNoDatabase));
  if (auto s = rule.Validate(); !s) return s;
  if (rule.ruleId.find('/') != std::string::npos) return Fail("invalid waf rule: ruleId must not contain \"/\"");
  return models::Repository<models::WafRule>(*db).Upsert(rule);
}

Status RuleStore::Delete(std::string_view rule_id) const {
  auto db = db_ ? db_() : nullptr;
  if (!db) return Fail(std::string(kNoDatabase));
  return models::Repository<models::WafRule>(*db).Delete(std::string(kWafRulesPrefix) + std::string(rule_id));
}

std::string RuleStore::StoredVersion() const {
  auto db = db_ ? db_() : nullptr;
  if (!db) return "";
  auto v = db->Get(kWafRulesetVersionKey);
  // The first test catches a failed read, the second an absent key.
  if (!v || !*v) return "";
  return **v;
}

Status RuleStore::SetStoredVersion(std::string_view version) const {
  auto db = db_ ? db_() : nullptr;
  if (!db) return Fail(std::string(kNoDatabase));
  return db->SetWithTTL(kWafRulesetVersionKey, version, 0);
}

void ReloadRuleset(const RuleStore& store, WafEngine& engine) {
  std::vector<models::WafRule> stored;
  if (auto listed = store.List()) {
    stored = std::move(*listed);
  } else if (listed.error().message() != kNoDatabase) {
    LogWarn("waf: failed to list rules from database: {}", listed.error().message());
  }
  CompiledRuleset compiled;
  // One stored rule is enough to keep the seed out, even if that rule is disabled.
  if (!stored.empty()) {
    compiled = CompileRuleset("db", stored);
  } else if (auto seed = LoadSeedRuleset()) {
    compiled = CompileRuleset(seed->version, seed->rules);
  } else {
    LogError("waf: failed to load embedded ruleset: {}", seed.error().message());
    // The engine is thus given a ruleset object on every path.
    compiled.ruleset = EmptyRuleset();
  }
  if (compiled.demoted > 0)
    LogWarn("waf: {} rules exceeded the inline cap ({}) and were demoted to analyzer-only", compiled.demoted,
            kMaxInlineRules);
  engine.SetRuleset(std::move(compiled.ruleset));
}

// Rules are only added or replaced by id; stored rules that the document does not mention remain
// and take part in the reload.
Status AdoptRuleset(const RuleStore& store, WafEngine& engine, RulesetDocument doc) {
  for (auto& rule : doc.rules) {
    if (auto s = store.Save(rule); !s) {
      if (s.error().message() == kNoDatabase) return s;
      return Failf("failed to save rule {}: {}", rule.ruleId, s.error().message());
    }
  }
  // The rules are what matters; a lost version only means one more adoption.
  (void)store.SetStoredVersion(doc.version);
  ReloadRuleset(store, engine);
  return Ok();
}

}  // namespace tolvu::waf
