#pragma once
// Replication of the database between servers: local changes are batched
// (500 changes or 100 ms) and pushed to a few members drawn at random per
// batch, which apply what is newer than what they hold and relay the batch to
// random members not yet on its path. Whatever a push misses is repaired by a
// periodic exchange with one random member: root digests first, then bucket
// digests, then the versions of the differing buckets, then only the records
// one side lacks or holds older (see repair_index.hpp). Joining servers pull
// everything (tombstones included) and exchange peer addresses.
// The replicator is also the membership layer's callback object; the store and
// the transport it is given must outlive it (or Detach/Stop). Its handlers may
// be called from several threads (one message handled at a time); sends run on
// its own sender threads, the batch timer and the repair on threads of their own.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/membership.hpp"
#include "cluster/repair_index.hpp"
#include "cluster/replica_store.hpp"
#include "cluster/replication_messages.hpp"
#include "foundation/periodic_task.hpp"
#include "foundation/time.hpp"

namespace tolvu::cluster {

// Targets per hop for a cluster of n members (this server included):
// 1 up to 4 members, 2 for five or six, 3 for seven and more.
int RelayFanout(int n);

struct ReplicationOptions {
  std::string server_id;
  size_t batch_size = 500;
  Duration batch_interval = std::chrono::milliseconds(100);
  Duration future_limit = std::chrono::seconds(60);
  // Sends run on these threads, never on a database writer's thread.
  int sender_threads = 4;
  // Batches waiting for a sender; a writer that finds the queue full waits at
  // most one send's time (send_timeout), then the batch is dropped.
  size_t max_queued_sends = 64;
  Duration send_timeout = std::chrono::seconds(10);
  std::function<Time()> clock;  // Time::Now unless a test sets it
  // Repair: every interval (jittered by up to a fifth) one exchange with a
  // random member; 0 turns it off. Versions younger than the grace are left to
  // the push still under way. At most max_buckets differing buckets are
  // compared per exchange, so one exchange stays small however far apart two
  // servers are.
  Duration repair_interval = std::chrono::seconds(1);
  Duration repair_grace = std::chrono::milliseconds(500);
  size_t repair_max_buckets = 16;
};

struct ReplicationStats {
  uint64_t applied_by_push = 0;    // changes applied from pushes, relays and pull answers
  uint64_t applied_by_repair = 0;  // changes applied from repair exchanges
  uint64_t repair_messages_sent = 0;
  uint64_t repair_bytes_sent = 0;  // payload bytes of the repair messages sent
};

class Replicator final : public MembershipDelegate {
 public:
  using NodeMetaFn = std::function<std::string()>;
  using PeerMergeFn = std::function<void(const std::vector<std::string>&)>;

  Replicator(ReplicationOptions opts, ReplicaStore* store, NodeMetaFn meta, PeerMergeFn merge);
  ~Replicator() override;

  // Messages are answered from Attach until Detach. Local changes are queued
  // and joins trigger pulls only while the server holds the cluster (SetHeld;
  // Attach alone holds it unless told otherwise).
  void Attach(std::shared_ptr<ClusterTransport> transport, bool held = true);
  void SetHeld(bool held) { held_ = held; }
  void Detach();
  // Sends what is queued and waits (at most `limit`) for the sends to finish.
  bool Drain(Duration limit);
  // Stops the timer and the senders; queued batches are dropped.
  void Stop();

  // Queues one local change. timestamp_ns 0: the stored record's update time.
  void BroadcastDbPush(std::string_view key, std::string_view value, std::string_view operation, int64_t timestamp_ns,
                       int64_t expires_at_ns = 0);
  void BroadcastDbPull(const Member& m);
  void BroadcastPeersPull(const Member& m);
  void RequestDataFromMembers();
  // Sends one batch to RelayFanout members (synchronously, on the calling thread).
  void FlushDbPushBatch(std::vector<DbChange> batch);

  void HandleDbPull(std::string_view msg, const Member* sender);
  void HandleDbPush(std::string_view msg, const Member* sender);
  void HandlePeersPull(std::string_view msg, const Member* sender);
  void HandlePeersPush(std::string_view msg, const Member* sender);
  void HandleDbSync(std::string_view msg, const Member* sender);
  // Starts one repair exchange with a random member now (the periodic task calls it too).
  void RepairOnce();

  static bool IsStoredValueSane(const ReplicaRecord* r, Time now);

  std::map<std::string, int64_t> VersionVector() const;
  ReplicationStats Stats() const;
  const std::string& server_id() const { return opts_.server_id; }

  // MembershipDelegate
  std::string NodeMeta(size_t limit) override;
  void NotifyMsg(std::string_view msg, const Member* sender, const std::string& claimed_name) override;
  std::string LocalState(bool join) override;
  void MergeRemoteState(std::string_view state, bool join) override;
  void NotifyJoin(const Member& m) override;
  void NotifyLeave(const Member& m) override;
  void NotifyUpdate(const Member& m) override;

 private:
  Time Now() const { return opts_.clock ? opts_.clock() : Time::Now(); }
  std::shared_ptr<ClusterTransport> Transport() const;
  // Enqueues work for the senders; `writer` jobs honour the queue bound.
  bool Enqueue(std::function<void()> job, bool writer);
  void SenderLoop();
  void TimerLoop();
  void TakeBatchLocked(std::vector<DbChange>& out);
  void Relay(const DbPushMessage& msg);
  void SendDirect(const Member& to, std::vector<DbChange> changes);
  struct Collected {
    std::vector<ReplicaOp> ops;
    std::map<std::string, int64_t> latest_by_origin;
  };
  // The changes newer than what is stored here, as operations to apply.
  Collected CollectNewer(const std::vector<DbChange>& changes);
  // Applies in one batch and records the versions; returns the applied count.
  int ApplyOps(const std::vector<ReplicaOp>& ops);
  void RaiseVersions(const std::map<std::string, int64_t>& latest);
  void ObserveLocal(std::string_view key, int64_t timestamp_ns, std::string_view operation);
  bool EnsureIndex();
  void SendSync(const Member& to, const DbSyncMessage& m);
  // Reads the named records and sends them to `to` as repair records.
  void SendRecords(const Member& to, std::vector<std::string> keys);
  std::vector<Member> Shuffled(std::vector<Member> v);

  ReplicationOptions opts_;
  ReplicaStore* store_;
  NodeMetaFn meta_;
  PeerMergeFn merge_;

  mutable std::mutex transport_mu_;
  std::shared_ptr<ClusterTransport> transport_;

  std::mutex pending_mu_;
  std::condition_variable timer_cv_;
  std::vector<DbChange> pending_;
  std::optional<std::chrono::steady_clock::time_point> flush_deadline_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_, space_cv_, idle_cv_;
  std::deque<std::function<void()>> jobs_;
  int running_jobs_ = 0;

  mutable std::mutex version_mu_;
  std::map<std::string, int64_t> version_vector_;

  std::mutex gate_;  // one message handler at a time

  RepairIndex index_;
  std::mutex index_build_mu_;
  std::atomic<bool> index_ready_{false};
  std::mutex rng_mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::atomic<uint64_t> applied_by_push_{0}, applied_by_repair_{0}, repair_messages_{0}, repair_bytes_{0};

  std::unique_ptr<PeriodicTask> repair_task_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tolvu::cluster
