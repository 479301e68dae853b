// The membership wire codec on its own: every message kind round-trips, the
// bytes of what peers already speak stay as they are, and truncated or
// malformed input is refused with an error (never a crash or an exception).

#include "cluster/gossip_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/msgpack_guard.hpp"
#include "cluster/replication_messages.hpp"
#include "tests/cluster/cluster_test_util.hpp"

namespace tolvu::cluster::wire {
namespace {

using testing::Hex;
using testing::Unhex;

std::vector<Message> EveryKind() {
  std::string binary_meta("\x00\xff{\"name\":\"n1\"}", 15);
  return {
      Ping{7, "node-b"},
      Ping{0, ""},
      IndirectPing{4294967295u, "node-c", "10.0.0.3", 7946, true},
      IndirectPing{1, "v6", "fd00::1", 65535, false},
      Ack{42},
      Nack{43},
      Suspect{1700000000123, "node-c", "node-a"},
      Alive{1700000000124, "node-d", "127.0.0.1", binary_meta, 17946},
      Dead{1700000000125, "node-e", "node-e"},
      Compound{{Encode(Ack{1}), Encode(Alive{9, "x", "127.0.0.1", "m", 1})}},
      Compound{},
      PushPull{
          "node-a",
          true,
          {PushPullNode{"node-a", "127.0.0.1", "meta", 7946, 11, 0}, PushPullNode{"node-b", "::1", "", 7947, 12, 3}},
          std::string("user\0state", 10)},
      PushPull{},
      UserMsg{"node-a", std::string("\x81\xa4type\xa7"
                                    "db_push",
                                    14)},
      UserAck{},
  };
}

TEST(GossipWire, EveryKindRoundTripsAndKeepsItsTypeByte) {
  for (const auto& m : EveryKind()) {
    SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(TypeOf(m)));
    auto bytes = Encode(m);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(TypeOf(m)));
    auto back = Decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->index(), m.index());
    EXPECT_TRUE(*back == m);
  }
}

// Peers already running speak these bytes; they must not change.
TEST(GossipWire, KnownBytesOfTheExistingKinds) {
  struct Case {
    Message m;
    const char* hex;
  } cases[] = {
      {Ack{5}, "0381a373657105"},
      {Nack{5}, "0481a373657105"},
      {Ping{1, "a"}, "0182a46e6f6465a161a373657101"},
      {Suspect{2, "b", "a"}, "0583a466726f6da161a3696e6302a46e6f6465a162"},
      {Dead{2, "b", "b"}, "0783a466726f6da162a3696e6302a46e6f6465a162"},
      {Alive{3, "n", "1.2.3.4", "m", 80},
       "0685a461646472a7312e322e332e34a3696e6303a46d657461c4016da46e6f6465a16ea4706f727450"},
      {UserMsg{"a", "x"}, "0b82a466726f6da161a36d7367c40178"},
      {UserAck{}, "0c80"},
      {Compound{{"\x03\x80"}}, "0891c4020380"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Encode(c.m)), c.hex) << "type " << static_cast<int>(TypeOf(c.m));
    auto back = Decode(Unhex(c.hex));
    ASSERT_TRUE(back.has_value()) << c.hex << ": " << back.error().message();
    EXPECT_TRUE(*back == c.m) << c.hex;
  }
}

TEST(GossipWire, LenientAboutKeysAsPeersExpect) {
  // Unknown keys are ignored, missing ones read as zero, a mistyped one as zero.
  auto m = Decode(Unhex("0182a178c3a3736571a178"));  // ping {"x": true, "seq": "x"}
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(*m == Message(Ping{0, ""}));
  // Meta may come as a string rather than bin.
  auto a = Decode(Unhex("0682a46d657461a26d6da46e6f6465a16e"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(std::get<Alive>(*a).meta, "mm");
  EXPECT_EQ(std::get<Alive>(*a).node, "n");
  // Compound parts that are not bin are skipped.
  auto c = Decode(Unhex("0892c4020380a178"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(std::get<Compound>(*c).parts, std::vector<std::string>{std::string("\x03\x80")});
}

TEST(GossipWire, EveryTruncationIsRefused) {
  for (const auto& m : EveryKind()) {
    auto bytes = Encode(m);
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto r = Decode(std::string_view(bytes).substr(0, n));
      EXPECT_FALSE(r.has_value()) << "type " << static_cast<int>(TypeOf(m)) << " cut at " << n << " of "
                                  << bytes.size();
    }
  }
}

TEST(GossipWire, MalformedInputIsRefused) {
  std::string deep(1, '\x0a');  // a push-pull body of nothing but nested arrays
  deep.append(200000, '\x91');
  deep += '\x80';
  std::string wide_map = Unhex("01df7fffffff");  // a map announcing 2^31 entries and holding none
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown type 0", Unhex("0080")},
      {"unknown type 9", Unhex("0980")},
      {"unknown type 200", Unhex("c880")},
      {"body is an array", Unhex("0390")},
      {"body is an integer", Unhex("0305")},
      {"compound body is a map", Unhex("0880")},
      {"trailing bytes", Unhex("038000")},
      {"reserved byte", Unhex("03c1")},
      {"string longer than the input", Unhex("0381a3736571dbffffffff")},
      {"port out of range", Unhex("0681a4706f7274ce00010000")},
      {"push-pull node port out of range", Unhex("0a81a56e6f6465739181a4706f7274ce00010000")},
      {"deep nesting", deep},
      {"map wider than the input", wide_map},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.bytes);
    EXPECT_FALSE(r.has_value()) << c.what;
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().message().empty()) << c.what;
    }
  }
}

TEST(GossipWire, FrameHeader) {
  EXPECT_EQ(Hex(FrameHeader(0x01020304)), "01020304");
  auto n = ParseFrameHeader(FrameHeader(1234567));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1234567u);
  EXPECT_TRUE(ParseFrameHeader(FrameHeader(kMaxFramePayload)).has_value());
  EXPECT_FALSE(ParseFrameHeader(FrameHeader(kMaxFramePayload + 1)).has_value());
  EXPECT_FALSE(ParseFrameHeader(Unhex("ffffffff")).has_value());
  EXPECT_FALSE(ParseFrameHeader(Unhex("000001")).has_value());
}

TEST(MsgpackGuard, WalksDocumentsWithoutRecursion) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {"c0", true},
      {"82a161c3a16292c40101cb3ff0000000000000", true},
      {"d70100000000000000ff", true},  // fixext 8
      {"c7020a4142", true},            // ext 8 of two bytes
      {"c7030a4142", false},
      {"92", false},
      {"81a161", false},
      {"cd00", false},
      {"c1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMsgpack(Unhex(c.hex)).has_value(), c.ok) << c.hex;
  std::string nested(kMaxMsgpackDepth, '\x91');
  nested += '\xc0';
  EXPECT_TRUE(CheckMsgpack(nested).has_value());
  EXPECT_FALSE(CheckMsgpack("\x91" + nested).has_value());
}

// The replication messages ride inside user messages from any connecting
// peer; a document of nested arrays must be refused, not blow the stack.
TEST(MsgpackGuard, ReplicationDecodersRefuseDeepNesting) {
  std::string deep(100000, '\x91');
  deep += '\xc0';
  EXPECT_FALSE(DecodeDbPush(deep).has_value());
  EXPECT_FALSE(DecodeDbPull(deep).has_value());
  EXPECT_FALSE(DecodePeersPush(deep).has_value());
  EXPECT_FALSE(ExtractMessageType(deep).has_value());
}

}  // namespace
}  // namespace tolvu::cluster::wire
