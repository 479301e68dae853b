#pragma once
// The pieces of forwarding that decide where a request goes and what it
// carries: target order with health marks, the outgoing URL, the headers
// passed on in both directions, the hop count, and the names that stand for
// serverlets and volumes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "http/async_upstream.hpp"
#include "http/transport.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

inline constexpr std::string_view kRecursionsHeader = "Molvex-Recursions";
inline constexpr int kMaxRecursions = 3;                // this many hops or more is refused
inline constexpr size_t kFailoverBodyLimit = 10485760;  // longer bodies stream once, without failover

// Health marks of targets in the cache ("p2t:<proxy>:<target>", 30 s).
class TargetHealth {
 public:
  explicit TargetHealth(store::Cache* cache) : cache_(cache) {}
  bool IsHealthy(std::string_view proxy_id, std::string_view target) const;
  void MarkHealthy(std::string_view proxy_id, std::string_view target);
  void MarkUnhealthy(std::string_view proxy_id, std::string_view target);

 private:
  store::Cache* cache_;
};

// Positions into candidates: healthy first, each group in walk order. Round
// robin ("round_robin" or "round-robin") starts at the 10 ms slot of now_ns;
// every other strategy keeps the configured order, remembered 5 s per proxy.
std::vector<size_t> OrderTargets(store::Cache* cache, const TargetHealth& health, std::string_view proxy_id,
                                 const std::vector<std::string>& candidates, std::string_view strategy, int64_t now_ns);

// "http://" unless the target has a scheme, the target, the path (preserve_path)
// and the query from the first "?" (preserve_query).
std::string BuildTargetUrl(std::string_view target, std::string_view path, std::string_view request_uri,
                           bool preserve_path, bool preserve_query);
// The same URL added to `url`.
void AppendTargetUrl(std::string& url, std::string_view target, std::string_view path, std::string_view request_uri,
                     bool preserve_path, bool preserve_query);

// Transfer-Encoding, TE, Trailer, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Connection, Proxy-Connection (any case).
bool IsHopByHopHeader(std::string_view name);

// Client headers for the backend: everything but hop-by-hop headers, the
// names listed in Connection, Alt-Svc, Upgrade (kept with Connection for a
// websocket), Host, Content-Length and every "Molvex-" name.
void CopyProxyHeaders(const http::Header& in, http::Header& out);

// The same choice as a filter over the client's own map (canonical names),
// for a request that sends those fields without copying them.
class ProxyFieldFilter final : public http::FieldFilter {
 public:
  explicit ProxyFieldFilter(const http::Header& in);
  bool Passes(std::string_view name) const override;

 private:
  bool websocket_ = false;
  std::vector<std::string> named_;  // listed in Connection, lower-cased
};

// Backend headers for the client: everything but hop-by-hop headers, the
// names listed in Connection, Upgrade and Content-Length; Set-Cookie values are
// added one by one.
void CopyResponseHeaders(const http::Header& backend, http::Header& out);
// The same, moving the entries: `backend` is left empty. `length` >= 0: the
// client's Content-Length, in place of the backend's. A `cache_state` given
// is the client's Molvex-Cache, over anything either map held.
void MoveResponseHeaders(http::Header& backend, http::Header& out, int64_t length = -1,
                         std::string_view cache_state = {});
// The backend's fields made the client's in place, as MoveResponseHeaders
// makes them into an empty map (but a Connection field is left without
// values): for a writer that takes the map over whole.
void MakeClientFields(http::Header& fields, int64_t length = -1, std::string_view cache_state = {});

// Molvex-Server, X-Forwarded-For (the decided client address, replacing any copied value), -Host, -Proto.
void SetForwardedHeaders(http::Header& out, std::string_view server_header, std::string_view client_address,
                         std::string_view incoming_host, bool https);

// The Molvex-Recursions value (0 when absent or not a number).
int RecursionCount(const http::Header& in);
// The same of its first value as given.
int RecursionCountOf(std::string_view value);

// Content-Length together with Transfer-Encoding, or several differing
// Content-Length values: an error naming the fault.
Status CheckFraming(const http::Header& in);

// The host without its port when that is the scheme's default port.
std::string StripDefaultPort(std::string_view host, bool https);
std::string_view WithoutDefaultPort(std::string_view host, bool https);

// "serverlet-abc" / "http://serverlet-abc:8080/x" -> "abc"; names with a dot -> "".
std::string ServerletIdFromTarget(std::string_view target);
std::string VolumeTargetName(std::string_view target);

}  // namespace tolvu::proxy
