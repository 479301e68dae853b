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

struct Node {
  std::string id;
  TempDir dir;
  std::unique_ptr<tolvu::store::Database> db;
  std::unique_ptr<tolvu::cluster::DatabaseReplicaStore> replica;
  std::shared_ptr<tolvu::cluster::Cluster> c;
  ~Node() {
    if (c) (void)c->Shutdown();
    if (db) db->SetCluster(nullptr);
  }
};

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
  s.port = 0;
  s.peers = peers;
  auto c = tolvu::cluster::NewCluster(s, n->replica.get(), nullptr);
  if (!c) return nullptr;
  n->c = *c;
  if (n->db) {
    n->db->SetCluster(tolvu::cluster::MakeChangeSink(n->c));
    n->c->RequestDataFromMembers();
  }
  return n;
}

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
// how long each write took to reach its subscribers.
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
    std::atomic<int64_t> received{0};
    const auto epoch = Clock::now();
    for (int i = 1; i < n; ++i) {
      (void)ns[i]->db->Subscribe(
          "/bench/**", true,
          [&](tolvu::store::EventType, const std::string&, const std::string& v, const std::string&) {
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
            int64_t sent = std::stoll(v);
            std::lock_guard lk(mu);
            lat_ms.push_back(static_cast<double>(now - sent) / 1e6);
            received++;
          });
    }
    const int total = rate * seconds;
    // Four writers share the rate so one slow synchronous write does not hold the pace.
    const int writers = 4;
    std::vector<std::thread> ws;
    const auto start = Clock::now();
    for (int w = 0; w < writers; ++w) {
      ws.emplace_back([&, w] {
        for (int k = w; k < total; k += writers) {
          auto due = start + std::chrono::microseconds(static_cast<int64_t>(k) * 1000000 / rate);
          std::this_thread::sleep_until(due);
          auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
          (void)ns[0]->db->Set("/bench/k" + std::to_string(k), std::to_string(now));
        }
      });
    }
    for (auto& t : ws) t.join();
    const double write_secs = Seconds(Clock::now() - start);
    const int64_t expected = static_cast<int64_t>(total) * (n - 1);
    auto end = Clock::now() + 20s;
    while (received.load() < expected && Clock::now() < end) std::this_thread::sleep_for(10ms);
    for (int i = 1; i < n; ++i) ns[i]->db->UnsubscribeAll("/bench/**");
    for (int i = 1; i < n; ++i) ns[i]->db->WaitForCallbacks();
    std::vector<double> l;
    {
      std::lock_guard lk(mu);
      l = lat_ms;
    }
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) {
      return l.empty() ? -1.0 : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))];
    };
    state.SetIterationTime(write_secs);
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = l.empty() ? -1 : l.back();
    state.counters["writes_per_s"] = total / write_secs;
    state.counters["delivered_pct"] =
        expected ? 100.0 * static_cast<double>(l.size()) / static_cast<double>(expected) : 0;
    state.counters["goal_p99_ms"] = 200;
  }
}

BENCHMARK(BM_JoinConvergence)->Arg(3)->Arg(9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FailureDetection)->Arg(3)->Arg(9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReplicationLatency)
    ->Args({3, 1000})
    ->Args({9, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nReference (LAN profile, up to ten nodes): join convergence about 1 s; failure detection 4-24 s.\n"
      "Goal: replication p99 under 200 ms at 1,000 writes/s.\n");
  return 0;
}
