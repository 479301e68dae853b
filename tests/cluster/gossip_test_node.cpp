// A cluster node in a process of its own, for tests that kill it with SIGKILL.
// Usage: tolvu_cluster_test_node ID PORT DIR [JOIN_ADDR] ; prints "ready" when
// it has joined. SIGTERM leaves the cluster gracefully.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cluster/cluster.hpp"
#include "cluster/cluster_database.hpp"
#include "tests/cluster/cluster_test_util.hpp"

using namespace tolvu;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ID PORT DIR [JOIN_ADDR]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  store::DatabaseOptions o;
  o.path = std::string(argv[3]) + "/db";
  o.server_id = argv[1];
  auto db = store::OpenDatabase(o);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  cluster::DatabaseReplicaStore replica(db->get());
  cluster::ClusterSettings s;
  s.id = argv[1];
  s.host = "127.0.0.1";
  s.port = std::stoi(argv[2]);
  if (argc > 4) s.peers = {argv[4]};
  s.tune_membership = cluster::testing::TuneFast;
  auto c = cluster::NewCluster(s, &replica, nullptr);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    return 1;
  }
  (*db)->SetCluster(cluster::MakeChangeSink(*c));
  (*c)->RequestDataFromMembers();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*c)->Leave(std::chrono::seconds(2));
  (void)(*c)->Shutdown();
  (*db)->SetCluster(nullptr);
  return 0;
}
