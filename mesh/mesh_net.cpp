#include "mesh/mesh_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace tolvu::mesh {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasPrefix(const std::array<uint8_t, 16>& b, const uint8_t* net, int bits) {
  int full = bits / 8;
  if (std::memcmp(b.data(), net, static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b[full] & mask) == (net[full] & mask);
}

}  // namespace

IpAddr IpAddr::FromV4(uint32_t host_order) {
  uint8_t four[4] = {static_cast<uint8_t>(host_order >> 24), static_cast<uint8_t>(host_order >> 16),
                     static_cast<uint8_t>(host_order >> 8), static_cast<uint8_t>(host_order)};
  return FromV4Bytes(four);
}

IpAddr IpAddr::FromV4Bytes(const uint8_t* four) {
  IpAddr a;
  std::memcpy(a.bytes.data(), kMappedPrefix, 12);
  std::memcpy(a.bytes.data() + 12, four, 4);
  a.v4 = true;
  return a;
}

IpAddr IpAddr::FromV6Bytes(const uint8_t* sixteen) {
  IpAddr a;
  std::memcpy(a.bytes.data(), sixteen, 16);
  a.v4 = std::memcmp(sixteen, kMappedPrefix, 12) == 0;
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return FromV4Bytes(buf);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return FromV6Bytes(buf);
}

std::optional<IpAddr> IpAddr::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return FromV4Bytes(reinterpret_cast<const uint8_t*>(&in.sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    return FromV6Bytes(reinterpret_cast<const uint8_t*>(&in6.sin6_addr));
  }
  return std::nullopt;
}

uint32_t IpAddr::V4() const {
  return (uint32_t(bytes[12]) << 24) | (uint32_t(bytes[13]) << 16) | (uint32_t(bytes[14]) << 8) | bytes[15];
}

bool IpAddr::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes.data(), kOne, 16) == 0;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (v4) return bytes[12] == 169 && bytes[13] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddr::IsPrivate() const {
  if (v4) {
    return bytes[12] == 10 || (bytes[12] == 172 && (bytes[13] & 0xf0) == 16) || (bytes[12] == 192 && bytes[13] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

std::string IpAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool IpNet::Contains(const IpAddr& a) const {
  if (a.v4 != ip.v4) return false;
  return HasPrefix(a.bytes, ip.bytes.data(), ip.v4 ? 96 + prefix : prefix);
}

std::string IpNet::ToString() const { return ip.ToString() + "/" + std::to_string(prefix); }

Result<IpNet> ParseCidr(std::string_view text) {
  auto bad = [&] { return Failf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return bad();
  std::string_view bits = text.substr(slash + 1);
  // Decimal digits only, no sign and no leading zero (as "010" is ambiguous).
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return bad();
  int prefix = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || end != bits.data() + bits.size()) return bad();
  // An IPv4-mapped IPv6 text still counts as IPv6 text for its prefix length.
  bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  int max = v4_text ? 32 : 128;
  if (prefix < 0 || prefix > max) return bad();
  IpNet net;
  net.ip = *addr;
  int keep = v4_text ? 96 + prefix : prefix;
  for (int i = 0; i < 16; ++i) {
    int lo = i * 8;
    if (lo >= keep) {
      net.ip.bytes[i] = 0;
    } else if (lo + 8 > keep) {
      net.ip.bytes[i] &= static_cast<uint8_t>(0xff << (lo + 8 - keep));
    }
  }
  if (v4_text) {
    // The mapped prefix stays intact: only host bits of the IPv4 part are cleared.
    std::memcpy(net.ip.bytes.data(), kMappedPrefix, 12);
    net.prefix = prefix;
  } else if (net.ip.v4) {
    // "::ffff:10.0.0.0/104" is an IPv4 network written in IPv6 form.
    if (prefix < 96) return bad();
    net.prefix = prefix - 96;
  } else {
    net.prefix = prefix;
  }
  return net;
}

IpAddr AddOffset(const IpAddr& base, uint64_t offset) {
  IpAddr out = base;
  int last = 15;
  int first = base.v4 ? 12 : 0;
  for (int i = last; i >= first && offset != 0; --i) {
    out.bytes[i] = static_cast<uint8_t>(out.bytes[i] + (offset & 0xff));
    offset >>= 8;
  }
  return out;
}

}  // namespace tolvu::mesh
