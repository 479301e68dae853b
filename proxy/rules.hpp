#pragma once
// The rules of a proxy record compiled into an engine: conditions on the
// request's host, method, path and port, and actions in three phases:
// early (a fixed answer before the cache is consulted), request (rewrite,
// redirect, method, headers and body of the outgoing request) and response
// (status and headers of the backend answer before its head goes out).
//
// Ownership: an engine is immutable once compiled and shared by every
// request of one record version (GetRulesEngine keeps it in the Cache for
// 60 s). Threads: an engine may be used by any number of threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/transport.hpp"
#include "models/proxy.hpp"
#include "models/rule_path.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

// What the conditions look at.
struct RuleRequest {
  std::string_view host;  // as received, port included when the client sent one
  std::string_view method;
  std::string_view path;    // the request path, without the query
  std::optional<int> port;  // from the host, none when absent or no number
};

// The port of a host text ("a.test:8080" -> 8080), none when absent or no integer.
std::optional<int> RuleMatchPort(std::string_view host);

// The outgoing request as the request phase may change it.
struct OutgoingRequest {
  std::string method;
  std::string path;  // the URL path, without the query
  http::Header* headers = nullptr;
  std::optional<std::string> body;  // set by setRequestBody
};

// A direct answer: a redirect (Location, no body) or a fixed body.
struct RuleAnswer {
  int status = 200;
  std::string location;  // set for a redirect
  std::string body;
};

struct CompiledProxyRule {
  models::RuleMatch match;
  std::shared_ptr<const models::PathMatcher> path;  // null: no path condition
  std::vector<models::RuleAction> actions;
  bool Matches(const RuleRequest& req) const;
};

class RulesEngine {
 public:
  // Rules whose pattern fails to compile are left out with a WARN line.
  static std::shared_ptr<const RulesEngine> Compile(const std::vector<models::ProxyRule>& rules);

  // The first setResponseBody of the matching request rules, if any.
  std::optional<RuleAnswer> ExecuteEarlyResponseRules(const RuleRequest& req) const;
  // Applies the request actions of every matching rule in order; a redirect
  // or a setResponseBody ends the rules with its answer.
  std::optional<RuleAnswer> ExecuteRequestRules(const RuleRequest& req, OutgoingRequest& out) const;
  // Applies the response actions of every matching rule in order.
  void ExecuteResponseRules(const RuleRequest& req, int& status, http::Header& headers) const;

  bool empty() const { return request_.empty() && response_.empty(); }
  const std::vector<CompiledProxyRule>& request_rules() const { return request_; }
  const std::vector<CompiledProxyRule>& response_rules() const { return response_; }

 private:
  std::vector<CompiledProxyRule> request_;
  std::vector<CompiledProxyRule> response_;
};

// The engine of this record version: from the Cache ("router:" + id + ":" +
// update time in ns) or compiled and kept there for 60 s. Without a cache it
// is compiled each time. Null when the record has no rules.
std::shared_ptr<const RulesEngine> GetRulesEngine(store::Cache* cache, const models::Proxy& record);

// Writes a direct answer (Content-Length set, Transfer-Encoding removed).
void WriteRuleAnswer(http::ResponseWriter& w, const RuleAnswer& answer);

}  // namespace tolvu::proxy
