#pragma once
// WafRule: one firewall rule, "/waf/rules/" + ruleId. Decoding applies no
// defaults (a missing "enabled" is false).

#include <string>
#include <vector>

#include "models/base_model.hpp"

namespace tolvu::models {

class WafRule : public Record<WafRule> {
 public:
  static constexpr std::string_view kSchemaName = "WafRule";

  std::string ruleId;
  std::string category;  // "sqli", "xss", "traversal", "rce", "scanner", ...
  std::string target;    // "path", "query", "userAgent", "any"
  std::vector<std::string> allOf;
  std::vector<std::string> noneOf;  // left out when empty
  std::string severity;             // "low", "medium", "high"
  bool inline_ = false;             // "inline"; left out when false
  bool enabled = false;
  std::string description;  // left out when empty

  static const FieldTable<WafRule>& Fields();
  KeyPath KeyParts() const { return {{"/waf/rules/", ruleId, "ruleId"}}; }

  // The first fault, as an ErrorKind::kInvalidWafRule error reading
  // "invalid waf rule: " + reason.
  Status Validate() const;
};

// The reason alone ("ruleId is required") of an error from Validate.
std::string WafRuleErrorReason(const Error& e);

}  // namespace tolvu::models
