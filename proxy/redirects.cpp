/*
 * Works out the request that follows a redirect answer, keeping no state between calls: what a
 * chase remembers arrives as its first request and its latest hop. NextHop settles method and body
 * from the status, has ResolveLocation turn the Location into an absolute URL, and then derives
 * the headers from the first request. An empty optional ends the chase with the answer at hand,
 * while an error means the target could not be used. URLs are split by ParseAbsolute and joined
 * again by plain concatenation, so the pieces keep their delimiters.
 */
#include "proxy/redirects.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/strings.hpp"

namespace tolvu::proxy {
namespace {

struct Url {
  std::string scheme;     // "http" / "https"
  std::string authority;  // userinfo@host:port as written
  std::string path;       // "" or starting with "/"
  std::string query;      // with "?" or ""
};

std::optional<Url> ParseAbsolute(std::string_view s) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = AsciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  u.authority = std::string(rest.substr(0, end));
  if (end == std::string_view::npos) return u;
  rest.remove_prefix(end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q));
  return u;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  // The bound includes path.size() so that a path ending in "/" yields one last empty segment,
  // which keeps its slash: "/a/" becomes "a" and "", joined as "/a/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    trailing = false;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the result never climbs above the root.
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  // A final "." or ".." names a directory and leaves a slash behind: "/a/b/.." becomes "/a/".
  if (trailing && !r.ends_with('/')) r += '/';
  return r;
}

// Lower-cased host without userinfo, port or IPv6 brackets, for comparing only: "u@[::1]:8080"
// gives "::1".
std::string HostOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return AsciiLower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return AsciiLower(authority.substr(0, authority.find(':')));
}

std::string HostPortOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// Credentials go along only to the same host or one below it.
bool SameSite(std::string_view from_authority, std::string_view to_authority) {
  // Ports play no part here. The added dot makes "api.example.com" match "example.com" while
  // "notexample.com" does not.
  std::string a = HostOf(from_authority), b = HostOf(to_authority);
  return a == b || (b.size() > a.size() && b.ends_with("." + a));
}

// For the Referer, which must not carry a user name or password from the URL.
std::string WithoutUserinfo(const Url& u) { return u.scheme + "://" + HostPortOf(u.authority) + u.path + u.query; }

// A scheme: a letter first, and its ":" before any "/" or "?".
bool HasScheme(std::string_view loc) {
  // "a/b:c" has its colon after a slash and counts as relative. Requiring colon > 0 also ensures
  // that loc[0] exists.
  size_t colon = loc.find(':');
  size_t delim = loc.find_first_of("/?#");
  return colon != std::string_view::npos && colon > 0 && (delim == std::string_view::npos || colon < delim) &&
         std::isalpha(static_cast<unsigned char>(loc[0]));
}

}  // namespace

Result<std::string> ResolveLocation(std::string_view base_text, std::string_view location) {
  auto base = ParseAbsolute(base_text);
  if (!base) return Failf("invalid base URL {}", base_text);
  // The unsigned type keeps bytes from 0x80 up out of the "below 0x21" test, so they pass.
  for (unsigned char c : location)
    if (c < 0x21 || c == 0x7f) return Failf("failed to parse Location header \"{}\": invalid character", location);
  if (location.empty()) return Fail("failed to parse Location header \"\": empty");
  std::string_view loc = location;
  if (size_t hash = loc.find('#'); hash != std::string_view::npos) loc = loc.substr(0, hash);

  if (HasScheme(loc)) {
    size_t colon = loc.find(':');
    std::string scheme = AsciiLower(loc.substr(0, colon));
    if (scheme != "http" && scheme != "https") return Failf("unsupported protocol scheme \"{}\"", scheme);
    if (!loc.substr(colon + 1).starts_with("//")) return Failf("failed to parse Location header \"{}\"", location);
    auto u = ParseAbsolute(loc);
    if (!u || HostOf(u->authority).empty()) return Failf("failed to parse Location header \"{}\": no host", location);
    u->path = u->path.empty() ? "" : RemoveDotSegments(u->path);
    return u->scheme + "://" + u->authority + (u->path.empty() ? "/" : u->path) + u->query;
  }
  // A relative target inherits the base's scheme and authority, userinfo included.
  Url out = *base;
  if (loc.starts_with("//")) {
    auto u = ParseAbsolute(base->scheme + ":" + std::string(loc));
    if (!u || HostOf(u->authority).empty()) return Failf("failed to parse Location header \"{}\": no host", location);
    out = *u;
    out.path = out.path.empty() ? "/" : RemoveDotSegments(out.path);
  } else {
    size_t q = loc.find('?');
    std::string_view path = loc.substr(0, q);
    std::string query = q == std::string_view::npos ? "" : std::string(loc.substr(q));
    if (path.empty()) {
      // With no path of its own, "?p=2" replaces only the query; a bare "#top", empty by now,
      // keeps the base's query too.
      out.query = q == std::string_view::npos ? base->query : query;
    } else if (path.starts_with('/')) {
      out.path = RemoveDotSegments(path);
      out.query = query;
    } else {
      // The base path up to its last slash: "/a/b" with "c" gives "/a/c".
      std::string dir = base->path.empty() ? "/" : base->path.substr(0, base->path.rfind('/') + 1);
      out.path = RemoveDotSegments(dir + std::string(path));
      out.query = query;
    }
    if (out.path.empty()) out.path = "/";
  }
  return out.scheme + "://" + out.authority + out.path + out.query;
}

Result<std::optional<HopRequest>> NextHop(const HopRequest& first, const HopRequest& hop, int status,
                                          const http::Header& answer, bool body_repeatable) {
  HopRequest next;
  switch (status) {
    case 301:
    case 302:
    case 303:
      next.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
      next.with_body = false;
      break;
    case 307:
    case 308:
      if (hop.with_body && !body_repeatable) return std::optional<HopRequest>{};
      // Copied from the latest hop, not the first request: a 307 after a 303 that turned POST into
      // GET stays a GET without body.
      next.method = hop.method;
      next.with_body = hop.with_body;
      break;
    default:
      return std::optional<HopRequest>{};
  }
  std::string location = answer.Get("Location");
  if (location.empty()) return std::optional<HopRequest>{};  // a redirect without a target is the answer
  // Relative targets resolve against the hop just answered, not against the URL the chase began
  // with.
  auto url = ResolveLocation(hop.url, location);
  if (!url) return Fail(url.error());
  next.url = std::move(*url);

  auto from = ParseAbsolute(first.url);
  auto to = ParseAbsolute(next.url);
  auto prev = ParseAbsolute(hop.url);
  if (!from || !to || !prev) return Failf("failed to parse Location header \"{}\"", location);
  next.headers = first.headers;
  // Each hop starts from a full copy of the first headers, so the target is measured against the
  // first request's host rather than the previous hop's.
  if (!SameSite(from->authority, to->authority)) {
    for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.Del(name);
  }
  if (!next.with_body) next.headers.Del("Content-Type");
  // A Host chosen apart from the URL stays only while the chase stays on that URL's server.
  bool relative = !HasScheme(location) && !location.starts_with("//");
  std::string first_host = first.headers.Get("Host");
  bool custom_host = !first_host.empty() && AsciiLower(first_host) != AsciiLower(HostPortOf(from->authority));
  // Once a hop has gone out with another Host, the comparison with first_host fails, so a later
  // relative redirect does not bring the custom one back.
  bool keep_host = custom_host && relative && hop.headers.Get("Host") == first_host;
  next.headers.Set("Host", keep_host ? first_host : HostPortOf(to->authority));
  // Where the client came from, except from https to plain http.
  if (first.headers.Get("Referer").empty() && !(prev->scheme == "https" && to->scheme == "http"))
    next.headers.Set("Referer", WithoutUserinfo(*prev));
  else if (prev->scheme == "https" && to->scheme == "http")
    next.headers.Del("Referer");
  return std::optional<HopRequest>(std::move(next));
}

}  // namespace tolvu::proxy
