/*
 * Adapts the gossip cluster to the interface the server works with. The factory takes the server's
 * open database and configuration, creates the cluster and wraps it; membership calls then pass
 * straight through to it, while the sink for local changes is made once and handed out again on
 * request.
 */
#include "server/server_cluster.hpp"

#include "cluster/cluster.hpp"
#include "cluster/cluster_database.hpp"
#include "foundation/config_paths.hpp"
#include "server/server.hpp"

namespace tolvu::server {

namespace {

class GossipCluster final : public ServerCluster {
 public:
  // Reads the member c_, not the parameter, which the move has emptied; c_ must therefore stay
  // declared before sink_.
  explicit GossipCluster(std::shared_ptr<cluster::Cluster> c) : c_(std::move(c)), sink_(cluster::MakeChangeSink(c_)) {}

  Status Leave(Duration limit) override { return c_->Leave(limit); }
  Status Shutdown() override { return c_->Shutdown(); }
  std::vector<mesh::MeshMember> MeshMembers() override { return mesh::MeshMembersOf(*c_); }
  void RequestDataFromMembers() override { c_->RequestDataFromMembers(); }
  std::shared_ptr<store::ChangeSink> ChangeSink() override { return sink_; }
  std::shared_ptr<cluster::Cluster> Gossip() const override { return c_; }

 private:
  std::shared_ptr<cluster::Cluster> c_;
  std::shared_ptr<store::ChangeSink> sink_;
};

}  // namespace

Result<std::shared_ptr<ServerCluster>> NewGossipCluster(Server& server) {
  auto db = server.db();
  if (!db) return Fail("database not open");
  auto c = cluster::NewCluster(&server.config(), db.get(), ConfigFilePath());
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<ServerCluster>(std::make_shared<GossipCluster>(std::move(*c)));
}

}  // namespace tolvu::server
