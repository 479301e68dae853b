#include "proxy/forward.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>

#include "foundation/log.hpp"
#include "mesh/mesh_net.hpp"
#include "proxy/answer.hpp"
#include "proxy/compression.hpp"
#include "proxy/response_cache.hpp"
#include "proxy/rules.hpp"

namespace tolvu::proxy {
namespace {

struct ParsedTarget {
  http::UpstreamTarget target;
  std::string path_and_query;  // "/x?y" ("/" when none)
  std::string host_header;     // host[:port] as in the URL
};

std::optional<ParsedTarget> ParseUrl(std::string_view url) {
  ParsedTarget p;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    p.target.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  p.path_and_query = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!p.path_and_query.empty() && p.path_and_query.front() == '?') p.path_and_query = "/" + p.path_and_query;
  if (authority.empty()) return std::nullopt;
  p.host_header = std::string(authority);
  uint16_t port = p.target.tls ? 443 : 80;
  std::string_view host = authority;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      after.remove_prefix(1);
      int v = 0;
      for (char c : after) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > 65535) return std::nullopt;
      }
      port = static_cast<uint16_t>(v);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    int v = 0;
    std::string_view ps = authority.substr(colon + 1);
    if (ps.empty()) return std::nullopt;
    for (char c : ps) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
      if (v > 65535) return std::nullopt;
    }
    port = static_cast<uint16_t>(v);
  }
  if (host.empty()) return std::nullopt;
  p.target.host = std::string(host);
  p.target.port = port;
  return p;
}

bool IsLookupError(const Error& e) { return e.message().starts_with("lookup "); }

}  // namespace

bool Forwarder::IsLoopTarget(std::string_view target) const {
  std::string url = BuildTargetUrl(target, "", "", false, false);
  auto p = ParseUrl(url);
  if (!p) return false;
  if (p->target.port != deps_.http_port && p->target.port != deps_.https_port) return false;
  const std::string& host = p->target.host;
  if (std::find(deps_.own_addresses.begin(), deps_.own_addresses.end(), host) != deps_.own_addresses.end()) return true;
  if (auto ip = mesh::IpAddr::Parse(host)) return ip->IsLoopback();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool loop = false;
  for (addrinfo* a = res; a && !loop; a = a->ai_next) {
    if (auto ip = mesh::IpAddr::FromSockaddr(a->ai_addr)) {
      loop = ip->IsLoopback() || std::find(deps_.own_addresses.begin(), deps_.own_addresses.end(), ip->ToString()) !=
                                     deps_.own_addresses.end();
    }
  }
  ::freeaddrinfo(res);
  return loop;
}

bool Forwarder::ServeCached(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                            const EntryInfo& info) {
  if (!deps_.cache || !IsCacheableRequest(req.method, *req.headers)) return false;
  // The refusals and the early rule answers stay with Forward.
  if (record.target.find_first_not_of(", ") == std::string::npos || !CheckFraming(*req.headers) ||
      RecursionCount(*req.headers) >= kMaxRecursions)
    return false;
  std::string path(TargetPath(req.target));
  if (auto rules = GetRulesEngine(deps_.cache, record);
      rules && rules->ExecuteEarlyResponseRules({req.host, req.method, path, RuleMatchPort(req.host)}))
    return false;
  std::string encoding = record.compress ? NegotiateEncoding(req.headers->Get("Accept-Encoding")) : "";
  std::string key = ResponseCacheKey(info.host, path, req.target, encoding);
  auto meta = LookupCached(*deps_.cache, key);
  return meta && ServeFromCache(w, req, *deps_.cache, *meta, key);
}

void Forwarder::Forward(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                        const EntryInfo& info) {
  const auto& targets = record.GetTargets();
  auto fail = [&](int status, const std::string& message) {
    WriteErrorPage(w, req, status, message, info.address.client);
  };
  std::string path(TargetPath(req.target));
  auto rules = GetRulesEngine(deps_.cache, record);
  RuleRequest rule_req{req.host, req.method, path, RuleMatchPort(req.host)};
  if (rules) {
    if (auto answer = rules->ExecuteEarlyResponseRules(rule_req)) return WriteRuleAnswer(w, *answer);
  }
  if (targets.empty()) return fail(502, "No targets configured");
  if (auto st = CheckFraming(*req.headers); !st) return fail(400, "Bad Request: " + st.error().message());
  if (!deps_.pool) return fail(502, "Bad gateway: All targets failed");

  int hops = RecursionCount(*req.headers);
  if (hops >= kMaxRecursions) {
    LogWarn("Proxy: Maximum recursion limit (3) reached for {}, blocking request", req.target);
    return fail(508, "Loop Detected: Excessive proxying depth (max 3 recursions).");
  }

  std::string encoding = record.compress ? NegotiateEncoding(req.headers->Get("Accept-Encoding")) : "";
  bool cacheable = deps_.cache && IsCacheableRequest(req.method, *req.headers);
  std::string cache_key;
  if (cacheable) {
    cache_key = ResponseCacheKey(info.host, path, req.target, encoding);
    if (auto meta = LookupCached(*deps_.cache, cache_key)) {
      if (ServeFromCache(w, req, *deps_.cache, *meta, cache_key)) return;
    }
  }

  // The body: buffered for failover up to the bound, else streamed once.
  std::string body;
  bool streaming = false;
  if (req.body && req.method != "GET" && req.method != "HEAD") {
    std::string chunk(65536, '\0');
    while (body.size() <= kFailoverBodyLimit) {
      auto n = req.body->Read(std::span<char>(chunk.data(), chunk.size()));
      if (!n) return fail(400, "Bad Request: " + n.error().message());
      if (*n == 0) break;
      body.append(chunk.data(), *n);
    }
    streaming = body.size() > kFailoverBodyLimit;
  }

  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto order = OrderTargets(deps_.cache, health_, record.id, targets, record.strategy, now_ns);
  std::string last_error;
  for (size_t pos : order) {
    const std::string& candidate = targets[pos];
    if (IsLoopTarget(candidate)) {
      LogWarn("Proxy: Detected recursive loop for target {}, blocking request with 508 Loop Detected", candidate);
      return fail(508,
                  "Loop Detected: The backend target resolves to one of our own server IP addresses. Internal "
                  "recursion is prohibited.");
    }
    auto url = ParseUrl(BuildTargetUrl(candidate, path, req.target, record.preservePath, record.preserveQuery));
    if (!url) {
      last_error = "invalid target " + candidate;
      continue;
    }
    url->target.verify = record.verifyTls;
    http::Header out;
    if (record.preserveHeaders) CopyProxyHeaders(*req.headers, out);
    SetForwardedHeaders(out, deps_.server_header, info.address.client, req.host, info.tls);
    out.Set(kRecursionsHeader, std::to_string(hops + 1));
    out.Set("Host", record.preserveHost ? StripDefaultPort(req.host, info.tls) : url->host_header);
    std::string method = req.method;
    std::optional<std::string> rule_body;
    if (rules) {
      size_t q = url->path_and_query.find('?');
      OutgoingRequest o{req.method, url->path_and_query.substr(0, q), &out, std::nullopt};
      if (auto answer = rules->ExecuteRequestRules(rule_req, o)) return WriteRuleAnswer(w, *answer);
      if (q != std::string::npos) o.path += url->path_and_query.substr(q);
      url->path_and_query = std::move(o.path);
      method = std::move(o.method);
      rule_body = std::move(o.body);
    }

    Result<std::unique_ptr<http::UpstreamResponse>> resp =
        rule_body   ? deps_.pool->RoundTrip(url->target, method, url->path_and_query, out, *rule_body, nullptr, -1)
        : streaming ? deps_.pool->RoundTrip(url->target, method, url->path_and_query, out, body, req.body.get(),
                                            req.content_length >= 0 ? req.content_length : -1)
                    : deps_.pool->RoundTrip(url->target, method, url->path_and_query, out, body, nullptr, -1);
    if (!resp) {
      if (IsLookupError(resp.error()) && ServerletIdFromTarget(candidate).empty()) {
        LogDebug("Proxy: DNS resolution failed for target {}: {}", candidate, resp.error());
        return fail(502, fmt::format("Bad Gateway: Unable to resolve target host '{}'. The target could not be found "
                                     "or is unreachable.",
                                     candidate));
      }
      health_.MarkUnhealthy(record.id, candidate);
      last_error = resp.error().message();
      if (streaming) break;  // the body has gone to this target: no second try
      continue;
    }
    auto& r = **resp;
    if (auto st = CheckHeaderLimits(r.headers, 131072); !st) {
      last_error = st.error().message();
      if (streaming) break;
      continue;
    }
    if (order.size() > 1) health_.MarkHealthy(record.id, candidate);
    if (rules) rules->ExecuteResponseRules(rule_req, r.status, r.headers);
    CopyResponseHeaders(r.headers, w.header());
    w.header().Set("Molvex-Cache", "BYPASS");
    if (r.content_length >= 0) w.header().Set("Content-Length", std::to_string(r.content_length));
    Duration ttl = cacheable ? StorableLifetime(r.status, r.headers, *req.headers) : Duration(0);
    std::unique_ptr<CacheFill> fill;
    if (ttl > Duration(0)) fill = std::make_unique<CacheFill>(*deps_.cache, cache_key, ttl);
    AnswerIo io;
    io.read = [&](std::span<char> b) { return r.Read(b); };
    io.write = [&](std::string_view s) -> Status {
      auto n = w.Write(s);
      if (!n) return std::unexpected(n.error());
      // Each piece goes out as the backend sent it: events and long polls must not wait in a buffer.
      return w.Flush();
    };
    io.write_head = [&] {
      if (fill) {
        w.header().Set("Molvex-Cache", "MISS");
        fill->Start(r.status, w.header());
      }
      w.WriteHeader(r.status);
    };
    io.sink = fill.get();
    (void)PumpAnswer(encoding, req.method, r.status, r.headers, r.content_length, w.header(), io);  // failures logged
    return;
  }
  if (!last_error.empty()) return fail(502, "Bad gateway: " + last_error);
  fail(502, "Bad gateway: All targets failed");
}

}  // namespace tolvu::proxy
