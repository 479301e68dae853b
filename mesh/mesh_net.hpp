#pragma once
// IP addresses and networks as the mesh bookkeeping handles them: a 16-byte
// form that remembers whether the address is IPv4, CIDR parsing, and the
// standard text form (dotted decimal for IPv4, also when carried as an
// IPv4-mapped IPv6 address; RFC 5952 for IPv6).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

struct sockaddr;

namespace tolvu::mesh {

struct IpAddr {
  // IPv4 addresses sit in bytes[12..15] with ::ffff: before them, as in the mapped form.
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  static IpAddr FromV4(uint32_t host_order);
  static IpAddr FromV4Bytes(const uint8_t* four);
  // IPv4-mapped IPv6 addresses become IPv4 addresses.
  static IpAddr FromV6Bytes(const uint8_t* sixteen);
  // Accepts IPv4 dotted decimal or any IPv6 text (no zone, no brackets).
  static std::optional<IpAddr> Parse(std::string_view text);
  // From an AF_INET or AF_INET6 socket address; none for other families.
  static std::optional<IpAddr> FromSockaddr(const sockaddr* sa);

  uint32_t V4() const;  // host order; only meaningful when v4
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  std::string ToString() const;

  bool operator==(const IpAddr&) const = default;
};

// A network: address with host bits cleared, plus the prefix length.
struct IpNet {
  IpAddr ip;
  int prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  bool Contains(const IpAddr& a) const;
  std::string ToString() const;  // "10.0.0.0/16"
};

// Parses "address/prefix"; the error reads "invalid CIDR address: <text>".
Result<IpNet> ParseCidr(std::string_view text);

// Adds an offset to an address byte by byte from the last byte backwards, each
// byte sum taken modulo 256 without carry. Inside a network whose host bits
// are zero and an offset below the network's size, that is plain addition.
IpAddr AddOffset(const IpAddr& base, uint64_t offset);

}  // namespace tolvu::mesh
