/*
 * Feeds a Replicator encoded messages through NotifyMsg, and local writes through BroadcastDbPush
 * or FlushDbPushBatch, then checks what reaches a FakeStore and a recording transport. Received
 * changes are applied before NotifyMsg returns, so the store can be read at once, while queued
 * sends need Drain or a poll before they are counted. Clocks are frozen at kNow in most tests,
 * which makes time limits and ties exact to the nanosecond. The later tests wire replicators to
 * each other through Link, where a send is a direct call into the receiver.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cluster/replication_messages.hpp"
#include "cluster/replicator.hpp"
#include "tests/cluster/cluster_test_util.hpp"

namespace tolvu::cluster {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::WaitUntil;

using testing::Hex;

using testing::FakeStore;

// One delivered copy. The time is taken inside SendMany, so the interval tests measure when a
// batch left, not when the test noticed it.
struct Sent {
  std::string to;
  std::string msg;
  std::chrono::steady_clock::time_point at;
};

// Records sends instead of making them. The replicator's sender threads call in while the test
// thread reads, so the methods lock mu around the shared lists.
struct FakeTransport : ClusterTransport {
  std::mutex mu;
  std::vector<Member> members;
  std::set<std::string> failing;
  std::vector<Sent> sent;

  void SetMembers(std::initializer_list<std::string> names) {
    std::lock_guard lk(mu);
    members.clear();
    int i = 0;
    for (auto& n : names)
      members.push_back(Member{n, "10.0.0." + std::to_string(++i), 7946, "", 1, MemberState::Alive});
  }
  std::vector<Member> Members() override {
    std::lock_guard lk(mu);
    return members;
  }
  // Returns one status per target, in the order given, so the caller can tell which member failed.
  // A failed target leaves no trace in sent, which therefore holds successful deliveries only.
  std::vector<Status> SendMany(std::span<const Member> to, std::string_view msg) override {
    std::lock_guard lk(mu);
    std::vector<Status> out;
    for (auto& m : to) {
      if (failing.count(m.name)) {
        out.push_back(Fail("connection refused"));
        continue;
      }
      sent.push_back(Sent{m.name, std::string(msg), std::chrono::steady_clock::now()});
      out.push_back(Ok());
    }
    return out;
  }
  // Copies the list and leaves it in place, so counts add up over a whole test: later checks
  // compare against the running total.
  std::vector<Sent> Taken() {
    std::lock_guard lk(mu);
    return sent;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
};

// The frozen present, in Unix nanoseconds. Timestamps in the tests are written as offsets from it.
constexpr int64_t kNow = 1700000000000000000;

// One replicator, named s2 unless told otherwise, attached to a fake store and transport. Members
// must still be set by the test, since the transport starts with none.
struct Fixture {
  explicit Fixture(std::string id = "s2", Duration batch_interval = std::chrono::milliseconds(100)) {
    ReplicationOptions o;
    o.server_id = std::move(id);
    o.batch_interval = batch_interval;
    o.repair_interval = Duration::zero();  // these tests count the pushes; repair has its own below
    // A clock that never moves: kNow + 1 is one nanosecond in the future however long the test
    // takes.
    o.clock = [] { return Time::FromUnixNano(kNow); };
    d = std::make_unique<Replicator>(
        o, &store, [] { return std::string("{}"); },
        [this](const std::vector<std::string>& a) {
          std::lock_guard lk(merged_mu);
          merged = a;
        });
    d->Attach(transport);
  }
  // An unknown name yields a made-up live member instead of an error, so a test can also speak for
  // a node that the transport does not list.
  Member M(const std::string& name) {
    for (auto& m : transport->Members()) {
      if (m.name == name) return m;
    }
    return Member{name, "10.9.9.9", 1, "", 1, MemberState::Alive};
  }
  // Delivers a push as if the member named in from had sent it. The sender pointer refers to a
  // local, which lives until NotifyMsg returns; by then the changes are applied, so tests read the
  // store straight after.
  void Push(const DbPushMessage& m, const std::string& from) {
    auto sender = M(from);
    d->NotifyMsg(*EncodeMessage(m), &sender, from);
  }
  FakeStore store;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::mutex merged_mu;
  std::vector<std::string> merged;
  // Declared last and so destroyed first: the replicator holds pointers to the store and the
  // merged list, which must still exist while its threads wind down.
  std::unique_ptr<Replicator> d;
};

// What each copy of one hop leaves its target to cover: the candidates not
// listed in its "viaServerId" past the first `path` entries. The shares of one
// hop must not overlap.
std::map<std::string, std::set<std::string>> SharesOf(const std::vector<Sent>& sent,
                                                      const std::set<std::string>& candidates, size_t path) {
  std::map<std::string, std::set<std::string>> out;
  for (auto& s : sent) {
    auto m = DecodeDbPush(s.msg);
    EXPECT_TRUE(m);
    if (!m) continue;
    EXPECT_GE(m->viaServerId.size(), path);
    // With s2 sending to five members, the copy for s1 may list s2, s3, s5 and the copy for s3 may
    // list s2, s1, s4. Past the path of one entry, s1 is left with s1 and s4, and s3 with s3 and
    // s5.
    std::set<std::string> listed(m->viaServerId.begin() + static_cast<std::ptrdiff_t>(path), m->viaServerId.end());
    EXPECT_FALSE(listed.count(s.to)) << "a target is never told to skip itself";
    // Creates the entry even if nothing ends up in it, so a target with an empty share still
    // appears in the result.
    auto& share = out[s.to];
    for (auto& c : candidates)
      if (!listed.count(c)) share.insert(c);
  }
  std::set<std::string> seen;
  // insert reports false for a member already seen, which means two targets would both cover it
  // and it would get the batch twice.
  for (auto& [to, share] : out)
    for (auto& c : share) EXPECT_TRUE(seen.insert(c).second) << c << " is in two shares";
  return out;
}

// A push as it looks on its first hop: the path holds the origin alone. Tests of later hops
// overwrite viaServerId.
DbPushMessage PushOf(std::vector<DbChange> changes, std::string origin = "s1") {
  DbPushMessage m;
  m.serverId = origin;
  m.timestamp = kNow;
  m.viaServerId = {origin};
  m.changes = std::move(changes);
  return m;
}

TEST(RelayFanoutTest, GrowsWithClusterSize) {
  // The index is the member count: up to 4 members give one target, 5 and 6 give two, and from 7
  // on it stays at three.
  const int expected[] = {1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3};
  for (int n = 0; n < 12; ++n) EXPECT_EQ(RelayFanout(n), expected[n]) << n;
  EXPECT_EQ(RelayFanout(100), 3);
}

// Pins the exact bytes, not just a round trip. A change of key order or number width would still
// decode within one build, yet alter what other nodes receive.
TEST(ReplicationMessagesTest, GoldenBytes) {
  DbPushMessage push = PushOf({DbChange{"/k", "v", "set", 5, "a", 0}}, "a");
  push.timestamp = 7;
  EXPECT_EQ(Hex(*EncodeMessage(push)),
            "85"
            "a474797065a764625f70757368"
            "a87365727665724964a161"
            "a76368616e676573"
            "91"
            "85a36b6579a22f6b"
            "a576616c7565c40176"
            "a96f7065726174696f6ea3736574"
            "a974696d657374616d7005"
            "a87365727665724964a161"
            "a974696d657374616d7007"
            "ab7669615365727665724964"
            "91a161");

  // A set with an expiry carries one extra key; a delete has an empty bin value.
  DbPushMessage ttl = PushOf({DbChange{"/k", "", "delete", 1, "a", 0}, DbChange{"/t", "x", "set", 1, "a", kNow}}, "a");
  auto ttl_bytes = *EncodeMessage(ttl);
  EXPECT_NE(Hex(ttl_bytes).find("a576616c7565c400a96f7065726174696f6ea664656c657465"), std::string::npos);
  EXPECT_NE(Hex(ttl_bytes).find("86a36b6579a22f74"), std::string::npos) << "six keys with expiresAt";
  EXPECT_NE(Hex(ttl_bytes).find("a9657870697265734174cf17979cfe362a0000"), std::string::npos);
  // The decoded changes must equal the originals field by field, including an expiry of 0 for the
  // delete, whose encoding leaves that key out.
  auto back = DecodeDbPush(ttl_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->changes, ttl.changes);

  DbPullMessage pull;
  pull.serverId = "a";
  pull.serverVersions = {{"b", 10}};
  pull.timestamp = 1;
  EXPECT_EQ(Hex(*EncodeMessage(pull)),
            "84a474797065a764625f70756c6c"
            "a87365727665724964a161"
            "ae73657276657256657273696f6e7381a1620a"
            "a974696d657374616d7001");

  PeersPullMessage ppull;
  ppull.serverId = "a";
  ppull.timestamp = kNow;
  EXPECT_EQ(Hex(*EncodeMessage(ppull)),
            "83a474797065aa70656572735f70756c6c"
            "a87365727665724964a161"
            "a974696d657374616d70cf17979cfe362a0000");

  PeersPushMessage ppush;
  ppush.serverId = "a";
  ppush.peerAddrs = {"127.0.0.1:7946", "[::1]:7946"};
  ppush.timestamp = 1;
  EXPECT_EQ(Hex(*EncodeMessage(ppush)),
            "84a474797065aa70656572735f70757368"
            "a87365727665724964a161"
            "a97065657241646472739"
            "2ae3132372e302e302e313a37393436aa5b3a3a315d3a37393436"
            "a974696d657374616d7001");
}

TEST(ReplicationMessagesTest, DecodingIsLenient) {
  // {"type":"db_push","changes":nil,"extra":1} -> no changes, zero fields.
  std::string m =
      "\x83\xa4type\xa7"
      "db_push\xa7"
      "changes\xc0\xa5"
      "extra\x01";
  auto p = DecodeDbPush(m);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->changes.empty());
  EXPECT_EQ(p->serverId, "");
  EXPECT_EQ(*ExtractMessageType(m), "db_push");
  // Leniency ends at a wrong type: a nil list reads as empty, but a string in its place is an
  // error.
  EXPECT_FALSE(
      DecodeDbPush("\x81\xa7"
                   "changes\xa1x"));  // changes must be an array
  // Input with no readable type has to give an error, not an empty type name.
  EXPECT_FALSE(ExtractMessageType("\xc1"));
}

TEST(ReplicationTest, FullBatchesOf500LeaveWithoutTheTimer) {
  // The interval is far longer than any test run: only a full batch can leave.
  Fixture f("s2", std::chrono::hours(1));
  f.transport->SetMembers({"s1", "s2"});
  // 1200 changes make two full batches of 500 and leave 200 over. Each has its own key and
  // timestamp, so losses and repeats can be told apart later.
  for (int i = 0; i < 1200; ++i) f.d->BroadcastDbPush(fmt::format("/k{}", i), "v", "set", kNow + i);
  ASSERT_TRUE(WaitUntil([&] { return f.transport->Count() >= 2; }, 30s));
  std::vector<int> first_keys;
  for (auto& s : f.transport->Taken()) {
    auto m = DecodeDbPush(s.msg);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->changes.size(), 500u);
    first_keys.push_back(std::stoi(m->changes.front().key.substr(2)));
  }
  // The two batches may leave on different sender threads, so they can be recorded in either
  // order. First keys 0 and 500 show that the queue was cut in sequence.
  std::sort(first_keys.begin(), first_keys.end());
  EXPECT_EQ(first_keys, (std::vector<int>{0, 500}));
  // The last 200 stay queued until the timer (or a drain) sends them.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.transport->Count(), 2u) << "a part batch must wait for the interval";
  // Drain sends the part batch without waiting for the hour to pass, and returns once it is out.
  ASSERT_TRUE(f.d->Drain(30s));
  auto sent = f.transport->Taken();
  ASSERT_EQ(sent.size(), 3u);
  // Every change exactly once, in queue order within its batch.
  std::set<std::string> keys;
  for (auto& s : sent) {
    auto m = DecodeDbPush(s.msg);
    // Starts below the lowest key number and is reset for each batch, because order is only
    // promised within one.
    int prev = -1;
    for (auto& c : m->changes) {
      keys.insert(c.key);
      EXPECT_EQ(c.serverId, "s2");
      const int n = std::stoi(c.key.substr(2));
      EXPECT_GT(n, prev);
      prev = n;
    }
  }
  // The part batch has to be third: both full ones were already counted before the drain began.
  EXPECT_EQ(DecodeDbPush(sent[2].msg)->changes.size(), 200u);
  EXPECT_EQ(keys.size(), 1200u);
}

TEST(ReplicationTest, APartBatchLeavesWhenTheIntervalHasPassed) {
  // Two different intervals show that the setting is what decides the delay; a fixed delay of 100
  // ms would fail the second round.
  for (auto interval : {100ms, 400ms}) {
    Fixture f("s2", interval);
    f.transport->SetMembers({"s1", "s2"});
    // Taken before the first change is queued, so the measured gap can only be longer than the
    // real one and the check below cannot fail by accident.
    const auto queued = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) f.d->BroadcastDbPush(fmt::format("/k{}", i), "v", "set", kNow + i);
    ASSERT_TRUE(WaitUntil([&] { return f.transport->Count() == 1; }, 30s)) << "the timer sends it without a drain";
    auto sent = f.transport->Taken();
    EXPECT_GE(sent[0].at - queued, interval) << "not before the interval";
    EXPECT_EQ(DecodeDbPush(sent[0].msg)->changes.size(), 3u);
    // The next change starts a new interval of its own.
    const auto again = std::chrono::steady_clock::now();
    f.d->BroadcastDbPush("/late", "v", "set", kNow + 10);
    ASSERT_TRUE(WaitUntil([&] { return f.transport->Count() == 2; }, 30s));
    EXPECT_GE(f.transport->Taken()[1].at - again, interval);
  }
}

// The target count comes from RelayFanout over all members, the sender included: with five members
// there are two targets among the other four.
TEST(ReplicationTest, FanOutFollowsMemberCountAndSkipsFailures) {
  struct Case {
    std::initializer_list<std::string> members;
    std::set<std::string> failing;
    size_t sends;
  } cases[] = {
      {{"s2"}, {}, 0},                                      // alone: the batch is dropped
      {{"s1", "s2"}, {}, 1},                                // two members
      {{"s1", "s2", "s3", "s4", "s5"}, {}, 2},              // five: two targets
      {{"s1", "s2", "s3", "s4", "s5", "s6", "s7"}, {}, 3},  // seven: three
      {{"s1", "s2", "s3", "s4", "s5"}, {"s1"}, 2},          // a failed send moves on to the next member
      {{"s1", "s2", "s3"}, {"s1", "s3"}, 0},                // nobody reachable
  };
  for (auto& c : cases) {
    Fixture f;
    f.transport->SetMembers(c.members);
    f.transport->failing = c.failing;
    // This call sends before it returns, unlike a queued change, so the sends are counted without
    // a drain.
    f.d->FlushDbPushBatch({DbChange{"/k", "v", "set", kNow, "s2", 0}});
    auto sent = f.transport->Taken();
    EXPECT_EQ(sent.size(), c.sends) << c.members.size() << " members";
    std::set<std::string> others;
    for (auto& name : c.members)
      if (name != "s2") others.insert(name);
    for (auto& s : sent) {
      EXPECT_NE(s.to, "s2") << "never to itself";
      EXPECT_FALSE(c.failing.count(s.to));
      auto m = DecodeDbPush(s.msg);
      ASSERT_FALSE(m->viaServerId.empty());
      EXPECT_EQ(m->viaServerId[0], "s2");
      EXPECT_EQ(m->serverId, "s2");
    }
    // The targets' shares cover every other member but the failed targets, once each.
    std::set<std::string> covered(c.failing.begin(), c.failing.end());
    for (auto& [to, share] : SharesOf(sent, others, 1)) {
      EXPECT_TRUE(share.count(to)) << to;
      covered.insert(share.begin(), share.end());
    }
    if (!sent.empty() || !c.failing.empty()) {
      EXPECT_EQ(covered, others) << c.members.size() << " members";
    }
  }
}

TEST(ReplicationTest, ChangesAreNotQueuedWithoutACluster) {
  Fixture f;
  // With no cluster attached a change is dropped, not kept for later. Two members are then listed,
  // so a change that had been kept would produce a send after Attach.
  f.d->Detach();
  f.transport->SetMembers({"s1", "s2"});
  f.d->BroadcastDbPush("/k", "v", "set", kNow);
  f.d->Attach(f.transport);
  EXPECT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(f.transport->Count(), 0u);
}

TEST(ReplicationTest, ZeroTimestampTakesTheStoredUpdateTime) {
  Fixture f;
  f.transport->SetMembers({"s1", "s2"});
  f.store.Put("/k", "v", kNow - 5000, "s2");
  // A timestamp of 0 asks the replicator to find the time itself. The record for /k supplies kNow
  // - 5000, so peers compare against the same version that this node stores.
  f.d->BroadcastDbPush("/k", "v", "set", 0);
  f.d->BroadcastDbPush("/never", "", "delete", 0);
  ASSERT_TRUE(f.d->Drain(30s));
  auto sent = f.transport->Taken();
  ASSERT_EQ(sent.size(), 1u);
  auto m = DecodeDbPush(sent[0].msg);
  ASSERT_EQ(m->changes.size(), 2u);
  EXPECT_EQ(m->changes[0].timestamp, kNow - 5000);
  EXPECT_EQ(m->changes[1].timestamp, kNow) << "nothing stored: the current time";
}

// Versions compare by timestamp first and by server id second. Against a record from s1 at kNow -
// 10, a change at kNow - 9 wins, one at kNow - 11 loses, and at equal time s3 beats s1 while s1
// against s1 changes nothing. All nodes reach the same result whatever the arrival order.
TEST(ReplicationTest, NewestWinsWithTiesToTheHigherServerId) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2"});
  f.store.Put("/equal", "old", kNow - 10, "s1");
  f.store.Put("/later", "old", kNow - 10, "s1");
  f.store.Put("/older", "old", kNow - 10, "s1");
  f.store.Put("/tie-high", "old", kNow - 10, "s1");
  f.store.Put("/tie-low", "old", kNow - 10, "s3");
  ReplicaRecord tomb;
  // A tombstone carries its deletion time as its update time too, so a later set competes with it
  // like with any other version.
  tomb.updated_at = tomb.deleted_at = Time::FromUnixNano(kNow - 10);
  tomb.server_id = "s1";
  f.store.records["/deleted"] = tomb;
  // One push mixes winners, losers and an unknown operation, which shows that a refused change
  // does not hold back the others around it.
  f.Push(PushOf({
             DbChange{"/equal", "new", "set", kNow - 10, "s1", 0},
             DbChange{"/later", "new", "set", kNow - 9, "s1", 0},
             DbChange{"/older", "new", "set", kNow - 11, "s1", 0},
             DbChange{"/tie-high", "new", "set", kNow - 10, "s3", 0},
             DbChange{"/tie-low", "new", "set", kNow - 10, "s1", 0},
             DbChange{"/deleted", "new", "set", kNow - 11, "s1", 0},
             DbChange{"/never", "", "delete", kNow - 11, "s1", 0},
             DbChange{"no-slash", "x", "set", kNow, "s1", 0},
             DbChange{"/dup", "first", "set", kNow - 1, "s1", 0},
             DbChange{"/dup", "second", "set", kNow - 2, "s1", 0},
             DbChange{"/k", "v", "upsert", kNow, "s1", 0},
         }),
         "s1");
  auto& r = f.store.records;
  EXPECT_EQ(r["/equal"].value, "old");
  EXPECT_EQ(r["/later"].value, "new");
  EXPECT_EQ(r["/older"].value, "old");
  EXPECT_EQ(r["/tie-high"].value, "new");
  EXPECT_EQ(r["/tie-high"].server_id, "s3");
  EXPECT_EQ(r["/tie-low"].value, "old");
  EXPECT_TRUE(r["/deleted"].IsTombstone()) << "a set older than the tombstone loses";
  ASSERT_TRUE(r.count("/never"));
  EXPECT_TRUE(r["/never"].IsTombstone()) << "deleting a never-stored key leaves a tombstone";
  EXPECT_EQ(r["/no-slash"].value, "x") << "received keys are normalised";
  EXPECT_EQ(r["/dup"].value, "first") << "the newer of two changes in one batch wins";
  // An operation other than set or delete stores nothing, even though its timestamp would win.
  EXPECT_FALSE(r.count("/k"));
  ASSERT_EQ(f.store.batches.size(), 1u) << "one write batch per push";
  // Holds the newest time per origin: /no-slash brings s1 to kNow and /tie-high puts s3 at kNow -
  // 10. The local s2 wrote none of these records and has no entry.
  EXPECT_EQ(f.d->VersionVector(), (std::map<std::string, int64_t>{{"s1", kNow}, {"s3", kNow - 10}}));
}

TEST(ReplicationTest, FutureLimitIsSixtySeconds) {
  Fixture f;
  f.transport->SetMembers({"s1", "s2"});
  // The limit is inclusive: exactly 60 seconds ahead is accepted, one nanosecond more is refused.
  // Otherwise a node with a fast clock could write versions that nobody else could beat for a long
  // time.
  const int64_t limit = kNow + 60'000'000'000;
  f.Push(PushOf({DbChange{"/at", "v", "set", limit, "s1", 0}, DbChange{"/past", "v", "set", limit + 1, "s1", 0}}),
         "s1");
  EXPECT_TRUE(f.store.records.count("/at"));
  EXPECT_FALSE(f.store.records.count("/past"));
}

TEST(ReplicationTest, ExpiryIsCarriedIntoTheBatch) {
  Fixture f;
  f.transport->SetMembers({"s1", "s2"});
  f.Push(PushOf({DbChange{"/ttl", "v", "set", kNow, "s1", kNow + 5'000'000'000},
                 DbChange{"/plain", "v", "set", kNow, "s1", 0}}),
         "s1");
  ASSERT_EQ(f.store.batches.size(), 1u);
  EXPECT_EQ(f.store.records["/ttl"].expires_at, Time::FromUnixNano(kNow + 5'000'000'000));
  // An expiresAt of 0 means no expiry and has to become the zero time; read as a real instant it
  // would lie in 1970.
  EXPECT_TRUE(f.store.records["/plain"].expires_at.IsZero());
}

TEST(ReplicationTest, LoopGuardAndOwnOrigin) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2", "s3", "s4"});
  auto looped = PushOf({DbChange{"/a", "v", "set", kNow, "s1", 0}});
  // Four members and a path of three leave s4 as a possible target, so the missing relay below is
  // due to the loop guard and not to a lack of targets.
  looped.viaServerId = {"s1", "s2", "s3"};
  f.Push(looped, "s3");
  EXPECT_TRUE(f.store.records.empty()) << "a push that went through this node is ignored";
  EXPECT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(f.transport->Count(), 0u);

  // The echo is newer by 100 ns and would win on time alone. It is skipped because its origin is
  // this very node, which still holds a record for that key.
  f.store.Put("/mine", "kept", kNow - 100, "s2");
  f.Push(PushOf({DbChange{"/mine", "echo", "set", kNow, "s2", 0}, DbChange{"/lost", "back", "set", kNow, "s2", 0},
                 DbChange{"/theirs", "v", "set", kNow, "s1", 0}}),
         "s1");
  EXPECT_EQ(f.store.records["/mine"].value, "kept") << "our own write coming back is skipped";
  EXPECT_EQ(f.store.records["/theirs"].value, "v") << "the rest of the batch applies";
  EXPECT_EQ(f.store.records["/lost"].value, "back") << "an own record we no longer hold is taken back";
}

TEST(ReplicationTest, RelaysEverythingReceivedToMembersNotOnThePath) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2", "s3", "s4", "s5", "s6", "s7"});
  // Makes one of the two changes lose, while /new still applies; one applied change is enough for
  // the whole push to travel on.
  f.store.Put("/stale", "newer", kNow, "s1");
  auto m = PushOf({DbChange{"/new", "v", "set", kNow, "s1", 0}, DbChange{"/stale", "old", "set", kNow - 1, "s1", 0}});
  m.viaServerId = {"s1", "s3"};
  f.Push(m, "s3");
  ASSERT_TRUE(f.d->Drain(30s));
  auto sent = f.transport->Taken();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) {
    EXPECT_TRUE(s.to == "s4" || s.to == "s5" || s.to == "s6" || s.to == "s7") << s.to;
    auto fwd = DecodeDbPush(s.msg);
    EXPECT_EQ(fwd->serverId, "s1");
    EXPECT_EQ(fwd->timestamp, kNow);
    ASSERT_GE(fwd->viaServerId.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(fwd->viaServerId.begin(), fwd->viaServerId.begin() + 3),
              (std::vector<std::string>{"s1", "s3", "s2"}))
        << "the path first";
    EXPECT_EQ(fwd->changes.size(), 2u) << "refused changes travel on too";
  }
  // The fourth member not on the path is one target's share.
  size_t shared = 0;
  // The path has three entries by now: s1, s3 and this node. Three targets for four remaining
  // members means that one of them must also cover the fourth.
  for (auto& [to, share] : SharesOf(sent, {"s4", "s5", "s6", "s7"}, 3)) {
    EXPECT_TRUE(share.count(to));
    shared += share.size();
  }
  // No overlap was already checked, so a total of 4 means that each of the four members is covered
  // exactly once.
  EXPECT_EQ(shared, 4u);

  // Nothing new applied: the relay stops here.
  f.Push(m, "s3");
  ASSERT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(f.transport->Count(), 3u);

  // Two members: applied but not relayed.
  Fixture two("s2");
  two.transport->SetMembers({"s1", "s2"});
  two.Push(PushOf({DbChange{"/x", "v", "set", kNow, "s1", 0}}), "s1");
  ASSERT_TRUE(two.d->Drain(30s));
  EXPECT_TRUE(two.store.records.count("/x"));
  EXPECT_EQ(two.transport->Count(), 0u);
}

// A slow write (a sync stalled on a busy disk) must not delay every later hop.
TEST(ReplicationTest, RelayLeavesWhileTheWriteIsStillRunning) {
  // Four members give a single relay target, so exactly one send is expected here.
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2", "s3", "s4"});
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Holds the write open from inside the store. The wait has a time limit, so a failing test still
  // ends instead of blocking the receiver for good.
  f.store.before_apply = [&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kPatience, [&] { return released; });
  };
  // Push returns only after the write, so it needs a thread of its own while the test watches the
  // transport.
  std::thread receiver([&] { f.Push(PushOf({DbChange{"/a", "v", "set", kNow, "s1", 0}}), "s1"); });
  EXPECT_TRUE(WaitUntil([&] { return f.transport->Count() == 1; }, kPatience)) << "relayed before the write ends";
  {
    // Taking the store's mutex here relies on the hook running without it; otherwise this line
    // would wait for the very write it inspects.
    std::lock_guard lk(f.store.mu);
    EXPECT_TRUE(f.store.records.empty()) << "the write is still held";
  }
  {
    std::lock_guard lk(mu);
    // Changed under the mutex, so the waiting thread cannot check the flag, miss the change and
    // then sleep through the notification.
    released = true;
  }
  cv.notify_all();
  receiver.join();
  ASSERT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(f.store.records["/a"].value, "v");
  auto sent = f.transport->Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].to == "s3" || sent[0].to == "s4") << sent[0].to;
  // Only the path is listed. The one target has to cover both s3 and s4, so there is no other
  // share to exclude.
  EXPECT_EQ(DecodeDbPush(sent[0].msg)->viaServerId, (std::vector<std::string>{"s1", "s2"}));
}

// A member that is dead but not yet detected: every send to it hangs until the
// connection times out. Local writes must not queue up behind it.
TEST(ReplicationTest, WritesDoNotWaitOnAHangingSend) {
  // Blocks in SendMany until Release, then reports a failure for each target. It also notes which
  // threads called, to show who does the sending.
  struct HangingTransport : FakeTransport {
    std::mutex hang_mu;
    std::condition_variable hang_cv;
    bool released = false;
    std::atomic<int> started{0};
    std::mutex ids_mu;
    std::set<std::thread::id> sender_ids;
    std::vector<Status> SendMany(std::span<const Member> to, std::string_view) override {
      {
        std::lock_guard lk(ids_mu);
        sender_ids.insert(std::this_thread::get_id());
      }
      ++started;
      std::unique_lock lk(hang_mu);
      // This wait has no time limit, so Release must come before anything that joins or stops the
      // sender thread.
      hang_cv.wait(lk, [&] { return released; });
      return std::vector<Status>(to.size(), Fail("i/o timeout"));
    }
    void Release() {
      {
        std::lock_guard lk(hang_mu);
        released = true;
      }
      hang_cv.notify_all();
    }
  };
  auto transport = std::make_shared<HangingTransport>();
  transport->SetMembers({"s1", "s2"});
  ReplicationOptions o;
  o.server_id = "s2";
  o.repair_interval = Duration::zero();
  // 200 changes at 10 per batch make the 20 batches; with one sender and two queue places, 17 are
  // left to be dropped. At 200 ms each that is at most 3.4 seconds, which has to fit within
  // kPatience.
  o.batch_size = 10;
  o.sender_threads = 1;
  o.max_queued_sends = 2;
  o.send_timeout = 200ms;
  FakeStore store;
  Replicator d(
      o, &store, [] { return std::string("{}"); }, [](const std::vector<std::string>&) {});
  d.Attach(transport);

  // Twenty full batches: one hangs in the sender, two wait in the queue, and
  // every further one is dropped after at most one send timeout.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) d.BroadcastDbPush(fmt::format("/k{}", i), "v", "set", kNow + i);
    done = true;
  });
  // Saved now because a thread that has been joined no longer reports its id.
  const auto writer_id = writer.get_id();
  const bool finished = WaitUntil([&] { return done.load(); }, kPatience);
  // Read before Release, since the queued batches start as soon as the sender is freed.
  const int started = transport->started.load();
  transport->Release();
  // Joined before the assertion: leaving the test early with a joinable thread would end the whole
  // process.
  writer.join();
  ASSERT_TRUE(finished) << "a writer waited on the hanging send";
  EXPECT_EQ(started, 1) << "one sender thread, stuck on the dead member";
  d.Stop();
  std::lock_guard lk(transport->ids_mu);
  EXPECT_FALSE(transport->sender_ids.count(writer_id)) << "sends never run on the writer's thread";
}

TEST(ReplicationTest, DataChangesFromNonMembersAreRefused) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2"});
  auto push = *EncodeMessage(PushOf({DbChange{"/x", "v", "set", kNow, "s1", 0}}));
  // A null sender marks a non-member. The name passed beside it is only a claim, and claiming to
  // be s1, which is a member, gains nothing.
  f.d->NotifyMsg(push, nullptr, "s1");
  EXPECT_TRUE(f.store.records.empty());
  PeersPushMessage pp;
  pp.serverId = "s1";
  pp.peerAddrs = {"10.1.1.1:7946"};
  f.d->NotifyMsg(*EncodeMessage(pp), nullptr, "s1");
  EXPECT_TRUE(f.merged.empty());
  auto s1 = f.M("s1");
  // The same bytes are accepted once a member entry comes with them, so the refusal above was
  // about the sender and not the content.
  f.d->NotifyMsg(*EncodeMessage(pp), &s1, "s1");
  EXPECT_EQ(f.merged, pp.peerAddrs);
}

TEST(ReplicationTest, PullIsAnsweredToTheAskerWithTombstonesAndExpiry) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2", "s3"});
  f.store.Put("/live", "v", kNow - 100, "s1");
  f.store.records["/live"].expires_at = Time::FromUnixNano(kNow + 1000);
  ReplicaRecord tomb;
  tomb.updated_at = tomb.deleted_at = Time::FromUnixNano(kNow - 50);
  tomb.server_id = "s3";
  // A pull has to report deletions as well: without them the asker would keep, or take back from
  // others, a key that is gone.
  f.store.records["/gone"] = tomb;
  f.store.Put("/odd", "v", kNow - 100, "s2");
  f.store.records["/odd"].created_at = Time::FromUnixNano(kNow);  // updated before created
  DbPullMessage pull;
  pull.serverId = "s1";
  auto s1 = f.M("s1");
  f.d->NotifyMsg(*EncodeMessage(pull), &s1, "s1");
  ASSERT_TRUE(f.d->Drain(30s));
  auto sent = f.transport->Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "s1");
  auto m = DecodeDbPush(sent[0].msg);
  // s2 is the sender and s3 the only other member. With both on the path the asker finds nobody
  // left to relay to.
  EXPECT_EQ(m->viaServerId, (std::vector<std::string>{"s2", "s3"})) << "not relayed on by the asker";
  // Indexed by key, as the order of changes within an answer is not promised.
  std::map<std::string, DbChange> by_key;
  for (auto& c : m->changes) by_key[c.key] = c;
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_EQ(by_key["/live"].operation, "set");
  EXPECT_EQ(by_key["/live"].expiresAt, kNow + 1000);
  EXPECT_EQ(by_key["/live"].timestamp, kNow - 100);
  EXPECT_EQ(by_key["/live"].serverId, "s1");
  EXPECT_EQ(by_key["/gone"].operation, "delete");
  // The delete travels with the time of the deletion, so it competes under the same rule as a set.
  EXPECT_EQ(by_key["/gone"].timestamp, kNow - 50);
  EXPECT_EQ(by_key["/odd"].value, "v") << "an insane envelope is still sent";

  // A fresh node applies that answer.
  Fixture fresh("s1");
  fresh.transport->SetMembers({"s1", "s2", "s3"});
  fresh.Push(*m, "s2");
  EXPECT_EQ(fresh.store.records["/live"].value, "v");
  EXPECT_TRUE(fresh.store.records["/gone"].IsTombstone());
  ASSERT_TRUE(fresh.d->Drain(30s));
  EXPECT_EQ(fresh.transport->Count(), 0u);

  // Empty database, or an asker that is not a member: nothing is sent.
  Fixture empty("s2");
  empty.transport->SetMembers({"s1", "s2"});
  auto e1 = empty.M("s1");
  empty.d->NotifyMsg(*EncodeMessage(pull), &e1, "s1");
  f.d->NotifyMsg(*EncodeMessage(pull), nullptr, "s1");
  ASSERT_TRUE(empty.d->Drain(30s));
  ASSERT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(empty.transport->Count(), 0u);
  // Still the one answer from before: the second pull came without a member entry and was ignored.
  EXPECT_EQ(f.transport->Count(), 1u);
}

TEST(ReplicationTest, PeerExchange) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2", "s3"});
  {
    // The list is guarded by the transport's own mutex, which Members also takes on other threads.
    std::lock_guard lk(f.transport->mu);
    f.transport->members[2].addr = "fd00::3";
  }
  PeersPullMessage pp;
  pp.serverId = "s1";
  auto s1 = f.M("s1");
  f.d->NotifyMsg(*EncodeMessage(pp), &s1, "s1");
  ASSERT_TRUE(f.d->Drain(30s));
  auto sent = f.transport->Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "s1");
  auto reply = DecodePeersPush(sent[0].msg);
  EXPECT_EQ(reply->serverId, "s2");
  // The answering node leaves itself out, and the IPv6 address gets brackets so that its port can
  // be split off again.
  EXPECT_EQ(reply->peerAddrs, (std::vector<std::string>{"10.0.0.1:7946", "[fd00::3]:7946"}));

  pp.serverId = "stranger";
  f.d->NotifyMsg(*EncodeMessage(pp), nullptr, "stranger");
  ASSERT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(f.transport->Count(), 1u) << "a non-member gets no answer";

  PeersPushMessage empty;
  empty.serverId = "s1";
  // An empty list from a real member is harmless to send but must not hand over any addresses.
  f.d->NotifyMsg(*EncodeMessage(empty), &s1, "s1");
  EXPECT_TRUE(f.merged.empty());
}

TEST(ReplicationTest, JoinsAskForDataAndUnknownTypesChangeNothing) {
  Fixture f("s2");
  f.transport->SetMembers({"s1", "s2", "s3", "s4", "s5"});
  f.d->NotifyJoin(f.M("s4"));
  ASSERT_TRUE(f.d->Drain(30s));
  auto sent = f.transport->Taken();
  // Both asks go to the joiner; they leave on different sender threads, in either order.
  std::set<std::string> asked;
  // A set of name and type ignores order; the size check next to it catches a message that was
  // sent twice.
  for (auto& s : sent) asked.insert(s.to + " " + *ExtractMessageType(s.msg));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(asked, (std::set<std::string>{"s4 db_pull", "s4 peers_pull"}));

  f.d->NotifyJoin(f.M("s2"));  // our own join: a pull from RelayFanout(5) = 2 members
  ASSERT_TRUE(f.d->Drain(30s));
  // Two more members were asked, with a db_pull and a peers_pull each: 2 + 2 * 2 = 6.
  EXPECT_EQ(f.transport->Count(), 6u);

  std::string unknown = "\x81\xa4type\xa5hello";
  auto s1 = f.M("s1");
  // A type that is not known is ignored without an answer, so nodes can meet message kinds that
  // they do not handle.
  f.d->NotifyMsg(unknown, &s1, "s1");
  ASSERT_TRUE(f.d->Drain(30s));
  EXPECT_EQ(f.transport->Count(), 6u);
  EXPECT_TRUE(f.store.records.empty());
}

}  // namespace
}  // namespace tolvu::cluster

namespace tolvu::cluster {
namespace {

// Stop right after construction catches the timer thread between its check of
// the stop flag and its wait: the wake-up must not be lost there. The race is
// narrow, so many rounds; a round that makes no progress for long is a hang.
TEST(ReplicationTest, StopNeverWaitsForAnIdleTimer) {
  constexpr int kRounds = 5000;
  std::atomic<int> rounds{0};
  // The rounds run on their own thread, so the test thread stays free to notice when one of them
  // hangs.
  std::thread t([&] {
    for (int i = 0; i < kRounds; ++i) {
      ReplicationOptions o;
      o.server_id = "s";
      o.sender_threads = 1;
      Replicator d(
          o, nullptr, [] { return std::string(); }, [](const std::vector<std::string>&) {});
      d.Stop();
      ++rounds;
    }
  });
  int seen = -1;
  while (rounds.load() < kRounds) {
    seen = rounds.load();
    // Measures progress, not total time: each finished round starts the wait afresh, so a slow
    // machine passes as long as it keeps moving.
    if (WaitUntil([&] { return rounds.load() != seen; }, kPatience)) continue;
    ADD_FAILURE() << "Stop hung after " << seen << " rounds";
    std::fflush(nullptr);
    // A thread stuck in Stop cannot be joined, so the process has to end here; flushing first gets
    // the failure message out.
    std::abort();
  }
  t.join();
}

TEST(ReplicationMessagesTest, SyncStagesRoundTrip) {
  // One message per stage, each with only some fields filled. Comparing all fields afterwards also
  // shows that the unused ones come back at their defaults.
  std::vector<DbSyncMessage> cases(5);
  for (int i = 0; i < 5; ++i) {
    cases[i].serverId = "s1";
    cases[i].stage = i + 1;
    cases[i].timestamp = kNow;
  }
  cases[0].root = -42;  // the digest's top bit set
  cases[0].count = 1000;
  cases[1].root = 7;
  cases[1].count = 3;
  cases[1].digests = std::string(2048, '\x5a');
  cases[2].buckets = {0, 17, 255};
  cases[2].entries = {SyncEntry{"/a", 5, "s1", false}, SyncEntry{"/b", 6, "s2", true}};
  cases[3].keys = {"/a", "/b"};
  cases[4].changes = {DbChange{"/a", "v", "set", 5, "s1", kNow}, DbChange{"/b", "", "delete", 6, "s2", 0}};
  for (auto& m : cases) {
    auto bytes = EncodeMessage(m);
    ASSERT_TRUE(bytes) << m.stage;
    EXPECT_EQ(*ExtractMessageType(*bytes), "db_sync");
    auto back = DecodeDbSync(*bytes);
    ASSERT_TRUE(back) << m.stage << ": " << back.error().message();
    EXPECT_EQ(back->stage, m.stage);
    EXPECT_EQ(back->serverId, "s1");
    EXPECT_EQ(back->root, m.root);
    EXPECT_EQ(back->count, m.count);
    EXPECT_EQ(back->digests, m.digests);
    EXPECT_EQ(back->buckets, m.buckets);
    EXPECT_EQ(back->entries, m.entries);
    EXPECT_EQ(back->keys, m.keys);
    EXPECT_EQ(back->changes, m.changes);
  }
  // The idle exchange is one small message.
  EXPECT_LT(EncodeMessage(cases[0])->size(), 100u);
  DbSyncMessage bad;
  // Only stages 1 to 5 exist, and a message outside that range is refused when it is encoded,
  // before it can be sent.
  bad.stage = 9;
  EXPECT_FALSE(EncodeMessage(bad));
  EXPECT_FALSE(
      DecodeDbSync("\x82\xa4type\xa7"
                   "db_sync\xa7"
                   "entries\x91\x01"));  // entries must be maps
}

// Two replicators wired to each other: a send is the receiver's NotifyMsg.
struct Link : ClusterTransport {
  explicit Link(std::string self_name) : self(std::move(self_name)) {}
  std::string self;
  // Plain pointers, read without a lock. They must be filled in before Attach, and the replicators
  // behind them must not be destroyed while another one can still send.
  std::map<std::string, Replicator*> peers;
  std::mutex mu;
  std::vector<std::string> sent;  // every message, in order

  std::vector<Member> Members() override {
    std::vector<Member> out{Member{self, "10.0.0.1", 7946, "", 1, MemberState::Alive}};
    for (auto& [name, _] : peers) out.push_back(Member{name, "10.0.0.2", 7946, "", 1, MemberState::Alive});
    return out;
  }
  std::vector<Status> SendMany(std::span<const Member> to, std::string_view msg) override {
    std::vector<Status> out;
    for (auto& m : to) {
      auto it = peers.find(m.name);
      if (it == peers.end()) {
        // A name that is not wired up fails like an unreachable member and is not recorded, so the
        // counts below cover real deliveries only.
        out.push_back(Fail("no such member"));
        continue;
      }
      {
        // The lock covers the recording alone. The receiver handles the message on this same
        // thread, and a reply could lead back to this link; holding mu during that call could
        // deadlock.
        std::lock_guard lk(mu);
        sent.emplace_back(msg);
      }
      Member me{self, "10.0.0.1", 7946, "", 1, MemberState::Alive};
      it->second->NotifyMsg(msg, &me, self);
      out.push_back(Ok());
    }
    return out;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
};

TEST(ReplicationTest, RepairMendsOnlyWhatDiffersAndIdlesOnOneSmallMessage) {
  // Atomic because the replicators may read the clock on their own threads while the test moves it
  // forward.
  std::atomic<int64_t> now{kNow};
  auto opts = [&](const std::string& id) {
    ReplicationOptions o;
    o.server_id = id;
    o.clock = [&now] { return Time::FromUnixNano(now.load()); };
    o.repair_interval = Duration::zero();  // driven by hand below
    o.repair_grace = 500ms;
    return o;
  };
  FakeStore sa, sb;
  // Ten seconds in the past, far outside the 500 ms grace, so these records are old enough for a
  // repair to touch.
  const int64_t base = kNow - int64_t{10'000'000'000};
  for (int i = 0; i < 1000; ++i) {
    const std::string k = "/k" + std::to_string(i);
    sa.Put(k, "value-" + std::to_string(i), base + i, "a");
    if (i > 3) sb.Put(k, "value-" + std::to_string(i), base + i, "a");  // b misses /k0../k3
  }
  // Time base - 5 against a's base + 4: a repair has to replace this one.
  sb.Put("/k4", "old", base - 5, "a");          // b holds an older version
  // Newer than a's copy at base + 5, so for this key the data has to flow the other way.
  sb.Put("/k5", "b-wins", base + 100000, "b");  // b holds a newer one
  {
    ReplicaRecord tomb;
    tomb.updated_at = tomb.deleted_at = Time::FromUnixNano(base + 200000);
    tomb.server_id = "a";
    // Deleted at base + 200000, while b still holds the value from base + 6. The repair must carry
    // the tombstone, not bring the value back.
    sa.records["/k6"] = tomb;  // a deleted it later
  }
  sa.Put("/fresh", "in flight", kNow - 1000, "a");  // younger than the grace: left to the push

  auto la = std::make_shared<Link>("a");
  auto lb = std::make_shared<Link>("b");
  Replicator a(
      opts("a"), &sa, [] { return std::string(); }, [](const std::vector<std::string>&) {});
  Replicator b(
      opts("b"), &sb, [] { return std::string(); }, [](const std::vector<std::string>&) {});
  la->peers["b"] = &b;
  lb->peers["a"] = &a;
  a.Attach(la);
  b.Attach(lb);

  // Equal means the same version, not just the same value: time, origin and deletion state have to
  // match too. A key missing on either side counts as different.
  auto same = [&](const std::string& k) {
    auto ra = *sa.GetRecord(k);
    auto rb = *sb.GetRecord(k);
    return ra && rb && ra->value == rb->value && ra->updated_at == rb->updated_at && ra->server_id == rb->server_id &&
           ra->IsTombstone() == rb->IsTombstone();
  };
  // Only a starts an exchange, yet both sides must end up repaired: one round moves data in both
  // directions.
  a.RepairOnce();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto k : {"/k0", "/k1", "/k2", "/k3", "/k4", "/k5", "/k6"}) {
          if (!same(k)) return false;
        }
        return true;
      },
      kPatience));
  EXPECT_EQ((*sa.GetRecord("/k5"))->value, "b-wins");
  EXPECT_TRUE((*sb.GetRecord("/k6"))->IsTombstone());
  // Four missing keys, the outdated /k4 and the deleted /k6 make six changes for b; a takes only
  // the newer /k5.
  EXPECT_EQ(b.Stats().applied_by_repair, 6u);
  EXPECT_EQ(a.Stats().applied_by_repair, 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*sb.GetRecord("/fresh")).has_value()) << "a version within the grace is left to the push";

  // Far less than the database went over the wire.
  DbPushMessage whole;
  {
    std::lock_guard lk(sa.mu);
    for (auto& [k, r] : sa.records)
      whole.changes.push_back(DbChange{k, r.value, "set", r.updated_at.UnixNano(), "a", 0});
  }
  // Both directions are added up, so digests, key lists and data all count. Four times that sum
  // must stay below one push of the whole database.
  const size_t repair_bytes = a.Stats().repair_bytes_sent + b.Stats().repair_bytes_sent;
  EXPECT_LT(repair_bytes * 4, EncodeMessage(whole)->size()) << repair_bytes;

  // Once the grace has passed the last difference goes too; then both agree
  // and an exchange is a single small message.
  now += int64_t{1'000'000'000};
  // Started by b, which is the side that lacks /fresh. The clock has moved a full second, past the
  // grace of 500 ms.
  b.RepairOnce();
  ASSERT_TRUE(WaitUntil([&] { return same("/fresh"); }, kPatience));
  std::this_thread::sleep_for(200ms);
  // Counted after a pause, so late messages of the previous exchange are not charged to the idle
  // ones.
  const size_t before = la->Sent().size() + lb->Sent().size();
  a.RepairOnce();
  b.RepairOnce();
  std::this_thread::sleep_for(300ms);
  auto sa_sent = la->Sent();
  auto sb_sent = lb->Sent();
  // One opening message from each side and no reply to either, because matching digests end the
  // exchange at once.
  EXPECT_EQ(sa_sent.size() + sb_sent.size(), before + 2);
  EXPECT_LT(sa_sent.back().size(), 100u);
  EXPECT_LT(sb_sent.back().size(), 100u);
  // Both are stopped before either is destroyed, since each can call into the other through a
  // plain pointer.
  a.Stop();
  b.Stop();
}

TEST(ReplicationTest, BatchTargetsAreDrawnAtRandom) {
  Fixture f;
  f.transport->SetMembers({"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"});
  std::map<std::string, int> first_hops;
  // Nine members give three targets per batch, so 60 batches make 180 sends over eight members,
  // about 22 each. The lower bound of 5 leaves wide room for chance.
  for (int i = 0; i < 60; ++i) {
    f.d->FlushDbPushBatch({DbChange{"/k" + std::to_string(i), "v", "set", kNow, "s2", 0}});
  }
  for (auto& s : f.transport->Taken()) ++first_hops[s.to];
  // The old fixed order reached the same three members every time.
  EXPECT_EQ(first_hops.size(), 8u) << "every other member gets first hops";
  for (auto& [name, n] : first_hops) EXPECT_GT(n, 5) << name;
  EXPECT_EQ(first_hops.count("s2"), 0u);
}

// Nine replicators wired to each other: every batch reaches every member with
// one push each, so none waits for a repair and no hop is spent twice.
TEST(ReplicationTest, EveryBatchReachesEachOfNineMembersOnce) {
  constexpr int kNodes = 9, kBatches = 30;
  std::vector<std::unique_ptr<FakeStore>> stores;
  // One link per node, because a link carries the name of its owner and reports it as the sender.
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::unique_ptr<Replicator>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    ReplicationOptions o;
    o.server_id = "n" + std::to_string(i);
    o.repair_interval = Duration::zero();  // only pushes here
    stores.push_back(std::make_unique<FakeStore>());
    links.push_back(std::make_shared<Link>(o.server_id));
    nodes.push_back(std::make_unique<Replicator>(
        o, stores.back().get(), [] { return std::string(); }, [](const std::vector<std::string>&) {}));
  }
  for (int i = 0; i < kNodes; ++i) {
    // A node is never its own peer: Link::Members adds the owner separately, and a second entry
    // would skew the member count.
    for (int j = 0; j < kNodes; ++j)
      if (i != j) links[i]->peers["n" + std::to_string(j)] = nodes[j].get();
    nodes[i]->Attach(links[i]);
  }
  // No clock is set in the options here, so the timestamps start from the current time and not
  // from kNow.
  const int64_t now = Time::Now().UnixNano();
  for (int b = 0; b < kBatches; ++b) {
    // The origin rotates, so batch 9 comes from n0 again and each node sends at least three of the
    // 30.
    const int origin = b % kNodes;
    const std::string key = "/b" + std::to_string(b);
    {
      // Relays of the earlier batches may be writing to this store.
      std::lock_guard lk(stores[origin]->mu);
      // Written by hand as the local write would do it: flushing only sends, and the origin's own
      // store is checked for the key as well.
      stores[origin]->Put(key, "v", now + b, "n" + std::to_string(origin));
    }
    nodes[origin]->FlushDbPushBatch({DbChange{key, "v", "set", now + b, "n" + std::to_string(origin), 0}});
  }
  auto all_hold_all = [&] {
    for (auto& st : stores) {
      std::lock_guard lk(st->mu);
      for (int b = 0; b < kBatches; ++b)
        if (!st->records.count("/b" + std::to_string(b))) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(all_hold_all, kPatience)) << "every member holds every batch, by push alone";
  for (auto& n : nodes) ASSERT_TRUE(n->Drain(30s));
  size_t sends = 0;
  for (auto& l : links) sends += l->Sent().size();
  // 30 batches times 8 other members is 240 sends. Fewer would mean a member was missed, more that
  // one was served twice.
  EXPECT_EQ(sends, static_cast<size_t>(kBatches * (kNodes - 1))) << "one push per member and batch";
  // All nodes stop before the first one is destroyed, because the links still point from each node
  // to the other eight.
  for (auto& n : nodes) n->Stop();
}

}  // namespace
}  // namespace tolvu::cluster
