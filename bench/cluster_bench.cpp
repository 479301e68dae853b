// Cluster figures on loopback with the LAN defaults: join convergence, failure
// detection, and write-to-visible replication latency at a steady write rate.
//
//   tolvu_bench_cluster [--benchmark_filter=...]
//
// Each run prints the figures beside the reference ones: about 1 s to
// converge and 4-24 s to detect a failure for clusters of up to ten nodes;
// the replication goal is a p99 under 200 ms at 1,000 writes/s.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cluster/cluster.hpp"
#include "cluster/cluster_database.hpp"
#include "store/database.hpp"

namespace {

using namespace std::chrono_literals;
using tolvu::cluster::ClusterSettings;
using Clock = std::chrono::steady_clock;

// Owns a fresh directory under /tmp and removes it with its contents on destruction. The
// error_code overload reports a failed removal instead of throwing out of the destructor.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tolvu-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One cluster member with its own storage. Fields are destroyed in reverse order, so the cluster
// handle is released before the replica store and database it works on, and the database before
// the directory its file lies in.
struct Node {
  std::string id;
  TempDir dir;
  std::unique_ptr<tolvu::store::Database> db;
  std::unique_ptr<tolvu::cluster::DatabaseReplicaStore> replica;
  std::shared_ptr<tolvu::cluster::Cluster> c;
  ~Node() {
    // Either pointer can be null: c when StartNode gave up early, db also in runs without storage.
    // The cluster is shut down first, then the database lets go of its change sink.
    if (c) (void)c->Shutdown();
    if (db) db->SetCluster(nullptr);
  }
};

// Starts one member on loopback and returns null when the database or the cluster cannot be
// opened. Without with_db the node has no storage, and the cluster is handed a null replica store.
std::unique_ptr<Node> StartNode(int i, const std::vector<std::string>& peers, bool with_db) {
  auto n = std::make_unique<Node>();
  n->id = "bench-" + std::to_string(i);
  if (with_db) {
    tolvu::store::DatabaseOptions o;
    o.path = n->dir.path + "/db";
    o.server_id = n->id;
    auto db = tolvu::store::OpenDatabase(o);
    if (!db) return nullptr;
    n->db = std::move(*db);
    n->replica = std::make_unique<tolvu::cluster::DatabaseReplicaStore>(n->db.get());
  }
  ClusterSettings s;
  s.id = n->id;
  s.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so many nodes can share one host. Later nodes get the
  // real one from node 0's Address().
  s.port = 0;
  s.peers = peers;
  auto c = tolvu::cluster::NewCluster(s, n->replica.get(), nullptr);
  if (!c) return nullptr;
  n->c = *c;
  if (n->db) {
    // The cluster needs the replica store at creation, and the sink needs the finished cluster, so
    // the database can be connected only now.
    n->db->SetCluster(tolvu::cluster::MakeChangeSink(n->c));
    n->c->RequestDataFromMembers();
  }
  return n;
}

// Polls until the nodes looked at list exactly count members, or the limit passes. The node at
// index skip is left out; passing ns.size() leaves out none. A node's list includes itself, so
// three nodes have converged when each lists 3. The 5 ms pause also limits how finely the wait is
// timed.
bool WaitAll(const std::vector<std::unique_ptr<Node>>& ns, size_t skip, size_t count, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    bool ok = true;
    for (size_t i = 0; i < ns.size() && ok; ++i) {
      if (i != skip && ns[i] && ns[i]->c->Members().size() != count) ok = false;
    }
    if (ok) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Measures from before the first node starts until all lists are full, so start-up is included.
// Later nodes are given node 0's address alone and have to find each other through the cluster.
// Tearing the nodes down comes after SetIterationTime and is not counted.
void BM_JoinConvergence(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<Node>> ns;
    auto start = Clock::now();
    ns.push_back(StartNode(0, {}, false));
    const std::string seed = ns[0]->c->LocalNode()->Address();
    for (int i = 1; i < n; ++i) ns.push_back(StartNode(i, {seed}, false));
    if (!WaitAll(ns, ns.size(), static_cast<size_t>(n), 30s)) {
      state.SkipWithError("cluster did not converge within 30 s");
      return;
    }
    state.SetIterationTime(Seconds(Clock::now() - start));
  }
  state.counters["reference_s"] = 1.0;
}

void BM_FailureDetection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<Node>> ns;
    ns.push_back(StartNode(0, {}, false));
    const std::string seed = ns[0]->c->LocalNode()->Address();
    for (int i = 1; i < n; ++i) ns.push_back(StartNode(i, {seed}, false));
    if (!WaitAll(ns, ns.size(), static_cast<size_t>(n), 30s)) {
      state.SkipWithError("cluster did not converge");
      return;
    }
    const size_t victim = static_cast<size_t>(n - 1);
    auto start = Clock::now();
    (void)ns[victim]->c->Shutdown();  // silent: no leave announced
    // The victim's own list is of no interest; the survivors have to go from n to n - 1 members,
    // such as 3 to 2.
    if (!WaitAll(ns, victim, static_cast<size_t>(n - 1), 60s)) {
      state.SkipWithError("failure not detected within 60 s");
      return;
    }
    state.SetIterationTime(Seconds(Clock::now() - start));
  }
  state.counters["reference_min_s"] = 4;
  state.counters["reference_max_s"] = 24;
}

// Node 0 writes at `rate` per second for `seconds`; every other node records
// how long each write took to reach its subscribers. Reported: p50/p99 over
// every (write, node) pair and of the time until the last node had it, the
// share of changes applied from the first push (and its relays) versus from
// the repair exchange, and the repair's traffic once there is nothing to
// repair (payload bytes plus the 4-byte frame, per node and minute).
void BM_ReplicationLatency(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  const int seconds = 3;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Node>> ns;
    ns.push_back(StartNode(0, {}, true));
    const std::string seed = ns[0]->c->LocalNode()->Address();
    for (int i = 1; i < n; ++i) ns.push_back(StartNode(i, {seed}, true));
    if (!WaitAll(ns, ns.size(), static_cast<size_t>(n), 30s)) {
      state.SkipWithError("cluster did not converge");
      return;
    }
    std::this_thread::sleep_for(500ms);  // let join pulls settle
    std::mutex mu;
    std::vector<double> lat_ms;
    std::vector<double> last_ms;  // per write: when the slowest node had it
    std::atomic<int64_t> received{0};
    // The counters are summed over the nodes and used only as differences between two snapshots,
    // so what the joins caused before the first one drops out.
    auto stats_sum = [&] {
      tolvu::cluster::ReplicationStats sum;
      for (int i = 0; i < n; ++i) {
        auto st = ns[i]->c->replicator()->Stats();
        sum.applied_by_push += st.applied_by_push;
        sum.applied_by_repair += st.applied_by_repair;
        sum.repair_messages_sent += st.repair_messages_sent;
        sum.repair_bytes_sent += st.repair_bytes_sent;
      }
      return sum;
    };
    const auto before = stats_sum();
    // All nodes run in this process, so one steady-clock epoch serves sender and receivers and no
    // clock skew enters the latencies.
    const auto epoch = Clock::now();
    for (int i = 1; i < n; ++i) {
      (void)ns[i]->db->Subscribe(
          "/bench/**", true,
          [&](tolvu::store::EventType, const std::string&, const std::string& v, const std::string&) {
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
            // The value is "<nanoseconds since epoch>@<write number>". For "1500000@7" arriving at
            // 4000000, the latency is 2.5 ms and slot 7 of last_ms is raised to it if that is
            // larger.
            auto at = v.find('@');
            int64_t sent = std::stoll(v.substr(0, at));
            size_t k = static_cast<size_t>(std::stoll(v.substr(at + 1)));
            const double ms = static_cast<double>(now - sent) / 1e6;
            std::lock_guard lk(mu);
            lat_ms.push_back(ms);
            if (k < last_ms.size()) last_ms[k] = std::max(last_ms[k], ms);
            // Atomic although the lock is held here, because the wait after the writers polls it
            // without the lock.
            received++;
          });
    }
    const int total = rate * seconds;
    // Sized before the first writer starts, so every write number has a slot. A slot stays 0 when
    // its write reaches no node.
    last_ms.assign(static_cast<size_t>(total), 0.0);
    // Four writers share the rate so one slow synchronous write does not hold the pace.
    const int writers = 4;
    std::vector<std::thread> ws;
    const auto start = Clock::now();
    for (int w = 0; w < writers; ++w) {
      ws.emplace_back([&, w] {
        // Writer w takes every fourth write. At 1000 per second, writer 1 has writes 1, 5 and 9,
        // due 1, 5 and 9 ms after start. A writer that is late does not sleep and so catches up.
        for (int k = w; k < total; k += writers) {
          auto due = start + std::chrono::microseconds(static_cast<int64_t>(k) * 1000000 / rate);
          std::this_thread::sleep_until(due);
          // Stamped after the sleep, so latency counts from the actual Set and not from the due
          // time. Falling behind schedule shows in writes_per_s instead.
          auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
          (void)ns[0]->db->Set("/bench/k" + std::to_string(k), std::to_string(now) + "@" + std::to_string(k));
        }
      });
    }
    for (auto& t : ws) t.join();
    const double write_secs = Seconds(Clock::now() - start);
    // One delivery per write and receiving node: 3000 writes to 2 receivers make 6000. If the wait
    // below runs out first, delivered_pct shows the shortfall.
    const int64_t expected = static_cast<int64_t>(total) * (n - 1);
    auto end = Clock::now() + 20s;
    while (received.load() < expected && Clock::now() < end) std::this_thread::sleep_for(10ms);
    // The callbacks hold references to locals declared after ns, which are destroyed before the
    // nodes. Unsubscribing and then waiting for running callbacks keeps them from touching those
    // locals too late.
    for (int i = 1; i < n; ++i) ns[i]->db->UnsubscribeAll("/bench/**");
    for (int i = 1; i < n; ++i) ns[i]->db->WaitForCallbacks();
    const auto after = stats_sum();
    // Idle: everything delivered, so the repair has nothing to do.
    std::this_thread::sleep_for(3s);
    const auto idle_start = stats_sum();
    const auto idle_window = 20s;
    std::this_thread::sleep_for(idle_window);
    const auto idle_end = stats_sum();
    std::vector<double> l, last;
    {
      std::lock_guard lk(mu);
      l = lat_ms;
      last = last_ms;
    }
    std::sort(l.begin(), l.end());
    std::sort(last.begin(), last.end());
    // Picks the sample at index p * size from a sorted list: p50 of 6000 values is index 3000. The
    // min keeps p = 1 in range, and -1 marks an empty list.
    auto pct_of = [](const std::vector<double>& v, double p) {
      return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    auto pct = [&](double p) { return pct_of(l, p); };
    // Only the write phase is reported as the iteration's time; waiting for delivery and the idle
    // window are left out.
    state.SetIterationTime(write_secs);
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = l.empty() ? -1 : l.back();
    state.counters["writes_per_s"] = total / write_secs;
    state.counters["delivered_pct"] =
        expected ? 100.0 * static_cast<double>(l.size()) / static_cast<double>(expected) : 0;
    state.counters["goal_p99_ms"] = 200;
    state.counters["every_node_p50_ms"] = pct_of(last, 0.50);
    state.counters["every_node_p99_ms"] = pct_of(last, 0.99);
    const double by_push = static_cast<double>(after.applied_by_push - before.applied_by_push);
    const double by_repair = static_cast<double>(after.applied_by_repair - before.applied_by_repair);
    // With no applied changes in the window both shares are 0 rather than a division by zero.
    state.counters["by_push_pct"] = by_push + by_repair > 0 ? 100.0 * by_push / (by_push + by_repair) : 0;
    state.counters["by_repair_pct"] = by_push + by_repair > 0 ? 100.0 * by_repair / (by_push + by_repair) : 0;
    const double idle_bytes =
        static_cast<double>(idle_end.repair_bytes_sent - idle_start.repair_bytes_sent) +
        4.0 * static_cast<double>(idle_end.repair_messages_sent - idle_start.repair_messages_sent);
    // The 20 s window is a third of a minute, so 6000 bytes from 3 nodes become 18000 per minute,
    // or 6000 per node.
    const double minutes = std::chrono::duration<double>(idle_window).count() / 60.0;
    state.counters["repair_idle_B_per_min_per_node"] = idle_bytes / minutes / n;
    state.counters["repair_idle_goal_B_per_min_per_node"] = 1024.0 * 60;
  }
}

// Manual time makes the library use SetIterationTime. The fixed iteration count stops it from
// repeating these slow runs until its own minimum time is reached.
BENCHMARK(BM_JoinConvergence)->Arg(3)->Arg(9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FailureDetection)->Arg(3)->Arg(9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
// The arguments are node count and writes per second. A single iteration already takes over 26 s
// through its fixed pauses and 3 s of writing.
BENCHMARK(BM_ReplicationLatency)
    ->Args({3, 1000})
    ->Args({9, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the reference figures print after the results. An
// unknown flag ends the run with status 1 before any cluster starts.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nReference (LAN profile, up to ten nodes): join convergence about 1 s; failure detection 4-24 s.\n"
      "Goal: replication p99 under 200 ms at 1,000 writes/s on every node, 100 %% delivered, repair idle traffic\n"
      "under 1 KiB/s (61,440 B/min) per node.\n");
  return 0;
}
