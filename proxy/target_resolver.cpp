#include "proxy/target_resolver.hpp"

#include <algorithm>
#include <chrono>

#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

constexpr auto kRemember = std::chrono::seconds(5);

struct SplitTarget {
  std::string scheme_prefix;  // "http://", "https://" or "" as written
  std::string userinfo;       // "user@" or ""
  std::string host;           // without brackets
  std::string port;           // "" when none
  std::string rest;           // path, query and fragment as written
};

// The target read as a URL ("http://" assumed); none when it does not parse.
std::optional<SplitTarget> Split(std::string_view target) {
  SplitTarget s;
  std::string_view t = target;
  if (t.starts_with("http://")) {
    s.scheme_prefix = "http://";
  } else if (t.starts_with("https://")) {
    s.scheme_prefix = "https://";
  } else if (t.find("://") != std::string_view::npos) {
    return std::nullopt;  // another scheme: not ours to rewrite
  }
  t.remove_prefix(s.scheme_prefix.size());
  size_t end = t.find_first_of("/?#");
  std::string_view authority = t.substr(0, end);
  if (end != std::string_view::npos) s.rest = std::string(t.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    s.userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f || c == '%') return std::nullopt;
  s.host = std::string(host);
  s.port = std::string(port);
  return s;
}

void Remember(store::Cache* cache, const std::string& key, const std::vector<std::string>& list) {
  if (cache) cache->Set(key, store::CacheValue::FromJson(Json(list)), kRemember);
}

}  // namespace

std::optional<std::vector<std::string>> TargetResolver::Known(std::string_view target) {
  std::string alone(target);
  if (target.find('.') != std::string_view::npos) return std::vector<std::string>{alone};
  std::string key = "internal_dns:" + alone;
  if (cache_) {
    if (auto v = cache_->Get(key)) {
      if (const Json* j = v->AsJson(); j && j->is_array() && !j->empty()) {
        std::vector<std::string> out;
        for (const auto& e : *j)
          if (e.is_string()) out.push_back(e.get<std::string>());
        if (out.size() == j->size()) return out;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> TargetResolver::Resolve(std::string_view target) {
  if (auto known = Known(target)) return std::move(*known);
  std::string alone(target);
  std::string key = "internal_dns:" + alone;
  auto split = Split(target);
  if (!split || split->host.empty() || split->host.find('.') != std::string::npos) return {alone};

  Result<std::vector<models::DnsRecord>> records =
      reader_ ? reader_(split->host) : Result<std::vector<models::DnsRecord>>(std::vector<models::DnsRecord>{});
  if (!records) LogDebug("Proxy: Internal DNS lookup for {} failed: {}", split->host, records.error());
  if (!records || records->empty()) {
    Remember(cache_, key, {alone});
    return {alone};
  }
  std::vector<std::string> out;
  for (const auto& r : *records) {
    if (r.name != "@" || (r.type != "A" && r.type != "AAAA") || r.value.empty()) continue;
    std::string host = r.value;
    bool v6 = host.find(':') != std::string::npos;
    if (!split->port.empty())
      host = (v6 ? "[" + host + "]" : host) + ":" + split->port;
    else if (v6)
      host = "[" + host + "]";
    // The target's own path and query stay, with or without a scheme: they
    // are part of where the request goes.
    out.push_back(split->scheme_prefix + split->userinfo + host + split->rest);
  }
  if (out.empty()) out.push_back(alone);
  Remember(cache_, key, out);
  return out;
}

std::vector<std::string> TargetResolver::Candidates(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    auto r = Resolve(t);
    out.insert(out.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
  }
  return out;
}

bool TargetResolver::AllLiteral(const std::vector<std::string>& targets) {
  return std::all_of(targets.begin(), targets.end(),
                     [](const std::string& t) { return t.find('.') != std::string::npos; });
}

std::optional<std::vector<std::string>> TargetResolver::KnownCandidates(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    auto r = Known(t);
    if (!r) return std::nullopt;
    out.insert(out.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
  }
  return out;
}

}  // namespace tolvu::proxy
