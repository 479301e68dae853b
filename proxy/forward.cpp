#include "proxy/forward.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>

#include "foundation/log.hpp"
#include "http/websocket.hpp"
#include "mesh/mesh_net.hpp"
#include "proxy/answer.hpp"
#include "proxy/compression.hpp"
#include "proxy/decoding.hpp"
#include "proxy/redirects.hpp"
#include "proxy/response_cache.hpp"
#include "proxy/rules.hpp"
#include "proxy/static_files.hpp"
#include "proxy/wakeup.hpp"
#include "proxy/websocket_proxy.hpp"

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

// Reads away a little of an answer that is not passed on, so its connection
// can serve again; a longer body costs the connection instead.
void Discard(http::UpstreamResponse& r) {
  char scratch[2048];
  size_t total = 0;
  while (total <= sizeof scratch) {
    auto n = r.Read(std::span<char>(scratch, sizeof scratch));
    if (!n || *n == 0) return;
    total += *n;
  }
}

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

void Forwarder::Cancel() {
  {
    std::lock_guard l(pause_mu_);
    cancelled_ = true;
  }
  pause_cv_.notify_all();
}

bool Forwarder::Pause(Duration d) {
  std::unique_lock l(pause_mu_);
  return !pause_cv_.wait_for(l, d, [this] { return cancelled_; });
}

void Forwarder::Forward(http::ResponseWriter& w, http::IncomingRequest& req, const models::Proxy& record,
                        const EntryInfo& info) {
  if (http::IsWebSocketUpgrade(*req.headers)) return ForwardWebSocket(w, req, record, info, deps_, health_, *this);
  const auto& targets = record.GetTargets();
  auto fail = [&](int status, const std::string& message) {
    WriteErrorPage(w, req, status, message, info.address.client);
  };
  if (targets.size() == 1 && deps_.volumes) {
    if (std::string volume = VolumeTargetName(targets[0]); !volume.empty())
      return deps_.volumes->Serve(w, req, volume, info);
  }
  Attempt a{{w, req, record, info}};
  a.path = std::string(TargetPath(req.target));
  a.rules = GetRulesEngine(deps_.cache, record);
  a.rule_req = RuleRequest{req.host, req.method, a.path, RuleMatchPort(req.host)};
  if (a.rules) {
    if (auto answer = a.rules->ExecuteEarlyResponseRules(a.rule_req)) return WriteRuleAnswer(w, *answer);
  }
  if (targets.empty()) return fail(502, "No targets configured");
  if (auto st = CheckFraming(*req.headers); !st) return fail(400, "Bad Request: " + st.error().message());
  if (!deps_.pool) return fail(502, "Bad gateway: All targets failed");

  int hops = RecursionCount(*req.headers);
  if (hops >= kMaxRecursions) {
    LogWarn("Proxy: Maximum recursion limit (3) reached for {}, blocking request", req.target);
    return fail(508, "Loop Detected: Excessive proxying depth (max 3 recursions).");
  }

  a.encoding = record.compress ? NegotiateEncoding(req.headers->Get("Accept-Encoding")) : "";
  a.cacheable = deps_.cache && IsCacheableRequest(req.method, *req.headers);
  if (a.cacheable) {
    a.cache_key = ResponseCacheKey(info.host, a.path, req.target, a.encoding);
    if (auto meta = LookupCached(*deps_.cache, a.cache_key)) {
      if (ServeFromCache(w, req, *deps_.cache, *meta, a.cache_key)) return;
    }
  }

  // The body: buffered for failover up to the bound, else streamed once.
  a.hops = hops;
  if (req.body && req.method != "GET" && req.method != "HEAD") {
    std::string chunk(65536, '\0');
    while (a.body.size() <= kFailoverBodyLimit) {
      auto n = req.body->Read(std::span<char>(chunk.data(), chunk.size()));
      if (!n) return fail(400, "Bad Request: " + n.error().message());
      if (*n == 0) break;
      a.body.append(chunk.data(), *n);
    }
    a.streaming = a.body.size() > kFailoverBodyLimit;
  }

  Duration wait = deps_.wake_deadline.count() > 0 ? deps_.wake_deadline : kWakeDeadline;
  WakeFlow flow(WakeClock::now() + wait, wait);
  while (true) {
    std::vector<std::string> candidates = deps_.resolver ? deps_.resolver->Candidates(targets) : targets;
    std::string last_error;
    if (!candidates.empty() && Pass(a, candidates, last_error)) return;
    auto now = WakeClock::now();
    if (a.streaming && a.body_sent) now = WakeClock::time_point::max();  // the body cannot go out again
    auto next = flow.AfterPass(targets, candidates.empty(), last_error, deps_.waker, now);
    if (next.retry && Pause(kWakePause)) continue;
    if (next.retry)
      next = flow.AfterPass(targets, candidates.empty(), last_error, deps_.waker, WakeClock::time_point::max());
    return fail(next.status, next.message);
  }
}

Result<size_t> Forwarder::Answer::Read(std::span<char> buf) {
  if (deadline && WakeClock::now() > *deadline) return Fail("timeout exceeded while reading the answer body");
  return gzip ? gzip->Read(buf) : resp->Read(buf);
}

Result<Forwarder::Answer> Forwarder::Exchange(Attempt& a, std::string url_text, std::string method,
                                              http::Header headers, const std::optional<std::string>& rule_body,
                                              bool& loop) {
  auto& [w, req, record, info] = a.ctx;
  const bool follow = record.followRedirects;
  // A body set by a rule replaces the client's and can always be sent again.
  const std::string& body = rule_body ? *rule_body : a.body;
  const bool streamed = a.streaming && !rule_body;
  bool with_body = rule_body || (method != "GET" && method != "HEAD" && (!a.body.empty() || a.streaming));
  HopRequest first{std::move(url_text), std::move(method), std::move(headers), with_body};
  HopRequest hop = first;
  std::optional<WakeClock::time_point> deadline;
  if (follow) deadline = WakeClock::now() + kFollowTimeLimit;
  for (int redirects = 0;; ++redirects) {
    auto url = ParseUrl(hop.url);
    if (!url) return Failf("invalid target URL {}", hop.url);
    url->target.verify = record.verifyTls;
    if (redirects > 0 && IsLoopTarget(hop.url)) {
      loop = true;
      return Fail("redirected to this server");
    }
    http::Header out = hop.headers;
    bool asked_gzip = ShouldAskForGzip(out, hop.method);
    if (asked_gzip) out.Set("Accept-Encoding", "gzip");
    Result<std::unique_ptr<http::UpstreamResponse>> resp;
    if (!hop.with_body) {
      resp = deps_.pool->RoundTrip(url->target, hop.method, url->path_and_query, out, "", nullptr, -1);
    } else if (streamed) {
      if (a.body_sent) return Fail("the request body cannot be sent again");
      a.body_sent = true;
      resp = deps_.pool->RoundTrip(url->target, hop.method, url->path_and_query, out, body, req.body.get(),
                                   req.content_length >= 0 ? req.content_length : -1);
    } else {
      resp = deps_.pool->RoundTrip(url->target, hop.method, url->path_and_query, out, body, nullptr, -1);
    }
    if (!resp) return Fail(resp.error());
    if (follow) {
      if (deadline && WakeClock::now() > *deadline) return Fail("timeout exceeded while following redirects");
      auto next = NextHop(first, hop, (*resp)->status, (*resp)->headers, !streamed);
      if (!next) return Fail(next.error());
      if (*next) {
        if (redirects + 1 > kMaxRedirects) return Failf("stopped after {} redirects", kMaxRedirects);
        Discard(**resp);
        hop = std::move(**next);
        continue;
      }
    }
    Answer ans;
    ans.resp = std::move(*resp);
    ans.content_length = ans.resp->content_length;
    ans.deadline = deadline;
    if (asked_gzip && TakeGzipAnswer(ans.resp->headers)) {
      ans.content_length = -1;
      http::UpstreamResponse* raw = ans.resp.get();
      ans.gzip = std::make_unique<GzipBodyReader>([raw](std::span<char> b) { return raw->Read(b); });
    }
    return ans;
  }
}

bool Forwarder::Pass(Attempt& a, const std::vector<std::string>& candidates, std::string& last_error) {
  auto& [w, req, record, info] = a.ctx;
  auto fail = [&](int status, const std::string& message) {
    WriteErrorPage(w, req, status, message, info.address.client);
    return true;
  };
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto order = OrderTargets(deps_.cache, health_, record.id, candidates, record.strategy, now_ns);
  for (size_t pos : order) {
    const std::string& candidate = candidates[pos];
    if (IsLoopTarget(candidate)) {
      LogWarn("Proxy: Detected recursive loop for target {}, blocking request with 508 Loop Detected", candidate);
      return fail(508,
                  "Loop Detected: The backend target resolves to one of our own server IP addresses. Internal "
                  "recursion is prohibited.");
    }
    auto url = ParseUrl(BuildTargetUrl(candidate, a.path, req.target, record.preservePath, record.preserveQuery));
    if (!url) {
      last_error = "invalid target " + candidate;
      continue;
    }
    url->target.verify = record.verifyTls;
    http::Header out;
    if (record.preserveHeaders) CopyProxyHeaders(*req.headers, out);
    SetForwardedHeaders(out, deps_.server_header, info.address.client, req.host, info.tls);
    out.Set(kRecursionsHeader, std::to_string(a.hops + 1));
    out.Set("Host", record.preserveHost ? StripDefaultPort(req.host, info.tls) : url->host_header);

    std::string method = req.method;
    std::optional<std::string> rule_body;
    if (a.rules) {
      size_t q = url->path_and_query.find('?');
      OutgoingRequest o{req.method, url->path_and_query.substr(0, q), &out, std::nullopt};
      if (auto answer = a.rules->ExecuteRequestRules(a.rule_req, o)) {
        WriteRuleAnswer(w, *answer);
        return true;
      }
      if (q != std::string::npos) o.path += url->path_and_query.substr(q);
      url->path_and_query = std::move(o.path);
      method = std::move(o.method);
      rule_body = std::move(o.body);
    }

    bool loop = false;
    std::string url_text = (url->target.tls ? "https://" : "http://") + url->host_header + url->path_and_query;
    auto resp = Exchange(a, std::move(url_text), std::move(method), std::move(out), rule_body, loop);
    if (loop) {
      LogWarn("Proxy: Detected recursive loop for target {}, blocking request with 508 Loop Detected", candidate);
      return fail(508,
                  "Loop Detected: The backend target resolves to one of our own server IP addresses. Internal "
                  "recursion is prohibited.");
    }
    if (!resp) {
      if (IsLookupError(resp.error()) && ServerletIdFromTarget(candidate).empty()) {
        LogDebug("Proxy: DNS resolution failed for target {}: {}", candidate, resp.error());
        return fail(502, fmt::format("Bad Gateway: Unable to resolve target host '{}'. The target could not be found "
                                     "or is unreachable.",
                                     candidate));
      }
      health_.MarkUnhealthy(record.id, candidate);
      last_error = resp.error().message();
      if (a.streaming) return false;  // the body has gone to this target: no second try
      continue;
    }
    Answer& r = *resp;
    if (auto st = CheckHeaderLimits(r.resp->headers, 131072); !st) {
      last_error = st.error().message();
      if (a.streaming) return false;
      continue;
    }
    if (order.size() > 1) health_.MarkHealthy(record.id, candidate);
    auto& backend = *r.resp;
    if (a.rules) a.rules->ExecuteResponseRules(a.rule_req, backend.status, backend.headers);
    CopyResponseHeaders(backend.headers, w.header());
    w.header().Set("Molvex-Cache", "BYPASS");
    if (r.content_length >= 0) w.header().Set("Content-Length", std::to_string(r.content_length));
    Duration ttl = a.cacheable ? StorableLifetime(backend.status, backend.headers, *req.headers) : Duration(0);
    std::unique_ptr<CacheFill> fill;
    if (ttl > Duration(0)) fill = std::make_unique<CacheFill>(*deps_.cache, a.cache_key, ttl);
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
        fill->Start(backend.status, w.header());
      }
      w.WriteHeader(backend.status);
    };
    io.sink = fill.get();
    auto done = PumpAnswer(a.encoding, req.method, backend.status, backend.headers, r.content_length, w.header(), io);
    // A body cut short (backend failure, broken encoding, client gone) must not
    // look whole to the client: the exchange ends as failed.
    if (!done.complete) (void)w.Abort();  // an engine that cannot abort ends short
    return true;
  }
  return false;
}

}  // namespace tolvu::proxy
