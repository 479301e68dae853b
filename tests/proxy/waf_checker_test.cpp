#include "proxy/waf_checker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvu::proxy {
namespace {

// Blocks one address and remembers the last host it was asked about.
class BlockOne : public WafChecker {
 public:
  explicit BlockOne(mesh::IpAddr blocked) : blocked_(blocked) {}
  WafVerdict Check(const mesh::IpAddr& client, std::string_view, std::string_view host, std::string_view,
                   std::string_view, std::string_view) override {
    calls.fetch_add(1);
    if (client == blocked_) return WafVerdict{.action = 1, .reason = std::string("listed: ") + std::string(host)};
    return {};
  }
  std::atomic<int> calls{0};

 private:
  mesh::IpAddr blocked_;
};

TEST(WafCheckerSlot, EmptyUntilStoredAndEmptiedAgain) {
  WafCheckerSlot slot;
  EXPECT_EQ(slot.Load(), nullptr);
  auto bad = *mesh::IpAddr::Parse("203.0.113.9");
  auto checker = std::make_shared<BlockOne>(bad);
  slot.Store(checker);
  auto loaded = slot.Load();
  ASSERT_EQ(loaded.get(), checker.get());

  WafVerdict blocked = loaded->Check(bad, "GET", "a.example", "/", "", "");
  EXPECT_TRUE(blocked.Blocks());
  EXPECT_EQ(blocked.reason, "listed: a.example");
  WafVerdict allowed = loaded->Check(*mesh::IpAddr::Parse("198.51.100.1"), "GET", "a.example", "/", "", "");
  EXPECT_FALSE(allowed.Blocks());
  EXPECT_EQ(allowed, WafVerdict{});

  slot.Store(nullptr);
  EXPECT_EQ(slot.Load(), nullptr);
  // A reference taken before the swap stays usable.
  EXPECT_TRUE(loaded->Check(bad, "GET", "b", "/", "", "").Blocks());
}

TEST(WafCheckerSlot, ProcessSlotIsOneObject) { EXPECT_EQ(&WafCheckerSlot::Process(), &WafCheckerSlot::Process()); }

// Readers on several threads while the writer swaps checkers: every load is
// either empty or a whole checker that answers (the sanitizers catch a torn
// or freed one).
TEST(WafCheckerSlot, SwapWhileReading) {
  WafCheckerSlot slot;
  auto bad = *mesh::IpAddr::Parse("10.1.2.3");
  std::atomic<bool> stop{false};
  std::atomic<long> blocked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto c = slot.Load()) {
          if (c->Check(bad, "GET", "h", "/", "", "").Blocks()) blocked.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) slot.Store(i % 3 == 0 ? nullptr : std::make_shared<BlockOne>(bad));
  slot.Store(std::make_shared<BlockOne>(bad));
  while (blocked.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(blocked.load(), 0);
}

// A checker that says when it is gone.
class Watched : public BlockOne {
 public:
  Watched(mesh::IpAddr blocked, std::atomic<int>& gone) : BlockOne(blocked), gone_(gone) {}
  ~Watched() override { gone_.fetch_add(1); }

 private:
  std::atomic<int>& gone_;
};

// The per-thread reference: a thread sees a new checker at its next call,
// and once the slot is emptied (a stop) no thread answers with the old one
// and each lets it go at its next call.
TEST(WafCheckerSlot, ThreadReferencesFollowTheSlot) {
  auto bad = *mesh::IpAddr::Parse("192.0.2.66");
  std::atomic<int> gone{0};
  auto slot = std::make_unique<WafCheckerSlot>();
  EXPECT_EQ(slot->LoadForThread(), nullptr);
  auto first = std::make_shared<Watched>(bad, gone);
  slot->Store(first);
  EXPECT_EQ(slot->LoadForThread(), first.get());
  EXPECT_EQ(slot->LoadForThread(), first.get());

  // Threads that have taken the first checker and then wait.
  constexpr int kThreads = 3;
  std::atomic<int> took{0}, step{0};
  std::vector<WafChecker*> after_swap(kThreads), after_stop(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      if (slot->LoadForThread() == first.get()) took.fetch_add(1);
      while (step.load() < 1) std::this_thread::yield();
      after_swap[i] = slot->LoadForThread();
      took.fetch_add(1);
      while (step.load() < 2) std::this_thread::yield();
      after_stop[i] = slot->LoadForThread();
      took.fetch_add(1);
      while (step.load() < 3) std::this_thread::yield();
    });
  while (took.load() < kThreads) std::this_thread::yield();

  auto second = std::make_shared<Watched>(bad, gone);
  WafChecker* second_raw = second.get();
  slot->Store(std::move(second));
  first = nullptr;
  EXPECT_EQ(gone.load(), 0);  // the waiting threads still hold it
  step = 1;
  while (took.load() < 2 * kThreads) std::this_thread::yield();
  for (WafChecker* c : after_swap) EXPECT_EQ(c, second_raw);
  EXPECT_EQ(slot->LoadForThread(), second_raw);
  EXPECT_EQ(gone.load(), 1);  // every thread has let the first go

  slot->Store(nullptr);  // the stop
  step = 2;
  while (took.load() < 3 * kThreads) std::this_thread::yield();
  for (WafChecker* c : after_stop) EXPECT_EQ(c, nullptr);
  EXPECT_EQ(slot->LoadForThread(), nullptr);
  EXPECT_EQ(gone.load(), 2);  // no thread keeps the stopped checker
  step = 3;
  for (auto& t : threads) t.join();

  // Another slot never hands out this one's checker, even one made where a
  // gone slot was: versions are unique in the process.
  auto third = std::make_shared<Watched>(bad, gone);
  slot->Store(third);
  EXPECT_EQ(slot->LoadForThread(), third.get());
  slot.reset();
  third = nullptr;
  auto other = std::make_unique<WafCheckerSlot>();
  EXPECT_EQ(other->LoadForThread(), nullptr);
  EXPECT_EQ(gone.load(), 3);
}

}  // namespace
}  // namespace tolvu::proxy
