#pragma once
// NAT traversal bookkeeping of the mesh: under which public address and port
// this node is seen (STUN), what kind of NAT is in front of it, and one
// endpoint record per peer with its connectivity state and hole-punch
// attempts. Hole punching is counted and logged only; no packet goes to a peer.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/periodic_task.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::mesh {

enum class NatType : int { Open = 0, Cone = 1, Restricted = 2, Symmetric = 3 };
enum class PeerConnectivity : int { Unknown = 0, Discovering = 1, Reachable = 2, Unreachable = 3, Relaying = 4 };

// "Open (Public IP)", "Cone NAT", ...; "Unknown" outside the known values.
std::string NatTypeText(int value);
inline std::string NatTypeText(NatType t) { return NatTypeText(static_cast<int>(t)); }
std::string PeerConnectivityText(int value);
inline std::string PeerConnectivityText(PeerConnectivity c) { return PeerConnectivityText(static_cast<int>(c)); }

struct PeerEndpoint {
  std::string server_id;
  std::string public_key;
  std::string allowed_ip;
  std::string public_endpoint;  // first choice of a hole punch
  std::string endpoint;
  std::string cluster_address;  // last choice
  Time last_seen;
  Time last_punch;
  PeerConnectivity state = PeerConnectivity::Unknown;
  int attempts = 0;
  NatType nat_type = NatType::Open;
};

struct StunServer {
  std::string host;
  int port = 0;
  std::string ToString() const { return host + ":" + std::to_string(port); }
};

// The built-in list: five servers of one provider on 19302, then two servers
// of a second provider on 3478 and the same two on 53.
const std::vector<StunServer>& DefaultStunServers();

class NatTraversal {
 public:
  // Attempts within this time of the last one are not counted again.
  static constexpr Duration kPunchDebounce = std::chrono::seconds(5);
  // From this counted attempt on, a peer is given up as unreachable.
  static constexpr int kUnreachableAfter = 5;

  struct Options {
    std::vector<StunServer> stun_servers = DefaultStunServers();
    Duration query_timeout = std::chrono::seconds(2);   // one server
    Duration detect_budget = std::chrono::seconds(10);  // all servers together
    std::function<Time()> now;                          // clock, Time::Now when empty
  };

  NatTraversal(std::string localIP, int localPort);
  NatTraversal(std::string localIP, int localPort, Options options);
  ~NatTraversal();
  NatTraversal(const NatTraversal&) = delete;
  NatTraversal& operator=(const NatTraversal&) = delete;

  // Tries the STUN servers in order until one answers, within the detection
  // budget; falls back to the local address and port. Always succeeds.
  Status DetectPublicIP(std::stop_token stop = {});
  // One server; on success sets the public endpoint and the NAT type.
  Status QueryStun(const StunServer& server, Duration timeout, std::stop_token stop = {});
  Status QueryStun(const StunServer& server) { return QueryStun(server, options_.query_timeout); }

  void AddPeerEndpoint(PeerEndpoint record);
  std::optional<PeerEndpoint> GetPeerEndpoint(const std::string& server_id) const;
  std::vector<PeerEndpoint> PeerEndpoints() const;
  void UpdatePeerFromCluster(const std::string& server_id, const std::string& cluster_address,
                             const std::string& endpoint);
  Status PerformHolePunch(const std::string& server_id);

  // A ticker that already runs goes on unchanged.
  void StartHolePunchingTicker(Duration interval);
  void StopHolePunchingTicker();
  bool TickerRunning() const;

  // None for an unknown server id (its status text is "Unknown").
  std::optional<PeerConnectivity> GetConnectivityStatus(const std::string& server_id) const;
  std::string GetPublicEndpoint() const;  // "ip:port"
  std::string GetPublicIP() const;
  int GetPublicPort() const;
  NatType GetNATType() const;
  const std::string& LocalIP() const { return local_ip_; }
  int LocalPort() const { return local_port_; }

 private:
  Time Now() const { return options_.now ? options_.now() : Time::Now(); }
  void Tick();

  const std::string local_ip_;
  const int local_port_;
  const Options options_;

  mutable std::shared_mutex mu_;
  std::string public_ip_;
  int public_port_ = 0;
  NatType nat_type_ = NatType::Open;
  std::map<std::string, PeerEndpoint> peers_;

  mutable std::mutex ticker_mu_;  // start/stop of the ticker, never held by the ticking task
  std::unique_ptr<PeriodicTask> ticker_;
};

}  // namespace tolvu::mesh
