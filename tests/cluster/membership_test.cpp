/*
 * Checks GossipCipher and the host:port helpers directly, then runs Membership nodes in one
 * process that reach each other over loopback. A Node pairs a delegate, which records joins,
 * leaves and messages, with the Membership that reports to it. The cluster tests start nodes, join
 * them by address and poll with WaitUntil until the views agree, because membership changes spread
 * in the background. Where exact callback records matter, WaitForEvents comes before they are
 * read. The fixed sleeps serve checks that something does not happen, which no poll can prove.
 */
#include "cluster/membership.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "cluster/gossip_cipher.hpp"
#include "tests/cluster/cluster_test_util.hpp"

namespace tolvu::cluster {
namespace {

using namespace std::chrono_literals;
using testing::FastConfig;
using testing::kPatience;
using testing::RecordingDelegate;
using testing::WaitUntil;

// The cipher takes keys of exactly 32 bytes; the 16-byte key in the first test is refused.
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

// The delegate is declared before the Membership that holds its address, so m is released first
// and the delegate outlives that release. A Node must also stay at one address, hence the
// unique_ptr in Start.
struct Node {
  RecordingDelegate d;
  std::shared_ptr<Membership> m;
  std::string addr() const { return m->LocalNode().Address(); }
};

// Failure is recorded with ADD_FAILURE because the ASSERT macros only work in functions returning
// void. In that case the node comes back with a null m.
std::unique_ptr<Node> Start(const std::string& name, const std::string& key = {}, std::string meta = {}) {
  auto n = std::make_unique<Node>();
  // Set before Create, so the delegate already holds its metadata when the Membership first sees
  // it.
  n->d.meta = std::move(meta);
  auto r = Membership::Create(FastConfig(name, &n->d, key));
  if (!r) ADD_FAILURE() << r.error().message();
  n->m = r ? *r : nullptr;
  return n;
}

// Counts include the node itself, so three joined nodes each report 3. The match is exact, and a
// node that has left or been shut down must be kept out of ns.
bool AllSee(const std::vector<Node*>& ns, int count) {
  for (auto* n : ns) {
    if (n->m->NumMembers() != count) return false;
  }
  return true;
}

// The one-character label is part of what is sealed: a frame sealed under 'U' opens only under 'U'
// and with the same key.
TEST(GossipCipherTest, SealsAndRejectsTampering) {
  auto a = GossipCipher::Create(kKeyA);
  auto b = GossipCipher::Create(kKeyB);
  ASSERT_TRUE(a && b);
  auto sealed = a->Seal('U', "hello");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5 + kSealOverhead);
  EXPECT_EQ(*a->Open('U', *sealed), "hello");
  EXPECT_FALSE(b->Open('U', *sealed)) << "another key must not open it";
  EXPECT_FALSE(a->Open('T', *sealed)) << "a datagram must not pass as a stream frame";
  auto bad = *sealed;
  // One flipped bit in the middle is enough to make the whole frame unreadable; no partial text
  // comes back.
  bad[bad.size() / 2] ^= 1;
  EXPECT_FALSE(a->Open('U', bad));
  EXPECT_FALSE(a->Open('U', sealed->substr(0, 10)));
  EXPECT_NE(*a->Seal('U', "hello"), *sealed) << "nonces must differ";
  auto short_key = GossipCipher::Create(std::string(16, 'x'));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "invalid encryption key length: expected 32 bytes, got 16");
}

// An IPv6 host needs brackets, since in ::1:80 the last colon could belong to the address. Port
// 70000 must be refused rather than narrowed: in a uint16_t it would wrap to 4464.
TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:7946", true, "127.0.0.1", 7946},
      {"[::1]:80", true, "::1", 80},
      {"node.example:1", true, "node.example", 1},
      {"::1:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"[::1]80", false, "", 0},
  };
  for (auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // ASSERT stops the test on a mismatch, so the dereferences below only run on a result that
    // holds a value.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
      // Joining must restore the brackets that splitting removed, so ::1 and 80 become [::1]:80
      // again.
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    }
  }
}

TEST(MembershipTest, OwnJoinIsReportedAndSingleNodeCountsItself) {
  auto a = Start("a");
  a->m->WaitForEvents();
  EXPECT_EQ(a->d.With([](auto& d) { return d.joins; }), std::vector<std::string>{"a"});
  EXPECT_EQ(a->m->NumMembers(), 1);
  EXPECT_EQ(a->m->LocalNode().addr, "127.0.0.1");
  EXPECT_EQ(a->m->HealthScore(), 0);
  // An empty address list is a success that reached 0 peers, not an error.
  auto r = a->m->Join({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
}

TEST(MembershipTest, NodesConvergeAndCarryMetadata) {
  auto a = Start("a", kKeyA, "{\"name\":\"a\"}");
  auto b = Start("b", kKeyA, "{\"name\":\"b\"}");
  auto c = Start("c", kKeyA, std::string(600, 'm'));
  auto d = Start("d", kKeyA);
  // The joins form a chain, b to a, c to b and d to c, so a can learn of c and d only through
  // other nodes. Join returns the number of addresses reached.
  ASSERT_EQ(*b->m->Join({a->addr()}), 1);
  ASSERT_EQ(*c->m->Join({b->addr()}), 1);
  ASSERT_EQ(*d->m->Join({"127.0.0.1:1", c->addr()}), 1) << "one unreachable address does not fail the join";
  std::vector<Node*> all{a.get(), b.get(), c.get(), d.get()};
  ASSERT_TRUE(WaitUntil([&] { return AllSee(all, 4); }, kPatience));
  for (auto& m : d->m->Members()) {
    if (m.name == "a") {
      EXPECT_EQ(m.meta, "{\"name\":\"a\"}");
    }
    if (m.name == "c") {
      EXPECT_EQ(m.meta.size(), 512u) << "metadata is cut to 512 bytes";
    }
  }
  // The member count can reach 4 before the last callback has run, so pending events are awaited
  // before the joins are read.
  a->m->WaitForEvents();
  auto joins = a->d.With([](auto& d) { return d.joins; });
  // The order in which a hears of the others is not fixed; its own join is in the list too.
  std::sort(joins.begin(), joins.end());
  EXPECT_EQ(joins, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(MembershipTest, JoinOfUnreachablePeersFails) {
  auto a = Start("a");
  // Both kinds of failure count as one error each: an address that cannot be reached and one that
  // has no port.
  auto r = a->m->Join({"127.0.0.1:1", "no-port"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("2 error(s) occurred"), std::string::npos) << r.error().message();
  EXPECT_EQ(a->m->NumMembers(), 1);
}

TEST(MembershipTest, ReliableMessagesNameTheirSender) {
  auto a = Start("a");
  auto b = Start("b");
  // Never joined, so b has no member entry for it when its message arrives.
  auto stranger = Start("x");
  ASSERT_EQ(*b->m->Join({a->addr()}), 1);
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get()}, 2); }, kPatience));
  Member to_b;
  for (auto& m : a->m->Members()) {
    if (m.name == "b") to_b = m;
  }
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(a->m->SendReliable(to_b, "hello"));
  ASSERT_TRUE(a->m->SendReliable(to_b, big));
  ASSERT_TRUE(stranger->m->SendReliable(to_b, "psst"));
  ASSERT_TRUE(WaitUntil([&] { return b->d.With([](auto& d) { return d.msgs.size(); }) == 3; }, kPatience));
  auto msgs = b->d.With([](auto& d) { return d.msgs; });
  // The three messages may arrive in any order. Sorting by length gives fixed places: 4 bytes, 5
  // bytes, then 1 MiB.
  std::sort(msgs.begin(), msgs.end(), [](auto& x, auto& y) { return x.body.size() < y.body.size(); });
  EXPECT_EQ(msgs[0].body, "psst");
  EXPECT_FALSE(msgs[0].from_member) << "a non-member is not reported as a member";
  EXPECT_EQ(msgs[0].claimed, "x");
  EXPECT_EQ(msgs[1].body, "hello");
  EXPECT_TRUE(msgs[1].from_member);
  EXPECT_EQ(msgs[2].body, big);

  Member gone = to_b;
  // Everything but the port still names the live b, so only the connection can make this send
  // fail.
  gone.port = 1;
  EXPECT_FALSE(a->m->SendReliable(gone, "x")) << "a refused connection is a failed send";
}

TEST(MembershipTest, GracefulLeaveIsSeenAsLeft) {
  auto a = Start("a");
  auto b = Start("b");
  auto c = Start("c");
  ASSERT_TRUE(b->m->Join({a->addr()}));
  ASSERT_TRUE(c->m->Join({a->addr()}));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get(), c.get()}, 3); }, kPatience));
  ASSERT_TRUE(c->m->Leave(2s));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get()}, 2); }, kPatience));
  for (auto* n : {a.get(), b.get()}) {
    bool left = false;
    for (auto& m : n->m->AllNodes()) {
      // If c had vanished from AllNodes, left would stay false and the check below would fail: a
      // departed node has to remain listed for now.
      if (m.name == "c") left = m.state == MemberState::Left;
    }
    EXPECT_TRUE(left);
    n->m->WaitForEvents();
    // Exactly one leave event per observer; a repeated report of the same departure would show up
    // as a second "c".
    EXPECT_EQ(n->d.With([](auto& d) { return d.leaves; }), std::vector<std::string>{"c"});
  }
  EXPECT_TRUE(c->m->Shutdown());
  // Well past the suspicion timeout: a departed member is not suspected or revived.
  std::this_thread::sleep_for(1200ms);
  for (auto* n : {a.get(), b.get()}) {
    for (auto& m : n->m->AllNodes()) {
      if (m.name == "c") {
        EXPECT_EQ(m.state, MemberState::Left);
      }
    }
  }
}

TEST(MembershipTest, SilentFailureIsDetectedAsDead) {
  auto a = Start("a");
  auto b = Start("b");
  auto c = Start("c");
  ASSERT_TRUE(b->m->Join({a->addr()}));
  ASSERT_TRUE(c->m->Join({b->addr()}));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get(), c.get()}, 3); }, kPatience));
  // No Leave comes first, so the others can find out only through unanswered probes.
  EXPECT_TRUE(c->m->Shutdown());
  // Suspicion timeout here is 4 probe intervals (800 ms) after a failed probe;
  // how fast that happens is measured in bench/cluster_bench.
  auto state_of_c = [](Node& n) {
    for (auto& m : n.m->AllNodes()) {
      if (m.name == "c") return m.state;
    }
    // A missing entry reads as Alive, so the wait goes on instead of taking an absent node for a
    // dead one.
    return MemberState::Alive;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return state_of_c(*a) == MemberState::Dead && state_of_c(*b) == MemberState::Dead; }, kPatience))
      << MemberStateName(state_of_c(*a)) << " " << MemberStateName(state_of_c(*b));
  EXPECT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get()}, 2); }, kPatience));
}

TEST(MembershipTest, HealthScoreRisesWhenProbesGoUnanswered) {
  auto a = Start("a");
  auto b = Start("b");
  ASSERT_TRUE(b->m->Join({a->addr()}));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get()}, 2); }, kPatience));
  EXPECT_TRUE(b->m->Shutdown());
  // Alone with a silent peer and nobody to ask for an indirect check, the
  // node cannot tell whether the fault is its own: its score goes up.
  EXPECT_TRUE(WaitUntil([&] { return a->m->HealthScore() > 0; }, kPatience));
  EXPECT_LT(a->m->HealthScore(), 8);
}

TEST(MembershipTest, RestartedNodeRejoinsUnderItsName) {
  auto a = Start("a");
  auto b = Start("b");
  ASSERT_TRUE(b->m->Join({a->addr()}));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get()}, 2); }, kPatience));
  EXPECT_TRUE(b->m->Shutdown());
  // Waits until a no longer counts the old b, so the new node has to replace a failed entry of the
  // same name.
  ASSERT_TRUE(WaitUntil([&] { return a->m->NumMembers() == 1; }, kPatience));
  auto b2 = Start("b");
  ASSERT_TRUE(b2->m->Join({a->addr()}));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b2.get()}, 2); }, kPatience));
}

TEST(MembershipTest, WrongKeyNeverJoins) {
  auto a = Start("a", kKeyA);
  auto b = Start("b", kKeyA);
  ASSERT_TRUE(b->m->Join({a->addr()}));
  ASSERT_TRUE(WaitUntil([&] { return AllSee({a.get(), b.get()}, 2); }, kPatience));
  auto wrong = Start("w", kKeyB);
  auto plain = Start("p");
  EXPECT_FALSE(wrong->m->Join({a->addr()}));
  EXPECT_FALSE(plain->m->Join({a->addr()}));
  // The stranger's probes and gossip must not get it in either.
  std::this_thread::sleep_for(600ms);
  for (auto* n : {a.get(), b.get()}) {
    for (auto& m : n->m->AllNodes()) {
      // AllNodes also lists entries that are no longer alive, so a stranger that got in and was
      // then dropped would still show.
      EXPECT_TRUE(m.name == "a" || m.name == "b") << m.name << " got in";
    }
  }
  // Refusal works both ways: the outsiders have learned of no member either.
  EXPECT_EQ(wrong->m->NumMembers(), 1);
  EXPECT_EQ(plain->m->NumMembers(), 1);
}

}  // namespace
}  // namespace tolvu::cluster
