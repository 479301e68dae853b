/*
 * Spreads local writes to other servers and takes in theirs, the newest version of a key winning.
 * BroadcastDbPush buffers changes until a batch is full or its deadline passes; a sender thread
 * then sends the batch to a few members, which relay it. NotifyMsg handles incoming messages one
 * at a time: changes are filtered by CollectNewer and written by ApplyOps, requests are answered
 * through the job queue. A periodic repair compares version indexes with one random member. The
 * threads run from construction until Stop, and nothing is sent until Attach supplies a transport.
 */
#include "cluster/replicator.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

#include "foundation/log.hpp"

namespace tolvu::cluster {

using SteadyClock = std::chrono::steady_clock;

// Incoming changes and local index entries both pass through here, so "a/b" and "/a/b" count as
// one key when versions are compared.
std::string NormalizeReplicaKey(std::string_view key) {
  if (key.empty()) return "/";
  if (key.front() != '/') return "/" + std::string(key);
  return std::string(key);
}

// How many members one server sends to directly, where n counts this server too. For example, n =
// 4 gives 3 / 2 = 1, n = 5 gives 2, and from n = 7 on the result stays at 3. It is never below 1,
// which SendDealt relies on when it deals out the shares.
int RelayFanout(int n) {
  if (n <= 3) return 1;
  return std::min((n - 1) / 2, 3);
}

namespace {

// A null member means the sender could not be matched to a known one. Suspect members still count
// as live, since they have not been declared failed.
bool IsLive(const Member* m) {
  return m != nullptr && (m->state == MemberState::Alive || m->state == MemberState::Suspect);
}

// Sends `m` to `fanout` of `candidates` (in their order) and deals the
// candidates left over out among those targets as their shares. Each target's
// copy lists in "viaServerId", after the path, every candidate outside its own
// share, so its relays aim only at its share: while the sends succeed, every
// member is aimed at once and no hop spends a send on a member a sibling
// already covers. (Receivers skip the members listed there, so older servers
// relay the same way.) A failed target's share goes on without it: its first
// member becomes the target of the rest. Returns the successful sends.
template <typename OnFail>
int SendDealt(ClusterTransport& t, const DbPushMessage& m, const std::vector<Member>& candidates, int fanout,
              OnFail on_fail) {
  struct Slot {
    size_t target;
    std::vector<size_t> share;  // indexes into candidates
  };
  // Never more targets than candidates. With no candidates k is 0, both loops below do nothing,
  // and the function returns 0.
  const size_t k = std::min(candidates.size(), static_cast<size_t>(std::max(fanout, 0)));
  std::vector<Slot> round;
  for (size_t i = 0; i < k; ++i) round.push_back(Slot{i, {}});
  // Leftovers are dealt in turn. With 7 candidates and a fanout of 3, the targets are 0, 1 and 2
  // and their shares are {3, 6}, {4} and {5}.
  for (size_t i = k; i < candidates.size(); ++i) round[(i - k) % k].share.push_back(i);
  DbPushMessage copy = m;  // one copy of the batch, its list rewritten per target
  const size_t path = copy.viaServerId.size();
  int sent = 0;
  while (!round.empty()) {
    std::vector<Member> to;
    std::vector<std::string> msgs;
    std::vector<Slot> sending;
    for (auto& slot : round) {
      std::vector<bool> own(candidates.size(), false);
      own[slot.target] = true;
      for (size_t i : slot.share) own[i] = true;
      // Cuts the list back to the original path, dropping the names added for the previous target.
      // Without this, one target's exclusions would leak into the next target's copy.
      copy.viaServerId.resize(path);
      for (size_t i = 0; i < candidates.size(); ++i)
        if (!own[i]) copy.viaServerId.push_back(candidates[i].name);
      auto bytes = EncodeMessage(copy);
      if (!bytes) {
        on_fail(candidates[slot.target], bytes.error());
        continue;
      }
      to.push_back(candidates[slot.target]);
      msgs.push_back(std::move(*bytes));
      // Pushed together with to and msgs, so index i means the same target in all three when the
      // results are read.
      sending.push_back(std::move(slot));
    }
    std::vector<Status> res = to.empty() ? std::vector<Status>{} : t.SendEach(to, msgs);
    std::vector<Slot> next;
    for (size_t i = 0; i < sending.size(); ++i) {
      // A missing status counts as a failure, so a short result list cannot leave a share
      // unserved.
      if (i < res.size() && res[i]) {
        ++sent;
        continue;
      }
      on_fail(to[i], i < res.size() ? res[i].error() : Error("no status from the transport"));
      auto& share = sending[i].share;
      // If target 0 with share {3, 6} fails, the next round has target 3 with share {6}. Each
      // retry uses up one member of the share, so the loop ends even when every send fails.
      if (!share.empty()) next.push_back(Slot{share.front(), std::vector<size_t>(share.begin() + 1, share.end())});
    }
    round = std::move(next);
  }
  return sent;
}

// Text for log lines, such as "map[a:1 b:2]", or "map[]" when empty.
std::string MapText(const std::map<std::string, int64_t>& m) {
  std::string out = "map[";
  bool first = true;
  for (auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  return out + "]";
}

// Newest wins; equal times go to the higher origin server id.
bool Newer(int64_t t, const std::string& origin, const ReplicaRecord& stored) {
  int64_t st = stored.updated_at.UnixNano();
  // The comparison is strict: a change with the same time and origin as the stored record is not
  // newer, so receiving it twice applies it once.
  if (t != st) return t > st;
  return origin > stored.server_id;
}

}  // namespace

// Starts the threads before any transport is attached; until then they wait for work. At least one
// sender thread runs even if the option is zero or negative, since otherwise queued jobs would
// never be sent.
Replicator::Replicator(ReplicationOptions opts, ReplicaStore* store, NodeMetaFn meta, PeerMergeFn merge)
    : opts_(std::move(opts)), store_(store), meta_(std::move(meta)), merge_(std::move(merge)) {
  threads_.emplace_back([this] { TimerLoop(); });
  for (int i = 0; i < std::max(1, opts_.sender_threads); ++i) threads_.emplace_back([this] { SenderLoop(); });
  // An interval of zero turns the repair off and leaves repair_task_ null, which is why Stop tests
  // it.
  if (opts_.repair_interval.count() > 0) {
    Duration period = opts_.repair_interval;
    {
      // A period of its own per server (up to a fifth longer) keeps servers
      // started together from exchanging in lockstep.
      std::uniform_int_distribution<int64_t> d(0, period.count() / 5);
      // With an interval of 60 seconds, the period ends up between 60 and 72 seconds.
      period += Duration(d(rng_));
    }
    repair_task_ = std::make_unique<PeriodicTask>(period, [this] { RepairOnce(); });
    repair_task_->Start();
  }
}

Replicator::~Replicator() { Stop(); }

// With held false, incoming messages are still handled, but this server starts nothing by itself:
// local pushes, requests for data and repair rounds check held_ and return.
void Replicator::Attach(std::shared_ptr<ClusterTransport> transport, bool held) {
  std::lock_guard lk(transport_mu_);
  transport_ = std::move(transport);
  held_ = held;
}

void Replicator::Detach() {
  std::lock_guard lk(transport_mu_);
  transport_.reset();
  held_ = false;
}

// Hands out a shared owner, so a send in progress keeps its transport alive across a Detach, and
// transport_mu_ is not held during network calls.
std::shared_ptr<ClusterTransport> Replicator::Transport() const {
  std::lock_guard lk(transport_mu_);
  return transport_;
}

// The flag is set first, then every waiter is woken, and only then are the threads joined; joining
// earlier would wait for threads still asleep. It must not run on one of these threads, since a
// thread cannot join itself.
void Replicator::Stop() {
  // Only the first call does the work. A second one returns at once, perhaps before the first has
  // finished joining.
  if (stopping_.exchange(true)) return;
  {
    // The timer thread checks the flag under this lock: taking it here means
    // it is either before its check or already waiting, never in between.
    std::lock_guard lk(pending_mu_);
  }
  timer_cv_.notify_all();
  if (repair_task_) repair_task_->Stop();
  {
    std::lock_guard lk(jobs_mu_);
    // Jobs not yet started are discarded, while a running one is allowed to finish. Call Drain
    // first if waiting changes should still go out.
    jobs_.clear();
  }
  jobs_cv_.notify_all();
  space_cv_.notify_all();
  idle_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (repair_task_) repair_task_->Join();
  Detach();
}

// Queues a job for the sender threads; false means it was dropped. Only writer jobs respect the
// queue limit, which slows local writes down when sending lags. Other callers skip it because some
// run on sender threads themselves, as SendSync does from SendRecords: if those waited for room,
// nobody might be left to make it.
bool Replicator::Enqueue(std::function<void()> job, bool writer) {
  std::unique_lock lk(jobs_mu_);
  if (stopping_) return false;
  if (writer && jobs_.size() >= opts_.max_queued_sends) {
    // False here means the timeout passed with the queue still full. The changes remain in the
    // local store and index, so a later repair can still deliver them.
    if (!space_cv_.wait_for(lk, opts_.send_timeout,
                            [&] { return stopping_ || jobs_.size() < opts_.max_queued_sends; })) {
      LogWarn("Dropping Db push batch: {} batches already wait to be sent", jobs_.size());
      return false;
    }
    if (stopping_) return false;
  }
  jobs_.push_back(std::move(job));
  jobs_cv_.notify_one();
  return true;
}

void Replicator::SenderLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(jobs_mu_);
      jobs_cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Counted under the same lock as the pop. Otherwise Drain could see an empty queue and no
      // running job while this one was about to start.
      ++running_jobs_;
    }
    space_cv_.notify_one();
    // An exception leaving the thread would end the process. Catching it also makes sure the
    // running count below goes down again.
    try {
      job();
    } catch (const std::exception& e) {
      LogError("Replication send failed: {}", e.what());
    }
    {
      std::lock_guard lk(jobs_mu_);
      --running_jobs_;
    }
    idle_cv_.notify_all();
  }
}

// The caller holds pending_mu_ and passes an empty vector. The deadline is cleared along with the
// buffer, so a deadline never outlives the changes it was set for.
void Replicator::TakeBatchLocked(std::vector<DbChange>& out) {
  out.swap(pending_);
  pending_.clear();
  pending_.reserve(opts_.batch_size);
  flush_deadline_.reset();
}

// Flushes a batch that did not fill up in time. Without a deadline it sleeps until the first
// change sets one; with one it sleeps until that time, or until the batch is taken elsewhere.
void Replicator::TimerLoop() {
  std::unique_lock lk(pending_mu_);
  while (!stopping_) {
    if (!flush_deadline_) {
      timer_cv_.wait(lk, [&] { return stopping_ || flush_deadline_.has_value(); });
      continue;
    }
    // True means stopping, or that the batch was already taken, so the loop starts over. False
    // means the time is up and the changes are still here.
    if (timer_cv_.wait_until(lk, *flush_deadline_, [&] { return stopping_ || !flush_deadline_; })) continue;
    // The deadline passed with the buffer still waiting.
    std::vector<DbChange> batch;
    TakeBatchLocked(batch);
    if (batch.empty()) continue;
    // Released before queueing so that writers can keep adding changes, then taken again because
    // the loop's checks and waits need it.
    lk.unlock();
    Enqueue([this, b = std::move(batch)]() mutable { FlushDbPushBatch(std::move(b)); }, false);
    lk.lock();
  }
}

// Sends what is buffered and waits until the queue is empty and no job is running. Jobs queued by
// a running job are covered too, because they enter the queue before that job's count drops.
// Returns false when the limit runs out, and true if the replicator is stopping.
bool Replicator::Drain(Duration limit) {
  std::vector<DbChange> batch;
  {
    std::lock_guard lk(pending_mu_);
    TakeBatchLocked(batch);
  }
  if (!batch.empty()) Enqueue([this, b = std::move(batch)]() mutable { FlushDbPushBatch(std::move(b)); }, false);
  std::unique_lock lk(jobs_mu_);
  return idle_cv_.wait_for(lk, limit, [&] { return stopping_ || (jobs_.empty() && running_jobs_ == 0); });
}

// Entry point for a local write. It records the version in the repair index, then buffers the
// change for the next batch. A timestamp of 0 means "look it up": the stored record's time is
// used, or the current time if there is none.
void Replicator::BroadcastDbPush(std::string_view key, std::string_view value, std::string_view operation,
                                 int64_t timestamp_ns, int64_t expires_at_ns) {
  if (timestamp_ns == 0) {
    // The stored record's time, so every replica stores the same update time.
    if (store_ != nullptr) {
      if (auto r = store_->GetRecord(key); r && *r) timestamp_ns = (*r)->updated_at.UnixNano();
    }
    if (timestamp_ns == 0) timestamp_ns = Now().UnixNano();
  }
  // Also while no cluster is held: the repair then offers this write later.
  ObserveLocal(key, timestamp_ns, operation);
  auto t = Transport();
  if (!t || !held_ || stopping_) return;
  if (t->Members().empty()) return;
  DbChange c{std::string(key), std::string(value), std::string(operation),
             timestamp_ns,     opts_.server_id,    expires_at_ns};
  std::vector<DbChange> batch;
  {
    std::lock_guard lk(pending_mu_);
    pending_.push_back(std::move(c));
    if (pending_.size() >= opts_.batch_size) {
      // The writer that fills the batch takes it, so the buffer never holds more than one batch.
      TakeBatchLocked(batch);
    } else if (!flush_deadline_ && pending_.size() == 1) {
      // Only the first change of a batch sets the deadline. Later ones do not push it back, so a
      // steady trickle of writes cannot delay the batch forever.
      flush_deadline_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(opts_.batch_interval);
      timer_cv_.notify_all();
    }
  }
  if (!batch.empty()) {
    timer_cv_.notify_all();
    // Done outside pending_mu_, as a writer may wait here up to send_timeout for room in the
    // queue.
    Enqueue([this, b = std::move(batch)]() mutable { FlushDbPushBatch(std::move(b)); }, true);
  }
}

// Runs on a sender thread and looks up the members at that moment, not when the changes were made.
// A lone server drops the batch, since there is nobody to send it to.
void Replicator::FlushDbPushBatch(std::vector<DbChange> batch) {
  auto t = Transport();
  if (!t) return;
  auto members = t->Members();
  if (members.size() <= 1) return;
  DbPushMessage m;
  m.serverId = opts_.server_id;
  m.timestamp = Now().UnixNano();
  // The path starts with this server, so no relay sends the batch back to it.
  m.viaServerId = {opts_.server_id};
  const size_t n = batch.size();
  m.changes = std::move(batch);
  // A trial encoding: a batch that cannot be encoded is reported once here, and not once per
  // target in SendDealt.
  if (auto bytes = EncodeMessage(m); !bytes) {
    LogError("Failed to marshal Db push batch: {}", bytes.error());
    return;
  }
  std::vector<Member> candidates;
  for (auto& mem : members) {
    if (mem.name != opts_.server_id) candidates.push_back(mem);
  }
  // Drawn afresh per batch, so no member is left out of every first hop for long.
  candidates = Shuffled(std::move(candidates));
  int sent = SendDealt(
      *t, m, candidates, RelayFanout(static_cast<int>(members.size())),
      [](const Member& to, const auto& err) { LogWarn("Failed to send Db push batch to {}: {}", to.name, err); });
  LogDebug("Sent Db batch broadcast: {} changes to {}/{} cluster members (relay mode)", n, sent, members.size() - 1);
}

void Replicator::NotifyMsg(std::string_view msg, const Member* sender, const std::string& claimed_name) {
  auto type = ExtractMessageType(msg);
  if (!type) {
    LogError("Failed to extract message type: {}", type.error());
    return;
  }
  // Handlers run one at a time, so the versions CollectNewer compares cannot be changed by another
  // message before ApplyOps writes. Slow sends are queued as jobs and do not hold this lock.
  std::lock_guard gate(gate_);
  if (*type == "db_pull") {
    HandleDbPull(msg, sender);
  } else if (*type == "db_push") {
    HandleDbPush(msg, sender);
  } else if (*type == "peers_pull") {
    HandlePeersPull(msg, sender);
  } else if (*type == "peers_push") {
    HandlePeersPush(msg, sender);
  } else if (*type == "db_sync") {
    HandleDbSync(msg, sender);
  } else {
    LogWarn("Unknown message type: {}", *type);
  }
  (void)claimed_name;
}

void Replicator::HandleDbPush(std::string_view bytes, const Member* sender) {
  auto msg = DecodeDbPush(bytes);
  if (!msg) {
    LogError("Failed to unmarshal Db push: {}", msg.error());
    return;
  }
  if (!IsLive(sender)) {
    LogWarn("Refusing Db push from {}: the sender is not a cluster member", msg->serverId);
    return;
  }
  if (store_ == nullptr) return;
  // This server is on the path already taken, or a sibling target covers it.
  if (std::find(msg->viaServerId.begin(), msg->viaServerId.end(), opts_.server_id) != msg->viaServerId.end()) {
    LogDebug("Ignoring Db push that already went through this node");
    return;
  }
  LogDebug("handleDbPush: processing {} changes from {} (originator: {}), we are: {}", msg->changes.size(),
           msg->serverId, msg->serverId, opts_.server_id);
  auto collected = CollectNewer(msg->changes);
  // Saved for the log line below, because the message is moved into the relay job.
  const std::string push_origin = msg->serverId;
  const size_t received = msg->changes.size();
  int applied = 0;
  // Only a push that brings something new is relayed. This is what ends the spread: a server
  // receiving the same batch again finds nothing newer and stays silent. What it relays is the
  // whole message, not just the newer changes.
  if (!collected.ops.empty()) {
    // Relayed before the write and from a sender thread: neither the write
    // nor a slow member adds to every later hop.
    Enqueue([this, m = std::move(*msg)] { Relay(m); }, false);
    applied = ApplyOps(collected.ops);
    applied_by_push_ += static_cast<uint64_t>(applied);
  }
  RaiseVersions(collected.latest_by_origin);
  LogDebug("Received Db push from {}: {} changes, applied {}, version vector now: {}", push_origin, received, applied,
           MapText(collected.latest_by_origin));
}

// Picks out the changes worth writing, at most one per key, together with the highest time seen
// for each origin. It reads the store but changes nothing; the caller applies the result.
Replicator::Collected Replicator::CollectNewer(const std::vector<DbChange>& changes) {
  Collected out;
  const Time now = Now();
  const int64_t limit = now.UnixNano() + opts_.future_limit.count();
  std::unordered_map<std::string, size_t> op_index;  // key -> position in ops
  for (auto& c : changes) {
    const std::string key = NormalizeReplicaKey(c.key);
    if (c.operation != "set" && c.operation != "delete") {
      LogWarn("Unknown Db operation: {}", c.operation);
      continue;
    }
    std::optional<ReplicaRecord> stored;
    if (auto r = store_->GetRecord(key); r) stored = std::move(*r);
    if (c.serverId == opts_.server_id && stored) {
      // Our own write coming back. (Without a record we lost it and take it back.)
      LogDebug("  Skipping change for key {} (our own origin)", c.key);
      continue;
    }
    // Under newest-wins, a time far ahead would beat every real write to the key until the clocks
    // caught up with it.
    if (c.timestamp > limit) {
      LogWarn("Rejecting Db change for key {}: timestamp in future", c.key);
      continue;
    }
    // Raised before the newness test, so a change we already hold still counts as seen from its
    // origin.
    auto& lv = out.latest_by_origin[c.serverId];
    lv = std::max(lv, c.timestamp);
    if (stored && !Newer(c.timestamp, c.serverId, *stored)) continue;
    // A delete carries neither value nor expiry, whatever the message contained.
    ReplicaOp op{key,
                 c.operation == "set" ? c.value : std::string(),
                 Time::FromUnixNano(c.timestamp),
                 c.serverId,
                 c.operation,
                 c.operation == "set" && c.expiresAt != 0 ? Time::FromUnixNano(c.expiresAt) : Time()};
    if (auto it = op_index.find(key); it != op_index.end()) {
      // The same key twice in one batch: keep the newer change.
      auto& prev = out.ops[it->second];
      ReplicaRecord as_stored;
      as_stored.updated_at = prev.time;
      as_stored.server_id = prev.server_id;
      // If "/a" arrives with times 10 and 12 in one batch, the single operation for it ends up
      // with time 12, in either order.
      if (Newer(c.timestamp, c.serverId, as_stored)) prev = std::move(op);
      continue;
    }
    op_index[key] = out.ops.size();
    out.ops.push_back(std::move(op));
  }
  return out;
}

// Writes the batch, then records the new versions in the index. The order matters: if the write
// fails, the index still shows the old versions, so the next repair finds the difference and
// offers the records again.
int Replicator::ApplyOps(const std::vector<ReplicaOp>& ops) {
  if (ops.empty()) return 0;
  auto r = store_->ApplyBatch(ops);
  if (!r) {
    LogError("Failed to apply batch operations: {}", r.error());
    return 0;
  }
  for (auto& op : ops) {
    (void)index_.Observe(op.key, RecordVersion{op.time.UnixNano(), op.server_id, op.operation == "delete"});
  }
  return *r;
}

// Entries only ever rise. An origin not seen before starts at 0.
void Replicator::RaiseVersions(const std::map<std::string, int64_t>& latest) {
  if (latest.empty()) return;
  std::lock_guard lk(version_mu_);
  for (auto& [origin, v] : latest) {
    auto& cur = version_vector_[origin];
    if (v > cur) {
      LogDebug("Updated version vector: {} = {} (was {})", origin, v, cur);
      cur = v;
    }
  }
}

// Passes a received batch on to members its path does not name. Take servers A to E with A
// sending: B gets share D and C gets share E, so B's copy lists A, C and E. B adds itself and is
// left with D as its only candidate.
void Replicator::Relay(const DbPushMessage& msg) {
  auto t = Transport();
  if (!t) return;
  auto members = t->Members();
  // With two members, the only other one is the server that sent us the batch.
  if (members.size() <= 2) return;
  DbPushMessage fwd = msg;
  fwd.viaServerId.push_back(opts_.server_id);
  if (auto bytes = EncodeMessage(fwd); !bytes) {
    LogDebug("Failed to marshal forward: {}", bytes.error());
    return;
  }
  std::vector<Member> candidates;
  for (auto& m : members) {
    if (m.name == opts_.server_id) continue;
    if (std::find(fwd.viaServerId.begin(), fwd.viaServerId.end(), m.name) != fwd.viaServerId.end()) continue;
    candidates.push_back(m);
  }
  candidates = Shuffled(std::move(candidates));
  int sent = SendDealt(
      *t, fwd, candidates, RelayFanout(static_cast<int>(members.size())),
      [](const Member& to, const auto& err) { LogDebug("Failed to forward Db push to {}: {}", to.name, err); });
  if (sent > 0) {
    LogDebug("Gossiped Db push ({} changes) to {} members, processed by: [{}]", fwd.changes.size(), sent,
             fmt::join(fwd.viaServerId, " "));
  }
}

// A record is odd if it was updated more than 60 seconds ahead of now, or before it was created.
// The result only feeds a warning count: HandleDbPull sends such records anyway.
bool Replicator::IsStoredValueSane(const ReplicaRecord* r, Time now) {
  if (r == nullptr) return true;
  if (r->updated_at > now.Add(std::chrono::seconds(60))) return false;
  if (r->updated_at < r->created_at) return false;
  return true;
}

// Answers with every record in the store. The versions in the request are logged but do not narrow
// the answer; the asker's CollectNewer sorts out what it already has.
void Replicator::HandleDbPull(std::string_view bytes, const Member* sender) {
  auto msg = DecodeDbPull(bytes);
  if (!msg) {
    LogError("Failed to unmarshal Db pull: {}", msg.error());
    return;
  }
  LogDebug("Processing Db pull request from {}", msg->serverId);
  LogDebug("Received Db pull request from {} with versions: {}", msg->serverId, MapText(msg->serverVersions));
  // A member we hold as failed may ask as it comes back: answer it as well.
  if (sender == nullptr || sender->name != msg->serverId || sender->state == MemberState::Left) {
    LogWarn("Requesting server {} not found in cluster members", msg->serverId);
    return;
  }
  if (store_ == nullptr) return;
  const Time now = Now();
  int insane = 0;
  std::vector<DbChange> changes;
  auto st = store_->ForEachRecord([&](const std::string& key, const ReplicaRecord& r) -> Status {
    if (!IsStoredValueSane(&r, now)) ++insane;
    DbChange c;
    c.key = key;
    // A record without an origin is reported as ours. The index and SendRecords use the same
    // fallback, so one record shows the same version on every path.
    c.serverId = r.server_id.empty() ? opts_.server_id : r.server_id;
    if (r.IsTombstone()) {
      c.operation = "delete";
      // Deletes are ordered by update time as well, because Newer compares updated_at and not
      // deleted_at.
      c.timestamp = r.updated_at.UnixNano();
    } else {
      c.operation = "set";
      c.value = r.value;
      c.timestamp = r.updated_at.UnixNano();
      c.expiresAt = r.expires_at.IsZero() ? 0 : r.expires_at.UnixNano();
    }
    changes.push_back(std::move(c));
    return Ok();
  });
  if (!st) {
    LogError("Failed to get keys for Db pull: {}", st.error());
    return;
  }
  LogDebug("Db pull from {}: sending ALL {} keys (bypassing version vector for debugging)", msg->serverId,
           changes.size());
  if (insane > 0) {
    LogWarn("Detected {} keys with corrupted metadata during pull, including them anyway to prevent data loss", insane);
  }
  if (changes.empty()) {
    LogDebug("No new changes to send to {} (all versions up to date)", msg->serverId);
    return;
  }
  LogDebug("Broadcasting {} changes in response to Db pull from {}", changes.size(), msg->serverId);
  // The member is copied, since the job runs after this handler has returned and its sender
  // pointer may be gone.
  Enqueue([this, to = *sender, c = std::move(changes)]() mutable { SendDirect(to, std::move(c)); }, false);
}

// A pull answer goes straight to the asker in ordinary batches. Every other
// member is listed as already passed, so the asker applies it without
// relaying the whole database on.
void Replicator::SendDirect(const Member& to, std::vector<DbChange> changes) {
  auto t = Transport();
  if (!t) return;
  std::vector<std::string> via{opts_.server_id};
  for (auto& m : t->Members()) {
    if (m.name != opts_.server_id && m.name != to.name) via.push_back(m.name);
  }
  // With 250 changes and a batch_size of 100, this sends messages of 100, 100 and 50. The step
  // relies on batch_size being at least 1.
  for (size_t off = 0; off < changes.size() && !stopping_; off += opts_.batch_size) {
    DbPushMessage m;
    m.serverId = opts_.server_id;
    m.timestamp = Now().UnixNano();
    m.viaServerId = via;
    size_t end = std::min(changes.size(), off + opts_.batch_size);
    m.changes.assign(std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(off)),
                     std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(end)));
    auto bytes = EncodeMessage(m);
    if (!bytes) {
      LogError("Failed to marshal Db push batch: {}", bytes.error());
      return;
    }
    auto res = t->SendMany(std::span<const Member>(&to, 1), *bytes);
    // The first failure ends the answer; batches already sent stay applied at the asker.
    if (!res[0]) {
      LogWarn("Failed to send Db push batch to {}: {}", to.name, res[0].error());
      return;
    }
  }
}

// Despite its name, it asks just the given member. The versions are copied under their lock, and
// the job holds its own reference to the transport.
void Replicator::BroadcastDbPull(const Member& member) {
  auto t = Transport();
  if (!t) return;
  DbPullMessage m;
  m.serverId = opts_.server_id;
  {
    std::lock_guard lk(version_mu_);
    m.serverVersions = version_vector_;
  }
  m.timestamp = Now().UnixNano();
  auto bytes = EncodeMessage(m);
  if (!bytes) {
    LogError("Failed to marshal Db pull: {}", bytes.error());
    return;
  }
  Enqueue(
      [t, member, b = std::move(*bytes), v = m.serverVersions] {
        auto res = t->SendMany(std::span<const Member>(&member, 1), b);
        if (!res[0]) {
          LogWarn("Failed to send Db pull to {}: {}", member.name, res[0].error());
        } else {
          LogDebug("Sent Db pull to {} with version vector: {}", member.name, MapText(v));
        }
      },
      false);
}

void Replicator::BroadcastPeersPull(const Member& member) {
  auto t = Transport();
  if (!t) return;
  PeersPullMessage m;
  m.serverId = opts_.server_id;
  m.timestamp = Now().UnixNano();
  auto bytes = EncodeMessage(m);
  if (!bytes) {
    LogError("Failed to marshal peers pull: {}", bytes.error());
    return;
  }
  Enqueue(
      [t, member, b = std::move(*bytes)] {
        auto res = t->SendMany(std::span<const Member>(&member, 1), b);
        if (!res[0]) {
          LogWarn("Failed to send peers pull to {}: {}", member.name, res[0].error());
        } else {
          LogDebug("Sent peers pull to {}", member.name);
        }
      },
      false);
}

// Asks the first few other members in membership order, up to the relay fanout: with 7 members,
// three are asked. One full answer is enough for the data, so asking everyone would only multiply
// whole-database replies.
void Replicator::RequestDataFromMembers() {
  auto t = Transport();
  if (!t || !held_) return;
  auto members = t->Members();
  if (members.size() <= 1) return;
  const int fanout = RelayFanout(static_cast<int>(members.size()));
  LogDebug("Requesting data from {}/{} cluster members", fanout, members.size() - 1);
  int asked = 0;
  for (auto& m : members) {
    if (asked >= fanout) break;
    // Skipping ourselves does not use up one of the requests.
    if (m.name == opts_.server_id) continue;
    BroadcastDbPull(m);
    BroadcastPeersPull(m);
    ++asked;
  }
}

// Replies with the addresses of all members but this server, which puts its own name in the reply
// instead. The asker must be the member it claims to be and must not have left, but one held as
// failed is still answered.
void Replicator::HandlePeersPull(std::string_view bytes, const Member* sender) {
  auto msg = DecodePeersPull(bytes);
  if (!msg) {
    LogError("Failed to unmarshal peers pull: {}", msg.error());
    return;
  }
  auto t = Transport();
  std::optional<Member> asker;
  std::vector<std::string> addrs;
  if (t) {
    for (auto& m : t->Members()) {
      if (m.name != opts_.server_id) addrs.push_back(m.Address());
    }
  }
  if (sender != nullptr && sender->name == msg->serverId && sender->state != MemberState::Left) asker = *sender;
  if (!t || !asker) {
    LogWarn("Requesting server {} not found in cluster members", msg->serverId);
    return;
  }
  PeersPushMessage reply;
  reply.serverId = opts_.server_id;
  reply.peerAddrs = std::move(addrs);
  reply.timestamp = Now().UnixNano();
  auto out = EncodeMessage(reply);
  if (!out) {
    LogError("Failed to marshal peers push: {}", out.error());
    return;
  }
  Enqueue(
      [t, to = *asker, b = std::move(*out), n = reply.peerAddrs.size()] {
        auto res = t->SendMany(std::span<const Member>(&to, 1), b);
        if (!res[0]) {
          LogWarn("Failed to send peers push to {}: {}", to.name, res[0].error());
        } else {
          LogDebug("Sent peer list to {} ({} peers)", to.name, n);
        }
      },
      false);
}

void Replicator::HandlePeersPush(std::string_view bytes, const Member* sender) {
  auto msg = DecodePeersPush(bytes);
  if (!msg) {
    LogError("Failed to unmarshal peers push: {}", msg.error());
    return;
  }
  if (!IsLive(sender)) {
    LogWarn("Refusing peer list from {}: the sender is not a cluster member", msg->serverId);
    return;
  }
  if (msg->peerAddrs.empty()) {
    LogDebug("Received empty peer list from {}", msg->serverId);
    return;
  }
  LogDebug("Received peer list from {} ({} peers)", msg->serverId, msg->peerAddrs.size());
  // Called with gate_ held, so other incoming messages wait until the merge returns.
  if (merge_) merge_(msg->peerAddrs);
}

std::map<std::string, int64_t> Replicator::VersionVector() const {
  std::lock_guard lk(version_mu_);
  return version_vector_;
}

// Metadata longer than the limit is cut to that many bytes. Without a callback it is empty.
std::string Replicator::NodeMeta(size_t limit) {
  std::string m = meta_ ? meta_() : std::string();
  if (m.size() > limit) m.resize(limit);
  return m;
}

// Nothing travels in the membership layer's own state exchange; records and peer lists move only
// through the messages handled above.
std::string Replicator::LocalState(bool) { return {}; }
void Replicator::MergeRemoteState(std::string_view, bool) {}

void Replicator::NotifyJoin(const Member& m) {
  LogDebug("Node joined cluster: {} ({}:{})", m.name, m.addr, m.port);
  // Reports made while the cluster is being built only log.
  const bool held = held_ && Transport();
  // On our own join we have everything to catch up on, so several members are asked. When another
  // server joins, only that one is asked, as it may hold writes we lack.
  if (m.name == opts_.server_id) {
    LogDebug("This server joined cluster, requesting data from cluster members");
    if (held) RequestDataFromMembers();
    return;
  }
  LogDebug("Other server joined, sending DbPull to: {}", m.name);
  if (!held) return;
  BroadcastDbPull(m);
  BroadcastPeersPull(m);
}

void Replicator::NotifyLeave(const Member& m) { LogDebug("Node left cluster: {}", m.name); }
void Replicator::NotifyUpdate(const Member& m) { LogDebug("Node updated: {}", m.name); }

// The counters are read one after another, so they may differ slightly from a single moment in
// time.
ReplicationStats Replicator::Stats() const {
  return ReplicationStats{applied_by_push_.load(), applied_by_repair_.load(), repair_messages_.load(),
                          repair_bytes_.load()};
}

// Works on its own copy. The lock is needed because the generator is shared by the sender, repair
// and message-handling threads.
std::vector<Member> Replicator::Shuffled(std::vector<Member> v) {
  std::lock_guard lk(rng_mu_);
  std::shuffle(v.begin(), v.end(), rng_);
  return v;
}

// Notes a local write in the repair index under this server's id, even when the write is never
// pushed.
void Replicator::ObserveLocal(std::string_view key, int64_t timestamp_ns, std::string_view operation) {
  (void)index_.Observe(NormalizeReplicaKey(key), RecordVersion{timestamp_ns, opts_.server_id, operation == "delete"});
}

// The index starts from one scan of the store; writes observed meanwhile are
// merged newest-wins, so the scan needs no lock against them.
bool Replicator::EnsureIndex() {
  if (index_ready_) return true;
  if (store_ == nullptr) return false;
  std::lock_guard lk(index_build_mu_);
  // Checked again under the lock, since another thread may have finished the scan while this one
  // waited.
  if (index_ready_) return true;
  auto st = store_->ForEachRecord([&](const std::string& key, const ReplicaRecord& r) -> Status {
    // A failed status breaks off the scan, so Stop need not wait for a large database to be read
    // through.
    if (stopping_) return Fail("stopping");
    (void)index_.Observe(key, RecordVersion{r.updated_at.UnixNano(),
                                            r.server_id.empty() ? opts_.server_id : r.server_id, r.IsTombstone()});
    return Ok();
  });
  if (!st) {
    if (!stopping_) LogWarn("Replication repair: cannot read the database: {}", st.error());
    return false;
  }
  LogDebug("Replication repair: indexed {} records", index_.Size());
  // Set only after a complete scan. A failed one is tried again on the next call, and what it
  // already added does no harm because entries merge.
  index_ready_ = true;
  return true;
}

// Opens a repair round by sending our root digest and record count to one random member that is
// fully alive. Suspect members are passed over here, though their messages are accepted.
void Replicator::RepairOnce() {
  auto t = Transport();
  if (!t || !held_ || stopping_ || store_ == nullptr) return;
  std::vector<Member> others;
  for (auto& m : t->Members()) {
    if (m.name != opts_.server_id && m.state == MemberState::Alive) others.push_back(m);
  }
  if (others.empty() || !EnsureIndex()) return;
  others = Shuffled(std::move(others));
  DbSyncMessage m;
  m.serverId = opts_.server_id;
  m.stage = 1;
  m.root = static_cast<int64_t>(index_.Root());
  m.count = static_cast<int64_t>(index_.Size());
  SendSync(others.front(), m);
}

// Stamps a copy with the current time and queues it. The message and byte counters rise at
// queueing, whether or not the send succeeds later.
void Replicator::SendSync(const Member& to, const DbSyncMessage& in) {
  auto t = Transport();
  if (!t) return;
  DbSyncMessage m = in;
  m.timestamp = Now().UnixNano();
  auto bytes = EncodeMessage(m);
  if (!bytes) {
    LogError("Failed to marshal Db sync: {}", bytes.error());
    return;
  }
  ++repair_messages_;
  repair_bytes_ += bytes->size();
  Enqueue(
      [t, to, b = std::move(*bytes), stage = m.stage] {
        auto res = t->SendMany(std::span<const Member>(&to, 1), b);
        if (!res[0]) LogDebug("Failed to send Db sync (stage {}) to {}: {}", stage, to.name, res[0].error());
      },
      false);
}

// Sends the current records for the given keys as stage 5 messages. They are read on the sender
// thread, so a key rewritten since the comparison goes out in its latest form, and the handler is
// not held up.
void Replicator::SendRecords(const Member& to, std::vector<std::string> keys) {
  Enqueue(
      [this, to, keys = std::move(keys)] {
        std::vector<DbChange> changes;
        auto flush = [&] {
          if (changes.empty()) return;
          DbSyncMessage m;
          m.serverId = opts_.server_id;
          m.stage = 5;
          m.changes = std::move(changes);
          // A moved-from vector has no guaranteed contents, so it is cleared before being filled
          // again.
          changes.clear();
          SendSync(to, m);
        };
        for (auto& key : keys) {
          if (stopping_) return;
          auto r = store_->GetRecord(key);
          // Keys that cannot be read or no longer have a record are skipped; the others still go
          // out.
          if (!r || !*r) continue;
          const ReplicaRecord& rec = **r;
          DbChange c;
          c.key = key;
          c.serverId = rec.server_id.empty() ? opts_.server_id : rec.server_id;
          c.timestamp = rec.updated_at.UnixNano();
          if (rec.IsTombstone()) {
            c.operation = "delete";
          } else {
            c.operation = "set";
            c.value = rec.value;
            c.expiresAt = rec.expires_at.IsZero() ? 0 : rec.expires_at.UnixNano();
          }
          changes.push_back(std::move(c));
          if (changes.size() >= opts_.batch_size) flush();
        }
        // Sends the last, partly filled batch.
        flush();
      },
      false);
}

void Replicator::HandleDbSync(std::string_view bytes, const Member* sender) {
  auto msg = DecodeDbSync(bytes);
  if (!msg) {
    LogError("Failed to unmarshal Db sync: {}", msg.error());
    return;
  }
  // The name must match as well, so replies go to the server the message speaks for.
  if (!IsLive(sender) || sender->name != msg->serverId) {
    LogWarn("Refusing Db sync from {}: the sender is not a cluster member", msg->serverId);
    return;
  }
  if (store_ == nullptr) return;
  const Member& peer = *sender;
  DbSyncMessage reply;
  reply.serverId = opts_.server_id;
  switch (msg->stage) {
    case 1: {
      if (!EnsureIndex()) return;
      // Equal digest and count mean both sides hold the same versions; the exchange ends without a
      // reply.
      if (static_cast<uint64_t>(msg->root) == index_.Root() && static_cast<size_t>(msg->count) == index_.Size()) return;
      reply.stage = 2;
      reply.root = static_cast<int64_t>(index_.Root());
      reply.count = static_cast<int64_t>(index_.Size());
      reply.digests = index_.BucketDigests();
      SendSync(peer, reply);
      return;
    }
    case 2: {
      if (!EnsureIndex()) return;
      auto differ = index_.DifferingBuckets(msg->digests);
      if (differ.empty()) return;
      {
        // Shuffled before the cut below, so when too many buckets differ each round repairs a
        // random part and none is passed over for good.
        std::lock_guard lk(rng_mu_);
        std::shuffle(differ.begin(), differ.end(), rng_);
      }
      // At least one bucket is kept even if the option is 0, so a round can still make progress.
      if (differ.size() > opts_.repair_max_buckets) differ.resize(std::max<size_t>(1, opts_.repair_max_buckets));
      std::sort(differ.begin(), differ.end());
      reply.stage = 3;
      for (size_t b : differ) reply.buckets.push_back(static_cast<int64_t>(b));
      for (auto& [k, v] : index_.EntriesIn(differ)) {
        reply.entries.push_back(SyncEntry{k, v.timestamp, v.server_id, v.deleted});
      }
      SendSync(peer, reply);
      return;
    }
    case 3: {
      if (!EnsureIndex()) return;
      std::vector<size_t> buckets;
      for (int64_t b : msg->buckets) {
        if (b >= 0 && static_cast<size_t>(b) < RepairIndex::kBuckets) buckets.push_back(static_cast<size_t>(b));
      }
      std::sort(buckets.begin(), buckets.end());
      // Removing duplicates needs the sorted order, and so does the binary search below.
      buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
      std::unordered_map<std::string, RecordVersion> theirs;
      // Our side of the comparison covers only the named buckets. An entry from elsewhere would
      // look like a record we lack and be asked for needlessly.
      for (auto& e : msg->entries) {
        // Only entries of the buckets named count; anything else is ignored.
        if (!std::binary_search(buckets.begin(), buckets.end(), RepairIndex::BucketOf(e.key))) continue;
        RecordVersion v{e.timestamp, e.serverId, e.deleted};
        auto [it, fresh] = theirs.emplace(e.key, v);
        // If a key is listed twice, the newer version counts.
        if (!fresh && VersionNewer(v, it->second)) it->second = v;
      }
      // Versions younger than the grace period are left alone in both directions, as an ordinary
      // push may still be carrying them. With a grace of 5 seconds, a record written 2 seconds ago
      // waits for a later round.
      const int64_t settled = Now().UnixNano() - opts_.repair_grace.count();
      std::vector<std::string> send, want;
      std::unordered_map<std::string, RecordVersion> mine;
      for (auto& [k, v] : index_.EntriesIn(buckets)) mine.emplace(k, v);
      for (auto& [k, v] : mine) {
        auto it = theirs.find(k);
        // Suppose we hold /a at 10 and /b at 9, and the peer lists only /a at 12. Then /b is sent
        // and /a is asked for. Equal versions go into neither list.
        if ((it == theirs.end() || VersionNewer(v, it->second)) && v.timestamp <= settled) send.push_back(k);
      }
      for (auto& [k, v] : theirs) {
        auto it = mine.find(k);
        if ((it == mine.end() || VersionNewer(v, it->second)) && v.timestamp <= settled) want.push_back(k);
      }
      if (!send.empty() || !want.empty()) {
        LogDebug("Db sync with {}: {} records to send, {} to ask for", peer.name, send.size(), want.size());
      }
      if (!send.empty()) SendRecords(peer, std::move(send));
      if (!want.empty()) {
        reply.stage = 4;
        reply.keys = std::move(want);
        SendSync(peer, reply);
      }
      return;
    }
    case 4: {
      std::vector<std::string> keys;
      for (auto& k : msg->keys) keys.push_back(NormalizeReplicaKey(k));
      if (!keys.empty()) SendRecords(peer, std::move(keys));
      return;
    }
    case 5: {
      // Takes the same path as a push but queues no relay; other servers make up their differences
      // in rounds of their own.
      auto collected = CollectNewer(msg->changes);
      const int applied = ApplyOps(collected.ops);
      applied_by_repair_ += static_cast<uint64_t>(applied);
      RaiseVersions(collected.latest_by_origin);
      if (applied > 0) LogDebug("Db sync from {}: repaired {} records", peer.name, applied);
      return;
    }
    default:
      LogWarn("Unknown Db sync stage {} from {}", msg->stage, msg->serverId);
  }
}

}  // namespace tolvu::cluster
