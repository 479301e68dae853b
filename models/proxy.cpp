/*
 * Maps proxy sites and their rules to JSON, fills in defaults and checks rules sent as raw JSON.
 * The field tables tie members to JSON keys, and ApplyDefaults closes the gaps a decoded text
 * leaves. ValidateProxyRules works on the JSON rather than on ProxyRule objects, so its errors can
 * name the exact index; it relies on RuleActionTypes for the action names and on
 * CompilePathPattern for path conditions.
 */
#include "models/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "foundation/go_quote.hpp"
#include "foundation/strings.hpp"
#include "models/rule_path.hpp"

namespace tolvu::models {

// The table is a function-local static: built on the first call, with the language guarding
// against concurrent initialisation, then shared by reference. The other Fields functions here
// work the same way.
const FieldTable<RuleMatch>& RuleMatch::Fields() {
  static const FieldTable<RuleMatch> t = {
      MakeField<RuleMatch, &RuleMatch::port>("port", "Port", Omit::kEmpty),
      MakeField<RuleMatch, &RuleMatch::host>("host", "Host", Omit::kEmpty),
      MakeField<RuleMatch, &RuleMatch::path>("path", "Path", Omit::kEmpty),
      MakeField<RuleMatch, &RuleMatch::method>("method", "Method", Omit::kEmpty),
  };
  return t;
}

const FieldTable<RuleAction>& RuleAction::Fields() {
  static const FieldTable<RuleAction> t = {
      MakeField<RuleAction, &RuleAction::type>("type", "Type"),
      MakeField<RuleAction, &RuleAction::description>("description", "Description", Omit::kEmpty),
      MakeField<RuleAction, &RuleAction::from>("from", "From", Omit::kEmpty),
      MakeField<RuleAction, &RuleAction::to>("to", "To", Omit::kEmpty),
      MakeField<RuleAction, &RuleAction::statusCode>("statusCode", "StatusCode", Omit::kEmpty),
      MakeField<RuleAction, &RuleAction::key>("key", "Key", Omit::kEmpty),
      MakeField<RuleAction, &RuleAction::value>("value", "Value", Omit::kEmpty),
      MakeField<RuleAction, &RuleAction::metadata>("metadata", "Metadata", Omit::kEmpty),
  };
  return t;
}

const FieldTable<ProxyRule>& ProxyRule::Fields() {
  static const FieldTable<ProxyRule> t = {
      MakeField<ProxyRule, &ProxyRule::if_>("if", "If"),
      MakeField<ProxyRule, &ProxyRule::then>("then", "Then"),
  };
  return t;
}

const std::vector<std::string>& RuleActionTypes() {
  static const std::vector<std::string> types = {
      "rewrite",          "redirect",          "setRequestBody",      "setResponseBody",      "setRequestHeader",
      "setRequestMethod", "setResponseHeader", "deleteRequestHeader", "deleteResponseHeader", "setResponseStatusCode"};
  return types;
}

// The switches carry no Omit::kEmpty, so false is written out. For "compress" this matters:
// ApplyDefaults turns a missing key into true, so a false left out of the text would come back as
// true.
const FieldTable<Proxy>& Proxy::Fields() {
  static const FieldTable<Proxy> t = WithBaseFields<Proxy>({
      MakeField<Proxy, &Proxy::status>("status", "Status"),
      MakeField<Proxy, &Proxy::domain>("domain", "Domain"),
      MakeField<Proxy, &Proxy::type>("type", "Type"),
      MakeField<Proxy, &Proxy::target>("target", "Target"),
      MakeField<Proxy, &Proxy::port>("port", "Port", Omit::kEmpty),
      MakeField<Proxy, &Proxy::verifyTls>("verifyTls", "VerifyTls"),
      MakeField<Proxy, &Proxy::rules>("rules", "Rules"),
      MakeField<Proxy, &Proxy::preserveHost>("preserveHost", "PreserveHost"),
      MakeField<Proxy, &Proxy::preserveQuery>("preserveQuery", "PreserveQuery"),
      MakeField<Proxy, &Proxy::preservePath>("preservePath", "PreservePath"),
      MakeField<Proxy, &Proxy::preserveHeaders>("preserveHeaders", "PreserveHeaders"),
      MakeField<Proxy, &Proxy::strategy>("strategy", "Strategy"),
      MakeField<Proxy, &Proxy::followRedirects>("followRedirects", "FollowRedirects"),
      MakeField<Proxy, &Proxy::enforceHttps>("enforceHttps", "EnforceHttps"),
      MakeField<Proxy, &Proxy::compress>("compress", "Compress"),
  });
  return t;
}

// Only the "*" is cut and the dot stays, so "*.a.org" gives ".a.org" and cannot collide with the
// key of "a.org". The work is done on a copy; domain keeps its star.
KeyPath Proxy::KeyParts() const {
  std::string name = domain.starts_with("*.") ? domain.substr(1) : domain;
  return {{"/proxies/", std::move(name), "domain"}};
}

// Needs the decoded JSON as well as the object, because a compress of false could mean either
// "sent as false" or "not sent". A missing or null key becomes true; an explicit false is kept.
// For strategy and status an empty string is enough to tell.
void Proxy::ApplyDefaults(const Json& decoded) {
  // Sites stored before the switch existed compress.
  auto it = decoded.find("compress");
  if (it == decoded.end() || it->is_null()) compress = true;
  if (strategy.empty()) strategy = kProxyStrategyRoundRobin;
  if (status.empty()) status = kProxyStatusActive;
}

// Splits on commas, trims each part and drops empty ones: "a:1, ,b:2" gives "a:1" and "b:2". The
// optional separates "not split yet" from "split into nothing", so an empty target is also
// computed just once.
const std::vector<std::string>& Proxy::GetTargets() const {
  if (targets_) return *targets_;
  std::vector<std::string> out;
  for (std::string_view part : Split(target, ',')) {
    part = Trim(part);
    if (!part.empty()) out.emplace_back(part);
  }
  targets_ = std::move(out);
  return *targets_;
}

// The id is the domain itself, not a NewId value; Repository fills in an id only when it is empty,
// so this one is kept. The switches set to true here are false in a default-constructed Proxy.
// Nothing is validated at this point.
Proxy NewProxy(const std::string& domain, const std::string& type, const std::string& target) {
  Proxy p;
  p.id = domain;
  p.createdAt = Time::Now();
  p.updatedAt = Time::Now();
  p.status = kProxyStatusActive;
  p.domain = domain;
  p.type = type;
  p.target = target;
  p.verifyTls = true;
  p.preserveHost = true;
  p.preserveQuery = true;
  p.preservePath = true;
  p.preserveHeaders = true;
  p.strategy = kProxyStrategyRoundRobin;
  p.compress = true;
  return p;
}

namespace {

// Accepts a whole number from 100 to 599 however JSON stored it: 404 and 404.0 pass, while 404.5,
// "404" and null do not.
bool IsStatusCode(const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are compared as unsigned, since one above the int64 range would not survive
    // the conversion below.
    if (v.is_number_unsigned()) return v.get<uint64_t>() >= 100 && v.get<uint64_t>() <= 599;
    auto i = v.get<int64_t>();
    return i >= 100 && i <= 599;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d == std::trunc(d) && d >= 100 && d <= 599;
  }
  return false;
}

}  // namespace

// Stops at the first fault and walks rules and actions in order, so the reported index is the
// lowest faulty one. An empty rules array passes, as does an empty "then".
Status ValidateProxyRules(const Json& rules) {
  if (!rules.is_array()) return Fail("rules must be an array");
  const auto& types = RuleActionTypes();
  for (size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    if (!rule.is_object()) return Failf("rules[{}] must be an object", i);
    // A missing or null "if" is accepted and sets no condition to check, whereas "then" further
    // down must be present and be an array.
    if (auto cond = rule.find("if"); cond != rule.end() && !cond->is_null()) {
      if (!cond->is_object()) return Failf("rules[{}].if must be an object", i);
      if (auto path = cond->find("path"); path != cond->end() && !path->is_null()) {
        if (!path->is_string()) return Failf("rules[{}].if.path must be a string", i);
        const auto& text = path->get_ref<const std::string&>();
        // Refused here so that no request ever meets a pattern that cannot compile.
        if (!text.empty()) {
          if (auto m = CompilePathPattern(text); !m) return Failf("rules[{}].if.path: {}", i, m.error().message());
        }
      }
    }
    auto then = rule.find("then");
    if (then == rule.end()) return Failf("rules[{}].then is required", i);
    if (!then->is_array()) return Failf("rules[{}].then must be an array", i);
    for (size_t j = 0; j < then->size(); ++j) {
      const Json& action = (*then)[j];
      if (!action.is_object()) return Failf("rules[{}].then[{}] must be an object", i, j);
      auto type = action.find("type");
      if (type == action.end() || !type->is_string() || type->get_ref<const std::string&>().empty())
        return Failf("rules[{}].then[{}].type is required", i, j);
      // The name must match the list exactly, case included: "Redirect" is refused.
      const auto& t = type->get_ref<const std::string&>();
      if (std::find(types.begin(), types.end(), t) == types.end())
        return Failf("rules[{}].then[{}].type {} is not supported", i, j, GoQuote(t));
      auto code = action.find("statusCode");
      if (code != action.end() && !IsStatusCode(*code))
        return Failf("rules[{}].then[{}].statusCode must be between 100 and 599", i, j);
    }
  }
  return Ok();
}

}  // namespace tolvu::models
