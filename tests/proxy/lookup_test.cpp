#include "proxy/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace tolvu::proxy {
namespace {

constexpr int64_t kSec = 1000000000;

struct FakeProxies {
  std::map<std::string, models::Proxy> records;
  std::vector<std::string> reads;
  void Put(const std::string& key, const std::string& id) {
    auto p = models::NewProxy(id, "http", "127.0.0.1:1");
    records[key] = p;
  }
  ProxyLookup::Reader reader() {
    return [this](const std::string& key) -> std::optional<models::Proxy> {
      reads.push_back(key);
      auto it = records.find(key);
      if (it == records.end()) return std::nullopt;
      return it->second;
    };
  }
};

std::string Id(const std::shared_ptr<const models::Proxy>& p) { return p ? p->id : "<none>"; }

TEST(ProxyLookup, ExactWildcardParentsCatchAll) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stored;
    std::string host, want;
  } cases[] = {
      {{{"/proxies/a.b.c", "exact"}, {"/proxies/.b.c", "wild"}}, "a.b.c", "exact"},
      {{{"/proxies/.b.c", "near"}, {"/proxies/.c", "far"}}, "a.b.c", "near"},
      {{{"/proxies/.b.c", "near"}, {"/proxies/.c", "far"}}, "b.c", "far"},
      {{{"/proxies/.b.c", "near"}, {"/proxies/.c", "far"}}, "c", "<none>"},
      {{{"/proxies/.c", "far"}, {"/proxies/.*", "all"}}, "c", "all"},
      {{{"/proxies/mixed.case", "lower"}}, "MiXed.Case", "lower"},
  };
  for (const auto& c : cases) {
    FakeProxies store;
    for (const auto& [k, id] : c.stored) store.Put(k, id);
    ProxyLookup lookup(store.reader());
    EXPECT_EQ(Id(lookup.Find(c.host)), c.want) << c.host;
  }
}

TEST(ProxyLookup, MemoHoldsHitsAndMissesForFiveSecondsUntilForgotten) {
  FakeProxies store;
  int64_t now = 50 * kSec;
  ProxyLookup lookup(store.reader(), [&] { return now; });
  EXPECT_EQ(Id(lookup.Find("new.site")), "<none>");
  EXPECT_EQ(store.reads, (std::vector<std::string>{"/proxies/new.site", "/proxies/.site", "/proxies/.*"}));
  store.Put("/proxies/new.site", "made");
  now += 4 * kSec;
  EXPECT_EQ(Id(lookup.Find("new.site")), "<none>");
  EXPECT_EQ(store.reads.size(), 3u);
  now += 1 * kSec;
  EXPECT_EQ(Id(lookup.Find("new.site")), "made");
  size_t reads = store.reads.size();
  EXPECT_EQ(Id(lookup.Find("NEW.site")), "made");
  EXPECT_EQ(store.reads.size(), reads);
  // A change of a stored proxy is seen at once.
  store.records.erase("/proxies/new.site");
  lookup.Forget();
  EXPECT_EQ(Id(lookup.Find("new.site")), "<none>");
}

// What the event loops ask first: the memo alone, never the database; each
// thread's own copy follows the shared one's expiry and every Forget.
TEST(ProxyLookup, RememberedAnswersOnlyFromTheMemo) {
  FakeProxies store;
  store.Put("/proxies/a.site", "a");
  int64_t now = 50 * kSec;
  ProxyLookup lookup(store.reader(), [&] { return now; });
  auto remembered = [&](const std::string& host) -> std::string {
    auto r = lookup.Remembered(host);
    return r ? Id(*r) : "<not remembered>";
  };
  EXPECT_EQ(remembered("a.site"), "<not remembered>");
  EXPECT_TRUE(store.reads.empty());
  EXPECT_EQ(Id(lookup.Find("a.site")), "a");
  EXPECT_EQ(Id(lookup.Find("gone.site")), "<none>");
  size_t reads = store.reads.size();
  EXPECT_EQ(remembered("A.Site"), "a");
  EXPECT_EQ(remembered("gone.site"), "<none>");  // a remembered miss
  // A capital anywhere in a longer host, in a whole word or in the rest.
  store.Put("/proxies/long-host-name.site", "long");
  EXPECT_EQ(Id(lookup.Find("long-host-name.site")), "long");
  const std::string long_host = "long-host-name.site";
  for (size_t at = 0; at < long_host.size(); ++at) {
    std::string h = long_host;
    if (h[at] < 'a' || h[at] > 'z') continue;
    h[at] = static_cast<char>(h[at] - 'a' + 'A');
    EXPECT_EQ(remembered(h), "long") << h;
  }
  reads = store.reads.size();
  // Another thread (another loop) sees the shared memo too.
  std::string other;
  std::thread([&] { other = remembered("a.site"); }).join();
  EXPECT_EQ(other, "a");
  EXPECT_EQ(store.reads.size(), reads);

  // The record is replaced: Forget reaches this thread's copy as well.
  store.Put("/proxies/a.site", "a2");
  lookup.Forget();
  EXPECT_EQ(remembered("a.site"), "<not remembered>");
  EXPECT_EQ(Id(lookup.Find("a.site")), "a2");
  EXPECT_EQ(remembered("a.site"), "a2");
  // And the five seconds run out for the copy as for the shared memo.
  now += 5 * kSec;
  EXPECT_EQ(remembered("a.site"), "<not remembered>");
  EXPECT_EQ(remembered("gone.site"), "<not remembered>");

  // A second lookup on the same thread keeps its own answers.
  FakeProxies store2;
  store2.Put("/proxies/a.site", "other");
  ProxyLookup lookup2(store2.reader(), [&] { return now; });
  EXPECT_EQ(Id(lookup2.Find("a.site")), "other");
  EXPECT_EQ(Id(lookup.Find("a.site")), "a2");
  EXPECT_EQ(remembered("a.site"), "a2");
  auto r2 = lookup2.Remembered("a.site");
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(Id(*r2), "other");
  EXPECT_EQ(remembered("a.site"), "a2");

  // One host asked for in turn with ever new ones, past the count a thread
  // keeps (its copies are dropped then): each answer is still its host's own.
  for (int i = 0; i < 5000; ++i) {
    std::string host = "h" + std::to_string(i) + ".site";
    ASSERT_EQ(Id(lookup.Find(host)), "<none>");
    ASSERT_EQ(remembered(host), "<none>") << host;
    ASSERT_EQ(remembered("a.site"), "a2") << i;
    ASSERT_EQ(remembered("a.site"), "a2") << i;
    ASSERT_EQ(remembered(host), "<none>") << host;
  }
}

// Another loop's copies of a remembered record count on that loop's own
// reference, and a change reaches a loop that remembered the old record.
TEST(ProxyLookup, RememberedRecordsAreCountedPerThreadAndFollowChanges) {
  FakeProxies store;
  store.Put("/proxies/a.site", "a");
  int64_t now = 50 * kSec;
  ProxyLookup lookup(store.reader(), [&] { return now; });
  ASSERT_EQ(Id(lookup.Find("a.site")), "a");
  auto mine = lookup.Remembered("a.site");
  ASSERT_TRUE(mine.has_value() && *mine);
  const long before = mine->use_count();

  std::promise<void> held, changed, asked_again;
  std::shared_ptr<const models::Proxy> seen_there;
  std::string after_change;
  std::thread loop([&] {
    std::vector<std::shared_ptr<const models::Proxy>> copies;
    for (int i = 0; i < 100; ++i)
      if (auto r = lookup.Remembered("a.site")) copies.push_back(*r);
    seen_there = copies.empty() ? nullptr : copies.front();
    held.set_value();
    changed.get_future().wait();
    auto r = lookup.Remembered("a.site");
    after_change = r ? Id(*r) : "<not remembered>";
    asked_again.set_value();
    copies.clear();
  });
  held.get_future().wait();
  ASSERT_TRUE(seen_there);
  EXPECT_EQ(seen_there.get(), mine->get());  // the same record, not a copy of it
  EXPECT_EQ(mine->use_count(), before);      // the other loop's 100 holders counted elsewhere

  store.Put("/proxies/a.site", "a2");
  lookup.Forget();
  EXPECT_EQ(Id(lookup.Find("a.site")), "a2");
  changed.set_value();
  asked_again.get_future().wait();
  loop.join();
  EXPECT_EQ(after_change, "a2");
  EXPECT_EQ(Id(*mine), "a");  // an answer held across the change stays whole
  auto now_here = lookup.Remembered("A.SITE");
  ASSERT_TRUE(now_here.has_value());
  EXPECT_EQ(Id(*now_here), "a2");
}

TEST(ProxyLookup, AFoundRecordIsReadByManyLoopsAtOnce) {
  FakeProxies store;
  store.records["/proxies/multi.site"] = models::NewProxy("multi", "http", "10.0.0.1:80, 10.0.0.2:81 ,10.0.0.3:82");
  ProxyLookup lookup(store.reader());
  auto record = lookup.Find("multi.site");
  ASSERT_TRUE(record);
  // Every loop serving the site asks for the targets of the one shared
  // record at once: none may see a list half made.
  const std::vector<std::string> want = {"10.0.0.1:80", "10.0.0.2:81", "10.0.0.3:82"};
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i)
    loops.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 4) {
      }
      if (record->GetTargets() != want) wrong.fetch_add(1);
    });
  for (auto& t : loops) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(record->GetTargets(), want);
}

}  // namespace
}  // namespace tolvu::proxy
