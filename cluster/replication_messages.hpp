#pragma once
// The replication messages exchanged between servers as user messages of
// the membership layer: the four of the push/pull protocol and "db_sync", the
// periodic repair exchange (old servers log it as an unknown type and ignore it). Each is one MessagePack map with
// string keys in the order below; times are nanoseconds since the Unix epoch. Receivers ignore unknown keys, give
// missing keys their zero value and read nil as empty.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::cluster {

struct DbChange {
  std::string key;
  std::string value;      // bin; empty for a delete
  std::string operation;  // "set" or "delete"
  int64_t timestamp = 0;  // update time
  std::string serverId;
  int64_t expiresAt = 0;  // written only when set: 0 is "no expiry"

  bool operator==(const DbChange&) const = default;
};

struct DbPushMessage {
  std::string type = "db_push";
  std::string serverId;
  std::vector<DbChange> changes;
  int64_t timestamp = 0;
  std::vector<std::string> viaServerId;
};

struct DbPullMessage {
  std::string type = "db_pull";
  std::string serverId;
  std::map<std::string, int64_t> serverVersions;
  int64_t timestamp = 0;
};

struct PeersPullMessage {
  std::string type = "peers_pull";
  std::string serverId;
  int64_t timestamp = 0;
};

struct PeersPushMessage {
  std::string type = "peers_push";
  std::string serverId;
  std::vector<std::string> peerAddrs;
  int64_t timestamp = 0;
};

// One record's version in a repair exchange.
struct SyncEntry {
  std::string key;
  int64_t timestamp = 0;
  std::string serverId;
  bool deleted = false;
  bool operator==(const SyncEntry&) const = default;
};

// The repair exchange between two servers, in stages:
//   1 root: the asker's root digest and record count;
//   2 buckets: the answerer's bucket digests (its root differed);
//   3 entries: the asker's entries of the buckets that differ ("buckets" lists them);
//   4 want: keys the answerer holds older or not at all, to be sent as stage 5;
//   5 records: the changes themselves, applied newest-wins and never relayed.
struct DbSyncMessage {
  std::string type = "db_sync";
  std::string serverId;
  int64_t stage = 0;
  int64_t root = 0;  // the 64-bit digest's bits
  int64_t count = 0;
  std::string digests;  // bin: 8 bytes per bucket
  std::vector<int64_t> buckets;
  std::vector<SyncEntry> entries;
  std::vector<std::string> keys;
  std::vector<DbChange> changes;
  int64_t timestamp = 0;
};

Result<std::string> EncodeMessage(const DbPushMessage& m);
Result<std::string> EncodeMessage(const DbPullMessage& m);
Result<std::string> EncodeMessage(const PeersPullMessage& m);
Result<std::string> EncodeMessage(const PeersPushMessage& m);
// Only the fields of its stage are written.
Result<std::string> EncodeMessage(const DbSyncMessage& m);

// Reads only the "type" key.
Result<std::string> ExtractMessageType(std::string_view bytes);

Result<DbPushMessage> DecodeDbPush(std::string_view bytes);
Result<DbPullMessage> DecodeDbPull(std::string_view bytes);
Result<PeersPullMessage> DecodePeersPull(std::string_view bytes);
Result<PeersPushMessage> DecodePeersPush(std::string_view bytes);
Result<DbSyncMessage> DecodeDbSync(std::string_view bytes);

}  // namespace tolvu::cluster
