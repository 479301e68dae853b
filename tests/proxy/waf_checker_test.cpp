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

}  // namespace
}  // namespace tolvu::proxy
