#pragma once
// The WireGuard mesh bookkeeping of this node: its key pair (files in the
// "wireguard" directory beside the configuration file), its overlay addresses,
// its listen port, the peer records of the other servers and the NAT state.
// It is data only: no network device is created or configured.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "foundation/wireguard_config.hpp"
#include "mesh/host_addresses.hpp"
#include "mesh/mesh_ip_allocator.hpp"
#include "mesh/mesh_net.hpp"
#include "mesh/nat_traversal.hpp"

namespace tolvu::mesh {

struct WireGuardPeer {
  std::string serverId;
  std::string publicKey;
  std::string allowedIP;
  std::string endpoint;  // "address:port"
  Time updatedAt;

  Json ToJson() const;
};

struct MeshManagerOptions {
  NatTraversal::Options nat;
  // Where DetectLocalIP "connects" to choose the outbound route (nothing is sent).
  std::string route_probe_host = "8.8.8.8";
  int route_probe_port = 80;
  // Called with the record after it was written to the file, so the
  // configuration object in memory can hold it too (Config::SetWireGuard).
  std::function<void(const WireGuardConfig& record)> onSectionSaved;
  // Interfaces for DetectLocalIP's fallback; empty: the host's.
  InterfaceLister list_interfaces;
};

class MeshManager {
 public:
  using Options = MeshManagerOptions;

  MeshManager(std::string configPath, int listenPort, const std::string& ipv4Subnet, const std::string& ipv6Subnet,
              Options options = {});
  ~MeshManager();
  MeshManager(const MeshManager&) = delete;
  MeshManager& operator=(const MeshManager&) = delete;

  Status Initialize(const std::string& nodeId);
  Status AddPeer(const WireGuardPeer& peer);
  void UpdatePeerEndpoint(const std::string& server_id, const std::string& cluster_address,
                          const std::string& endpoint);
  void StartHolePunching(Duration interval);
  void StopHolePunching();

  std::string GetPublicEndpoint() const;
  std::string GetPeerStatus(const std::string& serverId) const;
  std::optional<WireGuardPeer> GetPeerConfig() const;
  std::string GetInterfaceIP() const;
  std::string GetPublicKey() const;
  // Never holds the private key.
  nlohmann::json GetStats() const;
  // Stops the ticker and any detection still running; always succeeds.
  Status Shutdown();

  bool Initialized() const;
  int ListenPort() const { return listen_port_; }
  const std::string& ConfigPath() const { return config_path_; }
  std::string KeyDirectory() const;
  const std::string& LocalIP() const { return local_ip_; }
  NatTraversal& Nat() { return *nat_; }
  const NatTraversal& Nat() const { return *nat_; }
  MeshIpAllocator* Allocator() { return allocator_.get(); }
  std::optional<IpNet> InterfaceNet4() const;
  std::optional<IpNet> InterfaceNet6() const;
  // Waits for a running public-address detection to end (tests, shutdown).
  void WaitForDetection();

  // Steps of Initialize, public for the server and tests.
  std::string DetectLocalIP() const;
  Result<WireGuardConfig> LoadWireGuardConfig() const;
  Status SaveWireGuardConfig(const WireGuardConfig& record);
  Status LoadOrGenerateWireGuardKeys(WireGuardConfig& record);
  Status GenerateInterfaceIPs(WireGuardConfig& record, const std::string& nodeId);

 private:
  const std::string config_path_;
  const int listen_port_;
  Options options_;
  std::string local_ip_;
  std::unique_ptr<MeshIpAllocator> allocator_;
  std::unique_ptr<NatTraversal> nat_;

  mutable std::shared_mutex mu_;  // config_, peers_, the interface networks
  std::optional<WireGuardConfig> config_;
  std::map<std::string, WireGuardPeer> peers_;
  std::optional<IpNet> interface_net4_;
  std::optional<IpNet> interface_net6_;

  std::mutex detect_mu_;
  std::jthread detect_;
};

// The spelling the rest of the system uses.
inline std::unique_ptr<MeshManager> NewMeshManager(std::string configPath, int listenPort,
                                                   const std::string& ipv4Subnet, const std::string& ipv6Subnet,
                                                   MeshManager::Options options = {}) {
  return std::make_unique<MeshManager>(std::move(configPath), listenPort, ipv4Subnet, ipv6Subnet, std::move(options));
}

// X25519 key pair in WireGuard's form: 32 clamped random bytes and the public key.
struct WireGuardKeyPair {
  std::string privateKey;  // 32 raw bytes
  std::string publicKey;   // 32 raw bytes
};
Result<WireGuardKeyPair> GenerateWireGuardKeyPair();
// The X25519 public key (32 raw bytes) of a 32-byte private key.
Result<std::string> WireGuardPublicKey(std::string_view privateKey);

}  // namespace tolvu::mesh
