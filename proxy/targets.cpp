#include "proxy/targets.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <iterator>

#include "foundation/byte_words.hpp"
#include "foundation/strings.hpp"
#include "proxy/entry_checks.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

std::string HealthKey(std::string_view proxy_id, std::string_view target) {
  return fmt::format("p2t:{}:{}", proxy_id, target);
}

// Names listed in Connection values, lower-cased.
std::vector<std::string> NamedIn(const http::HeaderValues* vals) {
  std::vector<std::string> names;
  if (vals) {
    for (const auto& v : *vals) {
      // Most answers say only this: no token to cut out.
      if (v.size() == 10 && (SameText(v, "keep-alive") || EqualsIgnoreCase(v, "keep-alive"))) continue;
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

std::vector<std::string> ConnectionNamed(const http::Header& h) { return NamedIn(h.Values("Connection")); }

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

ProxyFieldFilter::ProxyFieldFilter(const http::Header& in) {
  // Both fields in one pass over the client's few, by their one stored
  // spelling, instead of two lookups.
  const http::HeaderValues* connection = nullptr;
  const http::HeaderValues* upgrade = nullptr;
  for (const auto& [name, values] : in) {
    std::string_view n = name;
    if (n == "Connection")
      connection = &values;
    else if (n == "Upgrade")
      upgrade = &values;
  }
  named_ = NamedIn(connection);
  if (upgrade)
    for (const auto& v : *upgrade)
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

// What never goes to the client, for a name as the field map keeps it: a
// token in canonical spelling, and a name that is not a token is none of
// these in any case, so one exact comparison tells each.
bool DroppedForClient(std::string_view name) {
  switch (name.size()) {
    case 2:
      return SameText(name, "Te");
    case 7:
      return SameText(name, "Trailer") || SameText(name, "Upgrade");
    case 10:
      return SameText(name, "Keep-Alive") || SameText(name, "Connection");
    case 14:
      return SameText(name, "Content-Length");
    case 16:
      return SameText(name, "Proxy-Connection");
    case 17:
      return SameText(name, "Transfer-Encoding");
    case 18:
      return SameText(name, "Proxy-Authenticate");
    case 19:
      return SameText(name, "Proxy-Authorization");
    default:
      return false;
  }
}

bool PassedToClient(std::string_view name, const std::vector<std::string>& named) {
  return !DroppedForClient(name) && (named.empty() || !Listed(named, name));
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

namespace {

// The map's order (bytes compared unsigned), most names told apart by
// their first byte without a call.
bool NameBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

}  // namespace

void MoveResponseHeaders(http::Header& backend, http::Header& out, int64_t length, std::string_view cache_state) {
  constexpr std::string_view kCacheName = "Molvex-Cache";
  // Stored names are canonical: the field is found by its one spelling, in
  // a pass over the few fields rather than a lookup.
  const http::HeaderValues* connection = nullptr;
  for (const auto& f : backend.RawFields())
    if (std::string_view(f.first) == "Connection") connection = &f.second;
  auto named = NamedIn(connection);
  // The backend's fields, in name order already, become the client's array
  // as they stand, and the few set before (Alt-Svc) merge in: one pass plans
  // where each field ends up, and only the fields whose place changes move.
  std::swap(backend, out);
  http::Header& before = backend;
  auto& mine = out.RawFields();
  auto& theirs = before.RawFields();
  const size_t n = mine.size();
  const size_t nt = theirs.size();
  const bool ours = !cache_state.empty();
  char length_digits[24];
  std::string_view length_text;
  if (length >= 0)
    length_text = std::string_view(length_digits, std::to_chars(length_digits, std::end(length_digits), length).ptr);
  bool length_seen = false;
  auto passes = [&](http::Header::Field& f) {
    std::string_view name = f.first;
    if (length >= 0 && SameText(name, "Content-Length")) {
      length_seen = true;
      auto& v = f.second;
      if (v.size() != 1 || v.front() != length_text) {
        v.clear();
        v.emplace_back(length_text);
      }
      return true;
    }
    if (ours && SameText(name, kCacheName)) return false;
    return PassedToClient(name, named);
  };
  // Slot k of the result: the backend's field `from` (>= 0), field -1 - from
  // of the ones set before, or kOurs for the cache state; `also` names one
  // set before under the same name (its values go first for Set-Cookie, and
  // lose otherwise).
  constexpr int32_t kOurs = INT32_MIN;
  struct Slot {
    int32_t from;
    int32_t also;
  };
  boost::container::small_vector<Slot, 24> plan;
  bool ours_due = ours;
  auto emit = [&](Slot s, std::string_view name) {
    if (ours_due && NameBefore(kCacheName, name)) {
      plan.push_back({kOurs, -1});
      ours_due = false;
    }
    plan.push_back(s);
  };
  size_t i = 0, j = 0;
  auto skip_mine = [&] {
    while (i < n && !passes(mine[i])) ++i;
  };
  auto skip_theirs = [&] {
    while (ours && j < nt && theirs[j].first == kCacheName) ++j;
  };
  skip_mine();
  skip_theirs();
  while (i < n || j < nt) {
    if (i < n && j < nt && theirs[j].first == mine[i].first) {
      emit({static_cast<int32_t>(i), static_cast<int32_t>(j)}, mine[i].first);
      ++i, ++j;
    } else if (i < n && (j == nt || NameBefore(mine[i].first, theirs[j].first))) {
      emit({static_cast<int32_t>(i), -1}, mine[i].first);
      ++i;
    } else {
      emit({-1 - static_cast<int32_t>(j), -1}, theirs[j].first);
      ++j;
    }
    skip_mine();
    skip_theirs();
  }
  if (ours_due) plan.push_back({kOurs, -1});
  const size_t m = plan.size();
  if (m > n) mine.resize(m);
  // A field moving down goes before those after it move; one moving up,
  // after: none lands on a field still to move.
  for (size_t k = 0; k < m; ++k)
    if (plan[k].from >= 0 && static_cast<size_t>(plan[k].from) > k) mine[k] = std::move(mine[plan[k].from]);
  for (size_t k = m; k-- > 0;)
    if (plan[k].from >= 0 && static_cast<size_t>(plan[k].from) < k) mine[k] = std::move(mine[plan[k].from]);
  for (size_t k = 0; k < m; ++k) {
    const Slot& s = plan[k];
    if (s.from == kOurs) {
      // Into the room of whatever the slot held.
      mine[k].first.assign(kCacheName);
      auto& v = mine[k].second;
      if (v.empty()) {
        v.emplace_back(cache_state);
      } else {
        v.front().assign(cache_state);
        v.erase(v.begin() + 1, v.end());
      }
      continue;
    }
    if (s.from < 0) {
      mine[k] = std::move(theirs[-1 - s.from]);
      continue;
    }
    if (s.also < 0) continue;
    auto& into = mine[k].second;
    auto& values = theirs[s.also].second;
    if (into.empty()) {
      into = std::move(values);
    } else if (std::string_view(mine[k].first) == "Set-Cookie") {
      // Cookies set before go first.
      into.insert(into.begin(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    // Any other field of the backend wins over one set before.
  }
  if (m < n) mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(m), mine.end());
  before.Clear();
  if (length >= 0 && !length_seen) out.Set("Content-Length", length_text);
}

void MakeClientFields(http::Header& fields, int64_t length, std::string_view cache_state) {
  constexpr std::string_view kCacheName = "Molvex-Cache";
  auto& f = fields.RawFields();
  const http::HeaderValues* connection = nullptr;
  for (const auto& one : f)
    if (std::string_view(one.first) == "Connection") connection = &one.second;
  auto named = NamedIn(connection);
  char length_digits[24];
  std::string_view length_text;
  if (length >= 0)
    length_text = std::string_view(length_digits, std::to_chars(length_digits, std::end(length_digits), length).ptr);
  bool length_seen = false;
  const bool ours = !cache_state.empty();
  // Kept fields close up over the dropped ones; only those after a dropped
  // field move. Connection, which nearly every answer has, stays in its
  // place without values instead: it names nothing then, and no engine
  // writes it, so the fields after it need not move.
  size_t kept = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    auto& one = f[i];
    std::string_view name = one.first;
    if (std::string_view(name) == "Connection") {
      one.second.clear();
    } else if (length >= 0 && SameText(name, "Content-Length")) {
      length_seen = true;
      auto& v = one.second;
      if (v.size() != 1 || v.front() != length_text) {
        v.clear();
        v.emplace_back(length_text);
      }
    } else if ((ours && SameText(name, kCacheName)) || !PassedToClient(name, named)) {
      continue;
    }
    if (kept != i) f[kept] = std::move(one);
    ++kept;
  }
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(kept), f.end());
  if (ours) {
    auto at = std::find_if(f.begin(), f.end(),
                           [&](const http::Header::Field& one) { return NameBefore(kCacheName, one.first); });
    at = f.emplace(at);
    at->first.assign(kCacheName);
    at->second.emplace_back(cache_state);
  }
  if (length >= 0 && !length_seen) fields.Set("Content-Length", length_text);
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

int RecursionCount(const http::Header& in) { return RecursionCountOf(in.GetView(kRecursionsHeader)); }

int RecursionCountOf(std::string_view v) {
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
