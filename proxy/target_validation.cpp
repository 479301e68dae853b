#include "proxy/target_validation.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "foundation/go_quote.hpp"
#include "foundation/strings.hpp"
#include "mesh/mesh_net.hpp"

namespace tolvu::proxy {
namespace {

bool IsInternal(const mesh::IpAddr& a) {
  const auto& b = a.bytes;
  if (a.v4) {
    // IPv4 bytes sit in the last four places.
    uint8_t x = b[12], y = b[13];
    return x == 127 || x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168) || (x == 169 && y == 254);
  }
  static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(b.begin(), b.end(), kLoop) || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

std::vector<std::string> ResolveWithSystem(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

Status ValidateTargetHost(std::string_view target, const TargetResolver& resolve) {
  std::string_view rest = target;
  if (auto s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  if (auto s = rest.find('/'); s != std::string_view::npos) rest = rest.substr(0, s);
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    auto e = rest.find(']');
    host = e == std::string_view::npos ? rest.substr(1) : rest.substr(1, e - 1);
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos && rest.find(':') == c) {
    host = rest.substr(0, c);
  }
  if (host.empty()) return Ok();
  if (mesh::IpAddr::Parse(host)) return Ok();
  std::string lower = AsciiLower(host);
  if (lower.starts_with("serverlet-") || lower.find('.') == std::string::npos || lower == "localhost" ||
      lower.ends_with(".localhost"))
    return Ok();
  for (const auto& text : resolve(lower)) {
    auto ip = mesh::IpAddr::Parse(text);
    if (ip && IsInternal(*ip))
      return Failf("target domain {} resolves to a private/internal IP address ({}); use the IP directly instead",
                   GoQuote(host), text);
  }
  return Ok();  // names that do not resolve pass
}

Status ValidateTargets(std::string_view targets, const TargetResolver& resolve) {
  size_t pos = 0;
  while (pos <= targets.size()) {
    size_t comma = targets.find(',', pos);
    std::string_view item =
        Trim(targets.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty())
      if (auto s = ValidateTargetHost(item, resolve); !s) return s;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Ok();
}

}  // namespace tolvu::proxy
