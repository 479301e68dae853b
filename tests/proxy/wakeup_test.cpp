/*
 * Checks the waking of serverlets against a database opened in a temporary directory for each
 * test. A test stores a serverlet, asks a ServerletWaker to wake it and reads the instance rows
 * back, so both the answer and what was written are checked. WakeFlow runs on top of a waker and
 * is handed the current time as an argument, so its 20 s deadline is reached without waiting.
 */
#include "proxy/wakeup.hpp"

#include <gtest/gtest.h>

#include "models/repository.hpp"
#include "models/serverlet.hpp"
#include "store/database.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

using namespace std::chrono_literals;

class WakeupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::OpenDatabase(dir_.File("db"), true, "node-1");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::shared_ptr<store::Database>(std::move(*db));
  }
  // Runs even when an assertion in SetUp failed, and then db_ is still null.
  void TearDown() override {
    if (db_) (void)db_->Close();  // the directory goes with the test
  }
  // The RAM of 256, the CPU of 500, the image, the runtime and the env set here are what the first
  // test expects to find again on the instance the waker creates.
  void AddServerlet(const std::string& id) {
    auto s = models::NewServerlet("web", 256, 500, "nginx:alpine", 0, 3);
    s.id = id;
    s.runtime = "runc";
    s.env = {{"MODE", "prod"}};
    ASSERT_TRUE(models::Repository<models::Serverlet>(*db_).Upsert(s));
  }
  // A failed listing fails the test but still returns an empty vector, so the caller can go on.
  std::vector<models::ServerletInstance> Instances(const std::string& id) {
    auto l = models::Repository<models::ServerletInstance>(*db_).List("/serverlets/" + id + "/instances/");
    EXPECT_TRUE(l);
    return l ? *l : std::vector<models::ServerletInstance>{};
  }
  test::TempDir dir_;
  std::shared_ptr<store::Database> db_;
};

TEST_F(WakeupTest, CreatesOnePendingInstanceAndLaterRequestsShareTheFirstDeadline) {
  AddServerlet("abc");
  ServerletWaker waker(db_, "node-7");
  auto t0 = WakeClock::now();
  auto first = waker.WakeServerlet("abc", t0 + 20s);
  EXPECT_TRUE(first.wait);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.until, t0 + 20s);
  auto inst = Instances("abc");
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].state, "pending");
  EXPECT_EQ(inst[0].serverId, "node-7");
  EXPECT_EQ(inst[0].serverletId, "abc");
  EXPECT_EQ(inst[0].image, "nginx:alpine");
  EXPECT_EQ(inst[0].runtime, "runc");
  EXPECT_EQ(inst[0].ram, 256);
  EXPECT_EQ(inst[0].cpu, 500);
  EXPECT_EQ(inst[0].number, 1);
  EXPECT_EQ(inst[0].env, (std::map<std::string, std::string>{{"MODE", "prod"}}));

  // While it is waking, a later request waits until the first one's deadline.
  auto later = waker.WakeServerlet("abc", t0 + 25s);
  EXPECT_TRUE(later.wait);
  EXPECT_FALSE(later.created);
  EXPECT_EQ(later.until, t0 + 20s);
  EXPECT_EQ(Instances("abc").size(), 1u);

  // Another process sees the pending instance without knowing its deadline: its own.
  ServerletWaker other(db_, "node-7");
  auto o = other.WakeServerlet("abc", t0 + 30s);
  EXPECT_TRUE(o.wait);
  EXPECT_EQ(o.until, t0 + 30s);
  EXPECT_EQ(Instances("abc").size(), 1u);
}

TEST_F(WakeupTest, NothingToWake) {
  ServerletWaker waker(db_, "node-1");
  auto t = WakeClock::now() + 20s;
  EXPECT_FALSE(waker.Exists("missing"));
  EXPECT_FALSE(waker.WakeServerlet("missing", t).wait);
  EXPECT_TRUE(Instances("missing").empty());

  // A running instance leaves nothing to wait for, while one that is starting, creating or pending
  // is waited for. In none of the four cases is a second instance made, so the count stays 1.
  struct Case {
    std::string state;
    bool wait;
  } cases[] = {{"running", false}, {"starting", true}, {"creating", true}, {"pending", true}};
  for (const auto& c : cases) {
    // Each state gets its own serverlet, so instances from earlier cases are not counted.
    std::string id = "s-" + c.state;
    AddServerlet(id);
    auto i = models::NewServerletInstance(id, "img", "node-1", "", 1, 1, {});
    i.state = c.state;
    ASSERT_TRUE(models::Repository<models::ServerletInstance>(*db_).Create(i));
    auto w = waker.WakeServerlet(id, t);
    EXPECT_EQ(w.wait, c.wait) << c.state;
    EXPECT_FALSE(w.created) << c.state;
    EXPECT_EQ(Instances(id).size(), 1u) << c.state;
  }
  // Stopped instances do not count: a new one is made.
  AddServerlet("stopped");
  auto i = models::NewServerletInstance("stopped", "img", "node-1", "", 1, 1, {});
  i.state = "stopped";
  ASSERT_TRUE(models::Repository<models::ServerletInstance>(*db_).Create(i));
  EXPECT_TRUE(waker.WakeServerlet("stopped", t).created);
  // The stopped row stays beside the new one.
  EXPECT_EQ(Instances("stopped").size(), 2u);
}

TEST_F(WakeupTest, FlowAnswers) {
  AddServerlet("abc");
  ServerletWaker waker(db_, "node-1");
  auto t0 = WakeClock::now();
  // With no last error the text depends on the pass: "All targets failed" if it had targets to
  // try, "No targets available" if it was empty. A missing serverlet is named only after an empty
  // pass; otherwise the last error is reported.
  struct Case {
    std::vector<std::string> targets;
    bool empty;
    std::string last_error;
    int status;
    std::string message;
  } cases[] = {
      {{"10.0.0.1:1"}, false, "connection refused", 502, "Bad gateway: connection refused"},
      {{"10.0.0.1:1"}, false, "", 502, "Bad gateway: All targets failed"},
      {{"10.0.0.1:1"}, true, "", 502, "Bad gateway: No targets available"},
      {{"serverlet-missing:80"}, true, "", 502, "Bad Gateway: The target serverlet-missing was not found."},
      {{"serverlet-missing:80"}, false, "lookup failed", 502, "Bad gateway: lookup failed"},
  };
  for (const auto& c : cases) {
    WakeFlow flow(t0 + 20s, 20s);
    auto n = flow.AfterPass(c.targets, c.empty, c.last_error, &waker, t0);
    EXPECT_FALSE(n.retry) << c.message;
    EXPECT_EQ(n.status, c.status) << c.message;
    EXPECT_EQ(n.message, c.message);
  }

  // The first configured serverlet target is woken once; passes repeat until the deadline.
  WakeFlow flow(t0 + 20s, 20s);
  // The plain address is passed over, "abc" is taken out of the URL without its scheme, port and
  // path, and "other" is left asleep.
  std::vector<std::string> targets = {"10.0.0.1:1", "http://serverlet-abc:8080/x", "serverlet-other"};
  EXPECT_TRUE(flow.AfterPass(targets, false, "refused", &waker, t0).retry);
  EXPECT_EQ(flow.woken(), "abc");
  EXPECT_TRUE(flow.AfterPass(targets, false, "refused", &waker, t0 + 19s).retry);
  // The deadline itself is already too late: a pass ending at 19 s retries, one ending at 20 s
  // gets the 504.
  auto last = flow.AfterPass(targets, false, "refused", &waker, t0 + 20s);
  EXPECT_FALSE(last.retry);
  EXPECT_EQ(last.status, 504);
  EXPECT_EQ(last.message,
            "Gateway Timeout: The serverlet-abc did not wake up in time (20s). It might still be starting - please try "
            "again.");
  EXPECT_EQ(Instances("abc").size(), 1u);
  EXPECT_TRUE(Instances("other").empty());
}

TEST(DurationText, Forms) {
  // Below a second the text is in milliseconds. Above it, trailing zeros of the fraction go but
  // inner ones stay: 1500 ms is "1.5s" and 2050 ms is "2.05s".
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {{20s, "20s"}, {1500ms, "1.5s"}, {750ms, "750ms"}, {90s, "1m30s"}, {2050ms, "2.05s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

}  // namespace
}  // namespace tolvu::proxy
