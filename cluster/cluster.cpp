/*
 * Runs one node of a cluster: a gossip member list finds the other servers, and a replicator
 * carries data between them. NewCluster builds the replicator first because the member list takes
 * it as its delegate, then gives the replicator a transport that sends through the member list.
 * Later calls take their own reference to the member list under mu_, and find null once Shutdown
 * has taken it away. Peer addresses that arrive through the replicator end up in MergePeers, whose
 * background saves Shutdown waits for.
 */
#include "cluster/cluster.hpp"

#include <fmt/ranges.h>

#include <set>

#include "foundation/json.hpp"
#include "foundation/log.hpp"

namespace tolvu::cluster {
namespace {

// Holds the member list weakly, so a replicator that keeps this transport does not keep the member
// list alive after Shutdown.
class MembershipTransport final : public ClusterTransport {
 public:
  explicit MembershipTransport(std::weak_ptr<Membership> m) : m_(std::move(m)) {}
  std::vector<Member> Members() override {
    auto m = m_.lock();
    return m ? m->Members() : std::vector<Member>{};
  }
  std::vector<Status> SendMany(std::span<const Member> to, std::string_view msg) override {
    auto m = m_.lock();
    // One failure per recipient keeps results matched to targets by index: three members give
    // three failures, not one.
    if (!m) return std::vector<Status>(to.size(), Fail("cluster not initialized"));
    return m->SendReliableMany(to, msg);
  }
  std::vector<Status> SendEach(std::span<const Member> to, std::span<const std::string> msgs) override {
    auto m = m_.lock();
    if (!m) return std::vector<Status>(to.size(), Fail("cluster not initialized"));
    return m->SendReliableEach(to, msgs);
  }

 private:
  std::weak_ptr<Membership> m_;
};

}  // namespace

std::string EncodeNodeMeta(const NodeMetadata& m) {
  nlohmann::json j = {{"api_host", m.api_host},   {"api_port", m.api_port},     {"domain", m.domain},
                      {"http_port", m.http_port}, {"https_port", m.https_port}, {"name", m.name}};
  return JsonWrite(j);
}

size_t MemberlistLogWriter::Write(std::string_view bytes) const {
  LogDebug("{}", bytes);
  return bytes.size();
}

Result<std::shared_ptr<Cluster>> NewCluster(ClusterSettings settings, ReplicaStore* store, PeerListStore* peers) {
  auto c = std::shared_ptr<Cluster>(new Cluster());
  c->settings_ = std::move(settings);
  c->peer_store_ = peers;
  auto& s = c->settings_;

  ReplicationOptions ro;
  ro.server_id = s.id;
  // The hook runs after server_id is set, so it can override it.
  if (s.tune_replication) s.tune_replication(ro);
  // The cluster owns the replicator, which stores this callback; a strong pointer here would form
  // a cycle and the destructor would never run.
  std::weak_ptr<Cluster> weak = c;
  // Encoded once and captured by value, so later changes to settings_.meta do not reach the
  // replicator.
  const std::string meta = EncodeNodeMeta(s.meta);
  c->replicator_ = std::make_unique<Replicator>(
      ro, store, [meta] { return meta; },
      [weak](const std::vector<std::string>& addrs) {
        if (auto self = weak.lock()) self->MergePeers(addrs);
      });

  MembershipConfig mc;
  mc.name = s.id;
  mc.bind_addr = s.host;
  mc.bind_port = static_cast<uint16_t>(s.port);
  mc.advertise_addr = s.host == "0.0.0.0" ? "127.0.0.1" : s.host;
  mc.advertise_port = static_cast<uint16_t>(s.port);
  mc.delegate = c->replicator_.get();
  mc.logger = [](std::string_view text) { MemberlistLogWriter{}.Write(text); };
  if (!s.secret_key.empty()) {
    mc.secret_key = s.secret_key;
    LogInfo("Using {} encryption for cluster gossip", "AES-256-GCM");
  }
  if (s.tune_membership) s.tune_membership(mc);
  auto ml = Membership::Create(std::move(mc));
  if (!ml) {
    // members_ is still null here, so the destructor's Shutdown goes on to call Stop a second
    // time; Stop must tolerate that.
    c->replicator_->Stop();
    return WrapFail("failed to create memberlist: ", ml.error());
  }
  c->members_ = *ml;
  // Answer other servers' requests at once; act on joins once the server holds the cluster.
  c->replicator_->Attach(std::make_shared<MembershipTransport>(c->members_), false);

  // A failed join is only logged, so the node still starts, if need be alone.
  if (!s.peers.empty()) {
    LogInfo("Joining cluster peers: [{}]", fmt::join(s.peers, " "));
    auto n = c->Join(s.peers);
    if (!n) {
      LogWarn("Failed to join cluster peers: {}", n.error());
    } else {
      LogInfo("Joined cluster with {} peers", *n);
    }
  }
  if (!s.cloud_server_peers.empty()) {
    LogInfo("Joining cloud server peers: [{}]", fmt::join(s.cloud_server_peers, " "));
    auto n = c->Join(s.cloud_server_peers);
    if (!n) {
      LogWarn("Failed to join cloud server peers: {}", n.error());
    } else {
      LogInfo("Joined cloud server peers with {} peers", *n);
    }
  }
  // Join reports made while the cluster is being built send nothing: the
  // server asks the members for data once it holds the cluster.
  c->members_->WaitForEvents();
  // Setting this before the wait would let late events from the joins above be handled as if the
  // server already held the cluster.
  c->replicator_->SetHeld(true);
  return c;
}

Cluster::~Cluster() { (void)Shutdown(); }

// The lock covers only the pointer copy. Callers then work without it, and their copy keeps the
// object alive if Shutdown runs meanwhile.
std::shared_ptr<Membership> Cluster::membership() const {
  std::shared_lock lk(mu_);
  return members_;
}

std::vector<Member> Cluster::Members() const {
  auto m = membership();
  return m ? m->Members() : std::vector<Member>{};
}

std::optional<Member> Cluster::LocalNode() const {
  auto m = membership();
  if (!m) return std::nullopt;
  return m->LocalNode();
}

Result<int> Cluster::Join(const std::vector<std::string>& addrs) {
  auto m = membership();
  // Checked before the empty list, so joining nobody after Shutdown is an error rather than 0.
  if (!m) return Fail("cluster not initialized");
  if (addrs.empty()) return 0;
  return m->Join(addrs);
}

// Draining gets up to half the limit and the goodbye gets whatever is left. With 10 s, a drain
// that takes 2 s leaves 8 s. The 100 ms floor means a very short limit can be overrun. members_
// stays set, so Shutdown is still needed afterwards.
Status Cluster::Leave(Duration limit) {
  auto m = membership();
  if (!m) return Ok();
  LogInfo("Leaving cluster...");
  auto start = std::chrono::steady_clock::now();
  // Changes of the last moments go out before the goodbye.
  replicator_->Drain(limit / 2);
  auto left = limit - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return m->Leave(std::max(left, Duration(std::chrono::milliseconds(100))));
}

Status Cluster::Shutdown() {
  std::shared_ptr<Membership> m;
  {
    std::unique_lock lk(mu_);
    // Moving the pointer out under the exclusive lock means just one caller shuts the member list
    // down; a repeated call gets null.
    m = std::move(members_);
  }
  // The member list first: that also cuts short sends in flight, so the
  // senders stop at once.
  if (m) (void)m->Shutdown();
  if (replicator_) replicator_->Stop();
  std::vector<std::thread> savers;
  {
    std::lock_guard lk(peers_mu_);
    // Swapped out so the joins below run without peers_mu_, which MergePeers needs. They must be
    // joined, since destroying a joinable std::thread ends the process.
    savers.swap(savers_);
  }
  for (auto& t : savers) {
    if (t.joinable()) t.join();
  }
  return Ok();
}

nlohmann::json Cluster::GetStats() const {
  auto m = membership();
  if (!m) return nlohmann::json{{"enabled", false}};
  nlohmann::json names = nlohmann::json::array();
  auto members = m->Members();
  for (auto& mem : members) names.push_back(mem.name);
  return nlohmann::json{{"enabled", true},
                        {"local_node", settings_.id},
                        {"member_count", members.size()},
                        {"members", names},
                        {"health_score", m->HealthScore()}};
}

void Cluster::RequestDataFromMembers() {
  if (membership()) replicator_->RequestDataFromMembers();
}

// Stores the union of known and received addresses, so this only adds peers. With a and b known,
// receiving b and c gives three and is saved; receiving b alone stays at two and returns early.
// The lock spans read to replace, so concurrent merges keep each other's additions.
void Cluster::MergePeers(const std::vector<std::string>& received) {
  if (peer_store_ == nullptr) return;
  std::lock_guard lk(peers_mu_);
  auto current = peer_store_->Peers();
  std::set<std::string> all(current.begin(), current.end());
  all.insert(received.begin(), received.end());
  if (all.size() <= current.size()) return;
  std::vector<std::string> merged(all.begin(), all.end());
  const size_t n = merged.size();
  peer_store_->ReplacePeers(std::move(merged));
  // Saving on its own thread keeps the caller from waiting for it. The thread captures the raw
  // store pointer, so the store must outlive Shutdown.
  savers_.emplace_back([store = peer_store_, n] {
    if (auto st = store->Save(); !st) {
      LogDebug("Failed to save config after peer update: {}", st.error());
    } else {
      LogDebug("Updated and saved peer list with {} total peers", n);
    }
  });
}

}  // namespace tolvu::cluster
