#pragma once
// Shared fixture pieces for the database tests: a database in a temporary
// directory with a movable clock, and a sink recording hand-offs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "store/database.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::store::testing {

class RecordingSink : public ChangeSink {
 public:
  void OnLocalChange(const LocalChange& c) override {
    std::lock_guard l(mu_);
    changes_.push_back(c);
  }
  std::vector<LocalChange> changes() const {
    std::lock_guard l(mu_);
    return changes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LocalChange> changes_;
};

// Time that stands still until a test moves it forward (no sleeping, and
// expiry checks do not depend on how fast the machine runs the test).
class TestClock {
 public:
  Time Now() const { return base_.Add(Duration(offset_ns_.load())); }
  void Advance(Duration d) { offset_ns_ += d.count(); }

 private:
  Time base_ = Time::Now();
  std::atomic<int64_t> offset_ns_{0};
};

inline DatabaseOptions TestOptions(const std::string& path, TestClock* clock = nullptr) {
  DatabaseOptions o;
  o.path = path;
  o.server_id = "alpha";
  if (clock) o.clock = [clock] { return clock->Now(); };
  return o;
}

class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    db_.reset();
    auto r = OpenDatabase(TestOptions(DbPath(), &clock_));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    db_ = std::move(*r);
  }
  std::string DbPath() const { return dir_.path() + "/db"; }

  tolvu::test::TempDir dir_;
  TestClock clock_;
  std::unique_ptr<Database> db_;
};

}  // namespace tolvu::store::testing
