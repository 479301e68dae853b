#include "mesh/stun_client.hpp"

#include <gtest/gtest.h>

#include "tests/mesh/stun_test_servers.hpp"

namespace tolvu::mesh {
namespace {

using test::StunAddressAttr;
using test::StunHeader;
using test::StunSuccess;

const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::string kTid(reinterpret_cast<const char*>(kId.data()), kId.size());

Result<StunMappedAddress> Parse(const std::string& m) {
  return ParseStunBindingResponse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()), kId);
}

TEST(StunClientTest, BindingRequestLayout) {
  std::string m = EncodeStunBindingRequest(kId);
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(m.substr(0, 8), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8));
  EXPECT_EQ(m.substr(8), kTid);
}

TEST(StunClientTest, ParsesAnswers) {
  const std::string other_tid(12, 'x');
  struct Case {
    const char* name;
    std::string message;
    std::string ip;  // empty: failure expected
    int port;
    bool not_ours;
  } cases[] = {
      {"xor v4", StunSuccess(kTid, StunAddressAttr(true, "203.0.113.7", 40001, kTid)), "203.0.113.7", 40001, false},
      {"xor v6", StunSuccess(kTid, StunAddressAttr(true, "2001:db8::42", 5000, kTid)), "2001:db8::42", 5000, false},
      {"mapped only", StunSuccess(kTid, StunAddressAttr(false, "198.51.100.9", 1234, kTid)), "198.51.100.9", 1234,
       false},
      {"mapped v6 only", StunSuccess(kTid, StunAddressAttr(false, "2001:db8::1:0:0:1", 9, kTid)), "2001:db8::1:0:0:1",
       9, false},
      // XOR-MAPPED-ADDRESS wins even when MAPPED-ADDRESS comes first.
      {"both",
       StunSuccess(kTid, StunAddressAttr(false, "10.0.0.1", 1, kTid) + StunAddressAttr(true, "203.0.113.8", 2, kTid)),
       "203.0.113.8", 2, false},
      // An unknown attribute with padding before the address is stepped over.
      {"padded unknown",
       StunSuccess(kTid, std::string("\x80\x22\x00\x03"
                                     "abc\0",
                                     8) +
                             StunAddressAttr(true, "203.0.113.9", 3, kTid)),
       "203.0.113.9", 3, false},
      {"no address", StunSuccess(kTid, ""), "", 0, false},
      {"error response", StunHeader(0x0111, kTid, 0), "", 0, false},
      {"truncated attribute", StunSuccess(kTid, StunAddressAttr(true, "203.0.113.7", 1, kTid)).substr(0, 28), "", 0,
       false},
      {"bad family", StunSuccess(kTid, std::string("\x00\x20\x00\x08\x00\x07\x00\x01\x01\x02\x03\x04", 12)), "", 0,
       false},
      {"other transaction", StunSuccess(other_tid, StunAddressAttr(true, "203.0.113.7", 1, other_tid)), "", 0, true},
      {"no cookie", std::string(20, '\x01'), "", 0, true},
      {"short", std::string("\x01\x01\x00\x00", 4), "", 0, true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.message);
    if (c.ip.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Is(ErrorKind::kStunNotOurs), c.not_ours) << c.name;
      if (!c.not_ours) {
        EXPECT_EQ(r.error().message(), "failed to determine public IP from STUN response") << c.name;
      }
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->ip, c.ip) << c.name;
      EXPECT_EQ(r->port, c.port) << c.name;
    }
  }
}

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server_.Start();
    if (!why.empty()) TOLVU_MISSING_PEER() << why;
  }
  test::Coturn server_;
};

TEST_F(CoturnTest, QueryOverIPv4AndIPv6FromChosenPort) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    int local = tolvu::test::FreeUdpPort();
    StunQueryOptions o;
    o.local_port = local;
    auto r = StunQuery(host, server_.port(), o);
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->mapped.ip, std::string(host) == "::1" ? "::1" : "127.0.0.1") << host;
    EXPECT_EQ(r->local_port, local) << host;
    EXPECT_EQ(r->mapped.port, local) << host;
  }
}

TEST_F(CoturnTest, TakenLocalPortFallsBackToSystemPort) {
  // Hold the wanted port with a socket bound to every address.
  int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  StunQueryOptions o;
  o.local_port = taken;
  auto r = StunQuery("127.0.0.1", server_.port(), o);
  close(busy);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->local_port, taken);
  EXPECT_EQ(r->mapped.port, r->local_port);
}

TEST(StunClientTest, OddAnswersFromResponder) {
  // Wrong transaction id first, then the right answer: the stray one is ignored.
  std::atomic<int> n{0};
  test::StunResponder late(
      [&n](const std::string& req, const test::StunResponder::Peer& from) -> std::optional<std::string> {
        std::string tid = test::StunTid(req);
        if (n++ == 0) {
          std::string wrong(12, 'w');
          return StunSuccess(wrong, StunAddressAttr(true, "192.0.2.1", 1, wrong));
        }
        return StunSuccess(tid, StunAddressAttr(true, from.ip, from.port + 1, tid));
      });
  StunQueryOptions o;
  o.timeout = std::chrono::seconds(3);
  auto r = StunQuery("127.0.0.1", late.port(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mapped.port, r->local_port + 1);
  EXPECT_GE(late.requests(), 2) << "the request is retransmitted while only stray answers arrive";

  // Only ever the wrong transaction id: times out.
  test::StunResponder wrong([](const std::string&, const test::StunResponder::Peer&) -> std::optional<std::string> {
    std::string w(12, 'w');
    return StunSuccess(w, StunAddressAttr(true, "192.0.2.1", 1, w));
  });
  o.timeout = std::chrono::milliseconds(700);
  auto w = StunQuery("127.0.0.1", wrong.port(), o);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "no STUN answer within 700ms");

  // Matching error response: fails at once with the address message.
  test::StunResponder err([](const std::string& req, const test::StunResponder::Peer&) -> std::optional<std::string> {
    return StunHeader(0x0111, test::StunTid(req), 0);
  });
  o.timeout = std::chrono::seconds(5);
  auto e = StunQuery("127.0.0.1", err.port(), o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "failed to determine public IP from STUN response");

  // IPv6 XOR address from an IPv6 responder.
  test::StunResponder v6(
      [](const std::string& req, const test::StunResponder::Peer& from) -> std::optional<std::string> {
        std::string tid = test::StunTid(req);
        return StunSuccess(tid, StunAddressAttr(true, from.ip, from.port, tid));
      },
      true);
  auto r6 = StunQuery("::1", v6.port(), o);
  ASSERT_TRUE(r6) << r6.error().message();
  EXPECT_EQ(r6->mapped.ip, "::1");
  EXPECT_EQ(r6->mapped.port, r6->local_port);
}

TEST(StunClientTest, ResolutionAndStopFailures) {
  StunQueryOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto r = StunQuery("no-such-host.invalid", 3478, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << r.error().message();

  test::StunResponder silent([](const std::string&, const test::StunResponder::Peer&) { return std::nullopt; });
  std::stop_source stop;
  o.timeout = std::chrono::seconds(30);
  o.stop = stop.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s = StunQuery("127.0.0.1", silent.port(), o);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "STUN query cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tolvu::mesh
