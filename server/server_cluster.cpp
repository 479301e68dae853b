#include "server/server_cluster.hpp"

#include "server/server.hpp"

namespace tolvu::server {

// The gossip replication layer is not linked into the server yet: the server
// then runs single-node, which the start sequence logs.
Result<std::shared_ptr<ServerCluster>> NewGossipCluster(Server&) {
  return Fail("cluster replication is not available in this build");
}

}  // namespace tolvu::server
