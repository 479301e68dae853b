/*
 * Maps server ids to overlay addresses by hashing the id to an offset in the configured subnet and
 * probing upwards until a free address turns up. New validates both subnets, which then stay
 * fixed, so they are read without the lock. Each family has a map from id to address and a set of
 * taken addresses; the allocating calls change both together under the exclusive lock, while the
 * getters share it.
 */
#include "mesh/mesh_ip_allocator.hpp"

#include <mutex>

#include "foundation/log.hpp"

namespace tolvu::mesh {
namespace {

// Decodes one code point of UTF-8 text: an invalid or
// truncated sequence yields U+FFFD and consumes one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  // Reads bytes as unsigned, since a plain char may be negative. The caller guarantees i <
  // s.size(); cont checks the bounds of later bytes.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms. C3 A9
  // decodes to (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) {
    uint32_t cp = (uint32_t(c & 0x1f) << 6) | (b(i + 1) & 0x3f);
    i += 2;
    return cp;
  }
  if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2)) {
    uint32_t cp = (uint32_t(c & 0x0f) << 12) | (uint32_t(b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    // Rejects overlong forms and UTF-16 surrogates. E2 82 AC passes as 0x20AC.
    if (cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t cp = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3f) << 12) | (uint32_t(b(i + 2) & 0x3f) << 6) |
                  (b(i + 3) & 0x3f);
    if (cp >= 0x10000 && cp <= 0x10ffff) {
      i += 4;
      return cp;
    }
  }
  // Advancing by one byte lets decoding resume at the next byte, so a truncated E2 82 yields
  // U+FFFD twice.
  ++i;
  return 0xfffd;
}

}  // namespace

uint32_t ServerIdHash(std::string_view server_id) {
  uint32_t hash = 0;
  // NextCodePoint advances i by at least one, which ends the loop. "ab" hashes to 97 * 31 + 98 =
  // 3105.
  for (size_t i = 0; i < server_id.size();) hash = hash * 31u + NextCodePoint(server_id, i);
  return hash;
}

Result<std::unique_ptr<MeshIpAllocator>> MeshIpAllocator::New(std::string_view ipv4_subnet,
                                                              std::string_view ipv6_subnet) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<MeshIpAllocator> a(new MeshIpAllocator());
  if (!ipv4_subnet.empty()) {
    auto net = ParseCidr(ipv4_subnet);
    if (!net) return Failf("invalid IPv4 subnet {}: {}", ipv4_subnet, net.error());
    if (!net->ip.v4) return Failf("invalid IPv4 subnet {}: not an IPv4 network", ipv4_subnet);
    // 2^32 candidates would not fit the 32-bit offset arithmetic.
    if (net->prefix < 1) return Failf("invalid IPv4 subnet {}: prefix length must be at least 1", ipv4_subnet);
    a->ipv4_net_ = *net;
  }
  if (!ipv6_subnet.empty()) {
    auto net = ParseCidr(ipv6_subnet);
    if (!net) return Failf("invalid IPv6 subnet {}: {}", ipv6_subnet, net.error());
    if (net->ip.v4) return Failf("invalid IPv6 subnet {}: not an IPv6 network", ipv6_subnet);
    a->ipv6_net_ = *net;
  }
  return a;
}

Result<std::string> MeshIpAllocator::AllocateIPv4(const std::string& server_id) {
  if (!ipv4_net_) return Fail("IPv4 subnet not configured");
  std::unique_lock lock(mu_);
  // A repeated request returns the address already held. Look-up and insertion share one exclusive
  // lock, so concurrent calls for one id cannot receive different addresses.
  if (auto it = ipv4_by_server_.find(server_id); it != ipv4_by_server_.end()) return it->second;
  const uint32_t hash = ServerIdHash(server_id);
  const uint64_t size = uint64_t{1} << (32 - ipv4_net_->prefix);
  for (uint64_t i = 0; i < size; ++i) {
    // size is a power of two, so wrapping of the 32-bit sum does not disturb the sequence and the
    // loop visits each offset once. In a /24, hash 3105 starts at 3105 % 256 = 33, and after 255
    // comes 0.
    uint32_t offset = static_cast<uint32_t>(hash + static_cast<uint32_t>(i)) % static_cast<uint32_t>(size);
    std::string candidate = AddOffset(ipv4_net_->ip, offset).ToString() + "/32";
    if (ipv4_taken_.contains(candidate)) continue;
    ipv4_taken_.insert(candidate);
    ipv4_by_server_[server_id] = candidate;
    LogDebug("Allocated IPv4 {} for server {}", candidate, server_id);
    return candidate;
  }
  return Fail("IPv4 subnet exhausted");
}

Result<std::string> MeshIpAllocator::AllocateIPv6(const std::string& server_id) {
  if (!ipv6_net_) return Fail("IPv6 subnet not configured");
  std::unique_lock lock(mu_);
  if (auto it = ipv6_by_server_.find(server_id); it != ipv6_by_server_.end()) return it->second;
  // Start offsets lie in 0 to 999, so with 100 attempts the highest offset is 1098. Hash 3105
  // tries 105 to 204.
  const uint32_t base = ServerIdHash(server_id) % 1000u;
  for (int i = 0; i < kIpv6Attempts; ++i) {
    std::string candidate = AddOffset(ipv6_net_->ip, base + static_cast<uint32_t>(i)).ToString() + "/128";
    if (ipv6_taken_.contains(candidate)) continue;
    ipv6_taken_.insert(candidate);
    ipv6_by_server_[server_id] = candidate;
    LogDebug("Allocated IPv6 {} for server {}", candidate, server_id);
    return candidate;
  }
  return Failf("IPv6 subnet exhausted after {} attempts", kIpv6Attempts);
}

std::optional<std::string> MeshIpAllocator::GetAllocatedIPv4(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = ipv4_by_server_.find(server_id);
  if (it == ipv4_by_server_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MeshIpAllocator::GetAllocatedIPv6(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = ipv6_by_server_.find(server_id);
  if (it == ipv6_by_server_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::map<std::string, std::string>> MeshIpAllocator::GetAllAllocations() const {
  std::shared_lock lock(mu_);
  // One shared lock covers both copies, so they show the same moment.
  return {{"ipv4", ipv4_by_server_}, {"ipv6", ipv6_by_server_}};
}

}  // namespace tolvu::mesh
