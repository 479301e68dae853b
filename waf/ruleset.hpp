#pragma once
// The WAF's detection vocabulary compiled for matching: token rules, each
// looking at a part of the request for tokens that must and must not occur.
// A Ruleset is immutable once built; its tokens are searched by automata
// compiled once, so a request costs one pass over each text whatever the
// number of rules.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "models/waf_rule.hpp"
#include "waf/token_automaton.hpp"

namespace tolvu::waf {

inline constexpr size_t kMaxInlineRules = 32;

enum class RuleTarget : uint8_t { kAny, kPath, kQuery, kUserAgent };

struct CompiledWafRule {
  std::string rule_id;
  std::string category;
  std::string target;
  std::string severity;
  std::string description;
  bool inline_ = false;
  std::vector<std::string> all_of;   // folded
  std::vector<std::string> none_of;  // folded

  RuleTarget target_kind = RuleTarget::kAny;
  std::vector<uint32_t> all_ids;  // token ids in the automaton of its set
  std::vector<uint32_t> none_ids;
  std::vector<uint32_t> inline_all_ids;  // same, in the inline automaton
  std::vector<uint32_t> inline_none_ids;
};

// A whole ruleset as the seed and the rule feed carry it.
struct RulesetDocument {
  std::string version;
  std::vector<models::WafRule> rules;
};

class Ruleset {
 public:
  Ruleset() = default;

  const std::string& version() const { return version_; }
  size_t Count() const { return rules_.size(); }
  size_t InlineCount() const { return inline_.size(); }
  const std::vector<CompiledWafRule>& rules() const { return rules_; }
  // Indexes into rules(), in source order.
  const std::vector<uint32_t>& inline_rules() const { return inline_; }

  // The request check's match: the first inline rule whose every allOf token
  // occurs in one of the four texts and no noneOf token in any. Allocates nothing.
  const CompiledWafRule* MatchInline(std::string_view host, std::string_view path, std::string_view query,
                                     std::string_view user_agent) const;
  // The analyzer's match: every rule whose target text (for "any": path,
  // query or user agent, each alone) holds all allOf and no noneOf tokens.
  std::vector<const CompiledWafRule*> MatchAll(std::string_view path, std::string_view query,
                                               std::string_view user_agent) const;

 private:
  friend struct RulesetBuilder;
  std::string version_;
  std::vector<CompiledWafRule> rules_;
  std::vector<uint32_t> inline_;
  TokenAutomaton inline_tokens_;
  TokenAutomaton all_tokens_;
};

struct CompiledRuleset {
  std::shared_ptr<const Ruleset> ruleset;
  int demoted = 0;  // inline rules beyond the cap, kept for the analyzer only
};

// Skips disabled and invalid rules; rules keep their order.
CompiledRuleset CompileRuleset(std::string version, const std::vector<models::WafRule>& rules);

// An empty ruleset with version "empty": it matches nothing.
std::shared_ptr<const Ruleset> EmptyRuleset();

// Whether a folded token occurs in text, comparing A-Z without case. An
// empty token never matches.
bool ContainsFoldedToken(std::string_view text, std::string_view folded_token);

// One rule at a time, straight from the definition; the compiled matchers
// must agree with these.
const CompiledWafRule* MatchInlinePlain(const Ruleset& rs, std::string_view host, std::string_view path,
                                        std::string_view query, std::string_view user_agent);
std::vector<const CompiledWafRule*> MatchAllPlain(const Ruleset& rs, std::string_view path, std::string_view query,
                                                  std::string_view user_agent);

// The ruleset carried in the program, decoded without validation.
Result<RulesetDocument> LoadSeedRuleset();
std::string_view SeedRulesetJson();

// Decodes a feed document and keeps its valid rules only; a rule without
// "enabled" is enabled. Errors: "malformed ruleset: ..." and
// "ruleset contains no valid rules".
Result<RulesetDocument> ParseRulesetDocument(std::string_view bytes);

// URL query-component unescaping ("%XX" decoded, "+" becomes a space); the
// input itself when it is empty or holds a bad escape.
std::string UnescapeOrSelf(std::string_view s);

}  // namespace tolvu::waf
