#pragma once
// The server's cluster: the gossip member list with this node's metadata, the
// replicator, joins of configured and cloud-provided peers, leave,
// shutdown and statistics. Every operation accepts a cluster whose member list
// is gone (after Shutdown): it then does nothing, or says "cluster not initialized".

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/membership.hpp"
#include "cluster/replica_store.hpp"
#include "cluster/replicator.hpp"
#include "foundation/result.hpp"

namespace tolvu::cluster {

// The node's published description; JSON with sorted keys, no white space.
struct NodeMetadata {
  std::string api_host;
  int api_port = 0;
  std::string domain;
  int http_port = 0;
  int https_port = 0;
  std::string name;
};
std::string EncodeNodeMeta(const NodeMetadata& m);

// Where the peer-list merge keeps "cluster"."peers".
class PeerListStore {
 public:
  virtual ~PeerListStore() = default;
  virtual std::vector<std::string> Peers() = 0;
  // Replaces the list and stamps the configuration's update time.
  virtual void ReplacePeers(std::vector<std::string> peers) = 0;
  // Writes the configuration file.
  virtual Status Save() = 0;
};

struct ClusterSettings {
  std::string id;                               // "id": the member name
  std::string host = "0.0.0.0";                 // "cluster"."host"
  int port = 0;                                 // "cluster"."port"
  std::vector<std::string> peers;               // "cluster"."peers"
  std::string secret_key;                       // the 32 bytes of "cluster"."token" decoded; empty: no encryption
  std::vector<std::string> cloud_server_peers;  // "cloud"."serverPeers"
  NodeMetadata meta;
  // Tests tighten timings here; production keeps the LAN defaults.
  std::function<void(MembershipConfig&)> tune_membership;
  std::function<void(ReplicationOptions&)> tune_replication;
};

// Writes the membership layer's text at DEBUG, as is.
struct MemberlistLogWriter {
  size_t Write(std::string_view bytes) const;
};

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  ~Cluster();

  std::vector<Member> Members() const;
  std::optional<Member> LocalNode() const;
  Result<int> Join(const std::vector<std::string>& addrs);
  Status Leave(Duration limit);
  Status Shutdown();
  // {"enabled", "local_node", "member_count", "members", "health_score"}.
  nlohmann::json GetStats() const;
  Replicator* replicator() const { return replicator_.get(); }
  // Asks a few members for their data and peer lists.
  void RequestDataFromMembers();
  // Adds received peer addresses to the configured list; saves in the background when it grew.
  void MergePeers(const std::vector<std::string>& received);

  // The layer itself, for tests and benchmarks; null after Shutdown.
  std::shared_ptr<Membership> membership() const;

  // Keeps the adapters NewCluster was given alive as long as the cluster.
  void Own(std::unique_ptr<ReplicaStore> store, std::unique_ptr<PeerListStore> peers) {
    owned_store_ = std::move(store);
    owned_peers_ = std::move(peers);
  }

 private:
  friend Result<std::shared_ptr<Cluster>> NewCluster(ClusterSettings, ReplicaStore*, PeerListStore*);
  Cluster() = default;

  std::unique_ptr<ReplicaStore> owned_store_;
  std::unique_ptr<PeerListStore> owned_peers_;
  ClusterSettings settings_;
  std::unique_ptr<Replicator> replicator_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Membership> members_;
  PeerListStore* peer_store_ = nullptr;
  std::mutex peers_mu_;
  std::vector<std::thread> savers_;
};

// Creates the member list (binding "cluster"."host":"port"), joins the
// configured and the cloud peers, and attaches replication to `store`.
// "failed to create memberlist: ...". (The key comes decoded: see
// ClusterSettingsFromConfig for "failed to get encryption key: ...".)
Result<std::shared_ptr<Cluster>> NewCluster(ClusterSettings settings, ReplicaStore* store, PeerListStore* peers);

}  // namespace tolvu::cluster
