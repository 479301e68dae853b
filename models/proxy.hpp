#pragma once
// Proxy: one site of the reverse proxy, stored under "/proxies/" + domain
// ("*.example.com" under "/proxies/.example.com"; no case folding).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "models/base_model.hpp"

namespace tolvu::models {

// The condition of a rule; unset keys are left out of the JSON text.
struct RuleMatch {
  std::optional<int64_t> port;
  std::string host;
  std::string path;
  std::string method;

  static const FieldTable<RuleMatch>& Fields();
  static api::TypeRef SchemaType() { return SchemaTypeOf<RuleMatch>("RuleMatch"); }
};

// One action; every key but "type" is left out when unset.
struct RuleAction {
  std::string type;
  std::string description;
  std::string from;
  std::string to;
  std::optional<int64_t> statusCode;
  std::string key;
  std::string value;
  std::map<std::string, Json> metadata;

  static const FieldTable<RuleAction>& Fields();
  static api::TypeRef SchemaType() { return SchemaTypeOf<RuleAction>("RuleAction"); }
};

struct ProxyRule {
  RuleMatch if_;                 // "if"
  std::vector<RuleAction> then;  // "then"

  static const FieldTable<ProxyRule>& Fields();
  static api::TypeRef SchemaType() { return SchemaTypeOf<ProxyRule>("ProxyRule"); }
};

// The ten action types, exactly as written.
const std::vector<std::string>& RuleActionTypes();

inline constexpr std::string_view kProxyStatusActive = "active";
inline constexpr std::string_view kProxyStrategyRoundRobin = "round_robin";
inline constexpr std::string_view kProxyStrategyPrimaryFailover = "primary_failover";

class Proxy : public Record<Proxy> {
 public:
  static constexpr std::string_view kSchemaName = "Proxy";

  std::string status;  // "active", "inactive_for_legal_reasons", "inactive_for_payment_failure"
  std::string domain;
  std::string type;    // "http", "tcp", "udp"
  std::string target;  // one target or several separated by ","
  std::optional<int64_t> port;
  bool verifyTls = false;
  std::vector<ProxyRule> rules;
  bool preserveHost = false;
  bool preserveQuery = false;
  bool preservePath = false;
  bool preserveHeaders = false;
  std::string strategy;
  bool followRedirects = false;
  bool enforceHttps = false;
  bool compress = false;  // true after decoding a text without "compress"

  static const FieldTable<Proxy>& Fields();
  KeyPath KeyParts() const;
  void ApplyDefaults(const Json& decoded);

  // The split target list, computed once per object: later changes of
  // `target` on the same object are not seen.
  const std::vector<std::string>& GetTargets() const;

 private:
  mutable std::optional<std::vector<std::string>> targets_;
};

Proxy NewProxy(const std::string& domain, const std::string& type, const std::string& target);

// Checks the "rules" value of a request body; the first fault is the error.
Status ValidateProxyRules(const Json& rules);

}  // namespace tolvu::models
