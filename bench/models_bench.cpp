// Record codec and repository listing costs: every List decodes each value
// under the prefix, so decoding speed bounds how large a listing stays cheap.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "models/proxy.hpp"
#include "models/repository.hpp"
#include "store/database.hpp"

using namespace tolvu;
using namespace tolvu::models;

namespace {

// The index goes into the host name, so 7 gives "site7.example.com" and the records of one listing
// differ. The rule and its action make the codec handle nested values too.
Proxy SampleProxy(int i) {
  auto p = NewProxy("site" + std::to_string(i) + ".example.com", "http", "10.0.0.1:8080, 10.0.0.2:8080");
  p.rules.push_back(ProxyRule{RuleMatch{std::nullopt, "", "/api", "GET"},
                              {RuleAction{.type = "setResponseHeader", .key = "X-Cache", .value = "miss"}}});
  return p;
}

void BM_ProxyToJSON(benchmark::State& state) {
  auto p = SampleProxy(1);
  for (auto _ : state) benchmark::DoNotOptimize(p.ToJsonText());
}
BENCHMARK(BM_ProxyToJSON);

void BM_ProxyFromJSON(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  std::string text = *SampleProxy(1).ToJsonText();
  for (auto _ : state) {
    Proxy p;
    benchmark::DoNotOptimize(p.FromJsonText(text));
  }
}
BENCHMARK(BM_ProxyFromJSON);

void BM_RepositoryList(benchmark::State& state) {
  char tmpl[] = "/tmp/tolvu-models-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    auto db = store::OpenDatabase(dir + "/db", true, "bench");
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    // The records are created before the timed loop, which leaves the synchronous writes out of
    // the result.
    Repository<Proxy> repo(**db);
    for (int i = 0; i < state.range(0); ++i) {
      auto p = SampleProxy(i);
      (void)repo.Create(p);
    }
    for (auto _ : state) {
      auto all = repo.List("/proxies/");
      // Checking the count keeps a failed or short listing from passing as a fast one.
      if (!all || static_cast<int64_t>(all->size()) != state.range(0)) state.SkipWithError("wrong listing");
      benchmark::DoNotOptimize(all);
    }
    // Counts records, not listings: 50 iterations over 1000 records make 50000 items, so the rates
    // for both sizes can be compared.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    (void)(*db)->Close();
  }
  // Runs after the inner scope has destroyed the repository and the database, so no open engine
  // loses its files.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RepositoryList)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
