// A network partition between network namespaces the test creates: four
// nodes on a bridge, split two against two with nftables, written to on both
// sides, then healed. Needs root, `ip` and `nft`; skips with the reason otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cluster/cluster.hpp"
#include "cluster/cluster_database.hpp"
#include "foundation/subprocess.hpp"
#include "tests/cluster/cluster_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::cluster {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::WaitUntil;

// Keeps only success or the error and drops the command's output, so each setup step can be
// chained as `if (auto st = Run(...); !st) return st;`.
Status Run(std::vector<std::string> argv) {
  auto r = RunCommandChecked(argv);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// Namespaces and links named after this process, removed on destruction.
struct Netns {
  // The process id keeps two runs on one host apart: pid 4242 gives `tolvu4242n0` to `tolvu4242n3`
  // for the nodes and `tolvu4242br` for the bridge.
  std::string prefix = fmt::format("tolvu{}", getpid());
  int nodes;
  // Holds only namespaces whose creation succeeded, so the destructor cleans up correctly even
  // when Setup stops halfway.
  std::vector<std::string> made;

  explicit Netns(int n) : nodes(n) {}
  std::string Ns(int i) const { return fmt::format("{}n{}", prefix, i); }
  std::string Bridge() const { return prefix + "br"; }
  static std::string Ip(int i) { return fmt::format("10.213.0.{}", i + 1); }

  Status Setup() {
    // Index -1 stands for the bridge's own namespace, so four nodes make five namespaces. All of
    // them must exist before the links below, which name the bridge's namespace as the place for
    // their far end.
    for (int i = -1; i < nodes; ++i) {
      std::string ns = i < 0 ? Bridge() : Ns(i);
      if (auto st = Run({"ip", "netns", "add", ns}); !st) return st;
      made.push_back(ns);
      if (auto st = Run({"ip", "-n", ns, "link", "set", "lo", "up"}); !st) return st;
    }
    if (auto st = Run({"ip", "-n", Bridge(), "link", "add", "br0", "type", "bridge"}); !st) return st;
    if (auto st = Run({"ip", "-n", Bridge(), "link", "set", "br0", "up"}); !st) return st;
    for (int i = 0; i < nodes; ++i) {
      std::string a = fmt::format("v{}a", i), b = fmt::format("v{}b", i);
      // One end of the pair stays with the node and the other is created directly in the bridge's
      // namespace. All the `b` ends meet there, which is why their names carry the node's index.
      if (auto st = Run({"ip", "-n", Ns(i), "link", "add", a, "type", "veth", "peer", "name", b, "netns", Bridge()});
          !st)
        return st;
      for (auto& cmd : std::vector<std::vector<std::string>>{
               {"ip", "-n", Ns(i), "addr", "add", Ip(i) + "/24", "dev", a},
               {"ip", "-n", Ns(i), "link", "set", a, "up"},
               {"ip", "-n", Bridge(), "link", "set", b, "master", "br0"},
               {"ip", "-n", Bridge(), "link", "set", b, "up"},
           }) {
        if (auto st = Run(cmd); !st) return st;
      }
    }
    return Ok();
  }

  // Drops all traffic between node i and the given others.
  Status Block(int i, const std::vector<int>& others) {
    std::string set;
    for (int o : others) set += (set.empty() ? "" : ", ") + Ip(o);
    // Doubled braces are literal ones to fmt, and {0} puts the same address set into both chains.
    // Filtering input and output cuts both directions at this node.
    std::string rules = fmt::format(
        "table inet partition {{\n"
        "  chain in {{ type filter hook input priority 0; policy accept; ip saddr {{ {0} }} drop; }}\n"
        "  chain out {{ type filter hook output priority 0; policy accept; ip daddr {{ {0} }} drop; }}\n"
        "}}\n",
        set);
    CommandOptions o;
    o.stdin_data = rules;
    auto r = RunCommandChecked({"ip", "netns", "exec", Ns(i), "nft", "-f", "-"}, o);
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
  // Deleting the table takes both chains with it. It fails if Block has not run on this node.
  Status Heal(int i) { return Run({"ip", "netns", "exec", Ns(i), "nft", "delete", "table", "inet", "partition"}); }

  ~Netns() {
    for (auto& ns : made) (void)RunCommand({"ip", "netns", "del", ns});
  }
};

struct Node {
  test::TempDir dir;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<DatabaseReplicaStore> replica;
  std::shared_ptr<Cluster> c;
  // StartIn can drop a half-built node, hence the null checks. The cluster is shut down while the
  // store and database it was given still exist; the members are then destroyed in reverse order
  // of declaration.
  ~Node() {
    if (c) (void)c->Shutdown();  // teardown: the test body checked what matters
    if (db) db->SetCluster(nullptr);
  }
  int Count() const { return static_cast<int>(c->Members().size()); }
  // A failed read and an absent key both come back as nullopt, so callers can compare directly
  // with the expected value.
  std::optional<std::string> Get(const std::string& k) {
    auto r = db->Get(k);
    return r ? *r : std::nullopt;
  }
};

// Builds the node on a thread that entered the namespace: the sockets and the
// threads the cluster starts all live there.
Result<std::unique_ptr<Node>> StartIn(const std::string& ns, const std::string& id, const std::string& ip,
                                      std::vector<std::string> peers) {
  // setns moves only the calling thread, so the test's own thread stays where it was. Waiting on
  // the future at once keeps the by-reference captures valid.
  return std::async(std::launch::async,
                    [&]() -> Result<std::unique_ptr<Node>> {
                      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                      if (fd < 0) return Fail("cannot open namespace " + ns);
                      int rc = setns(fd, CLONE_NEWNET);
                      close(fd);
                      if (rc != 0) return Fail("setns failed");
                      auto n = std::make_unique<Node>();
                      store::DatabaseOptions o;
                      o.path = n->dir.File("db");
                      o.server_id = id;
                      auto db = store::OpenDatabase(o);
                      if (!db) return std::unexpected(db.error());
                      n->db = std::move(*db);
                      n->replica = std::make_unique<DatabaseReplicaStore>(n->db.get());
                      ClusterSettings s;
                      s.id = id;
                      s.host = ip;
                      s.port = 7946;  // inside a namespace of its own
                      s.peers = std::move(peers);
                      s.tune_membership = testing::TuneFast;
                      auto c = NewCluster(s, n->replica.get(), nullptr);
                      if (!c) return std::unexpected(c.error());
                      n->c = *c;
                      // The sink needs the finished cluster, and is in place before data is
                      // requested from the other members.
                      n->db->SetCluster(MakeChangeSink(n->c));
                      n->c->RequestDataFromMembers();
                      return n;
                    })
      .get();
}

TEST(ClusterPartitionTest, WritesOnBothSidesConvergeAfterHealing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (!test::HaveProgram("ip") || !test::HaveProgram("nft"))
    TOLVU_MISSING_PEER() << "needs iproute2 (ip) and nftables (nft)";
  Netns net(4);
  if (auto st = net.Setup(); !st) GTEST_SKIP() << "cannot build network namespaces here: " << st.error().message();

  // Declared after `net`, so the nodes stop before their namespaces are deleted.
  std::vector<std::unique_ptr<Node>> n;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> peers;
    // Node 0 starts alone and the others join through it, so it has to be started first.
    if (i > 0) peers.push_back(Netns::Ip(0) + ":7946");
    auto r = StartIn(net.Ns(i), fmt::format("part-{}", i), Netns::Ip(i), peers);
    ASSERT_TRUE(r) << r.error().message();
    n.push_back(std::move(*r));
  }
  // Each node counts itself: 4 means a whole cluster, 2 means one half of the split.
  auto all = [&](int count) {
    for (auto& x : n) {
      if (x->Count() != count) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil([&] { return all(4); }, kPatience));
  ASSERT_TRUE(n[0]->db->Set("/before", "1"));
  // Node 3 must hold the key before the cut, so that its later disappearance there proves the
  // deletion crossed over.
  ASSERT_TRUE(WaitUntil([&] { return n[3]->Get("/before") == "1"; }, kPatience));

  // {0,1} | {2,3}
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(net.Block(i, i < 2 ? std::vector<int>{2, 3} : std::vector<int>{0, 1}));
  }
  ASSERT_TRUE(WaitUntil([&] { return all(2); }, kPatience)) << "each side sees only itself";

  ASSERT_TRUE(n[0]->db->Set("/left", "L"));
  ASSERT_TRUE(n[0]->db->Set("/both", "left"));
  ASSERT_TRUE(n[1]->db->Delete("/before"));
  // The namespaces share the host's clock, so this pause gives node 3's write to /both a later
  // time than node 0's.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(n[2]->db->Set("/right", "R"));
  ASSERT_TRUE(n[3]->db->Set("/both", "right"));  // the later write
  ASSERT_TRUE(WaitUntil([&] { return n[1]->Get("/left") == "L" && n[2]->Get("/right") == "R"; }, kPatience))
      << "each side replicates within itself";
  EXPECT_FALSE(n[2]->Get("/left")) << "nothing crosses the partition";

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(net.Heal(i));
  ASSERT_TRUE(WaitUntil([&] { return all(4); }, kPatience)) << "the members find each other again";
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto& x : n) {
          // The last term tests presence, not content: /before must be gone. All four conditions
          // have to hold on every node in the same pass.
          if (x->Get("/left") != "L" || x->Get("/right") != "R" || x->Get("/both") != "right" || x->Get("/before"))
            return false;
        }
        return true;
      },
      kPatience))
      << "both sides' writes, the newer conflicting one and the deletion reach every node";
}

}  // namespace
}  // namespace tolvu::cluster
