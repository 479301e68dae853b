// Two real processes on one database directory hand the engine over.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "store/database.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::string name;
  int64_t ms = 0;
  std::string rest;
};

std::vector<Line> ReadEvents(const std::string& path) {
  std::vector<Line> out;
  std::istringstream in(tolvu::test::ReadFile(path));
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    Line e;
    ls >> e.name >> e.ms;
    std::getline(ls, e.rest);
    if (!e.rest.empty() && e.rest[0] == ' ') e.rest.erase(0, 1);
    out.push_back(e);
  }
  return out;
}

const Line* Find(const std::vector<Line>& ev, const std::string& name) {
  for (const auto& e : ev) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(DbHandoverTest, TwoProcessesHandTheDatabaseOver) {
  tolvu::test::TempDir dir;
  std::string db = dir.File("db");
  std::string first_events = dir.File("first.events");
  std::string second_events = dir.File("second.events");

  tolvu::test::ChildResult first;
  // The first process keeps writing until it has the database back, so a slow
  // start of the second one on a loaded machine cannot end the test early.
  std::thread holder([&] {
    first = tolvu::test::RunChild({TOLVU_DB_HANDOVER_HELPER, "hold", db, first_events, "50000"}, {}, "", 90s);
  });
  bool open = false;
  for (int i = 0; i < 3000 && !open; ++i) {
    open = Find(ReadEvents(first_events), "open") != nullptr;
    if (!open) std::this_thread::sleep_for(10ms);
  }
  if (!open) {
    holder.join();
    FAIL() << "first process never opened the database: " << first.out << first.err;
  }
  std::this_thread::sleep_for(300ms);  // let it write a little first
  auto second = tolvu::test::RunChild({TOLVU_DB_HANDOVER_HELPER, "take", db, second_events, "500"});
  holder.join();

  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  for (const auto* out : {&first.out, &first.err, &second.out, &second.err}) {
    EXPECT_EQ(out->find("LOCK"), std::string::npos) << *out;
    EXPECT_EQ(out->find("lock hold"), std::string::npos) << *out;
  }

  auto a = ReadEvents(first_events);
  auto b = ReadEvents(second_events);
  const Line* yielded = Find(a, "yield");
  const Line* reacquired = Find(a, "reacquire");
  const Line* b_open = Find(b, "open");
  const Line* b_closed = Find(b, "closed");
  ASSERT_TRUE(yielded && reacquired && b_open && b_closed) << tolvu::test::ReadFile(first_events) << "\n"
                                                           << tolvu::test::ReadFile(second_events);
  // The second open follows the first noticing it (how soon is measured by
  // tolvu_bench_database --handover) and comes before the first closes.
  EXPECT_GE(b_open->ms, yielded->ms);
  const Line* a_closed = Find(a, "closed");
  ASSERT_NE(a_closed, nullptr);
  EXPECT_LT(b_open->ms, a_closed->ms);
  // The second process gives the engine back when it closes, or earlier when
  // its own monitor sees the first one queued again.
  const Line* b_yield = Find(b, "yield");
  const Line* b_closing = Find(b, "closing");  // noted before Close, which releases the engine
  ASSERT_NE(b_closing, nullptr);
  int64_t released = b_yield ? std::min(b_yield->ms, b_closing->ms) : b_closing->ms;
  EXPECT_GE(reacquired->ms, released);
  ASSERT_NE(Find(b, "wrote"), nullptr);
  EXPECT_EQ(Find(b, "wrote")->rest, "ok");

  // Writes issued by the first process while it was yielded completed after the
  // second one let go, and none failed. The write held up by the yield may have
  // started a moment before the yield callback noted the time (the gate shuts
  // first), so it is found by its span: begun before the release, done after.
  int held = 0, total = 0;
  for (const auto& e : a) {
    if (e.name != "op") continue;
    ++total;
    std::istringstream rs(e.rest);
    int64_t done = 0;
    std::string status;
    rs >> done >> status;
    EXPECT_EQ(status, "ok") << e.rest;
    if (e.ms > yielded->ms && e.ms < released) {
      EXPECT_GE(done, released) << "an operation ran while the engine was away";
    }
    if (e.ms < released && done >= released) ++held;
  }
  EXPECT_GE(held, 1) << tolvu::test::ReadFile(first_events);
  EXPECT_GT(total, held);

  auto check = OpenDatabase(db, true, "check");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ((*check)->Get("/second/key").value(), "taken");
  EXPECT_GE((*check)->Count("/first/*").value(), total);
}

}  // namespace
}  // namespace tolvu::store
