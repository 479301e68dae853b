/*
 * Turns replication messages into MessagePack bytes and back. Each encoder fills an
 * insertion-ordered JSON object and hands it to Pack, so keys go out in the order they are
 * assigned. The decoders pass the bytes through Unpack, then pull the fields out with the Read
 * helpers. Decoding stops at the first field of a wrong type and returns that error, so a
 * half-read message never reaches the caller. Nothing is kept between calls, and whether a
 * received operation or stage makes sense is left to the receiver.
 */
#include "cluster/replication_messages.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "cluster/msgpack_guard.hpp"

namespace tolvu::cluster {
namespace {

using OJson = nlohmann::ordered_json;
using nlohmann::json;

// Stored values can be arbitrary bytes, so they are written as MessagePack bin and not as str,
// which is meant for text. ReadStr accepts both forms.
OJson Bin(const std::string& s) { return OJson::binary(std::vector<uint8_t>(s.begin(), s.end())); }

// The JSON library reports errors by throwing; they are turned into a failed Result here, so
// encoders never throw its exceptions at their callers.
Result<std::string> Pack(const OJson& j) {
  try {
    std::string out;
    OJson::to_msgpack(j, out);
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<json> Unpack(std::string_view bytes) {
  // The guard must run before the parser, so bytes it refuses are never parsed.
  if (auto st = CheckMsgpack(bytes); !st) return std::unexpected(st.error());
  try {
    auto j = json::from_msgpack(bytes.begin(), bytes.end());
    // Looking up a key in a non-object finds nothing, so without this check an array or a bare
    // number would decode as a message with all its fields missing.
    if (!j.is_object()) return Fail("message is not a map");
    return j;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Field readers: missing or nil is the zero value; a value of another type fails.
Status ReadStr(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  // Here out keeps whatever the caller had in it, so the zero value comes from the caller's own
  // initialisation.
  if (it == j.end() || it->is_null()) return Ok();
  if (it->is_string()) {
    out = it->get<std::string>();
    return Ok();
  }
  if (it->is_binary()) {
    out.assign(it->get_binary().begin(), it->get_binary().end());
    return Ok();
  }
  return Failf("field {}: expected a string", k);
}

Status ReadInt(const json& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return Ok();
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. Otherwise 2^63 would skip the range check and turn into a negative number.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Failf("field {}: integer overflow", k);
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Ok();
  }
  return Failf("field {}: expected an integer", k);
}

// Stricter inside the list than ReadStr: a nil or bin element fails the whole field.
Status ReadStrList(const json& j, const char* k, std::vector<std::string>& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Failf("field {}: expected an array", k);
  for (auto& e : *it) {
    if (!e.is_string()) return Failf("field {}: expected strings", k);
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

// Leaves the enclosing function with the error. Wrapping it in std::unexpected lets the same macro
// serve functions returning Status and functions returning Result.
#define TRY(expr)                                                  \
  do {                                                             \
    if (auto _s = (expr); !_s) return std::unexpected(_s.error()); \
  } while (0)

}  // namespace

namespace {

OJson ChangesJson(const std::vector<DbChange>& in) {
  OJson changes = OJson::array();
  for (auto& c : in) {
    OJson e = OJson::object();
    e["key"] = c.key;
    e["value"] = Bin(c.value);
    e["operation"] = c.operation;
    e["timestamp"] = c.timestamp;
    e["serverId"] = c.serverId;
    if (c.expiresAt != 0) e["expiresAt"] = c.expiresAt;
    changes.push_back(std::move(e));
  }
  return changes;
}

// Shared by db_push and stage 5 of db_sync. One malformed entry fails the whole list, but the
// operation text is not checked here: CollectNewer skips operations it does not know.
Status ReadChanges(const json& j, std::vector<DbChange>& out) {
  auto it = j.find("changes");
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail("field changes: expected an array");
  out.reserve(it->size());
  for (auto& e : *it) {
    if (!e.is_object()) return Fail("field changes: expected maps");
    DbChange c;
    TRY(ReadStr(e, "key", c.key));
    TRY(ReadStr(e, "value", c.value));
    TRY(ReadStr(e, "operation", c.operation));
    TRY(ReadInt(e, "timestamp", c.timestamp));
    TRY(ReadStr(e, "serverId", c.serverId));
    TRY(ReadInt(e, "expiresAt", c.expiresAt));
    out.push_back(std::move(c));
  }
  return Ok();
}

}  // namespace

Result<std::string> EncodeMessage(const DbPushMessage& m) {
  OJson changes = ChangesJson(m.changes);
  OJson j = OJson::object();
  j["type"] = m.type;
  j["serverId"] = m.serverId;
  j["changes"] = std::move(changes);
  j["timestamp"] = m.timestamp;
  j["viaServerId"] = m.viaServerId;
  return Pack(j);
}

Result<std::string> EncodeMessage(const DbPullMessage& m) {
  OJson versions = OJson::object();
  // The source is a std::map, so the versions are written sorted by server id.
  for (auto& [k, v] : m.serverVersions) versions[k] = v;
  OJson j = OJson::object();
  j["type"] = m.type;
  j["serverId"] = m.serverId;
  j["serverVersions"] = std::move(versions);
  j["timestamp"] = m.timestamp;
  return Pack(j);
}

Result<std::string> EncodeMessage(const PeersPullMessage& m) {
  OJson j = OJson::object();
  j["type"] = m.type;
  j["serverId"] = m.serverId;
  j["timestamp"] = m.timestamp;
  return Pack(j);
}

Result<std::string> EncodeMessage(const PeersPushMessage& m) {
  OJson j = OJson::object();
  j["type"] = m.type;
  j["serverId"] = m.serverId;
  j["peerAddrs"] = m.peerAddrs;
  j["timestamp"] = m.timestamp;
  return Pack(j);
}

// The whole message is unpacked to get at one key, and the decoder chosen afterwards unpacks it
// again. A message without a type yields an empty string, not an error.
Result<std::string> ExtractMessageType(std::string_view bytes) {
  auto j = Unpack(bytes);
  if (!j) return std::unexpected(j.error());
  std::string type;
  TRY(ReadStr(*j, "type", type));
  return type;
}

Result<DbPushMessage> DecodeDbPush(std::string_view bytes) {
  auto j = Unpack(bytes);
  if (!j) return std::unexpected(j.error());
  DbPushMessage m;
  // The struct starts out with its own type name, and ReadStr leaves the target alone when the key
  // is missing. Without clearing, a message with no type would appear to carry the right one.
  m.type.clear();
  TRY(ReadStr(*j, "type", m.type));
  TRY(ReadStr(*j, "serverId", m.serverId));
  TRY(ReadInt(*j, "timestamp", m.timestamp));
  TRY(ReadStrList(*j, "viaServerId", m.viaServerId));
  TRY(ReadChanges(*j, m.changes));
  return m;
}

Result<DbPullMessage> DecodeDbPull(std::string_view bytes) {
  auto j = Unpack(bytes);
  if (!j) return std::unexpected(j.error());
  DbPullMessage m;
  m.type.clear();
  TRY(ReadStr(*j, "type", m.type));
  TRY(ReadStr(*j, "serverId", m.serverId));
  TRY(ReadInt(*j, "timestamp", m.timestamp));
  if (auto it = j->find("serverVersions"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("field serverVersions: expected a map");
    for (auto& [k, v] : it->items()) {
      int64_t n = 0;
      // Each value is wrapped in a small map so that ReadInt's rules apply to it too: nil becomes
      // 0, and an integer above the int64 range fails.
      json one = json::object({{"v", v}});
      TRY(ReadInt(one, "v", n));
      m.serverVersions[k] = n;
    }
  }
  return m;
}

Result<PeersPullMessage> DecodePeersPull(std::string_view bytes) {
  auto j = Unpack(bytes);
  if (!j) return std::unexpected(j.error());
  PeersPullMessage m;
  m.type.clear();
  TRY(ReadStr(*j, "type", m.type));
  TRY(ReadStr(*j, "serverId", m.serverId));
  TRY(ReadInt(*j, "timestamp", m.timestamp));
  return m;
}

Result<PeersPushMessage> DecodePeersPush(std::string_view bytes) {
  auto j = Unpack(bytes);
  if (!j) return std::unexpected(j.error());
  PeersPushMessage m;
  m.type.clear();
  TRY(ReadStr(*j, "type", m.type));
  TRY(ReadStr(*j, "serverId", m.serverId));
  TRY(ReadStrList(*j, "peerAddrs", m.peerAddrs));
  TRY(ReadInt(*j, "timestamp", m.timestamp));
  return m;
}

// The stage decides the body. Stage 4, for example, writes type, serverId, stage, keys and
// timestamp, even if other fields of m are filled in.
Result<std::string> EncodeMessage(const DbSyncMessage& m) {
  OJson j = OJson::object();
  j["type"] = m.type;
  j["serverId"] = m.serverId;
  j["stage"] = m.stage;
  switch (m.stage) {
    case 1:
      // Goes out signed: a digest with its top bit set becomes a negative integer. Written as
      // unsigned, the same bits would exceed ReadInt's limit and be refused.
      j["root"] = m.root;
      j["count"] = m.count;
      break;
    case 2:
      j["root"] = m.root;
      j["count"] = m.count;
      j["digests"] = Bin(m.digests);
      break;
    case 3: {
      j["buckets"] = m.buckets;
      OJson entries = OJson::array();
      for (auto& e : m.entries) {
        OJson x = OJson::object();
        x["key"] = e.key;
        x["timestamp"] = e.timestamp;
        x["serverId"] = e.serverId;
        if (e.deleted) x["deleted"] = true;
        entries.push_back(std::move(x));
      }
      j["entries"] = std::move(entries);
      break;
    }
    case 4:
      j["keys"] = m.keys;
      break;
    case 5:
      j["changes"] = ChangesJson(m.changes);
      break;
    // Stage 0, the struct's default, ends up here, so a sender has to set the stage first.
    default:
      return Failf("db_sync: unknown stage {}", m.stage);
  }
  j["timestamp"] = m.timestamp;
  return Pack(j);
}

// Reads any field present whatever the stage, so a field belonging to another stage is still
// type-checked and can fail the message. The stage number itself is judged by HandleDbSync.
Result<DbSyncMessage> DecodeDbSync(std::string_view bytes) {
  auto j = Unpack(bytes);
  if (!j) return std::unexpected(j.error());
  DbSyncMessage m;
  m.type.clear();
  TRY(ReadStr(*j, "type", m.type));
  TRY(ReadStr(*j, "serverId", m.serverId));
  TRY(ReadInt(*j, "stage", m.stage));
  TRY(ReadInt(*j, "root", m.root));
  TRY(ReadInt(*j, "count", m.count));
  TRY(ReadStr(*j, "digests", m.digests));
  TRY(ReadInt(*j, "timestamp", m.timestamp));
  TRY(ReadStrList(*j, "keys", m.keys));
  TRY(ReadChanges(*j, m.changes));
  if (auto it = j->find("buckets"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("field buckets: expected an array");
    for (auto& e : *it) {
      // Only the type is checked here; HandleDbSync skips indexes outside its bucket range.
      if (!e.is_number_integer()) return Fail("field buckets: expected integers");
      m.buckets.push_back(e.get<int64_t>());
    }
  }
  if (auto it = j->find("entries"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("field entries: expected an array");
    for (auto& e : *it) {
      if (!e.is_object()) return Fail("field entries: expected maps");
      SyncEntry x;
      TRY(ReadStr(e, "key", x.key));
      TRY(ReadInt(e, "timestamp", x.timestamp));
      TRY(ReadStr(e, "serverId", x.serverId));
      if (auto d = e.find("deleted"); d != e.end() && !d->is_null()) {
        if (!d->is_boolean()) return Fail("field deleted: expected a boolean");
        x.deleted = d->get<bool>();
      }
      m.entries.push_back(std::move(x));
    }
  }
  return m;
}

}  // namespace tolvu::cluster
