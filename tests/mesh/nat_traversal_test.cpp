#include "mesh/nat_traversal.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/mesh/mesh_log_capture.hpp"
#include "tests/mesh/stun_test_servers.hpp"

namespace tolvu::mesh {
namespace {

using test::StunAddressAttr;
using test::StunSuccess;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{Time::FromUnix(1767225600).UnixNano()};
  void Advance(Duration d) { ns += d.count(); }
  std::function<Time()> Fn() {
    return [this] { return Time::FromUnixNano(ns.load()); };
  }
};

NatTraversal::Options Opts(std::vector<StunServer> servers, Duration query = std::chrono::milliseconds(400),
                           Duration budget = std::chrono::seconds(5)) {
  NatTraversal::Options o;
  o.stun_servers = std::move(servers);
  o.query_timeout = query;
  o.detect_budget = budget;
  return o;
}

TEST(NatTraversalTest, TextsOfTypesAndStates) {
  EXPECT_EQ(NatTypeText(0), "Open (Public IP)");
  EXPECT_EQ(NatTypeText(1), "Cone NAT");
  EXPECT_EQ(NatTypeText(2), "Restricted NAT");
  EXPECT_EQ(NatTypeText(3), "Symmetric NAT");
  EXPECT_EQ(NatTypeText(4), "Unknown");
  EXPECT_EQ(NatTypeText(-1), "Unknown");
  const char* states[] = {"Unknown", "Discovering", "Reachable", "Unreachable", "Relaying", "Unknown"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(PeerConnectivityText(i), states[i]);
  EXPECT_EQ(PeerConnectivityText(-7), "Unknown");
  ASSERT_EQ(DefaultStunServers().size(), 9u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DefaultStunServers()[i].port, 19302);
  EXPECT_EQ(DefaultStunServers()[5].port, 3478);
  EXPECT_EQ(DefaultStunServers()[7].host, DefaultStunServers()[5].host);
  EXPECT_EQ(DefaultStunServers()[8].port, 53);
}

TEST(NatTraversalTest, DetectSkipsOddServersAndUsesRealOne) {
  test::Coturn coturn;
  std::string why = coturn.Start();
  if (!why.empty()) TOLVU_MISSING_PEER() << why;
  test::StunResponder silent([](const std::string&, const test::StunResponder::Peer&) { return std::nullopt; });
  test::StunResponder wrong_tid([](const std::string&, const test::StunResponder::Peer&) -> std::optional<std::string> {
    std::string w(12, 'w');
    return StunSuccess(w, StunAddressAttr(true, "192.0.2.1", 1, w));
  });
  int listen = tolvu::test::FreeUdpPort();
  NatTraversal nat("192.0.2.10", listen,
                   Opts({{"no-such-host.invalid", 3478},
                         {"127.0.0.1", silent.port()},
                         {"127.0.0.1", wrong_tid.port()},
                         {"127.0.0.1", coturn.port()},
                         {"127.0.0.1", silent.port()}},
                        // The failing name lookup goes to the resolver, which a loaded machine can hold up.
                        std::chrono::milliseconds(400), std::chrono::seconds(30)));
  test::LogCapture cap;
  ASSERT_TRUE(nat.DetectPublicIP());
  std::string out = cap.Take();
  EXPECT_NE(out.find("INFO: Detecting public IP for NAT hole punching"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: STUN query failed for no-such-host.invalid:3478: lookup"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("DEBUG: STUN query failed for 127.0.0.1:{}: no STUN answer", silent.port())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("DEBUG: STUN query failed for 127.0.0.1:{}:", wrong_tid.port())), std::string::npos);
  EXPECT_NE(out.find(fmt::format("INFO: Detected public IP: 127.0.0.1:{}", listen)), std::string::npos) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  EXPECT_EQ(nat.GetPublicEndpoint(), fmt::format("127.0.0.1:{}", listen));
  // The query went out from the free listen port and came back on it.
  EXPECT_EQ(nat.GetNATType(), NatType::Cone);
  EXPECT_EQ(silent.requests(), 1 + 0) << "servers after the first success are not asked";
}

TEST(NatTraversalTest, MappedPortDecidesNatType) {
  // Answers with MAPPED-ADDRESS only, shifting the port as a NAT would.
  std::atomic<int> shift{0};
  test::StunResponder nat_box(
      [&](const std::string& req, const test::StunResponder::Peer& from) -> std::optional<std::string> {
        return StunSuccess(test::StunTid(req), StunAddressAttr(false, "203.0.113.5", from.port + shift.load(), ""));
      });
  int listen = tolvu::test::FreeUdpPort();
  NatTraversal nat("192.0.2.10", listen, Opts({{"127.0.0.1", nat_box.port()}}));
  ASSERT_TRUE(nat.DetectPublicIP());
  EXPECT_EQ(nat.GetPublicEndpoint(), fmt::format("203.0.113.5:{}", listen));
  EXPECT_EQ(nat.GetNATType(), NatType::Cone);

  shift = 7;
  ASSERT_TRUE(nat.QueryStun({"127.0.0.1", nat_box.port()}));
  EXPECT_EQ(nat.GetPublicEndpoint(), fmt::format("203.0.113.5:{}", listen + 7));
  EXPECT_EQ(nat.GetNATType(), NatType::Restricted);

  // With the listen port taken, the comparison uses the port the query used.
  shift = 0;
  int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(listen));
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(nat.QueryStun({"127.0.0.1", nat_box.port()}));
  close(busy);
  EXPECT_NE(nat.GetPublicPort(), listen);
  EXPECT_EQ(nat.GetNATType(), NatType::Cone);
}

TEST(NatTraversalTest, FallbackWhenNobodyAnswersWithinBudget) {
  test::StunResponder silent([](const std::string&, const test::StunResponder::Peer&) { return std::nullopt; });
  std::vector<StunServer> servers(6, StunServer{"127.0.0.1", silent.port()});
  // Six servers of 2 s each, but 600 ms for the whole detection.
  NatTraversal nat("192.0.2.10", 8587, Opts(servers, std::chrono::seconds(2), std::chrono::milliseconds(600)));
  EXPECT_EQ(nat.GetNATType(), NatType::Open);
  EXPECT_EQ(nat.GetPublicEndpoint(), ":0");
  test::LogCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(nat.DetectPublicIP());
  auto took = std::chrono::steady_clock::now() - t0;
  std::string out = cap.Take();
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(test::CountOccurrences(out, "WARN: Could not detect public IP via STUN, assuming local IP is public"), 1)
      << out;
  EXPECT_EQ(nat.GetPublicEndpoint(), "192.0.2.10:8587");
  EXPECT_EQ(nat.GetNATType(), NatType::Open);
  EXPECT_EQ(NatTypeText(nat.GetNATType()), "Open (Public IP)");
}

TEST(NatTraversalTest, StopEndsDetection) {
  test::StunResponder silent([](const std::string&, const test::StunResponder::Peer&) { return std::nullopt; });
  NatTraversal nat("192.0.2.10", 8587,
                   Opts({{"127.0.0.1", silent.port()}}, std::chrono::seconds(30), std::chrono::seconds(30)));
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  std::jthread detect([&](std::stop_token) { (void)nat.DetectPublicIP(stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.request_stop();
  detect.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(nat.GetPublicEndpoint(), "192.0.2.10:8587");
}

TEST(NatTraversalTest, HolePunchBookkeeping) {
  FakeClock clock;
  NatTraversal::Options o = Opts({});
  o.now = clock.Fn();
  NatTraversal nat("10.1.1.1", 8587, o);

  auto missing = nat.PerformHolePunch("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "peer ghost not found");
  EXPECT_FALSE(nat.GetConnectivityStatus("ghost").has_value());

  PeerEndpoint rec;
  rec.server_id = "b";
  rec.public_key = "pk";
  rec.allowed_ip = "10.0.0.2/32";
  rec.endpoint = "192.0.2.20:8587";
  rec.state = PeerConnectivity::Discovering;
  {
    test::LogCapture cap;
    nat.AddPeerEndpoint(rec);
    EXPECT_NE(cap.Take().find("DEBUG: Added/updated peer endpoint: b -> 192.0.2.20:8587"), std::string::npos);
  }
  EXPECT_EQ(nat.GetPeerEndpoint("b")->last_seen, clock.Fn()());

  {
    test::LogCapture cap;
    ASSERT_TRUE(nat.PerformHolePunch("b"));
    EXPECT_NE(cap.Take().find("DEBUG: Performing hole punch to b at 192.0.2.20:8587 (attempt 1)"), std::string::npos);
  }
  // Within 5 s: not counted.
  clock.Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(nat.PerformHolePunch("b"));
  EXPECT_EQ(nat.GetPeerEndpoint("b")->attempts, 1);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(nat.PerformHolePunch("b"));
  EXPECT_EQ(nat.GetPeerEndpoint("b")->attempts, 2);

  // Re-adding keeps attempts and last punch, takes the new state.
  clock.Advance(std::chrono::seconds(1));
  rec.state = PeerConnectivity::Unknown;
  rec.endpoint = "192.0.2.21:8587";
  nat.AddPeerEndpoint(rec);
  auto kept = nat.GetPeerEndpoint("b");
  EXPECT_EQ(kept->attempts, 2);
  EXPECT_EQ(kept->state, PeerConnectivity::Unknown);
  ASSERT_TRUE(nat.PerformHolePunch("b"));
  EXPECT_EQ(nat.GetPeerEndpoint("b")->attempts, 2) << "the kept last punch still debounces";

  for (int want = 3; want <= 5; ++want) {
    clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(nat.PerformHolePunch("b"));
    auto p = nat.GetPeerEndpoint("b");
    EXPECT_EQ(p->attempts, want);
    EXPECT_EQ(p->state, want < 5 ? PeerConnectivity::Discovering : PeerConnectivity::Unreachable);
  }
  EXPECT_EQ(nat.GetConnectivityStatus("b"), PeerConnectivity::Unreachable);

  // Target order: public endpoint, endpoint, cluster address.
  PeerEndpoint pub;
  pub.server_id = "c";
  pub.public_endpoint = "198.51.100.1:1";
  pub.endpoint = "192.0.2.30:8587";
  pub.cluster_address = "192.0.2.30:7946";
  nat.AddPeerEndpoint(pub);
  {
    test::LogCapture cap;
    ASSERT_TRUE(nat.PerformHolePunch("c"));
    EXPECT_NE(cap.Take().find("hole punch to c at 198.51.100.1:1 (attempt 1)"), std::string::npos);
  }

  // A record with no endpoint at all: counted, then refused, state untouched.
  PeerEndpoint bare;
  bare.server_id = "d";
  bare.state = PeerConnectivity::Discovering;
  nat.AddPeerEndpoint(bare);
  auto none = nat.PerformHolePunch("d");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no endpoint available for peer d");
  EXPECT_EQ(nat.GetPeerEndpoint("d")->attempts, 1);
  EXPECT_EQ(nat.GetPeerEndpoint("d")->state, PeerConnectivity::Discovering);
}

TEST(NatTraversalTest, UpdateFromClusterCreatesAndFills) {
  FakeClock clock;
  NatTraversal::Options o = Opts({});
  o.now = clock.Fn();
  NatTraversal nat("10.1.1.1", 8587, o);
  nat.UpdatePeerFromCluster("e", "192.0.2.40:7946", "");
  auto p = nat.GetPeerEndpoint("e");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, PeerConnectivity::Unknown);
  EXPECT_EQ(p->attempts, 0);
  EXPECT_EQ(p->endpoint, "");
  {
    test::LogCapture cap;
    ASSERT_TRUE(nat.PerformHolePunch("e"));
    EXPECT_NE(cap.Take().find("hole punch to e at 192.0.2.40:7946 (attempt 1)"), std::string::npos);
  }
  clock.Advance(std::chrono::seconds(2));
  {
    test::LogCapture cap;
    nat.UpdatePeerFromCluster("e", "192.0.2.41:7946", "192.0.2.41:8587");
    EXPECT_NE(cap.Take().find("DEBUG: Updated peer e endpoint from cluster: 192.0.2.41:8587"), std::string::npos);
  }
  p = nat.GetPeerEndpoint("e");
  EXPECT_EQ(p->cluster_address, "192.0.2.41:7946");
  EXPECT_EQ(p->endpoint, "192.0.2.41:8587");
  EXPECT_EQ(p->last_seen, clock.Fn()());
  EXPECT_EQ(p->attempts, 1) << "an update keeps the punch history";
}

TEST(NatTraversalTest, TickerRetriesOnlyPeersStillBeingDiscovered) {
  FakeClock clock;
  NatTraversal::Options o = Opts({});
  o.now = clock.Fn();
  NatTraversal nat("10.1.1.1", 8587, o);
  PeerEndpoint a;
  a.server_id = "a";
  a.endpoint = "192.0.2.1:8587";
  a.state = PeerConnectivity::Discovering;
  nat.AddPeerEndpoint(a);
  PeerEndpoint r = a;
  r.server_id = "r";
  r.state = PeerConnectivity::Reachable;
  nat.AddPeerEndpoint(r);
  nat.UpdatePeerFromCluster("u", "192.0.2.3:7946", "");  // Unknown
  PeerEndpoint bare;
  bare.server_id = "x";
  bare.state = PeerConnectivity::Discovering;
  nat.AddPeerEndpoint(bare);

  test::LogCapture cap;
  nat.StartHolePunchingTicker(std::chrono::milliseconds(20));
  nat.StartHolePunchingTicker(std::chrono::hours(1));  // already running: unchanged
  EXPECT_TRUE(nat.TickerRunning());
  // Each tick is one "round"; move the clock past the debounce between rounds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (nat.GetConnectivityStatus("a") != PeerConnectivity::Unreachable &&
         std::chrono::steady_clock::now() < deadline) {
    clock.Advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(nat.GetConnectivityStatus("a"), PeerConnectivity::Unreachable);
  int attempts_when_given_up = nat.GetPeerEndpoint("a")->attempts;
  EXPECT_EQ(attempts_when_given_up, 5);
  // Later ticks skip it.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  nat.StopHolePunchingTicker();
  EXPECT_FALSE(nat.TickerRunning());
  std::string out = cap.Take();
  EXPECT_EQ(nat.GetPeerEndpoint("a")->attempts, 5);
  EXPECT_EQ(nat.GetPeerEndpoint("r")->attempts, 0) << "reachable peers are not retried";
  EXPECT_GE(nat.GetPeerEndpoint("u")->attempts, 5);
  EXPECT_NE(out.find("DEBUG: Hole punch error for x: no endpoint available for peer x"), std::string::npos);

  // Stopped: nothing moves any more; a stop without a ticker is harmless.
  int u_attempts = nat.GetPeerEndpoint("x")->attempts;
  clock.Advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(nat.GetPeerEndpoint("x")->attempts, u_attempts);
  nat.StopHolePunchingTicker();
  // It can be started again.
  nat.StartHolePunchingTicker(std::chrono::milliseconds(20));
  EXPECT_TRUE(nat.TickerRunning());
}

}  // namespace
}  // namespace tolvu::mesh
