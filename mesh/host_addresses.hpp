#pragma once
// On which addresses this host serves: the addresses of its physical network
// interfaces (public ones preferred, private ones of virtual interfaces
// ignored) and the set of all its own addresses; and the turning of cluster
// members into mesh peers.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "mesh/mesh_net.hpp"

namespace tolvu::cluster {
class Cluster;
}

namespace tolvu::mesh {

class MeshManager;

struct NetInterfaceAddress {
  IpAddr ip;
  bool has_mask = true;  // only addresses that carry a network mask count
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<NetInterfaceAddress> addresses;
  std::optional<std::string> address_error;  // listing this interface's addresses failed
};

// The host's interfaces in the order the system lists them (getifaddrs).
Result<std::vector<NetInterface>> ListNetInterfaces();
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// A name containing "docker", "veth", "br-", "virbr", "vnet", "tunl", "tun",
// "tap", "lo", "dummy", "kube-ipvs", "flannel" or "cni" anywhere.
bool IsVirtualInterface(std::string_view name);
// Neither private (RFC 1918, RFC 4193), loopback nor link-local unicast.
bool IsPublicIp(const IpAddr& ip);
bool IsPublicIp(std::string_view text);  // false when the text is no address

struct HostAddresses {
  std::vector<std::string> ipv4Addresses;  // discovery order
  std::vector<std::string> ipv6Addresses;
  std::set<std::string> local_addresses;
};

// Replaces `local_addresses` and, when any usable address is found, the two
// lists. Listing failures are logged, never returned.
void DiscoverHostIPs(HostAddresses& host, const InterfaceLister& list = ListNetInterfaces);

// A cluster member as the gossip layer reports it.
struct MeshMember {
  std::string name;     // the member's server id
  std::string address;  // address text
  int port = 0;
  std::string metadata;
};

// The live members (this node included) as the mesh bookkeeping takes them.
std::vector<MeshMember> MeshMembersOf(const cluster::Cluster& cluster);

// Adds every member other than `nodeId` as a mesh peer. `members` is null
// when there is no cluster; fails only when mesh or cluster is absent.
Status InitWireGuardPeers(MeshManager* mesh, const std::vector<MeshMember>* members, const std::string& nodeId);

}  // namespace tolvu::mesh
