// Database::Set/Get against RocksDB Put/Get with the same engine options and
// synchronous writes, in one run, on scratch directories; the ratios are
// printed at the end (goals: Set >= 0.8x, Get >= 0.5x of raw throughput).
//
//   tolvu_bench_database                 the comparison
//   tolvu_bench_database --series        the database's own exclusive and
//                                        contention series, logged at INFO
//   tolvu_bench_database --handover      a second process takes the database
//                                        over: time from the holder noticing
//                                        it to the second open (goal: about 1 s)

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.hpp"
#include "store/database.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tolvu::store::Database;

constexpr int kKeys = 10000;
const std::string kValue(100, 'v');

std::string ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolvu-db-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

std::string Key(int i) { return "/bench/key-" + std::to_string(i % kKeys); }

// Both engines live for the whole run so the Get series read warm tables.
struct Engines {
  std::string root = ScratchDir();
  std::unique_ptr<Database> db;
  std::unique_ptr<rocksdb::DB> raw;
  rocksdb::WriteOptions sync_write;

  Engines() {
    auto opened = tolvu::store::OpenDatabase(root + "/db", true, "bench");
    if (!opened) {
      std::fprintf(stderr, "open database: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    db = std::move(*opened);
    // The options the database opens its engine with.
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* r = nullptr;
    auto s = rocksdb::DB::Open(o, root + "/raw", &r);
    if (!s.ok()) {
      std::fprintf(stderr, "open raw: %s\n", s.ToString().c_str());
      std::exit(1);
    }
    raw.reset(r);
    sync_write.sync = true;
    for (int i = 0; i < kKeys; ++i) {
      (void)db->Set(Key(i), kValue);
      (void)raw->Put(sync_write, Key(i), kValue);
    }
  }
  ~Engines() {
    (void)db->Close();
    db.reset();
    (void)raw->Close();
    raw.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Engines& E() {
  static Engines e;
  return e;
}

void BM_RawPut(benchmark::State& st) {
  auto& e = E();
  int i = 0;
  for (auto _ : st) {
    auto s = e.raw->Put(e.sync_write, Key(i++), kValue);
    if (!s.ok()) st.SkipWithError(s.ToString().c_str());
  }
}
void BM_DatabaseSet(benchmark::State& st) {
  auto& e = E();
  int i = 0;
  for (auto _ : st) {
    auto s = e.db->Set(Key(i++), kValue);
    if (!s) st.SkipWithError(s.error().message().c_str());
  }
}
void BM_RawGet(benchmark::State& st) {
  auto& e = E();
  int i = 0;
  std::string v;
  for (auto _ : st) {
    auto s = e.raw->Get(rocksdb::ReadOptions(), Key(i++ * 7919), &v);
    if (!s.ok()) st.SkipWithError(s.ToString().c_str());
    benchmark::DoNotOptimize(v);
  }
}
void BM_DatabaseGet(benchmark::State& st) {
  auto& e = E();
  int i = 0;
  for (auto _ : st) {
    auto v = e.db->Get(Key(i++ * 7919));
    if (!v || !*v) st.SkipWithError("missing value");
    benchmark::DoNotOptimize(v);
  }
}
// Medians of a few repetitions: synchronous writes vary with the disk.
BENCHMARK(BM_RawPut)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DatabaseSet)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawGet)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DatabaseGet)->Repetitions(3)->ReportAggregatesOnly(true);

// Keeps each run's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") ns_per_op_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* label, const std::string& db, const std::string& raw, double goal) const {
    auto d = ns_per_op_.find(db), r = ns_per_op_.find(raw);
    if (d == ns_per_op_.end() || r == ns_per_op_.end()) return;
    double ratio = r->second / d->second;  // throughput of the database relative to raw
    std::printf("%s: %.2fx raw RocksDB throughput (goal >= %.1fx) %s\n", label, ratio, goal,
                ratio >= goal ? "ok" : "BELOW GOAL");
  }

 private:
  std::map<std::string, double> ns_per_op_;
};

int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The second process: queues for the database, prints when its open completed
// (the monotonic clock is the same for every process), writes once and closes.
int HandoverTake(const std::string& dir) {
  auto db = tolvu::store::OpenDatabase(dir, true, "taker");
  if (!db) {
    std::fprintf(stderr, "open database: %s\n", db.error().message().c_str());
    return 1;
  }
  const int64_t opened = MonoNs();
  if (auto s = (*db)->Set("/handover/taker", "v"); !s) return 1;
  std::printf("%lld\n", static_cast<long long>(opened));
  return (*db)->Close() ? 0 : 1;
}

int Handover(const char* self) {
  constexpr int kRounds = 5;
  std::string root = ScratchDir();
  const std::string dir = root + "/db";
  auto db = tolvu::store::OpenDatabase(dir, true, "holder");
  if (!db) {
    std::fprintf(stderr, "open database: %s\n", db.error().message().c_str());
    return 1;
  }
  std::atomic<int64_t> yielded{0};
  (*db)->SetYieldCallbacks([&] { yielded = MonoNs(); }, nullptr);
  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    yielded = 0;
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string a0 = self, a1 = "--handover-take", a2 = dir;
    char* args[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self, &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) return 1;
    std::string text;
    char buf[64];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The holder is back once its own write goes through again.
    if (auto s = (*db)->Set("/handover/holder", std::to_string(round));
        !s || text.empty() || yielded == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    const double d = static_cast<double>(std::stoll(text) - yielded.load()) / 1e6;
    ms.push_back(d);
    std::printf("hand-over %d: second open %.1f ms after the holder noticed it\n", round + 1, d);
  }
  (void)(*db)->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::sort(ms.begin(), ms.end());
  std::printf("hand-over median %.1f ms, max %.1f ms over %d rounds (goal: about 1000 ms)\n", ms[ms.size() / 2],
              ms.back(), kRounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--handover-take" && i + 1 < argc) {
      tolvu::ParseLevel("warn");
      return HandoverTake(argv[i + 1]);
    }
    if (std::string(argv[i]) == "--handover") {
      tolvu::ParseLevel("warn");
      return Handover("/proc/self/exe");
    }
    if (std::string(argv[i]) == "--series") {
      tolvu::ParseLevel("info");
      std::string root = ScratchDir();
      {
        auto db = tolvu::store::OpenDatabase(root + "/db", true, "bench");
        if (!db) {
          std::fprintf(stderr, "open database: %s\n", db.error().message().c_str());
          return 1;
        }
        (*db)->RunBenchmark();
      }
      std::error_code ec;
      fs::remove_all(root, ec);
      return 0;
    }
  }
  tolvu::ParseLevel("warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("Database::Set", "BM_DatabaseSet", "BM_RawPut", 0.8);
  reporter.PrintRatio("Database::Get", "BM_DatabaseGet", "BM_RawGet", 0.5);
  benchmark::Shutdown();
  return 0;
}
