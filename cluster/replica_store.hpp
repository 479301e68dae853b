#pragma once
// What replication needs of the local database, and what it needs of the
// membership layer. Both are small so tests can stand in for either.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/membership.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::cluster {

// One stored record as replication sees it (the database's envelope).
struct ReplicaRecord {
  std::string value;
  Time created_at;
  Time updated_at;
  Time deleted_at;
  Time expires_at;
  std::string server_id;
  bool IsTombstone() const { return !deleted_at.IsZero(); }
};

// One received change to apply.
struct ReplicaOp {
  std::string key;
  std::string value;
  Time time;
  std::string server_id;
  std::string operation;  // "set" or "delete"
  Time expires_at;        // zero: no expiry
};

class ReplicaStore {
 public:
  virtual ~ReplicaStore() = default;
  // The stored envelope (tombstones and expired records included); nullopt when never written.
  virtual Result<std::optional<ReplicaRecord>> GetRecord(std::string_view key) = 0;
  // Applies the operations in one durable batch, notifying subscribers as replicated; returns how many were applied.
  virtual Result<int> ApplyBatch(std::span<const ReplicaOp> ops) = 0;
  // Every record, tombstones and expired ones included.
  virtual Status ForEachRecord(const std::function<Status(const std::string& key, const ReplicaRecord&)>& fn) = 0;
};

class ClusterTransport {
 public:
  virtual ~ClusterTransport() = default;
  // Live members, this server included, in the membership layer's order.
  virtual std::vector<Member> Members() = 0;
  // Sends one message to each member at once; one status per member.
  virtual std::vector<Status> SendMany(std::span<const Member> to, std::string_view msg) = 0;
  // Sends msgs[i] to to[i], all at once; one status per member. The default sends them one after another.
  virtual std::vector<Status> SendEach(std::span<const Member> to, std::span<const std::string> msgs) {
    std::vector<Status> out;
    out.reserve(to.size());
    for (size_t i = 0; i < to.size(); ++i) {
      if (i >= msgs.size()) {
        out.push_back(Fail("no message for this member"));
        continue;
      }
      auto one = SendMany(to.subspan(i, 1), msgs[i]);
      out.push_back(one.empty() ? Status(Fail("no status from the transport")) : std::move(one.front()));
    }
    return out;
  }
};

// "" -> "/", a missing leading "/" is added; nothing else changes.
std::string NormalizeReplicaKey(std::string_view key);

}  // namespace tolvu::cluster
