#pragma once
// The pure checks of the proxy's request entry: the Host value, the header
// limits, the client address, and the fixed texts the gates answer with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/transport.hpp"

namespace tolvu::proxy {

inline constexpr size_t kMaxHeaderValueBytes = 32768;
inline constexpr size_t kMaxHeaderValues = 500;
inline constexpr size_t kEntryHeaderTotal = 65536;
inline constexpr std::string_view kAcmePrefix = "/.well-known/acme-challenge/";

// A host name or an address (IPv6 in brackets), with an optional port,
// lower-cased; an error for blanks, control bytes or anything else.
Result<std::string> NormalizeHost(std::string_view host);

// The host without its port ("[::1]:80" -> "::1"; "a:80" -> "a").
std::string StripPort(std::string_view host);
// The same as a view into `host`.
std::string_view HostWithoutPort(std::string_view host);

// Per value (name + value), count of values, and the whole block (sum of name + value + 4).
Status CheckHeaderLimits(const http::Header& headers, size_t total_limit);

// "192.0.2.7:51234" -> "192.0.2.7", "[::1]:5555" -> "::1"; text without colon unchanged.
std::string AddressWithoutPort(std::string_view remote);
// The same as a view into `remote`.
std::string_view AddressWithoutPortView(std::string_view remote);

// An IPv4-mapped IPv6 text becomes the IPv4 text; anything else is unchanged.
std::string UnmapAddress(std::string_view address);

// Loopback or private (10/8, 172.16/12, 192.168/16, fc00::/7).
bool IsTrustedHop(std::string_view address);

struct ClientAddress {
  std::string connection;  // the peer of the connection
  std::string client;      // who the request is for: the rate limiter, WAF, logs
};

// From the connection's remote address and the X-Forwarded-For value: when
// the peer is a trusted hop, the list is walked from the right past trusted
// hops and the first other entry taken (all trusted: the left-most one).
ClientAddress DecideClientAddress(std::string_view remote_addr, std::string_view forwarded_for);

// The Alt-Svc value for the HTTPS port.
std::string AltSvcValue(int https_port);

// Tokens of the challenge path: [A-Za-z0-9_-]+ only.
bool IsValidAcmeToken(std::string_view token);

// "https://" + host (its port replaced by the HTTPS port, none when 443) + target.
std::string HttpsLocation(std::string_view host, int https_port, std::string_view target);

// The path of a request target ("/a?b" -> "/a"; an absolute form loses its scheme and authority).
std::string_view TargetPath(std::string_view target);
std::string_view TargetQuery(std::string_view target);
// Both of those from one look for the '?'.
struct TargetParts {
  std::string_view path, query;
};
TargetParts SplitTarget(std::string_view target);
// Whether TargetPath(target) starts with kAcmePrefix.
bool IsAcmeTarget(std::string_view target);
// Percent-decoding of a path; invalid escapes stay as written.
std::string DecodePath(std::string_view path);

std::string InactiveMessage(std::string_view status, std::string_view host);

}  // namespace tolvu::proxy
