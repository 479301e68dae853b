#include "proxy/targets.hpp"

#include <algorithm>
#include <chrono>

#include "foundation/strings.hpp"
#include "proxy/entry_checks.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

std::string HealthKey(std::string_view proxy_id, std::string_view target) {
  return fmt::format("p2t:{}:{}", proxy_id, target);
}

// Names listed in the Connection header values, lower-cased.
std::vector<std::string> ConnectionNamed(const http::Header& h) {
  std::vector<std::string> names;
  if (const auto* vals = h.Values("Connection")) {
    for (const auto& v : *vals) {
      size_t start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string_view tok = std::string_view(v).substr(start, comma - start);
        while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
        while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
        // "keep-alive" names a field that goes nowhere anyway; most answers say
        // only that, and then nothing is listed.
        if (!tok.empty() && !EqualsIgnoreCase(tok, "keep-alive")) names.push_back(AsciiLower(tok));
        start = comma + 1;
      }
    }
  }
  return names;
}

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  std::string l = AsciiLower(name);
  return std::find(names.begin(), names.end(), l) != names.end();
}

std::string HostOfTarget(std::string_view target) {
  std::string_view t = target;
  size_t scheme = t.find("://");
  if (scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
  size_t end = t.find_first_of("/?#");
  if (end != std::string_view::npos) t = t.substr(0, end);
  size_t at = t.rfind('@');
  if (at != std::string_view::npos) t.remove_prefix(at + 1);
  return AsciiLower(StripPort(t));
}

std::string NamedTarget(std::string_view target, std::string_view prefix) {
  std::string host = HostOfTarget(target);
  if (host.find('.') != std::string::npos || !host.starts_with(prefix)) return "";
  return host.substr(prefix.size());
}

}  // namespace

bool TargetHealth::IsHealthy(std::string_view proxy_id, std::string_view target) const {
  if (!cache_) return true;
  auto v = cache_->Get(HealthKey(proxy_id, target));
  if (!v) return true;
  auto b = v->AsBool();
  return b ? *b : true;
}

void TargetHealth::MarkHealthy(std::string_view proxy_id, std::string_view target) {
  if (!cache_) return;
  std::string key = HealthKey(proxy_id, target);
  if (auto v = cache_->Get(key); v && v->AsBool() == std::optional<bool>(true)) return;
  cache_->Set(key, store::CacheValue::Bool(true), std::chrono::seconds(30));
}

void TargetHealth::MarkUnhealthy(std::string_view proxy_id, std::string_view target) {
  if (!cache_) return;
  cache_->Set(HealthKey(proxy_id, target), store::CacheValue::Bool(false), std::chrono::seconds(30));
}

std::vector<size_t> OrderTargets(store::Cache* cache, const TargetHealth& health, std::string_view proxy_id,
                                 const std::vector<std::string>& candidates, std::string_view strategy,
                                 int64_t now_ns) {
  const size_t n = candidates.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  std::string s(strategy);
  std::replace(s.begin(), s.end(), '-', '_');
  bool rr = s == "round_robin";
  std::string key = fmt::format("proxy_target_order:{}", proxy_id);
  if (!rr && cache) {
    if (auto v = cache->Get(key)) {
      if (const Json* j = v->AsJson(); j && j->is_array() && j->size() == n) {
        std::vector<size_t> order;
        for (const auto& e : *j)
          if (e.is_number_unsigned() && e.get<size_t>() < n) order.push_back(e.get<size_t>());
        if (order.size() == n) return order;
      }
    }
  }
  size_t start = rr ? static_cast<size_t>(now_ns / 10'000'000) % n : 0;
  std::vector<size_t> healthy, unhealthy;
  for (size_t i = 0; i < n; ++i) {
    size_t pos = (start + i) % n;
    (health.IsHealthy(proxy_id, candidates[pos]) ? healthy : unhealthy).push_back(pos);
  }
  healthy.insert(healthy.end(), unhealthy.begin(), unhealthy.end());
  if (!rr && cache) cache->Set(key, store::CacheValue::FromJson(Json(healthy)), std::chrono::seconds(5));
  return healthy;
}

std::string BuildTargetUrl(std::string_view target, std::string_view path, std::string_view request_uri,
                           bool preserve_path, bool preserve_query) {
  std::string url;
  AppendTargetUrl(url, target, path, request_uri, preserve_path, preserve_query);
  return url;
}

void AppendTargetUrl(std::string& url, std::string_view target, std::string_view path, std::string_view request_uri,
                     bool preserve_path, bool preserve_query) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) url += "http://";
  url += target;
  if (preserve_path) url += path;
  if (preserve_query) {
    size_t q = request_uri.find('?');
    if (q != std::string_view::npos) url += request_uri.substr(q);
  }
}

bool IsHopByHopHeader(std::string_view name) {
  // Most names have a length none of these has: they take no comparison.
  switch (name.size()) {
    case 2:
      return EqualsIgnoreCase(name, "TE");
    case 7:
      return EqualsIgnoreCase(name, "Trailer");
    case 10:
      return EqualsIgnoreCase(name, "Keep-Alive") || EqualsIgnoreCase(name, "Connection");
    case 16:
      return EqualsIgnoreCase(name, "Proxy-Connection");
    case 17:
      return EqualsIgnoreCase(name, "Transfer-Encoding");
    case 18:
      return EqualsIgnoreCase(name, "Proxy-Authenticate");
    case 19:
      return EqualsIgnoreCase(name, "Proxy-Authorization");
    default:
      return false;
  }
}

ProxyFieldFilter::ProxyFieldFilter(const http::Header& in) : named_(ConnectionNamed(in)) {
  if (const auto* up = in.Values("Upgrade"))
    for (const auto& v : *up)
      if (EqualsIgnoreCase(v, "websocket")) websocket_ = true;
}

bool ProxyFieldFilter::Passes(std::string_view name) const {
  if (name == "Connection" || name == "Upgrade") return websocket_;
  return !(IsHopByHopHeader(name) || name == "Alt-Svc" || name == "Host" || name == "Content-Length" ||
           name.starts_with("Molvex-") || (!named_.empty() && Listed(named_, name)));
}

void CopyProxyHeaders(const http::Header& in, http::Header& out) {
  ProxyFieldFilter filter(in);
  for (const auto& [name, values] : in) {
    if (!filter.Passes(name)) continue;
    for (const auto& v : values) out.Add(name, v);
  }
}

namespace {

bool PassedToClient(std::string_view name, const std::vector<std::string>& named) {
  return !IsHopByHopHeader(name) && !(name.size() == 14 && EqualsIgnoreCase(name, "Content-Length")) &&
         !(name.size() == 7 && EqualsIgnoreCase(name, "Upgrade")) && (named.empty() || !Listed(named, name));
}

}  // namespace

void CopyResponseHeaders(const http::Header& backend, http::Header& out) {
  auto named = ConnectionNamed(backend);
  for (const auto& [name, values] : backend) {
    if (!PassedToClient(name, named)) continue;
    if (name == "Set-Cookie") {
      for (const auto& v : values) out.Add(name, v);
      continue;
    }
    out.Del(name);
    for (const auto& v : values) out.Add(name, v);
  }
}

void MoveResponseHeaders(http::Header& backend, http::Header& out, int64_t length) {
  auto named = ConnectionNamed(backend);
  // The backend's fields, in name order already, become the client's map as
  // they stand: no field is looked up or moved one by one. The few set before
  // (Alt-Svc, Molvex-Cache) go back in after. A length to send keeps the
  // backend's field, so it is not put back in the middle either.
  std::swap(backend, out);
  http::Header& before = backend;
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const auto& f) {
                             return !(length >= 0 && f.first == "Content-Length") && !PassedToClient(f.first, named);
                           }),
            out.end());
  if (length >= 0) {
    auto& into = out.At("Content-Length");
    std::string text = std::to_string(length);
    if (into.size() != 1 || into.front() != text) {
      into.clear();
      into.push_back(std::move(text));
    }
  }
  for (auto& [name, values] : before) {
    const bool cookie = name == "Set-Cookie";
    auto& into = out.At(std::move(name));
    if (into.empty()) {
      into = std::move(values);
    } else if (cookie) {
      // Cookies set before go first.
      into.insert(into.begin(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    // Any other field of the backend wins over one set before.
  }
  before.Clear();
}

void SetForwardedHeaders(http::Header& out, std::string_view server_header, std::string_view client_address,
                         std::string_view incoming_host, bool https) {
  out.Set("Molvex-Server", std::string(server_header));
  // The address decided at the entry already accounts for trusted hops in the
  // client's header; the header text itself is not passed on.
  out.Set("X-Forwarded-For", std::string(client_address));
  out.Set("X-Forwarded-Host", std::string(incoming_host));
  out.Set("X-Forwarded-Proto", https ? "https" : "http");
}

int RecursionCount(const http::Header& in) {
  std::string_view v = in.GetView(kRecursionsHeader);
  if (v.empty() || v.size() > 9) return 0;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

Status CheckFraming(const http::Header& in) {
  const auto* cl = in.Values("Content-Length");
  if (cl && in.Has("Transfer-Encoding")) return Fail("request has both Content-Length and Transfer-Encoding");
  if (cl) {
    for (const auto& v : *cl)
      if (v != cl->front()) return Fail("request has differing Content-Length values");
  }
  return Ok();
}

std::string_view WithoutDefaultPort(std::string_view host, bool https) {
  std::string_view port = https ? ":443" : ":80";
  if (host.ends_with(port)) {
    std::string_view rest = host.substr(0, host.size() - port.size());
    // "[::1]:443" keeps its brackets; a bare IPv6 literal has no port to strip.
    if (!rest.empty() && (rest.back() == ']' || rest.find(':') == std::string_view::npos)) return rest;
  }
  return host;
}

std::string StripDefaultPort(std::string_view host, bool https) { return std::string(WithoutDefaultPort(host, https)); }

std::string ServerletIdFromTarget(std::string_view target) { return NamedTarget(target, "serverlet-"); }
std::string VolumeTargetName(std::string_view target) { return NamedTarget(target, "volume-"); }

}  // namespace tolvu::proxy
