#pragma once
// The membership layer's wire messages: one type byte followed by a
// MessagePack map (an array for a compound). Pure functions, no state, safe
// from any thread. Decoding is lenient the way peers expect (unknown keys are
// ignored, missing or mistyped keys read as zero values) but refuses anything
// that is not a well-formed message with an error; it never throws. Messages
// are plain values owned by the caller. The layout is in cluster/README.md.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::cluster::wire {

enum class MsgType : uint8_t {
  kPing = 1,
  kIndirectPing = 2,
  kAck = 3,
  kNack = 4,
  kSuspect = 5,
  kAlive = 6,
  kDead = 7,
  kCompound = 8,
  kPushPull = 10,
  kUser = 11,
  kUserAck = 12,
};

struct Ping {
  uint64_t seq = 0;
  std::string node;  // the target's name; empty: whoever answers
  bool operator==(const Ping&) const = default;
};
struct IndirectPing {
  uint64_t seq = 0;
  std::string node, addr;
  uint16_t port = 0;
  bool nack = false;
  bool operator==(const IndirectPing&) const = default;
};
struct Ack {
  uint64_t seq = 0;
  bool operator==(const Ack&) const = default;
};
struct Nack {
  uint64_t seq = 0;
  bool operator==(const Nack&) const = default;
};
struct Suspect {
  uint64_t inc = 0;
  std::string node, from;
  bool operator==(const Suspect&) const = default;
};
struct Alive {
  uint64_t inc = 0;
  std::string node, addr, meta;
  uint16_t port = 0;
  bool operator==(const Alive&) const = default;
};
// `from` equal to `node`: the node left.
struct Dead {
  uint64_t inc = 0;
  std::string node, from;
  bool operator==(const Dead&) const = default;
};
// Each part is one whole encoded message (never another compound).
struct Compound {
  std::vector<std::string> parts;
  bool operator==(const Compound&) const = default;
};
struct PushPullNode {
  std::string node, addr, meta;
  uint16_t port = 0;
  uint64_t inc = 0;
  uint8_t state = 0;  // 0 alive, 1 suspect, 2 dead, 3 left
  bool operator==(const PushPullNode&) const = default;
};
struct PushPull {
  std::string from;
  bool join = false;
  std::vector<PushPullNode> nodes;
  std::string user;
  bool operator==(const PushPull&) const = default;
};
struct UserMsg {
  std::string from;
  std::string msg;
  bool operator==(const UserMsg&) const = default;
};
struct UserAck {
  bool operator==(const UserAck&) const = default;
};

using Message = std::variant<Ping, IndirectPing, Ack, Nack, Suspect, Alive, Dead, Compound, PushPull, UserMsg, UserAck>;

MsgType TypeOf(const Message& m);
std::string Encode(const Message& m);
// Refuses empty input, an unknown type, an undecodable or truncated body,
// trailing bytes and a body of the wrong shape (a map, or an array of bin for
// a compound).
Result<Message> Decode(std::string_view bytes);

// Stream frames: a 4-byte big-endian length, then the payload.
inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kMaxFramePayload = 128u << 20;
std::string FrameHeader(uint32_t payload_size);
// The payload length a header announces; refuses more than kMaxFramePayload.
Result<uint32_t> ParseFrameHeader(std::string_view header);

}  // namespace tolvu::cluster::wire
