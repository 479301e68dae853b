#pragma once
// Shared helpers for the cluster tests (and the replication fuzz target):
// bounded polling, hex forms of wire bytes, an in-memory replica store and a
// membership delegate that records what it is told.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/membership.hpp"
#include "cluster/replica_store.hpp"
#include "foundation/time.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::cluster::testing {

// Deadline for conditions that normally hold within a second or two: a loaded,
// sanitised run can be many times slower, and only a fault takes this long.
inline constexpr std::chrono::seconds kPatience{30};

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// In-memory store with the database's apply semantics.
struct FakeStore : ReplicaStore {
  std::mutex mu;
  std::map<std::string, ReplicaRecord> records;
  std::vector<std::vector<ReplicaOp>> batches;
  std::function<void()> before_apply;  // runs at the start of ApplyBatch, unlocked

  Result<std::optional<ReplicaRecord>> GetRecord(std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = records.find(std::string(key));
    if (it == records.end()) return std::optional<ReplicaRecord>();
    return std::optional<ReplicaRecord>(it->second);
  }
  Result<int> ApplyBatch(std::span<const ReplicaOp> ops) override {
    if (before_apply) before_apply();
    std::lock_guard lk(mu);
    batches.emplace_back(ops.begin(), ops.end());
    for (auto& op : ops) {
      ReplicaRecord r;
      r.server_id = op.server_id;
      r.updated_at = op.time;
      if (op.operation == "delete") {
        r.deleted_at = op.time;
      } else {
        r.value = op.value;
        r.created_at = Time::Now();
        r.expires_at = op.expires_at;
      }
      records[op.key] = r;
    }
    return static_cast<int>(ops.size());
  }
  Status ForEachRecord(const std::function<Status(const std::string&, const ReplicaRecord&)>& fn) override {
    std::lock_guard lk(mu);
    for (auto& [k, r] : records) {
      if (auto s = fn(k, r); !s) return s;
    }
    return Ok();
  }
  void Put(const std::string& key, std::string value, int64_t t, std::string origin) {
    ReplicaRecord r;
    r.value = std::move(value);
    r.created_at = Time::FromUnixNano(t);
    r.updated_at = Time::FromUnixNano(t);
    r.server_id = std::move(origin);
    records[key] = r;
  }
};

struct RecordingDelegate : MembershipDelegate {
  std::string meta;
  std::mutex mu;
  std::vector<std::string> joins, leaves, updates;
  struct Msg {
    std::string body;
    bool from_member;
    std::string claimed;
  };
  std::vector<Msg> msgs;

  std::string NodeMeta(size_t) override { return meta; }
  void NotifyMsg(std::string_view m, const Member* sender, const std::string& claimed) override {
    std::lock_guard lk(mu);
    msgs.push_back(Msg{std::string(m), sender != nullptr, claimed});
  }
  std::string LocalState(bool) override { return {}; }
  void MergeRemoteState(std::string_view, bool) override {}
  void NotifyJoin(const Member& m) override {
    std::lock_guard lk(mu);
    joins.push_back(m.name);
  }
  void NotifyLeave(const Member& m) override {
    std::lock_guard lk(mu);
    leaves.push_back(m.name);
  }
  void NotifyUpdate(const Member& m) override {
    std::lock_guard lk(mu);
    updates.push_back(m.name);
  }
  template <class F>
  auto With(F f) {
    std::lock_guard lk(mu);
    return f(*this);
  }
};

// Timings tightened so a test cluster detects a failure within about a second
// (suspicion timeout 4 x 200 ms), yet with room for a loaded, sanitised build.
inline void TuneFast(MembershipConfig& c) {
  c.probe_interval = std::chrono::milliseconds(200);
  c.probe_timeout = std::chrono::milliseconds(100);
  c.gossip_interval = std::chrono::milliseconds(20);
  c.push_pull_interval = std::chrono::milliseconds(500);
  c.reconnect_interval = std::chrono::milliseconds(300);
  c.tcp_timeout = std::chrono::seconds(5);
}

inline MembershipConfig FastConfig(std::string name, MembershipDelegate* d, std::string key = {}) {
  MembershipConfig c;
  c.name = std::move(name);
  c.bind_addr = "127.0.0.1";
  c.bind_port = 0;
  TuneFast(c);
  c.secret_key = std::move(key);
  c.delegate = d;
  return c;
}

// A port number free for both TCP and UDP on 127.0.0.1 a moment ago.
// From the tests' shared allocator: a port the kernel would hand out itself
// (bind to 0, then close) can be taken by another test's outgoing connection
// before the node binds it.
inline int FreeGossipPort() { return ::tolvu::test::FreeTcpPort(); }

}  // namespace tolvu::cluster::testing
