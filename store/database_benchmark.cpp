// Timed write, read and listing series on the live database.

#include <thread>

#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "store/benchmark_stats.hpp"
#include "store/database.hpp"

namespace tolvu::store {
namespace {

using Clock = std::chrono::steady_clock;

// Measures Set, Get and Keys through the public Database interface, first from one thread and then
// from several at once. Each series has its own BenchmarkStats, which collects samples under a
// mutex and turns them into log lines when the series ends. The operations are real: the keys
// written stay in the store, and the writes are handled like other local writes.
constexpr std::string_view kExclusive = "/benchmark/exclusive/";
constexpr std::string_view kContention = "/benchmark/contention/";

// The operation's result is not looked at, so a failed call counts as a sample like a successful
// one. Passing false records a queue wait of zero.
template <typename F>
void Timed(BenchmarkStats& stats, F&& op, bool with_queue_wait) {
  auto start = Clock::now();
  op();
  auto d = Clock::now() - start;
  Duration wait = with_queue_wait ? Duration(Clock::now() - start) : Duration(0);
  stats.Record(std::chrono::duration_cast<Duration>(d), wait);
}

void ExclusiveBenchmark(Database& db) {
  LogInfo("Running exclusive lock benchmark (no contention)...");
  // Untimed writes put data in place before measuring. The timed loop below overwrites these 100
  // keys and adds 900 more, so the listing covers 1000 keys if the writes succeed.
  for (int i = 0; i < 100; ++i) (void)db.Set(fmt::format("{}{}", kExclusive, i), fmt::format("value-{}", i));
  BenchmarkStats set, get, list;
  for (int i = 0; i < 1000; ++i) {
    std::string k = fmt::format("{}{}", kExclusive, i), v = fmt::format("value-{}", i);
    Timed(
        set, [&] { (void)db.Set(k, v); }, false);
  }
  set.LogResults("SET (Exclusive Lock - No Contention)");
  for (int i = 0; i < 1000; ++i) {
    std::string k = fmt::format("{}{}", kExclusive, i);
    Timed(
        get, [&] { (void)db.Get(k); }, false);
  }
  get.LogResults("GET (Exclusive Lock - No Contention)");
  std::string pattern = fmt::format("{}*", kExclusive);
  for (int i = 0; i < 100; ++i)
    Timed(
        list, [&] { (void)db.Keys(pattern, 0, 0); }, false);
  list.LogResults("LIST (Exclusive Lock - No Contention)");
  LogInfo("Exclusive lock benchmark complete");
}

void ContentionBenchmark(Database& db) {
  constexpr int kWorkers = 4;
  LogInfo("Running contention benchmark ({} concurrent workers)...", kWorkers);
  for (int i = 0; i < 100; ++i) (void)db.Set(fmt::format("{}{}", kContention, i), fmt::format("value-{}", i));
  auto run = [](int workers, auto&& body) {
    std::vector<std::thread> ts;
    // The worker number is captured by value because the loop variable changes while threads
    // start. The body may be captured by reference since the joins below finish before run
    // returns.
    for (int w = 0; w < workers; ++w) ts.emplace_back([&, w] { body(w); });
    for (auto& t : ts) t.join();
  };
  BenchmarkStats set, get, list;
  run(kWorkers, [&](int w) {
    for (int i = 0; i < 500; ++i) {
      // The worker number in the key keeps writers apart: worker 2 at step 17 writes "2-17" under
      // the prefix. Four workers with 500 steps give 2000 separate keys.
      std::string k = fmt::format("{}{}-{}", kContention, w, i), v = fmt::format("value-{}", i);
      Timed(
          set, [&] { (void)db.Set(k, v); }, true);
    }
  });
  set.LogResults(fmt::format("SET (Contention - {} concurrent workers)", kWorkers));
  run(kWorkers, [&](int w) {
    for (int i = 0; i < 500; ++i) {
      std::string k = fmt::format("{}{}-{}", kContention, w, i);
      Timed(
          get, [&] { (void)db.Get(k); }, true);
    }
  });
  get.LogResults(fmt::format("GET (Contention - {} concurrent workers)", kWorkers));
  std::string pattern = fmt::format("{}*", kContention);
  run(2, [&](int) {
    for (int i = 0; i < 100; ++i)
      Timed(
          list, [&] { (void)db.Keys(pattern, 0, 0); }, true);
  });
  list.LogResults("LIST (Contention - 2 concurrent workers)");
  LogInfo("Contention benchmark complete");
}

}  // namespace

void BenchmarkStats::Record(Duration d, Duration queue_wait) {
  std::lock_guard l(mu_);
  ++count_;
  total_ += d;
  total_queue_wait_ += queue_wait;
  // A zero minimum stands for "no sample yet", so the first duration is taken whatever its size.
  if (min_.count() == 0 || d < min_) min_ = d;
  if (d > max_) max_ = d;
}

int64_t BenchmarkStats::count() const {
  std::lock_guard l(mu_);
  return count_;
}

std::vector<std::string> BenchmarkStats::ResultLines(std::string_view name) const {
  std::lock_guard l(mu_);
  // No samples give no lines, which also keeps the averages below from dividing by zero.
  if (count_ == 0) return {};
  Duration avg(total_.count() / count_);
  Duration avg_wait(total_queue_wait_.count() / count_);
  double secs = std::chrono::duration<double>(total_).count();
  // The rate uses the summed time of the operations, not the time that passed on the clock. 2000
  // operations of 2 ms add up to 4 s and give 500 ops/sec, however many workers ran.
  double ops = secs > 0 ? static_cast<double>(count_) / secs : 0;
  return {
      fmt::format("=== BENCHMARK: {} ===", name),
      fmt::format("  Total operations: {}", count_),
      fmt::format("  Operations/second: {:.2f} ops/sec", ops),
      fmt::format("  Avg duration: {} per operation", DurationString(avg)),
      fmt::format("  Min duration: {}", DurationString(min_)),
      fmt::format("  Max duration: {}", DurationString(max_)),
      fmt::format("  Avg queue wait: {}", DurationString(avg_wait)),
      fmt::format("  Total elapsed: {}", DurationString(total_)),
  };
}

// The lines are complete and the lock released before logging starts, so slow logging does not
// hold up Record.
void BenchmarkStats::LogResults(std::string_view name) const {
  for (const auto& line : ResultLines(name)) LogInfo("{}", line);
}

// Blocks the caller until both series are done; the second starts after the first has finished, so
// its workers do not disturb the single-threaded figures.
void Database::RunBenchmark() {
  LogInfo("Starting database performance benchmarks...");
  ExclusiveBenchmark(*this);
  ContentionBenchmark(*this);
}

}  // namespace tolvu::store
