/*
 * Groups the system's address entries by interface, picks the addresses this host serves on, and
 * turns cluster members into peers of a MeshManager. DiscoverHostIPs gets its listing through an
 * InterfaceLister, so a caller can supply another source than getifaddrs. The peer half shares no
 * state with it: InitWireGuardPeers works on a plain member list such as MeshMembersOf builds. Its
 * peers are accepted only once the manager holds an enabled configuration.
 */
#include "mesh/host_addresses.hpp"

#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "cluster/cluster.hpp"
#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"
#include "mesh/mesh_manager.hpp"

namespace tolvu::mesh {

// getifaddrs yields one entry per address, so an interface with several addresses recurs in the
// list and its entries are merged by name.
Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SysError("getifaddrs", errno));
  std::vector<NetInterface> out;
  // Holds positions in out rather than pointers, because out reallocates as it grows.
  std::map<std::string, size_t> index;
  // The flags of the first entry with a name decide up and loopback. The returned reference is
  // good only until a later call adds an interface.
  auto slot = [&](std::string name, unsigned flags) -> NetInterface& {
    auto it = index.find(name);
    if (it != index.end()) return out[it->second];
    index.emplace(name, out.size());
    NetInterface ni;
    ni.name = std::move(name);
    ni.up = (flags & IFF_UP) != 0;
    ni.loopback = (flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(ni));
    return out.back();
  };
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    std::string name = ifa->ifa_name;
    // IPv4 labels ("eth0:1") belong to their interface.
    if (auto colon = name.find(':'); colon != std::string::npos && index.contains(name.substr(0, colon))) {
      // Done only when the base interface was already listed; otherwise the labelled name becomes
      // an entry of its own.
      name.resize(colon);
    }
    // Runs before the address check, so an interface without an IP address is still listed, with
    // no addresses.
    NetInterface& ni = slot(name, ifa->ifa_flags);
    auto ip = IpAddr::FromSockaddr(ifa->ifa_addr);
    if (!ip) continue;
    ni.addresses.push_back({*ip, ifa->ifa_netmask != nullptr});
  }
  freeifaddrs(list);
  return out;
}

bool IsVirtualInterface(std::string_view name) {
  static constexpr std::string_view kParts[] = {"docker", "veth", "br-",   "virbr",     "vnet",    "tunl", "tun",
                                                "tap",    "lo",   "dummy", "kube-ipvs", "flannel", "cni"};
  for (auto part : kParts) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool IsPublicIp(const IpAddr& ip) { return !ip.IsPrivate() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast(); }

bool IsPublicIp(std::string_view text) {
  auto ip = IpAddr::Parse(text);
  return ip && IsPublicIp(*ip);
}

void DiscoverHostIPs(HostAddresses& host, const InterfaceLister& list) {
  // The loop skips loopback interfaces, so their addresses are seeded here; they also remain when
  // the listing fails.
  host.local_addresses = {"127.0.0.1", "::1"};
  auto ifaces = list();
  if (!ifaces) {
    LogWarn("Failed to enumerate network interfaces: {}", ifaces.error());
    return;
  }
  std::vector<std::string> pub4, pub6, priv4, priv6;
  for (const auto& ni : *ifaces) {
    if (!ni.up || ni.loopback) continue;
    const bool is_virtual = IsVirtualInterface(ni.name);
    if (ni.address_error) continue;
    for (const auto& a : ni.addresses) {
      if (!a.has_mask) continue;
      if (!a.ip.v4 && a.ip.IsLinkLocalUnicast()) continue;
      std::string text = a.ip.ToString();
      host.local_addresses.insert(text);
      if (IsPublicIp(a.ip)) {
        (a.ip.v4 ? pub4 : pub6).push_back(text);
      } else if (a.ip.IsPrivate() && !is_virtual) {
        (a.ip.v4 ? priv4 : priv6).push_back(text);
      }
    }
  }
  // One public address of either family rules out private ones of both: a host with a public IPv6
  // and only a private IPv4 address gets an empty ipv4Addresses.
  if (!pub4.empty() || !pub6.empty()) {
    host.ipv4Addresses = std::move(pub4);
    host.ipv6Addresses = std::move(pub6);
    LogInfo("Discovered public IPv4 addresses: [{}]", fmt::join(host.ipv4Addresses, " "));
    LogInfo("Discovered public IPv6 addresses: [{}]", fmt::join(host.ipv6Addresses, " "));
  } else if (!priv4.empty() || !priv6.empty()) {
    host.ipv4Addresses = std::move(priv4);
    host.ipv6Addresses = std::move(priv6);
    LogInfo("No public IPs found, using private IPv4 addresses: [{}]", fmt::join(host.ipv4Addresses, " "));
    LogInfo("No public IPs found, using private IPv6 addresses: [{}]", fmt::join(host.ipv6Addresses, " "));
  } else {
    // Both lists keep what they held before the call.
    LogWarn("No public or private IPs found on physical interfaces, falling back to loopback");
  }
}

}  // namespace tolvu::mesh

namespace tolvu::mesh {

std::vector<MeshMember> MeshMembersOf(const cluster::Cluster& cluster) {
  std::vector<MeshMember> out;
  for (const auto& m : cluster.Members()) out.push_back(MeshMember{m.name, m.addr, m.port, m.meta});
  return out;
}

Status InitWireGuardPeers(MeshManager* mesh, const std::vector<MeshMember>* members, const std::string& nodeId) {
  if (mesh == nullptr || members == nullptr) return Fail("WireGuard or Cluster not initialized");
  LogInfo("Initializing WireGuard network for cluster peers");
  if (members->empty()) {
    LogDebug("No cluster members available yet for WireGuard setup");
    return Ok();
  }
  for (const auto& m : *members) {
    if (m.name == nodeId) continue;
    WireGuardPeer peer;
    peer.serverId = m.name;
    peer.publicKey = fmt::format("placeholder-for-{}", m.name);
    // The third and fourth byte of the address as the member list holds it
    // (four bytes for IPv4, sixteen for IPv6); nothing for an address that
    // does not parse.
    if (auto ip = IpAddr::Parse(m.address)) {
      size_t third = ip->v4 ? 14 : 2;
      peer.allowedIP = fmt::format("10.0.{}.{}/32", ip->bytes[third], ip->bytes[third + 1]);
    }
    // An IPv6 address needs brackets to keep its colons apart from the port. The port is the
    // mesh's own listen port, not the member's.
    auto host = m.address.find(':') != std::string::npos ? "[" + m.address + "]" : m.address;
    peer.endpoint = fmt::format("{}:{}", host, mesh->ListenPort());
    peer.updatedAt = Time::Now();
    // A success is logged by AddPeer itself.
    if (auto s = mesh->AddPeer(peer); !s) LogWarn("Failed to add WireGuard peer {}: {}", m.name, s.error());
  }
  LogInfo("WireGuard network initialized with {} peers", members->size() - 1);
  return Ok();
}

}  // namespace tolvu::mesh
