// Memory-tier throughput of the cache: Get and Set at 1, 4 and 8 threads.
// Sections take readers' locks shared, so Get should scale with the threads:
// 8-thread Get at least 4x the 1-thread figure. On a busy machine compare with
// BM_UnlockedMapGet, which shows how far the free cores let any lookup scale.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVU_BUILD_BENCH=ON
//   cmake --build build-bench --target tolvu_bench_cache
//   build-bench/bench/tolvu_bench_cache --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/cache.hpp"

namespace {

using tolvu::store::Cache;
using tolvu::store::CacheOptions;
using tolvu::store::CacheValue;

constexpr int kKeys = 100000;
constexpr int kOverBudgetKeys = 20000;  // 10 MB of entries in a 2 MiB budget

struct Shared {
  std::string dir;
  std::unique_ptr<Cache> cache;
  std::vector<std::string> keys;
  ~Shared() {
    cache.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void Fill(Shared& s, int64_t memory_limit, int keys) {
  char tmpl[] = "/tmp/tolvu-cache-bench-XXXXXX";
  s.dir = mkdtemp(tmpl) ? tmpl : "/tmp/tolvu-cache-bench";
  CacheOptions o;
  o.dir = s.dir;
  o.memory_limit = memory_limit;
  o.background = false;  // no sweep or snapshot thread competing for the cores
  s.cache = std::make_unique<Cache>(o);
  for (int i = 0; i < keys; ++i) {
    s.keys.push_back("pcache:host" + std::to_string(i % 97) + "/path/" + std::to_string(i));
    s.cache->Set(s.keys.back(), CacheValue::Binary(std::string(256, 'x')), std::chrono::hours(1));
  }
}

// A budget the entries never reach: the memory tier alone.
Shared& Fixture() {
  static Shared s;
  static std::once_flag once;
  std::call_once(once, [] { Fill(s, int64_t{4} << 30, kKeys); });
  return s;
}

// Over budget with entries too small to move to disk, as a response cache of
// small bodies ends up: the spill check after every Set finds nothing to do.
Shared& OverBudgetFixture() {
  static Shared s;
  static std::once_flag once;
  std::call_once(once, [] { Fill(s, int64_t{2} << 20, kOverBudgetKeys); });
  return s;
}

// Per-thread xorshift: no shared state between threads in the loop.
struct Rng {
  uint64_t x;
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<uint32_t>(x);
  }
};

// Arg: how many distinct keys are read (1000: a hot set that stays in the CPU
// caches; 100000: every lookup goes to memory).
void BM_CacheGet(benchmark::State& state) {
  Shared& f = Fixture();
  Rng rng{0x9e3779b97f4a7c15ull * static_cast<uint64_t>(state.thread_index() + 1)};
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto v = f.cache->Get(f.keys[rng.Next() % n]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same lookups in a plain map that no thread writes, without any lock:
// what this machine gives at each thread count, for judging the cache's scaling
// on a loaded machine.
void BM_UnlockedMapGet(benchmark::State& state) {
  Shared& f = Fixture();
  static const auto* map = [&] {
    auto* m = new std::unordered_map<std::string, CacheValue>();
    for (auto& k : f.keys) m->emplace(k, *f.cache->Get(k));
    return m;
  }();
  Rng rng{0x9e3779b97f4a7c15ull * static_cast<uint64_t>(state.thread_index() + 1)};
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto it = map->find(f.keys[rng.Next() % n]);
    std::optional<CacheValue> v;
    if (it != map->end()) v = it->second;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheSet(benchmark::State& state) {
  Shared& f = Fixture();
  Rng rng{0x2545f4914f6cdd1dull * static_cast<uint64_t>(state.thread_index() + 1)};
  CacheValue value = CacheValue::Binary(std::string(256, 'y'));
  for (auto _ : state) {
    f.cache->Set(f.keys[rng.Next() % kKeys], value, std::chrono::hours(1));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheGet)->Arg(1000)->Arg(kKeys)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
void BM_CacheSetOverBudget(benchmark::State& state) {
  Shared& f = OverBudgetFixture();
  Rng rng{0x2545f4914f6cdd1dull * static_cast<uint64_t>(state.thread_index() + 1)};
  CacheValue value = CacheValue::Binary(std::string(256, 'y'));
  for (auto _ : state) {
    f.cache->Set(f.keys[rng.Next() % kOverBudgetKeys], value, std::chrono::hours(1));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnlockedMapGet)->Arg(1000)->Arg(kKeys)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheSet)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheSetOverBudget)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
