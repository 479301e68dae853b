/*
 * Turns the text of a request (host, peer address, forwarded list, target) into checked or
 * normalised values, keeping no state between calls. The functions that return a view copy
 * nothing, so their result lives no longer than the text passed in; the string versions wrap them.
 * The client address is built in layers: the port is cut off, a mapped IPv6 text is reduced to
 * IPv4, and only then is the address tested as a trusted hop. Texts are copied to a string before
 * inet_pton because it needs a terminating NUL.
 */
#include "proxy/entry_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::proxy {
namespace {

// By table: the check runs over every byte of every request's host.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // One pass sets both cases: for 'b' the index 'b' - 'a' + 'A' is 'B'. Upper case is therefore
  // accepted here and folded only at the end of NormalizeHost.
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  t['-'] = t['.'] = t['_'] = true;
  return t;
}();
bool IsHostChar(unsigned char c) { return kHostChars[c]; }

// An empty port is refused, so "a:" is no valid host. The limit of five digits keeps v at 99999 or
// less before the range test, so the sum cannot overflow; leading zeros count as digits.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Checks the name and the port separately but returns the whole text folded, so "Example.COM:8443"
// gives "example.com:8443" and an IPv6 host keeps its brackets. Callers that need the bare name
// strip the port themselves.
Result<std::string> NormalizeHost(std::string_view host) {
  auto bad = [&] { return Fail("invalid host"); };
  if (host.empty() || host.size() > 1024) return bad();
  std::string_view name = host, port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad();
    std::string inner(host.substr(1, close - 1));
    unsigned char b[16];
    if (inet_pton(AF_INET6, inner.c_str(), b) != 1) return bad();
    // Only nothing or a colon with a valid port may follow the bracket: "[::1]" and "[::1]:80"
    // pass, "[::1]80" fails.
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !ValidPort(rest.substr(1))) return bad();
    }
  } else {
    // The split is at the first colon, so an IPv6 address without brackets fails: what follows
    // that colon is no valid port.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (!ValidPort(port)) return bad();
    }
    if (name.empty()) return bad();
    for (unsigned char c : name)
      if (!IsHostChar(c)) return bad();
  }
  // Folded in line: every request's host passes here.
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return lower;
}

namespace {

// The last colon of `s`, npos for none: by memrchr, since every request
// looks for one in its host and its peer's address, and the byte loop of
// rfind costs several times more on those short texts.
size_t LastColon(std::string_view s) {
  const void* at = s.empty() ? nullptr : ::memrchr(s.data(), ':', s.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
}

}  // namespace

std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Without a closing bracket the text is returned whole, since there is no telling where the
    // address ends.
    size_t close = host.find(']');
    if (close != std::string_view::npos) return host.substr(1, close - 1);
    return host;
  }
  size_t colon = LastColon(host);
  if (colon == std::string_view::npos) return host;
  // A bare IPv6 address (several colons) has no port to strip.
  if (host.find(':') != colon) return host;
  return host.substr(0, colon);
}

std::string StripPort(std::string_view host) { return std::string(HostWithoutPort(host)); }

// A name with several values is charged once per value, as if each were sent on its own line. The
// per-value limit ends the walk at once; the count and the total are judged after it, the count
// first.
Status CheckHeaderLimits(const http::Header& headers, size_t total_limit) {
  size_t count = 0, total = 0;
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      size_t n = name.size() + v.size();
      if (n > kMaxHeaderValueBytes) return Failf("header \"{}\" exceeds {} byte limit", name, kMaxHeaderValueBytes);
      ++count;
      // The 4 stands for the colon, the space and the line end: "Host" with an 11-byte value adds
      // 19.
      total += n + 4;
    }
  }
  if (count > kMaxHeaderValues) return Failf("header count exceeds {} limit", kMaxHeaderValues);
  if (total > total_limit) return Failf("total header size exceeds {} byte limit", total_limit);
  return Ok();
}

std::string_view AddressWithoutPortView(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    if (close != std::string_view::npos) return remote.substr(1, close - 1);
  }
  size_t colon = LastColon(remote);
  if (colon == std::string_view::npos) return remote;
  return remote.substr(0, colon);
}

std::string AddressWithoutPort(std::string_view remote) { return std::string(AddressWithoutPortView(remote)); }

std::string UnmapAddress(std::string_view address) {
  // An IPv4 text (the common peer) has nothing to unmap.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  std::string text(address);
  unsigned char b[16];
  // Text with a colon that is no IPv6 address comes back as it was, so this step never fails.
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) != 0) return text;
  return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
}

bool IsTrustedHop(std::string_view address) {
  std::string text(address);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match (20 & 0xf0
    // is 16) and 172.32 does not.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoop, 16) == 0) return true;
    // Dropping the lowest bit lets both fc and fd through, which is the whole of fc00::/7.
    return (b[0] & 0xfe) == 0xfc;
  }
  return false;
}

ClientAddress DecideClientAddress(std::string_view remote_addr, std::string_view forwarded_for) {
  ClientAddress out;
  out.connection = UnmapAddress(AddressWithoutPortView(remote_addr));
  out.client = out.connection;
  if (forwarded_for.empty() || !IsTrustedHop(out.connection)) return out;
  // From the right, one entry at a time: no list of the hops is built.
  std::string leftmost;  // the left-most non-empty entry seen so far
  size_t end = forwarded_for.size();
  for (;;) {
    // A list that starts with a comma brings end to 0. There end - 1 would wrap round and rfind
    // would search the whole text again, so the walk would not finish.
    size_t comma = end == 0 ? std::string_view::npos : forwarded_for.rfind(',', end - 1);
    size_t start = comma == std::string_view::npos ? 0 : comma + 1;
    std::string_view hop = TrimView(forwarded_for.substr(start, end - start));
    if (!hop.empty()) {
      std::string unmapped = UnmapAddress(hop);
      if (!IsTrustedHop(unmapped)) {
        out.client = std::move(unmapped);
        return out;
      }
      leftmost = std::move(unmapped);
    }
    if (comma == std::string_view::npos) break;
    end = comma;
  }
  // Reached when no untrusted entry was found. A list of nothing but commas and blanks leaves
  // leftmost empty, and the client stays the peer.
  if (!leftmost.empty()) out.client = std::move(leftmost);
  return out;
}

std::string AltSvcValue(int https_port) {
  return fmt::format("h2=\":{0}\"; ma=86400; persist=1, h3=\":{0}\"; ma=86400; persist=1", https_port);
}

// Slashes, dots and percent signs are refused, so an accepted token is a single plain path
// segment.
bool IsValidAcmeToken(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string HttpsLocation(std::string_view host, int https_port, std::string_view target) {
  std::string name = StripPort(host);
  // StripPort also takes the brackets off an IPv6 address; a colon left in the name shows that
  // they must go back on.
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  if (https_port != 443 && https_port > 0) name += fmt::format(":{}", https_port);
  std::string t(target);
  if (!t.empty() && t.front() != '/') {
    // Absolute form: keep the path and query only.
    size_t scheme = t.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : t.find('/', scheme + 3);
    t = slash == std::string::npos ? "/" : t.substr(slash);
  }
  if (t.empty()) t.push_back('/');
  return "https://" + name + t;
}

// A target with neither a leading slash nor a scheme, such as "*", is passed through here, unlike
// in HttpsLocation.
std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view TargetQuery(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

TargetParts SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // An origin-form target's path is all before the '?'; other forms lose their scheme and authority first.
  if (!target.empty() && target.front() == '/') return {target.substr(0, q), query};
  return {TargetPath(target), query};
}

bool IsAcmeTarget(std::string_view target) {
  // The path of an origin-form target starts where the target does, and the
  // prefix holds no '?': no need to find where the path ends.
  if (!target.empty() && target.front() == '/') return target.starts_with(kAcmePrefix);
  return TargetPath(target).starts_with(kAcmePrefix);
}

// Decodes once, left to right, and does not look at its own output again: "%252e" becomes "%2e",
// not ".". A plus sign stays a plus sign.
std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // The length test makes sure both digits exist, so a trailing "%4" is copied as it is. With
    // both checked as hex digits, stoi below cannot throw.
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// An empty result means the status has no inactive text.
std::string InactiveMessage(std::string_view status, std::string_view host) {
  if (status == "inactive_for_legal_reasons")
    return fmt::format(
        "Website inactive: The website {} has been temporarily disabled for Molvex policy violation or another legal "
        "reason. If you're the website owner, please contact us immediately.",
        host);
  if (status == "inactive_for_payment_failure")
    return fmt::format(
        "Website inactive: The website {} has been temporarily disabled because of failed payments or other payment "
        "issues. If you're the website owner, please contact us immediately.",
        host);
  return "";
}

}  // namespace tolvu::proxy
