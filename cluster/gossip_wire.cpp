/*
 * Turns membership messages into bytes and back. Encode writes the type byte and then a
 * MessagePack body; Decode checks the type, then the raw body, then parses it and picks fields by
 * key, so the key names in Encoder and Decode must stay alike. The frame header helpers stand
 * apart: they carry a length for streams and know nothing of the message behind it.
 */
#include "cluster/gossip_wire.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cluster/msgpack_guard.hpp"

namespace tolvu::cluster::wire {

using nlohmann::json;

namespace {

std::string Str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Reads a non-negative integer. A missing key, a float or a string gives 0, and so does a negative
// number: -5 becomes 0 rather than a huge unsigned value.
uint64_t U64(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? it->get<uint64_t>()
                                  : static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}
bool Bool(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Takes the bin type that Encoder writes, and also a plain string, for peers that send bytes that
// way.
std::string Bin(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return {};
  if (it->is_binary()) return std::string(it->get_binary().begin(), it->get_binary().end());
  if (it->is_string()) return it->get<std::string>();
  return {};
}
json MakeBin(std::string_view s) { return json::binary(std::vector<uint8_t>(s.begin(), s.end())); }

// The body is appended after the type byte already in the string, so no second buffer is needed.
std::string WithType(MsgType type, const json& body) {
  std::string out(1, static_cast<char>(type));
  json::to_msgpack(body, out);
  return out;
}

// One overload for each alternative of Message; std::visit does not compile when a new alternative
// lacks one.
struct Encoder {
  std::string operator()(const Ping& m) const {
    return WithType(MsgType::kPing, json{{"seq", m.seq}, {"node", m.node}});
  }
  std::string operator()(const IndirectPing& m) const {
    return WithType(MsgType::kIndirectPing,
                    json{{"seq", m.seq}, {"node", m.node}, {"addr", m.addr}, {"port", m.port}, {"nack", m.nack}});
  }
  std::string operator()(const Ack& m) const { return WithType(MsgType::kAck, json{{"seq", m.seq}}); }
  std::string operator()(const Nack& m) const { return WithType(MsgType::kNack, json{{"seq", m.seq}}); }
  std::string operator()(const Suspect& m) const {
    return WithType(MsgType::kSuspect, json{{"inc", m.inc}, {"node", m.node}, {"from", m.from}});
  }
  std::string operator()(const Alive& m) const {
    return WithType(
        MsgType::kAlive,
        json{{"inc", m.inc}, {"node", m.node}, {"addr", m.addr}, {"port", m.port}, {"meta", MakeBin(m.meta)}});
  }
  std::string operator()(const Dead& m) const {
    return WithType(MsgType::kDead, json{{"inc", m.inc}, {"node", m.node}, {"from", m.from}});
  }
  std::string operator()(const Compound& m) const {
    json arr = json::array();
    // Parts are already encoded messages, type byte included, and are stored unchanged.
    for (auto& p : m.parts) arr.push_back(MakeBin(p));
    return WithType(MsgType::kCompound, arr);
  }
  std::string operator()(const PushPull& m) const {
    json list = json::array();
    for (auto& n : m.nodes) {
      list.push_back(json{{"node", n.node},
                          {"addr", n.addr},
                          {"port", n.port},
                          {"meta", MakeBin(n.meta)},
                          {"inc", n.inc},
                          {"state", static_cast<int>(n.state)}});
    }
    return WithType(MsgType::kPushPull,
                    json{{"from", m.from}, {"join", m.join}, {"nodes", list}, {"user", MakeBin(m.user)}});
  }
  std::string operator()(const UserMsg& m) const {
    return WithType(MsgType::kUser, json{{"from", m.from}, {"msg", MakeBin(m.msg)}});
  }
  // The empty map matters: Decode refuses a body that is not a map, even for a message without
  // fields.
  std::string operator()(const UserAck&) const { return WithType(MsgType::kUserAck, json::object()); }
};

// Ports travel as integers; one out of range is refused, not wrapped onto another port.
Result<uint16_t> Port(const json& j) {
  uint64_t p = U64(j, "port");
  // Without this check 70000 would be cut to 4464. A missing port reads as 0 and passes.
  if (p > 65535) return Failf("port {} out of range", p);
  return static_cast<uint16_t>(p);
}

}  // namespace

MsgType TypeOf(const Message& m) {
  // Indexed by the position in the Message variant, so both lists must keep the same order. The
  // table is needed because the type numbers have a gap: PushPull has index 8 but type 10.
  static constexpr MsgType kTypes[] = {MsgType::kPing,     MsgType::kIndirectPing, MsgType::kAck,    MsgType::kNack,
                                       MsgType::kSuspect,  MsgType::kAlive,        MsgType::kDead,   MsgType::kCompound,
                                       MsgType::kPushPull, MsgType::kUser,         MsgType::kUserAck};
  return kTypes[m.index()];
}

std::string Encode(const Message& m) { return std::visit(Encoder{}, m); }

Result<Message> Decode(std::string_view bytes) {
  if (bytes.empty()) return Fail("empty message");
  const auto type = static_cast<uint8_t>(bytes[0]);
  const std::string_view raw = bytes.substr(1);
  // Unknown types are refused before any work is spent on the body.
  switch (static_cast<MsgType>(type)) {
    case MsgType::kPing:
    case MsgType::kIndirectPing:
    case MsgType::kAck:
    case MsgType::kNack:
    case MsgType::kSuspect:
    case MsgType::kAlive:
    case MsgType::kDead:
    case MsgType::kCompound:
    case MsgType::kPushPull:
    case MsgType::kUser:
    case MsgType::kUserAck:
      break;
    default:
      return Failf("unknown message type {}", type);
  }
  // Runs on the raw bytes before the parser builds a value from them.
  if (auto st = CheckMsgpack(raw); !st) return Failf("message type {}: {}", type, st.error().message());
  json body;
  try {
    // The parser reports malformed input and trailing bytes by throwing; the catch turns that into
    // an error, so Decode keeps its promise not to throw.
    body = json::from_msgpack(raw.begin(), raw.end());
  } catch (const std::exception& e) {
    return Failf("message type {}: undecodable body", type);
  }
  const auto t = static_cast<MsgType>(type);
  if (t == MsgType::kCompound) {
    if (!body.is_array()) return Fail("compound message: body is not an array");
    // Parts are handed back still encoded, and the caller decodes each one. There is no recursion
    // here, so nesting costs no stack.
    Compound c;
    for (auto& part : body) {
      // Parts of another kind are skipped, as peers have always done.
      if (part.is_binary()) c.parts.emplace_back(part.get_binary().begin(), part.get_binary().end());
    }
    return Message(std::move(c));
  }
  if (!body.is_object()) return Failf("message type {}: body is not a map", type);
  switch (t) {
    case MsgType::kPing:
      return Message(Ping{U64(body, "seq"), Str(body, "node")});
    case MsgType::kIndirectPing: {
      auto port = Port(body);
      if (!port) return std::unexpected(port.error());
      return Message(IndirectPing{U64(body, "seq"), Str(body, "node"), Str(body, "addr"), *port, Bool(body, "nack")});
    }
    case MsgType::kAck:
      return Message(Ack{U64(body, "seq")});
    case MsgType::kNack:
      return Message(Nack{U64(body, "seq")});
    case MsgType::kSuspect:
      return Message(Suspect{U64(body, "inc"), Str(body, "node"), Str(body, "from")});
    case MsgType::kAlive: {
      auto port = Port(body);
      if (!port) return std::unexpected(port.error());
      // The values follow the member order of Alive, where meta comes before port, not the order
      // of the keys in Encoder.
      return Message(Alive{U64(body, "inc"), Str(body, "node"), Str(body, "addr"), Bin(body, "meta"), *port});
    }
    case MsgType::kDead:
      return Message(Dead{U64(body, "inc"), Str(body, "node"), Str(body, "from")});
    case MsgType::kPushPull: {
      PushPull p{Str(body, "from"), Bool(body, "join"), {}, Bin(body, "user")};
      // A missing or mistyped node list reads as empty. An entry that is not a map is skipped, but
      // an entry with a port out of range refuses the whole message.
      if (auto it = body.find("nodes"); it != body.end() && it->is_array()) {
        for (auto& n : *it) {
          if (!n.is_object()) continue;
          auto port = Port(n);
          if (!port) return std::unexpected(port.error());
          uint64_t state = U64(n, "state");
          // The state is capped at 255 before narrowing; a plain cast would turn 256 into 0, which
          // means alive.
          p.nodes.push_back(PushPullNode{Str(n, "node"), Str(n, "addr"), Bin(n, "meta"), *port, U64(n, "inc"),
                                         static_cast<uint8_t>(std::min<uint64_t>(state, 255))});
        }
      }
      return Message(std::move(p));
    }
    case MsgType::kUser:
      return Message(UserMsg{Str(body, "from"), Bin(body, "msg")});
    case MsgType::kUserAck:
      return Message(UserAck{});
    default:
      break;
  }
  return Failf("unknown message type {}", type);
}

std::string FrameHeader(uint32_t n) {
  std::string out(kFrameHeaderSize, '\0');
  // Most significant byte first: 300 becomes 00 00 01 2C.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

Result<uint32_t> ParseFrameHeader(std::string_view h) {
  if (h.size() != kFrameHeaderSize) return Failf("frame header of {} bytes", h.size());
  // The step through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
  // extend its sign over the higher bytes.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(h[i])); };
  uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // Judged from the header alone, before any payload is needed: 08 00 00 00 is exactly the limit
  // and passes, 08 00 00 01 is refused.
  if (len > kMaxFramePayload) return Failf("frame of {} bytes exceeds the limit", len);
  return len;
}

}  // namespace tolvu::cluster::wire
