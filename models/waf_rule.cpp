/*
 * Maps firewall rules to their stored fields and checks that a rule is usable. Validate stops at
 * the first fault and words it through Invalid, which puts kPrefix in front; WafRuleErrorReason
 * takes the same prefix off again, so both must go on sharing that constant.
 */
#include "models/waf_rule.hpp"

#include <algorithm>

#include "foundation/strings.hpp"

namespace tolvu::models {

namespace {

constexpr std::string_view kPrefix = "invalid waf rule: ";

Status Invalid(std::string reason) { return Fail(Error(std::string(kPrefix) + reason, ErrorKind::kInvalidWafRule)); }

bool OneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

const FieldTable<WafRule>& WafRule::Fields() {
  static const FieldTable<WafRule> t = WithBaseFields<WafRule>({
      MakeField<WafRule, &WafRule::ruleId>("ruleId", "RuleID"),
      MakeField<WafRule, &WafRule::category>("category", "Category"),
      MakeField<WafRule, &WafRule::target>("target", "Target"),
      MakeField<WafRule, &WafRule::allOf>("allOf", "AllOf"),
      MakeField<WafRule, &WafRule::noneOf>("noneOf", "NoneOf", Omit::kEmpty),
      MakeField<WafRule, &WafRule::severity>("severity", "Severity"),
      MakeField<WafRule, &WafRule::inline_>("inline", "Inline", Omit::kEmpty),
      MakeField<WafRule, &WafRule::enabled>("enabled", "Enabled"),
      MakeField<WafRule, &WafRule::description>("description", "Description", Omit::kEmpty),
  });
  return t;
}

// Only ruleId is trimmed for its test, and the stored value stays untrimmed; a token of one space
// therefore passes. An empty noneOf is fine, and category is not checked.
Status WafRule::Validate() const {
  if (Trim(ruleId).empty()) return Invalid("ruleId is required");
  if (allOf.empty()) return Invalid("allOf must contain at least one token");
  for (const auto& t : allOf)
    if (t.empty()) return Invalid("allOf tokens must not be empty");
  for (const auto& t : noneOf)
    if (t.empty()) return Invalid("noneOf tokens must not be empty");
  // The comparison is exact and case-sensitive: "userAgent" passes, "useragent" is refused.
  if (!OneOf(target, {"any", "path", "query", "userAgent"})) return Invalid("invalid target: " + target);
  if (!OneOf(severity, {"low", "medium", "high"})) return Invalid("invalid severity: " + severity);
  return Ok();
}

// A message without the prefix comes back whole. The result is a copy, because the view points
// into the error's own text.
std::string WafRuleErrorReason(const Error& e) {
  std::string_view m = e.message();
  if (m.starts_with(kPrefix)) m.remove_prefix(kPrefix.size());
  return std::string(m);
}

}  // namespace tolvu::models
