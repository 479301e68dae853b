#pragma once
// Glue between the cluster and the rest of the node: the database as the
// replica store and as the source of local changes, and the configuration as
// the source of settings and the home of the merged peer list.

#include <memory>
#include <string>

#include "cluster/cluster.hpp"
#include "cluster/replica_store.hpp"
#include "foundation/config.hpp"
#include "store/database.hpp"

namespace tolvu::cluster {

class DatabaseReplicaStore final : public ReplicaStore {
 public:
  explicit DatabaseReplicaStore(store::Database* db) : db_(db) {}
  Result<std::optional<ReplicaRecord>> GetRecord(std::string_view key) override;
  Result<int> ApplyBatch(std::span<const ReplicaOp> ops) override;
  Status ForEachRecord(const std::function<Status(const std::string&, const ReplicaRecord&)>& fn) override;

 private:
  store::Database* db_;
};

// "cluster"."peers" of the shared configuration; saved to `path` (the
// configuration file when empty).
class ConfigPeerList final : public PeerListStore {
 public:
  explicit ConfigPeerList(Config* cfg, std::string path = "") : cfg_(cfg), path_(std::move(path)) {}
  std::vector<std::string> Peers() override;
  void ReplacePeers(std::vector<std::string> peers) override;
  Status Save() override;

 private:
  Config* cfg_;
  std::string path_;
};

// The settings NewCluster reads from the configuration (the key included:
// "failed to get encryption key: ...").
Result<ClusterSettings> ClusterSettingsFromConfig(const Config& cfg);

// The server's entry point: settings from `cfg`, replication into `db`, the
// merged peer list saved into the configuration file (`config_path`, or the
// default file). The caller then attaches cluster->ChangeSink() to the
// database and calls RequestDataFromMembers().
Result<std::shared_ptr<Cluster>> NewCluster(Config* cfg, store::Database* db, std::string config_path = "",
                                            std::function<void(ClusterSettings&)> tune = {});

// Hands the database's local changes to the cluster's replication.
std::shared_ptr<store::ChangeSink> MakeChangeSink(const std::shared_ptr<Cluster>& cluster);

}  // namespace tolvu::cluster
