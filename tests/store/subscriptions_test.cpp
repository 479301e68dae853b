/*
 * Exercises subscriptions through a real database in a temporary directory, and once through a
 * bare SubscriptionManager. Callbacks run apart from the writing thread, so the tests wait with a
 * bound for an expected number of calls and, where a surplus call matters, drain the rest with
 * WaitForCallbacks before comparing. The last two tests fill a pool of 256 slots, one to see a
 * writer held up and the other to see that writes made by the callbacks themselves are not.
 */
#include "store/subscriptions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/store/db_test_util.hpp"

namespace tolvu::store {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseFixture;

struct Event {
  std::string event, key, value, old;
  bool operator==(const Event&) const = default;
};

// Lets gtest print readable events when a comparison fails; it has to be in the namespace of Event
// to be found.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "(" << e.event << ", " << e.key << ", " << e.value << ", " << e.old << ")";
}

// Collects notifications; waits are bounded.
class Collector {
 public:
  // The returned function points back at this Collector, which therefore has to outlive the
  // deliveries made to it.
  SubscriptionCallback Callback() {
    return [this](EventType ev, const std::string& k, const std::string& v, const std::string& o) {
      std::lock_guard l(mu_);
      events_.push_back({std::string(EventTypeName(ev)), k, v, o});
      cv_.notify_all();
    };
  }
  // True as soon as n or more events are in, so it does not show that there are exactly n; false
  // when the limit runs out.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
  }
  std::vector<Event> events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Fails loudly instead of hanging the suite when a deadlock shows up.
template <typename F>
void MustFinishWithin(std::chrono::seconds limit, const char* what, F&& f) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << limit.count() << "s (deadlock)";
    // Returning is no way out: the future of std::async waits for its thread when destroyed, so
    // the hang would just move there. abort() need not flush streams, hence the flush before it.
    std::fflush(nullptr);
    std::abort();
  }
  // Passes on an exception thrown by f.
  fut.get();
}

class SubscriptionTest : public DatabaseFixture {};

TEST_F(SubscriptionTest, DeliversEventKeyValueAndOldValue) {
  Collector c;
  auto id = db_->Subscribe("proxies/*", true, c.Callback());
  ASSERT_TRUE(id.has_value());
  auto subs = db_->GetSubscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].pattern, "/proxies/*");
  EXPECT_EQ(subs[0].priority, kPriorityDefault);

  ASSERT_TRUE(db_->Set("/proxies/a", "v1"));
  // Each delivery is awaited before the next matching write, because the list compared below is in
  // order of arrival.
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(db_->Set("/proxies/a/b", "deeper"));  // one segment only
  ASSERT_TRUE(db_->Set("proxies/a", "v2"));
  ASSERT_TRUE(c.WaitFor(2));
  ASSERT_TRUE(db_->Delete("/proxies/a"));
  ASSERT_TRUE(c.WaitFor(3));
  // Deleting a key that was not there still notifies, with an empty old value.
  ASSERT_TRUE(db_->Delete("/proxies/never"));
  ASSERT_TRUE(c.WaitFor(4));
  // Gives a wrong delivery for the deeper key time to arrive and spoil the comparison.
  db_->WaitForCallbacks();
  EXPECT_EQ(c.events(), (std::vector<Event>{
                            {"set", "/proxies/a", "v1", ""},
                            {"set", "/proxies/a", "v2", "v1"},
                            {"delete", "/proxies/a", "", "v2"},
                            {"delete", "/proxies/never", "", ""},
                        }));
}

TEST_F(SubscriptionTest, IdsRemovalAndValidation) {
  auto noop = [](EventType, const std::string&, const std::string&, const std::string&) {};
  // Ids are the server id from TestOptions and a counter shared by the three ways to subscribe. A
  // number freed by Unsubscribe is not handed out again.
  EXPECT_EQ(db_->Subscribe("proxies/*", true, noop), "alpha-1");
  EXPECT_EQ(db_->SubscribeWithPriority("/proxies/*", true, kPriorityHigh, noop), "alpha-2");
  ASSERT_TRUE(db_->Unsubscribe("alpha-1"));
  EXPECT_EQ(db_->SubscribeMetrics("/metrics/**", true, noop), "alpha-3");

  auto missing = db_->Unsubscribe("alpha-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "subscription not found: alpha-1");

  auto empty = db_->Subscribe("", true, noop);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "subscription pattern cannot be empty");
  auto nil = db_->Subscribe("/x", true, nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "subscription callback cannot be nil");
  auto bad = db_->Subscribe("/a**", true, noop);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid glob pattern: invalid ** in segment");

  // Number 4 follows 3 directly, so the three refused subscriptions above used up no number.
  EXPECT_EQ(db_->Subscribe("proxies/*", true, noop), "alpha-4");
  EXPECT_EQ(db_->UnsubscribeAll("proxies/*"), 0);  // not normalised: matches nothing
  // Removes alpha-2 and alpha-4: the stored pattern decides, whatever the priority and however the
  // pattern was first spelled.
  EXPECT_EQ(db_->UnsubscribeAll("/proxies/*"), 2);
  auto left = db_->GetSubscriptions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "alpha-3");
  EXPECT_EQ(left[0].priority, kPriorityMetrics);
}

TEST_F(SubscriptionTest, ReplicatedChangesReachOnlyThoseAskingForThem) {
  Collector local_only, all;
  ASSERT_TRUE(db_->Subscribe("/r/*", false, local_only.Callback()));
  ASSERT_TRUE(db_->Subscribe("/r/*", true, all.Callback()));
  ASSERT_TRUE(db_->Set("/r/a", "old"));
  // Makes "old" the first event in both lists; the sort below relies on that and leaves the first
  // element in place.
  ASSERT_TRUE(local_only.WaitFor(1) && all.WaitFor(1));
  // The fixture's clock stands still from its construction, so this real time comes after the one
  // it gives for the local write to /r/a.
  Time t = Time::Now();
  ASSERT_EQ(db_->BatchSet(std::vector<BatchOperation>{{"/r/a", "b1", t, "beta", "set", {}},
                                                      {"/r/b", "", t, "beta", "delete", {}}}),
            2);
  ASSERT_TRUE(db_->SetWithMetadata("/r/c", "m", t, "beta"));
  ASSERT_TRUE(db_->DeleteWithMetadata("/r/c", t, "beta"));
  // One local write, two batch entries, then one set and one delete with metadata.
  ASSERT_TRUE(all.WaitFor(5));
  db_->WaitForCallbacks();
  EXPECT_EQ(local_only.events().size(), 1u);
  auto got = all.events();
  // The order in which the replicated changes arrive is not part of the check. Sorting by key and
  // then event name puts "delete" before "set" for /r/c.
  std::sort(got.begin() + 1, got.end(),
            [](const Event& a, const Event& b) { return std::tie(a.key, a.event) < std::tie(b.key, b.event); });
  EXPECT_EQ(got, (std::vector<Event>{
                     {"set", "/r/a", "old", ""},
                     {"set", "/r/a", "b1", ""},  // replicated changes carry no old value
                     {"delete", "/r/b", "", ""},
                     {"delete", "/r/c", "", ""},
                     {"set", "/r/c", "m", ""},
                 }));
}

TEST_F(SubscriptionTest, ThrowingCallbackIsLoggedAndKeepsReceiving) {
  // Atomic because the callback runs on another thread than the check at the end.
  std::atomic<int> calls{0};
  auto id = db_->Subscribe("/t/*", true, [&](EventType, const std::string& k, const std::string&, const std::string&) {
    ++calls;
    if (k == "/t/boom") throw std::runtime_error("kaboom");
  });
  ASSERT_TRUE(id.has_value());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(db_->Set("/t/boom", "1"));
  // The callback has to be over, and its log line written, before the capture ends.
  db_->WaitForCallbacks();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Subscription callback panicked (Id=" + *id + ", Pattern=/t/*): kaboom"), std::string::npos)
      << err;
  ASSERT_TRUE(db_->Set("/t/fine", "2"));
  db_->WaitForCallbacks();
  // The throwing call counts as well, since the increment comes before the throw.
  EXPECT_EQ(calls.load(), 2);
}

TEST(SubscriptionManagerTest, EmptyKeyMatchesRoot) {
  SubscriptionManager m("s");
  Collector c;
  ASSERT_TRUE(m.Subscribe("/", true, kPriorityDefault, c.Callback()));
  // Calls the manager directly, so the empty key reaches matching without passing through a
  // database write.
  m.Notify(EventType::kSet, "", "v", false, "");
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_EQ(c.events()[0].key, "");  // delivered with the key as written
}

// With every priority-2 slot busy, a matching write returns only once one of
// the running callbacks has finished.
TEST_F(SubscriptionTest, FullPoolHoldsUpMatchingWrite) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int released = 0;
  ASSERT_TRUE(db_->SubscribeWithPriority("/busy/*", true, kPriorityHigh,
                                         [&](EventType, const std::string&, const std::string&, const std::string&) {
                                           std::unique_lock l(mu);
                                           ++running;
                                           cv.notify_all();
                                           // released works as a count of permits: each callback
                                           // that gets through takes one, and the others go back
                                           // to waiting.
                                           cv.wait(l, [&] { return released > 0; });
                                           --released;
                                         }));
  // These writes return although their callbacks are still blocked, each of them holding one slot.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(db_->Set(fmt::format("/busy/{}", i), "v"));
  {
    std::unique_lock l(mu);
    // The extra write may start once all 256 callbacks are known to run; before that it could
    // still find a free slot.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return running == 256; })) << running;
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(db_->Set("/busy/extra", "v"));
    done = true;
  });
  // Another pool is not affected meanwhile.
  Collector other;
  ASSERT_TRUE(db_->Subscribe("/free/*", true, other.Callback()));
  ASSERT_TRUE(db_->Set("/free/x", "v"));
  ASSERT_TRUE(other.WaitFor(1));
  // Time for a write that wrongly does not wait to return and be noticed.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load()) << "write returned while the pool was full";
  {
    std::lock_guard l(mu);
    // One permit ends one callback and so frees one slot, which is all the waiting write needs.
    released = 1;
  }
  cv.notify_all();
  // Up to 3000 rounds of 10 ms, so about 30 seconds before the check below fails.
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done.load());
  {
    std::lock_guard l(mu);
    // More than enough for the 255 callbacks still waiting and the one for /busy/extra.
    released = 1000;
  }
  cv.notify_all();
  writer.join();
  // The callbacks use mu, cv and the counters of this function, so they have to finish before it
  // returns.
  db_->WaitForCallbacks();
}

// Every slot of a pool is taken by callbacks that themselves write keys the
// same subscription matches: none of those writes may wait for a slot.
TEST_F(SubscriptionTest, CallbackWritesInFullPoolDoNotDeadlock) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> chained{0};
  ASSERT_TRUE(db_->SubscribeWithPriority(
      "/loop/**", true, kPriorityHigh, [&](EventType, const std::string& k, const std::string&, const std::string&) {
        if (k.starts_with("/loop/seed/")) {
          {
            std::unique_lock l(mu);  // hold all 256 slots at once
            ++arrived;
            cv.notify_all();
            cv.wait(l, [&] { return arrived >= 256; });
          }
          // 11 is the length of "/loop/seed/": the seed key "/loop/seed/7" leads to
          // "/loop/chain/7/0" up to "/loop/chain/7/2".
          for (int j = 0; j < 3; ++j) EXPECT_TRUE(db_->Set(fmt::format("/loop/chain/{}/{}", k.substr(11), j), "x"));
        } else {
          ++chained;
          // The new value can already be read, from inside a callback, when its notification
          // arrives.
          EXPECT_TRUE(db_->Get(k).has_value());
        }
      }));
  MustFinishWithin(30s, "writes from callbacks of a full pool", [&] {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        // The four writers share out the numbers by remainder: writer 1 takes 1, 5, 9 and so on up
        // to 253.
        for (int i = w; i < 256; i += 4) EXPECT_TRUE(db_->Set(fmt::format("/loop/seed/{}", i), "s"));
      });
    }
    for (auto& t : writers) t.join();
    // Inside the time limit as well, since a deadlock would show up in the callbacks and not
    // necessarily in the writers.
    db_->WaitForCallbacks();
  });
  EXPECT_EQ(chained.load(), 256 * 3);
}

}  // namespace
}  // namespace tolvu::store
