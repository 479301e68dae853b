#pragma once
// Overlay addresses of mesh nodes: one IPv4 (/32) and one IPv6 (/128) address
// per server id, chosen from a hash of the id so a node normally lands on the
// same address without coordination, stepping on past addresses another id
// already holds in this allocator. Allocations live in memory only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "mesh/mesh_net.hpp"

namespace tolvu::mesh {

// hash = hash * 31 + code point over the id's Unicode code points, modulo 2^32
// (bytes that are not valid UTF-8 count as U+FFFD each).
uint32_t ServerIdHash(std::string_view server_id);

class MeshIpAllocator {
 public:
  // How many consecutive IPv6 offsets are tried before giving up.
  static constexpr int kIpv6Attempts = 100;

  // Empty texts leave that family unconfigured.
  static Result<std::unique_ptr<MeshIpAllocator>> New(std::string_view ipv4_subnet, std::string_view ipv6_subnet);

  Result<std::string> AllocateIPv4(const std::string& server_id);
  Result<std::string> AllocateIPv6(const std::string& server_id);
  std::optional<std::string> GetAllocatedIPv4(const std::string& server_id) const;
  std::optional<std::string> GetAllocatedIPv6(const std::string& server_id) const;
  // {"ipv4": {id: addr}, "ipv6": {id: addr}}, copies.
  std::map<std::string, std::map<std::string, std::string>> GetAllAllocations() const;

  // The networks in CIDR form; empty when unset.
  std::string IPv4Subnet() const { return ipv4_net_ ? ipv4_net_->ToString() : std::string(); }
  std::string IPv6Subnet() const { return ipv6_net_ ? ipv6_net_->ToString() : std::string(); }
  bool HasIPv4() const { return ipv4_net_.has_value(); }
  bool HasIPv6() const { return ipv6_net_.has_value(); }

 private:
  MeshIpAllocator() = default;

  std::optional<IpNet> ipv4_net_;
  std::optional<IpNet> ipv6_net_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> ipv4_by_server_;
  std::map<std::string, std::string> ipv6_by_server_;
  // Reverse indexes so a probe is one look-up, not a scan over every id.
  std::set<std::string> ipv4_taken_;
  std::set<std::string> ipv6_taken_;
};

// The free-function spelling the rest of the system uses.
inline Result<std::unique_ptr<MeshIpAllocator>> NewMeshIpAllocator(std::string_view ipv4_subnet,
                                                                   std::string_view ipv6_subnet) {
  return MeshIpAllocator::New(ipv4_subnet, ipv6_subnet);
}

}  // namespace tolvu::mesh
