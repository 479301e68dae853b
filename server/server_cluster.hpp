#pragma once
// What the server needs of its cluster membership: leave, drop at once, the
// members for the mesh, the database pull and the sink of local changes.
// The gossip cluster stands behind it in production; tests put their own in.

#include <memory>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "mesh/host_addresses.hpp"
#include "store/database.hpp"

namespace tolvu::cluster {
class Cluster;
}

namespace tolvu::server {

class Server;

class ServerCluster {
 public:
  virtual ~ServerCluster() = default;
  // Announces the leave and waits for it at most `limit`.
  virtual Status Leave(Duration limit) = 0;
  // Drops the member list at once, without a leave.
  virtual Status Shutdown() = 0;
  // Members as the mesh sees them (this node included).
  virtual std::vector<mesh::MeshMember> MeshMembers() = 0;
  // Asks other members for their database contents and peer lists.
  virtual void RequestDataFromMembers() = 0;
  // Receives the database's local changes.
  virtual std::shared_ptr<store::ChangeSink> ChangeSink() = 0;
  // The gossip cluster behind it (statistics, members); null for stand-ins.
  virtual std::shared_ptr<cluster::Cluster> Gossip() const { return nullptr; }
};

// The gossip cluster for this server: binds "cluster"."host":"port", joins the
// configured peers and replicates into the server's database.
Result<std::shared_ptr<ServerCluster>> NewGossipCluster(Server& server);

}  // namespace tolvu::server
