/*
 * Checks the figures and text that the benchmark statistics produce, then runs the database's own
 * benchmark and counts the records it leaves.
 */
#include <gtest/gtest.h>

#include "store/benchmark_stats.hpp"
#include "tests/store/db_test_util.hpp"

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;

TEST(BenchmarkStatsTest, ReportLinesInOrder) {
  BenchmarkStats empty;
  EXPECT_TRUE(empty.ResultLines("nothing").empty());

  BenchmarkStats s;
  // The durations add up to 3ms, so three operations average 1ms and give 3 / 0.003 = 1000 per
  // second. The waits of 0, 1 and 2ms average 1ms. Minimum and maximum are not recorded in sorted
  // order.
  s.Record(1500us, 0s);
  s.Record(500us, 1ms);
  s.Record(1ms, 2ms);
  EXPECT_EQ(s.ResultLines("SET (Exclusive Lock - No Contention)"),
            (std::vector<std::string>{
                "=== BENCHMARK: SET (Exclusive Lock - No Contention) ===",
                "  Total operations: 3",
                "  Operations/second: 1000.00 ops/sec",
                "  Avg duration: 1ms per operation",
                "  Min duration: 500µs",
                "  Max duration: 1.5ms",
                "  Avg queue wait: 1ms",
                "  Total elapsed: 3ms",
            }));
}

class DatabaseBenchmarkTest : public testing::DatabaseFixture {};

TEST_F(DatabaseBenchmarkTest, RunLeavesItsRecords) {
  db_->RunBenchmark();
  EXPECT_EQ(db_->Count("/benchmark/exclusive/*"), 1000);
  EXPECT_EQ(db_->Count("/benchmark/contention/*"), 2100);
  EXPECT_EQ(db_->Get("/benchmark/contention/3-499").value(), "value-499");
}

}  // namespace
}  // namespace tolvu::store
