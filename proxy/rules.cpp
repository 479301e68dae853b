/*
 * Compiles a proxy's rules into one list for requests and one for answers, and runs them in the
 * order of the record. GetRulesEngine supplies the engine, shared through the cache and unchanged
 * once compiled. A request rule may edit the outgoing request or end it with a RuleAnswer, which
 * WriteRuleAnswer sends; response rules edit status and headers in place.
 */
#include "proxy/rules.hpp"

#include <algorithm>
#include <charconv>

#include "foundation/go_quote.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

// These names decide which list a rule enters and must agree with the branches of
// ExecuteRequestRules. A rule whose actions are all unknown here and in IsResponseAction enters
// neither list and does nothing.
bool IsRequestAction(std::string_view t) {
  return t == "rewrite" || t == "redirect" || t == "setRequestBody" || t == "setResponseBody" ||
         t == "setRequestHeader" || t == "setRequestMethod" || t == "deleteRequestHeader";
}

bool IsResponseAction(std::string_view t) {
  return t == "setResponseHeader" || t == "deleteResponseHeader" || t == "setResponseStatusCode";
}

RuleAnswer BodyAnswer(const models::RuleAction& a) {
  RuleAnswer r;
  r.status = a.statusCode ? static_cast<int>(*a.statusCode) : 200;
  r.body = a.value;
  return r;
}

}  // namespace

// "a.com:8080" gives 8080 and "[::1]:443" gives 443; "a.com", "[::1]", "a.com:" and "a.com:80x"
// give nothing.
std::optional<int> RuleMatchPort(std::string_view host) {
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::nullopt;
    port = host.substr(close + 2);
  } else {
    size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    port = host.substr(colon + 1);
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return std::nullopt;
  return v;
}

// Every condition that is set must hold and an unset one accepts anything, so a rule without
// conditions matches every request. A rule that names a port does not match a request whose port
// is unknown.
bool CompiledProxyRule::Matches(const RuleRequest& req) const {
  if (!match.host.empty() && !EqualsIgnoreCase(match.host, req.host)) return false;
  if (!match.method.empty() && !EqualsIgnoreCase(match.method, req.method)) return false;
  if (path && !path->Match(req.path)) return false;
  if (match.port && (!req.port || *req.port != *match.port)) return false;
  return true;
}

std::shared_ptr<const RulesEngine> RulesEngine::Compile(const std::vector<models::ProxyRule>& rules) {
  auto engine = std::make_shared<RulesEngine>();
  for (const auto& rule : rules) {
    CompiledProxyRule c;
    c.match = rule.if_;
    c.actions = rule.then;
    if (!rule.if_.path.empty()) {
      auto m = models::CompilePathPattern(rule.if_.path);
      if (!m) {
        LogWarn("Proxy rules: invalid path pattern {}: {} — rule skipped", GoQuote(rule.if_.path), m.error().message());
        // The rule is dropped whole: kept without its pattern, it would match every path.
        continue;
      }
      c.path = *m;
    }
    bool req = std::any_of(c.actions.begin(), c.actions.end(), [](auto& a) { return IsRequestAction(a.type); });
    bool resp = std::any_of(c.actions.begin(), c.actions.end(), [](auto& a) { return IsResponseAction(a.type); });
    // A rule with both kinds of action goes into both lists, so this one copies and only the last
    // use moves. Each executor passes over the other kind.
    if (req) engine->request_.push_back(c);
    if (resp) engine->response_.push_back(std::move(c));
  }
  return engine;
}

std::optional<RuleAnswer> RulesEngine::ExecuteEarlyResponseRules(const RuleRequest& req) const {
  for (const auto& rule : request_) {
    if (!rule.Matches(req)) continue;
    // Looks for this action alone, so it passes over a redirect earlier in the same rule, where
    // ExecuteRequestRules would stop.
    for (const auto& a : rule.actions)
      if (a.type == "setResponseBody") return BodyAnswer(a);
  }
  return std::nullopt;
}

std::optional<RuleAnswer> RulesEngine::ExecuteRequestRules(const RuleRequest& req, OutgoingRequest& out) const {
  for (const auto& rule : request_) {
    // Matching looks at the request as it came in, not at `out`. A rewrite therefore does not
    // change which later rules apply, and of two matching rewrites to "/a" and "/b" the second
    // wins.
    if (!rule.Matches(req)) continue;
    for (const auto& a : rule.actions) {
      const std::string& t = a.type;
      if (t == "rewrite") {
        out.path = a.to;
      } else if (t == "redirect") {
        // Ends the rules at once; edits that earlier actions made to `out` remain in it.
        RuleAnswer r;
        r.status = a.statusCode ? static_cast<int>(*a.statusCode) : 302;
        r.location = a.to;
        return r;
      } else if (t == "setResponseBody") {
        return BodyAnswer(a);
      } else if (t == "setRequestBody") {
        out.body = a.value;  // the client frames it with its own length
      } else if (t == "setRequestHeader") {
        if (out.headers) out.headers->Set(http::CanonicalHeaderKey(a.key), a.value);
      } else if (t == "setRequestMethod") {
        std::string_view m = Trim(a.value);
        // A blank value leaves the method as it was.
        if (!m.empty()) out.method = std::string(m);
      } else if (t == "deleteRequestHeader") {
        if (out.headers) out.headers->Del(http::CanonicalHeaderKey(a.key));
      }
    }
  }
  return std::nullopt;
}

// Nothing here ends the run: all matching rules apply, and a later one overrides an earlier one on
// the same header or status. A status action without a code has no effect.
void RulesEngine::ExecuteResponseRules(const RuleRequest& req, int& status, http::Header& headers) const {
  for (const auto& rule : response_) {
    if (!rule.Matches(req)) continue;
    for (const auto& a : rule.actions) {
      if (a.type == "setResponseHeader") {
        headers.Set(http::CanonicalHeaderKey(a.key), a.value);
      } else if (a.type == "deleteResponseHeader") {
        headers.Del(http::CanonicalHeaderKey(a.key));
      } else if (a.type == "setResponseStatusCode" && a.statusCode) {
        status = static_cast<int>(*a.statusCode);
      }
    }
  }
}

std::shared_ptr<const RulesEngine> GetRulesEngine(store::Cache* cache, const models::Proxy& record) {
  // Null means there are no rules, so callers must test for it.
  if (record.rules.empty()) return nullptr;
  if (!cache) return RulesEngine::Compile(record.rules);
  // The update time is part of the key, so a record with a new updatedAt gets a new engine at once
  // and the old one simply expires. A rule change that left updatedAt alone would not show while
  // the entry lives.
  std::string key = "router:" + record.id + ":" + std::to_string(record.updatedAt.UnixNano());
  if (auto engine = cache->GetObject<RulesEngine>(key)) return engine;
  // Threads that miss together each compile an engine of their own; the engines are equivalent, so
  // it does not matter whose stays in the cache.
  auto engine = RulesEngine::Compile(record.rules);
  cache->Set(key, store::CacheValue::Object<RulesEngine>(engine), std::chrono::seconds(60));
  return engine;
}

void WriteRuleAnswer(http::ResponseWriter& w, const RuleAnswer& answer) {
  // The body is framed by the Content-Length set below, which must not go out beside a
  // Transfer-Encoding. A redirect has an empty body and gets length 0.
  w.header().Del("Transfer-Encoding");
  if (!answer.location.empty()) w.header().Set("Location", answer.location);
  w.header().Set("Content-Length", std::to_string(answer.body.size()));
  // The proxy's own answers are plain text unless a rule said otherwise.
  if (!answer.body.empty() && !w.header().Has("Content-Type")) w.header().Set("Content-Type", "text/plain");
  w.WriteHeader(answer.status);
  if (!answer.body.empty()) (void)w.Write(answer.body);  // a client that has gone needs no answer
}

}  // namespace tolvu::proxy
