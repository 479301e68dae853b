// Nodes on 127.0.0.1 with real databases in temporary directories: membership,
// replication, pulls, failure detection and the configuration glue.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>

#include "cluster/cluster.hpp"
#include "cluster/cluster_database.hpp"
#include "foundation/base64.hpp"
#include "foundation/log.hpp"
#include "tests/cluster/cluster_test_util.hpp"
#include "tests/support/test_support.hpp"

// POSIX leaves this declaration to the program. SpawnNode hands it to posix_spawn so the child
// gets the same variables as the test, TOLVU_LOG_LEVEL among them.
extern char** environ;

namespace tolvu::cluster {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::WaitUntil;

// TOLVU_LOG_LEVEL=debug shows the replication log lines of these tests.
const bool kLogSettings = (LoadLogSettings(), true);

// One node of a test: directory, database, the replica store over that database and, once
// JoinCluster has run, the cluster. mu guards notified, which the subscription callback appends to
// while the test reads it.
struct Server {
  std::string id;
  test::TempDir dir;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<DatabaseReplicaStore> replica;
  std::shared_ptr<Cluster> c;
  std::mutex mu;
  std::vector<std::string> notified;  // "set /k v" / "delete /k"

  ~Server() {
    // c is null when the server never joined, and db is null when opening failed, so both are
    // checked.
    if (c) (void)c->Shutdown();  // teardown: the test body checked what matters
    // Detaches the change sink, which was made from the cluster, before the cluster is released.
    if (db) db->SetCluster(nullptr);
    // The database's subscription writes into `notified`: close it before the
    // members it uses are destroyed.
    c.reset();
    // The cluster was given a raw pointer to the replica store, and the store has one to the
    // database, so they are released in the order cluster, store, database.
    replica.reset();
    db.reset();
  }
  // Needs a running cluster: c is null before JoinCluster, and LocalNode is empty after a
  // shutdown.
  std::string Addr() const { return c->LocalNode()->Address(); }
  int Count() const { return static_cast<int>(c->Members().size()); }
  // Returns a copy taken under the lock, so callers can walk it while callbacks keep appending.
  std::vector<std::string> Notified() {
    std::lock_guard lk(mu);
    return notified;
  }
};

// Opens the database without a cluster, so writes made before JoinCluster stay on this node. A
// failed open is recorded as a test failure and the server is returned with a null db.
std::unique_ptr<Server> OpenServer(const std::string& id) {
  auto s = std::make_unique<Server>();
  s->id = id;
  store::DatabaseOptions o;
  o.path = s->dir.File("db");
  o.server_id = id;
  auto db = store::OpenDatabase(o);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return s;
  }
  s->db = std::move(*db);
  s->replica = std::make_unique<DatabaseReplicaStore>(s->db.get());
  // The callback keeps this address. It stays valid when the unique_ptr is moved, because the
  // Server itself remains in place on the heap.
  auto* raw = s.get();
  (void)s->db->Subscribe("/**", true,
                         [raw](store::EventType e, const std::string& k, const std::string& v, const std::string&) {
                           std::lock_guard lk(raw->mu);
                           // A deletion has an empty value, so its entry ends in a space: "delete
                           // /k ". Searches in this list must include that space.
                           raw->notified.push_back(fmt::format("{} {} {}", store::EventTypeName(e), k, v));
                         });
  return s;
}

// Starts the cluster of an opened server. A failed ASSERT in here leaves only this helper; the
// calling test goes on, with c still null.
void JoinCluster(Server& s, std::vector<std::string> peers, std::string key = {}) {
  ClusterSettings cs;
  cs.id = s.id;
  cs.host = "127.0.0.1";
  // Port 0 lets the system pick a free one; Addr() gives the address actually in use.
  cs.port = 0;
  cs.peers = std::move(peers);
  cs.secret_key = std::move(key);
  cs.tune_membership = testing::TuneFast;
  auto c = NewCluster(cs, s.replica.get(), nullptr);
  ASSERT_TRUE(c) << c.error().message();
  s.c = *c;
  // Attached before the data request, so local writes from here on are passed to the members,
  // while the request fetches what they already hold.
  s.db->SetCluster(MakeChangeSink(s.c));
  s.c->RequestDataFromMembers();
}

// A read error, a missing key and a deleted key all come out as nullopt. Comparing that with a
// string is simply unequal, so wait conditions need no extra check.
std::optional<std::string> Value(Server& s, const std::string& key) {
  auto r = s.db->Get(key);
  return r ? *r : std::nullopt;
}

// Each node is asked for its own view of the membership, and all must agree on exactly n. An empty
// list of servers gives true.
bool AllCount(const std::vector<std::unique_ptr<Server>>& ss, int n) {
  for (auto& s : ss) {
    if (s->Count() != n) return false;
  }
  return true;
}

TEST(ClusterIntegrationTest, NodesConvergeAndReplicateToEveryNode) {
  std::vector<std::unique_ptr<Server>> ss;
  for (int i = 0; i < 5; ++i) {
    ss.push_back(OpenServer(fmt::format("node-{}", i)));
    // Every later node is told only of node 0, so reaching a count of five shows that nodes learn
    // of each other through the membership.
    JoinCluster(*ss.back(), i == 0 ? std::vector<std::string>{} : std::vector<std::string>{ss[0]->Addr()});
  }
  ASSERT_TRUE(WaitUntil([&] { return AllCount(ss, 5); }, kPatience));
  auto stats = ss[1]->c->GetStats();
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["member_count"], 5);
  EXPECT_EQ(stats["local_node"], "node-1");
  EXPECT_EQ(stats["members"].size(), 5u);
  ASSERT_TRUE(stats["health_score"].is_number_integer());
  EXPECT_GE(stats["health_score"].get<int>(), 0);
  EXPECT_LT(stats["health_score"].get<int>(), 8);

  // The two writes start on different nodes, and neither is the first node's privilege: node 0
  // writes one, node 2 the other.
  ASSERT_TRUE(ss[0]->db->Set("/proxies/a", "v1"));
  ASSERT_TRUE(ss[2]->db->SetWithTTL("/ttl", "x", 100));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto& s : ss) {
          if (Value(*s, "/proxies/a") != "v1" || Value(*s, "/ttl") != "x") return false;
        }
        return true;
      },
      kPatience))
      << "a write is readable on every node (its latency is measured in bench/cluster_bench)";
  for (auto& s : ss) {
    auto ttl = s->db->GetTTL("/ttl");
    ASSERT_TRUE(ttl);
    // The lower bound leaves room for the time replication took. A copy stored without its expiry,
    // or with a longer one, would fall outside the range.
    EXPECT_GT(*ttl, 90) << s->id << ": the expiry travels with the value";
    EXPECT_LE(*ttl, 100);
    auto md = s->db->GetMetadata("/proxies/a");
    ASSERT_TRUE(md);
    // The metadata names the node that wrote the value, not the one holding this copy.
    EXPECT_EQ(md->server_id, "node-0");
  }
  // The same update time everywhere.
  EXPECT_EQ(ss[3]->db->GetMetadata("/proxies/a")->updated_at, ss[0]->db->GetMetadata("/proxies/a")->updated_at);

  // Deleted from node 3, which did not write the key: a change may start on any node, whoever made
  // the previous one.
  ASSERT_TRUE(ss[3]->db->Delete("/proxies/a"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto& s : ss) {
          if (Value(*s, "/proxies/a")) return false;
        }
        return true;
      },
      kPatience));
  // Get no longer finds the key, but its metadata must remain as a tombstone, which records the
  // deletion.
  for (auto& s : ss) {
    auto md = s->db->GetMetadata("/proxies/a");
    ASSERT_TRUE(md);
    EXPECT_TRUE(md->IsTombstone());
  }
  // Subscribers on the other nodes heard of the replicated changes.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto n = ss[1]->Notified();
        // Exactly one of each: a change applied twice would notify twice, and the count could then
        // never return to one before the deadline.
        return std::count(n.begin(), n.end(), "set /proxies/a v1") == 1 &&
               std::count(n.begin(), n.end(), "delete /proxies/a ") == 1;
      },
      kPatience))
      << fmt::format("{}", fmt::join(ss[1]->Notified(), ", "));
}

// Every change reaches every member that stays up, without a rejoin: nine
// nodes, thirty rounds of writes and deletes from random nodes, each round
// checked on every node against a deadline that only a lost change misses.
TEST(ClusterIntegrationTest, NineNodesHoldEveryChangeOfEveryRound) {
  constexpr int kNodes = 9, kRounds = 30, kWritesPerRound = 12;
  constexpr auto kRoundDeadline = 20s;
  std::vector<std::unique_ptr<Server>> ss;
  for (int i = 0; i < kNodes; ++i) {
    ss.push_back(OpenServer(fmt::format("node-{}", i)));
    JoinCluster(*ss.back(), i == 0 ? std::vector<std::string>{} : std::vector<std::string>{ss[0]->Addr()});
  }
  ASSERT_TRUE(WaitUntil([&] { return AllCount(ss, kNodes); }, kPatience));
  // Seeded anew on each run, so the choice of writers varies from run to run.
  std::mt19937 rng(std::random_device{}());
  std::map<std::string, std::optional<std::string>> expected;  // key -> value, nullopt: deleted
  auto slowest = 0ms;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> keys;
    for (int w = 0; w < kWritesPerRound; ++w) {
      auto& writer = *ss[rng() % kNodes];
      // Round and write number make each key unique, so two nodes never write the same key at once
      // and expected holds one clear result.
      const std::string key = fmt::format("/rounds/{}/{}", round, w);
      const std::string value = fmt::format("{}@{}", key, writer.id);
      ASSERT_TRUE(writer.db->Set(key, value));
      expected[key] = value;
      keys.push_back(key);
    }
    // From the second round on, one key of the previous round is deleted, possibly by a node that
    // did not write it. The previous round ended only once every node held that key. Round 0
    // therefore checks 12 keys, each later round 13.
    if (round > 0) {
      auto& writer = *ss[rng() % kNodes];
      const std::string key = fmt::format("/rounds/{}/0", round - 1);
      ASSERT_TRUE(writer.db->Delete(key));
      expected[key] = std::nullopt;
      keys.push_back(key);
    }
    const auto start = std::chrono::steady_clock::now();
    // Lists each node and key whose value differs from expected. For a deleted key expected is
    // nullopt, so a node still holding the old value is listed. It serves both the wait and the
    // failure message.
    auto missing = [&] {
      std::vector<std::string> out;
      for (auto& s : ss) {
        for (auto& k : keys) {
          if (Value(*s, k) != expected[k]) out.push_back(s->id + ":" + k);
        }
      }
      return out;
    };
    const bool all = WaitUntil([&] { return missing().empty(); }, kRoundDeadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    slowest = std::max(slowest, took);
    if (!all) {
      // Read again after the deadline, so changes that arrived in the meantime are no longer
      // listed.
      auto m = missing();
      // Counted per node: 13 keys on nine nodes make 117 deliveries in a later round.
      const size_t total = keys.size() * kNodes;
      FAIL() << fmt::format("round {}: {} of {} changes delivered after {} ms; missing {}", round, total - m.size(),
                            total, took.count(), fmt::join(m, ", "));
    }
  }
  RecordProperty("slowest_round_ms", static_cast<int>(slowest.count()));
  // Shows how changes arrived, by push or by repair. The split is only printed; the test demands
  // that everything arrives, whichever way.
  uint64_t by_push = 0, by_repair = 0;
  for (auto& s : ss) {
    auto st = s->c->replicator()->Stats();
    by_push += st.applied_by_push;
    by_repair += st.applied_by_repair;
  }
  std::printf("nine nodes, %d rounds: slowest round %lld ms; applied by push %llu, by repair %llu\n", kRounds,
              static_cast<long long>(slowest.count()), static_cast<unsigned long long>(by_push),
              static_cast<unsigned long long>(by_repair));
}

// The joining node holds an older value of a key that was rewritten and deleted elsewhere. The
// pull must bring the deletion too, or the stale value would live on.
TEST(ClusterIntegrationTest, FreshNodePullsDataIncludingDeletions) {
  auto away = OpenServer("node-b");
  ASSERT_TRUE(away->db->Set("/b", "stale"));  // written before it was away
  // Puts the changes on node-a clearly later than the stale write, even on a clock that counts
  // milliseconds.
  std::this_thread::sleep_for(2ms);

  auto a = OpenServer("node-a");
  JoinCluster(*a, {});
  ASSERT_TRUE(a->db->Set("/a", "1"));
  ASSERT_TRUE(a->db->Set("/b", "2"));
  ASSERT_TRUE(a->db->Delete("/b"));
  ASSERT_TRUE(a->db->SetWithTTL("/t", "3", 50));

  JoinCluster(*away, {a->Addr()});
  ASSERT_TRUE(
      WaitUntil([&] { return Value(*away, "/a") == "1" && !Value(*away, "/b") && Value(*away, "/t"); }, kPatience));
  // Get returning nothing does not tell a deletion from a missing entry; the metadata does.
  auto md = away->db->GetMetadata("/b");
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->IsTombstone()) << "the deletion made meanwhile is learned";
  EXPECT_GT(*away->db->GetTTL("/t"), 0);
}

// Three nodes share one key while a fourth uses another of the same length. A member that leaves
// must be seen as Left, and the node with the wrong key must neither appear in the membership nor
// get its write across.
TEST(ClusterIntegrationTest, GracefulLeaveAndWrongKey) {
  const std::string key(32, 'k');
  auto a = OpenServer("node-a");
  auto b = OpenServer("node-b");
  auto c = OpenServer("node-c");
  JoinCluster(*a, {}, key);
  JoinCluster(*b, {a->Addr()}, key);
  JoinCluster(*c, {a->Addr()}, key);
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 3 && b->Count() == 3 && c->Count() == 3; }, kPatience));

  auto intruder = OpenServer("node-x");
  ClusterSettings cs;
  cs.id = "node-x";
  cs.host = "127.0.0.1";
  cs.peers = {a->Addr()};
  cs.secret_key = std::string(32, 'w');
  cs.tune_membership = testing::TuneFast;
  auto x = NewCluster(cs, intruder->replica.get(), nullptr);
  ASSERT_TRUE(x) << "join failures do not fail the cluster";
  intruder->c = *x;
  intruder->db->SetCluster(MakeChangeSink(intruder->c));
  // Succeeds locally, since a write does not depend on reaching other nodes; the last check shows
  // that it went no further.
  ASSERT_TRUE(intruder->db->Set("/evil", "1"));

  ASSERT_TRUE(c->c->Leave(2s));
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 2 && b->Count() == 2; }, kPatience));
  // AllNodes still covers nodes that are gone, while Members counts only current ones. Left, not
  // Dead, shows that the departure was announced.
  for (auto& m : a->c->membership()->AllNodes()) {
    if (m.name == "node-c") {
      EXPECT_EQ(m.state, MemberState::Left);
    }
  }
  // That something does not happen cannot be waited for, so the intruder gets a fixed time to try.
  // AllNodes would also show it if it had joined and dropped out again.
  std::this_thread::sleep_for(300ms);
  for (auto* s : {a.get(), b.get()}) {
    for (auto& m : s->c->membership()->AllNodes()) {
      EXPECT_NE(m.name, "node-x") << "the intruder never becomes a member";
    }
  }
  EXPECT_EQ(intruder->Count(), 1);
  EXPECT_FALSE(Value(*a, "/evil"));
}

// Starts the test node in a child process; returns its pid.
pid_t SpawnNode(const std::string& id, int port, const std::string& dir, const std::string& join,
                const std::string& out) {
  std::vector<std::string> args{TOLVU_CLUSTER_TEST_NODE, id, std::to_string(port), dir, join};
  // The pointers refer to the strings in args, so args must be complete before they are taken and
  // must outlive the spawn call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is the child's standard output; its error output still goes where the test's
  // does.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns an error number, and the pid is not specified on failure, so it is set
  // back to -1 for the caller to check.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// SIGKILL gives a process no chance to say goodbye, so the others must notice by probing and mark
// it Dead. SIGTERM lets the node leave in order and exit with 0, which must show as Left.
TEST(ClusterIntegrationTest, KilledProcessIsDetectedAndTerminatedOneLeaves) {
  auto a = OpenServer("node-a");
  auto b = OpenServer("node-b");
  JoinCluster(*a, {});
  JoinCluster(*b, {a->Addr()});
  test::TempDir d1, d2;
  // Chosen here because the child takes its port as an argument.
  int p1 = testing::FreeGossipPort(), p2 = testing::FreeGossipPort();
  pid_t killed = SpawnNode("node-k", p1, d1.path(), a->Addr(), d1.File("out"));
  pid_t termed = SpawnNode("node-t", p2, d2.path(), b->Addr(), d2.File("out"));
  // Stops the children when an ASSERT ends the test early. The pid is set to 0 once the test has
  // waited for the child itself, because the system may then give that number to another process.
  struct Reap {
    pid_t p;
    ~Reap() {
      if (p > 0) {  // never kill(-1)
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  } r1{killed}, r2{termed};
  ASSERT_GT(killed, 0);
  ASSERT_GT(termed, 0);
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 4 && b->Count() == 4; }, kPatience)) << a->Count();

  // The child wrote through the cluster too: its data reached us.
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  waitpid(killed, nullptr, 0);
  r1.p = 0;
  // Suspicion timeout here: 4 x 200 ms probe interval, up to 6 times that
  // until other members confirm; plus a probe round. The detection time itself
  // is measured in bench/cluster_bench.
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 3 && b->Count() == 3; }, kPatience));
  auto state_of = [&](Server& s, const std::string& name) {
    for (auto& m : s.c->membership()->AllNodes()) {
      if (m.name == name) return m.state;
    }
    // An unknown name gives Alive, so a missing entry fails the comparisons with Dead and Left
    // instead of passing.
    return MemberState::Alive;
  };
  EXPECT_EQ(state_of(*a, "node-k"), MemberState::Dead);

  ASSERT_EQ(kill(termed, SIGTERM), 0);
  int status = 0;
  waitpid(termed, &status, 0);
  r2.p = 0;
  // A child ended by the signal itself would not count as exited, so this holds only if it handled
  // SIGTERM and returned 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 2 && b->Count() == 2; }, kPatience));
  EXPECT_EQ(state_of(*a, "node-t"), MemberState::Left);
}

// Covers the way from configuration to a running node, first with an unusable key and then with a
// good one, and finally what a cluster object answers after its shutdown.
TEST(ClusterIntegrationTest, SettingsFromConfigAndStatsWithoutMemberList) {
  test::TempDir dir;
  auto d = DefaultConfig();
  ASSERT_TRUE(d) << d.error().message();
  d->id = "cfg-node";
  d->name = "Node <1>";
  d->domain = "example.com";
  d->api.host = "10.0.0.1";
  d->api.port = 9000;
  d->proxy.httpPort = 80;
  d->proxy.httpsPort = 443;
  d->cluster.host = "0.0.0.0";
  d->cluster.port = testing::FreeGossipPort();
  // Both peer sources are emptied, so the node stays alone and the member count below is one.
  d->cluster.peers = {};
  d->cloud.serverPeers = {};
  // The check counts decoded bytes, not characters: 16 bytes become 24 characters of Base64, and
  // the error still says 16.
  d->cluster.token = Base64StdEncode(std::string(16, 'x'));
  Config bad(*d);
  auto r = ClusterSettingsFromConfig(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to get encryption key: invalid encryption key length: expected 32 bytes, got 16");

  d->cluster.token = Base64StdEncode(std::string(32, 'x'));
  Config cfg(*d);
  auto s = ClusterSettingsFromConfig(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->secret_key, std::string(32, 'x'));
  EXPECT_EQ(EncodeNodeMeta(s->meta),
            "{\"api_host\":\"10.0.0.1\",\"api_port\":9000,\"domain\":\"example.com\",\"http_port\":80,"
            "\"https_port\":443,\"name\":\"Node \\u003c1\\u003e\"}");

  store::DatabaseOptions o;
  o.path = dir.File("db");
  o.server_id = "cfg-node";
  auto db = store::OpenDatabase(o);
  ASSERT_TRUE(db);
  auto c = NewCluster(&cfg, db->get(), dir.File("config.json"),
                      [](ClusterSettings& cs) { cs.tune_membership = testing::TuneFast; });
  ASSERT_TRUE(c) << c.error().message();
  auto local = (*c)->LocalNode();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->addr, "127.0.0.1") << "0.0.0.0 is advertised as 127.0.0.1";
  EXPECT_EQ(local->meta, EncodeNodeMeta(s->meta));
  auto members = (*c)->Members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "cfg-node");
  EXPECT_EQ(members[0].port, d->cluster.port);
  EXPECT_EQ(members[0].meta, local->meta);
  EXPECT_EQ((*c)->GetStats()["member_count"], 1);
  // Joining no peers is a success that reached 0 nodes, not an error.
  EXPECT_EQ(*(*c)->Join({}), 0);
  // The object stays usable after this. Queries give empty results, Join reports an error, and
  // both Leave and a second Shutdown succeed, so callers need not track whether it was already
  // stopped.
  ASSERT_TRUE((*c)->Shutdown());
  EXPECT_EQ((*c)->GetStats(), nlohmann::json({{"enabled", false}}));
  EXPECT_TRUE((*c)->Members().empty());
  EXPECT_FALSE((*c)->LocalNode());
  auto j = (*c)->Join({"127.0.0.1:1"});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "cluster not initialized");
  EXPECT_TRUE((*c)->Leave(1s));
  EXPECT_TRUE((*c)->Shutdown());
}

TEST(ClusterIntegrationTest, PeerListsGrowThroughPeerExchange) {
  test::TempDir da, db_dir;
  auto make = [](const std::string& id) {
    auto d = DefaultConfig();
    d->id = id;
    d->cluster.host = "127.0.0.1";
    // A fixed port instead of 0, since the addresses are needed before either cluster starts.
    d->cluster.port = testing::FreeGossipPort();
    d->cluster.peers = {};
    d->cluster.token = "";
    d->cloud.serverPeers = {};
    return *d;
  };
  auto ca = make("peer-a");
  auto cb = make("peer-b");
  const std::string addr_a = fmt::format("127.0.0.1:{}", ca.cluster.port);
  const std::string addr_b = fmt::format("127.0.0.1:{}", cb.cluster.port);
  // Only b knows a at the start; a has to learn its entry from the exchange.
  cb.cluster.peers = {addr_a};
  // The clusters get pointers to these configs and to the databases below, so all of them are
  // declared first and outlive the clusters.
  Config cfg_a(ca), cfg_b(cb);
  auto open = [](test::TempDir& d, const std::string& id) {
    store::DatabaseOptions o;
    o.path = d.File("db");
    o.server_id = id;
    return std::move(*store::OpenDatabase(o));
  };
  auto dba = open(da, "peer-a");
  auto dbb = open(db_dir, "peer-b");
  auto fast = [](ClusterSettings& cs) { cs.tune_membership = testing::TuneFast; };
  auto a = NewCluster(&cfg_a, dba.get(), da.File("config.json"), fast);
  ASSERT_TRUE(a);
  // Started after a, so that the one peer in its list is already there to be joined.
  auto b = NewCluster(&cfg_b, dbb.get(), db_dir.File("config.json"), fast);
  ASSERT_TRUE(b);
  (*b)->RequestDataFromMembers();
  auto peers = [](Config& c) { return c.Read([](const ConfigData& d) { return d.cluster.peers; }); };
  // b starts with a's address and gets its own from a's answer, which makes two. a starts with
  // none and gets its own from b's answer, which makes one.
  ASSERT_TRUE(WaitUntil([&] { return peers(cfg_a).size() == 1 && peers(cfg_b).size() == 2; }, kPatience));
  // Each answer lists the answering server's members but itself: the asker's own address.
  EXPECT_EQ(peers(cfg_a), std::vector<std::string>{addr_a});
  auto pb = peers(cfg_b);
  // Sorted on both sides, because the order of the merged list is not part of the check.
  std::sort(pb.begin(), pb.end());
  auto want = std::vector<std::string>{addr_a, addr_b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pb, want) << "the list keeps this server's own address too";
  // Waited for separately, since the list in memory can be complete before the file is written.
  ASSERT_TRUE(WaitUntil([&] { return test::ReadFile(db_dir.File("config.json")).find(addr_b) != std::string::npos; },
                        kPatience))
      << "the merged list is saved to the file";
  EXPECT_TRUE((*a)->Shutdown());
  EXPECT_TRUE((*b)->Shutdown());
}

}  // namespace
}  // namespace tolvu::cluster
