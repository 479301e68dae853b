/*
 * Connects the cluster to the database and the configuration. Local database changes go out
 * through a change sink to the replicator, while records from peers come in through the replica
 * store and reach the database as a batch. The configuration supplies the settings and takes back
 * the merged peer list. The adapters hold plain pointers, so the database and the configuration
 * must outlive the cluster.
 */
#include "cluster/cluster_database.hpp"

namespace tolvu::cluster {
namespace {

ReplicaRecord FromStored(const store::StoredValue& v) {
  ReplicaRecord r;
  // A stored entry without a value becomes an empty string, so a reader of the record can tell the
  // two apart only by the other fields, such as deleted_at.
  r.value = v.value.value_or(std::string());
  r.created_at = v.created_at;
  r.updated_at = v.updated_at;
  r.deleted_at = v.deleted_at;
  r.expires_at = v.expires_at;
  r.server_id = v.server_id;
  return r;
}

// Holds the cluster weakly, so a sink still attached to the database does not keep the cluster
// alive; changes that arrive after it is gone are dropped.
class ClusterChangeSink final : public store::ChangeSink {
 public:
  explicit ClusterChangeSink(std::weak_ptr<Cluster> c) : c_(std::move(c)) {}
  void OnLocalChange(const store::LocalChange& ch) override {
    auto c = c_.lock();
    if (!c) return;
    const bool del = ch.event == store::EventType::kDelete;
    c->replicator()->BroadcastDbPush(ch.key, del ? std::string_view() : std::string_view(ch.value),
                                     del ? "delete" : "set", ch.updated_at.UnixNano(),
                                     ch.expires_at.IsZero() ? 0 : ch.expires_at.UnixNano());
  }

 private:
  std::weak_ptr<Cluster> c_;
};

}  // namespace

Result<std::optional<ReplicaRecord>> DatabaseReplicaStore::GetRecord(std::string_view key) {
  auto r = db_->GetMetadata(key);
  if (!r) {
    // A missing key is a normal answer, an empty optional; other database errors are passed on as
    // failures.
    if (r.error().Is(ErrorKind::kNotFound)) return std::optional<ReplicaRecord>();
    return std::unexpected(r.error());
  }
  return std::optional<ReplicaRecord>(FromStored(*r));
}

Result<int> DatabaseReplicaStore::ApplyBatch(std::span<const ReplicaOp> ops) {
  std::vector<store::BatchOperation> batch;
  batch.reserve(ops.size());
  for (auto& op : ops) {
    batch.push_back(store::BatchOperation{op.key, op.value, op.time, op.server_id, op.operation, op.expires_at});
  }
  return db_->BatchSet(batch);
}

Status DatabaseReplicaStore::ForEachRecord(const std::function<Status(const std::string&, const ReplicaRecord&)>& fn) {
  return db_->IterateRecords(
      "/**", [&](const std::string& key, const store::StoredValue& v) { return fn(key, FromStored(v)); });
}

std::vector<std::string> ConfigPeerList::Peers() {
  return cfg_->Read([](const ConfigData& d) { return d.cluster.peers; });
}

void ConfigPeerList::ReplacePeers(std::vector<std::string> peers) {
  cfg_->Update([&](ConfigData& d) {
    d.cluster.peers = std::move(peers);
    d.updatedAt = Time::Now();
  });
}

Status ConfigPeerList::Save() { return cfg_->Save(path_); }

Result<ClusterSettings> ClusterSettingsFromConfig(const Config& cfg) {
  auto key = cfg.GetClusterToken();
  if (!key) return WrapFail("failed to get encryption key: ", key.error());
  ClusterSettings s = cfg.Read([](const ConfigData& d) {
    ClusterSettings s;
    s.id = d.id;
    s.host = d.cluster.host;
    s.port = d.cluster.port;
    s.peers = d.cluster.peers;
    s.cloud_server_peers = d.cloud.serverPeers;
    s.meta = NodeMetadata{d.api.host, d.api.port, d.domain, d.proxy.httpPort, d.proxy.httpsPort, d.name};
    return s;
  });
  // Without a configured token the key stays empty, which turns encryption off.
  if (*key) s.secret_key = **key;
  return s;
}

Result<std::shared_ptr<Cluster>> NewCluster(Config* cfg, store::Database* db, std::string config_path,
                                            std::function<void(ClusterSettings&)> tune) {
  auto s = ClusterSettingsFromConfig(*cfg);
  if (!s) return std::unexpected(s.error());
  if (tune) tune(*s);
  // The cluster is built on raw pointers to these adapters. If creation fails they are freed on
  // return; if it succeeds, Own must take them, or the cluster would be left with dangling
  // pointers. Moving the unique_ptrs does not move the adapters themselves.
  auto replica = std::make_unique<DatabaseReplicaStore>(db);
  auto peers = std::make_unique<ConfigPeerList>(cfg, std::move(config_path));
  auto c = NewCluster(std::move(*s), replica.get(), peers.get());
  if (!c) return c;
  (*c)->Own(std::move(replica), std::move(peers));
  return c;
}

std::shared_ptr<store::ChangeSink> MakeChangeSink(const std::shared_ptr<Cluster>& cluster) {
  return std::make_shared<ClusterChangeSink>(cluster);
}

}  // namespace tolvu::cluster
