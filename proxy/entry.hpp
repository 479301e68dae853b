#pragma once
// The first code of the proxy that sees a request, whatever the protocol:
// header limits, Host check, client address, rate limiter, WAF, ACME
// challenge answers, then the record by host with its own gates (enforced
// HTTPS, inactive sites) before the request is handed to forwarding.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "http/transport.hpp"
#include "models/proxy.hpp"
#include "proxy/entry_checks.hpp"
#include "proxy/lookup.hpp"
#include "proxy/rate_limiter.hpp"
#include "proxy/waf_checker.hpp"

namespace tolvu::proxy {

// What the entry worked out about a request, for forwarding.
struct EntryInfo {
  std::string host;  // lower-cased, port kept
  ClientAddress address;
  bool tls = false;
};

struct EntryDeps {
  int https_port = 443;  // 0 or below: no Alt-Svc
  ProxyRateLimiter* limiter = nullptr;
  WafCheckerSlot* waf = nullptr;
  ProxyLookup* lookup = nullptr;
  // The key authorization stored for (domain, token) while the domain's
  // certificate is pending; none otherwise.
  std::function<std::optional<std::string>(const std::string& domain, const std::string& token)> acme;
  // Answers a request whose record was found and is served.
  std::function<void(http::ResponseWriter&, http::IncomingRequest&, const models::Proxy&, const EntryInfo&)> forward;
};

class ProxyEntry {
 public:
  explicit ProxyEntry(EntryDeps deps) : deps_(std::move(deps)) {}

  void Handle(http::ResponseWriter& w, http::IncomingRequest& req);

  const EntryDeps& deps() const { return deps_; }

 private:
  bool AnswerAcme(http::ResponseWriter& w, http::IncomingRequest& req, const std::string& host);
  void Dispatch(http::ResponseWriter& w, http::IncomingRequest& req, const EntryInfo& info);

  EntryDeps deps_;
};

// The plain-text error answer (text, then a line feed).
void WritePlainError(http::ResponseWriter& w, int status, std::string_view text);
// The error body of the server core (JSON or the HTML page by Accept).
void WriteErrorPage(http::ResponseWriter& w, const http::IncomingRequest& req, int status, std::string_view message,
                    std::string_view client);

}  // namespace tolvu::proxy
