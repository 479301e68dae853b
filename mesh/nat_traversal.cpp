#include "mesh/nat_traversal.hpp"

#include <algorithm>

#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "mesh/stun_client.hpp"

namespace tolvu::mesh {

std::string NatTypeText(int value) {
  switch (value) {
    case 0:
      return "Open (Public IP)";
    case 1:
      return "Cone NAT";
    case 2:
      return "Restricted NAT";
    case 3:
      return "Symmetric NAT";
    default:
      return "Unknown";
  }
}

std::string PeerConnectivityText(int value) {
  switch (value) {
    case 1:
      return "Discovering";
    case 2:
      return "Reachable";
    case 3:
      return "Unreachable";
    case 4:
      return "Relaying";
    default:
      return "Unknown";
  }
}

const std::vector<StunServer>& DefaultStunServers() {
  static const std::vector<StunServer> servers = {
      {"stun.l.google.com", 19302},  {"stun1.l.google.com", 19302}, {"stun2.l.google.com", 19302},
      {"stun3.l.google.com", 19302}, {"stun4.l.google.com", 19302}, {"stun.cloudflare.com", 3478},
      {"turn.cloudflare.com", 3478}, {"stun.cloudflare.com", 53},   {"turn.cloudflare.com", 53},
  };
  return servers;
}

NatTraversal::NatTraversal(std::string localIP, int localPort)
    : NatTraversal(std::move(localIP), localPort, Options{}) {}

NatTraversal::NatTraversal(std::string localIP, int localPort, Options options)
    : local_ip_(std::move(localIP)), local_port_(localPort), options_(std::move(options)) {}

NatTraversal::~NatTraversal() { StopHolePunchingTicker(); }

Status NatTraversal::DetectPublicIP(std::stop_token stop) {
  LogInfo("Detecting public IP for NAT hole punching");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options_.detect_budget;
  for (const auto& server : options_.stun_servers) {
    if (stop.stop_requested()) break;
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) {
      LogDebug("STUN query failed for {}: no time left of the {} detection budget", server.ToString(),
               DurationString(options_.detect_budget));
      break;
    }
    auto r = QueryStun(server, std::min(options_.query_timeout, left), stop);
    if (r) {
      std::shared_lock lock(mu_);
      LogInfo("Detected public IP: {}:{}", public_ip_, public_port_);
      return Ok();
    }
    LogDebug("STUN query failed for {}: {}", server.ToString(), r.error());
  }
  LogWarn("Could not detect public IP via STUN, assuming local IP is public");
  std::unique_lock lock(mu_);
  public_ip_ = local_ip_;
  public_port_ = local_port_;
  nat_type_ = NatType::Open;
  return Ok();
}

Status NatTraversal::QueryStun(const StunServer& server, Duration timeout, std::stop_token stop) {
  StunQueryOptions opts;
  opts.local_port = local_port_;
  opts.timeout = timeout;
  opts.stop = std::move(stop);
  auto r = StunQuery(server.host, server.port, opts);
  if (!r) return Fail(r.error());
  std::unique_lock lock(mu_);
  public_ip_ = r->mapped.ip;
  public_port_ = r->mapped.port;
  // Compared with the port the query really went out from: the listen port
  // when it was free, otherwise the port the system chose.
  nat_type_ = r->mapped.port == r->local_port ? NatType::Cone : NatType::Restricted;
  return Ok();
}

void NatTraversal::AddPeerEndpoint(PeerEndpoint record) {
  std::unique_lock lock(mu_);
  if (auto it = peers_.find(record.server_id); it != peers_.end()) {
    record.last_punch = it->second.last_punch;
    record.attempts = it->second.attempts;
  }
  record.last_seen = Now();
  LogDebug("Added/updated peer endpoint: {} -> {}", record.server_id, record.endpoint);
  std::string id = record.server_id;
  peers_[id] = std::move(record);
}

std::optional<PeerEndpoint> NatTraversal::GetPeerEndpoint(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(server_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<PeerEndpoint> NatTraversal::PeerEndpoints() const {
  std::shared_lock lock(mu_);
  std::vector<PeerEndpoint> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

void NatTraversal::UpdatePeerFromCluster(const std::string& server_id, const std::string& cluster_address,
                                         const std::string& endpoint) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = peers_.try_emplace(server_id);
  PeerEndpoint& p = it->second;
  if (inserted) p.server_id = server_id;
  p.cluster_address = cluster_address;
  if (!endpoint.empty()) {
    p.endpoint = endpoint;
    LogDebug("Updated peer {} endpoint from cluster: {}", server_id, endpoint);
  }
  p.last_seen = Now();
}

Status NatTraversal::PerformHolePunch(const std::string& server_id) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(server_id);
  if (it == peers_.end()) return Failf("peer {} not found", server_id);
  PeerEndpoint& p = it->second;
  Time now = Now();
  if (!p.last_punch.IsZero() && now.Sub(p.last_punch) < kPunchDebounce) return Ok();
  p.last_punch = now;
  p.attempts++;
  const std::string& target =
      !p.public_endpoint.empty() ? p.public_endpoint : (!p.endpoint.empty() ? p.endpoint : p.cluster_address);
  if (target.empty()) return Failf("no endpoint available for peer {}", server_id);
  LogDebug("Performing hole punch to {} at {} (attempt {})", server_id, target, p.attempts);
  p.state = p.attempts < kUnreachableAfter ? PeerConnectivity::Discovering : PeerConnectivity::Unreachable;
  return Ok();
}

void NatTraversal::Tick() {
  std::vector<std::string> due;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : peers_) {
      if (p.state == PeerConnectivity::Unknown || p.state == PeerConnectivity::Discovering) due.push_back(id);
    }
  }
  for (const auto& id : due) {
    if (auto r = PerformHolePunch(id); !r) LogDebug("Hole punch error for {}: {}", id, r.error());
  }
}

void NatTraversal::StartHolePunchingTicker(Duration interval) {
  std::lock_guard guard(ticker_mu_);
  if (ticker_) return;
  if (interval <= Duration::zero()) interval = std::chrono::seconds(10);
  ticker_ = std::make_unique<PeriodicTask>(interval, [this] { Tick(); });
  ticker_->Start();
}

void NatTraversal::StopHolePunchingTicker() {
  std::unique_ptr<PeriodicTask> t;
  {
    std::lock_guard guard(ticker_mu_);
    t = std::move(ticker_);
  }
  t.reset();  // stops and joins, outside the lock the ticking task may need
}

bool NatTraversal::TickerRunning() const {
  std::lock_guard guard(ticker_mu_);
  return ticker_ != nullptr;
}

std::optional<PeerConnectivity> NatTraversal::GetConnectivityStatus(const std::string& server_id) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(server_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second.state;
}

std::string NatTraversal::GetPublicEndpoint() const {
  std::shared_lock lock(mu_);
  return fmt::format("{}:{}", public_ip_, public_port_);
}

std::string NatTraversal::GetPublicIP() const {
  std::shared_lock lock(mu_);
  return public_ip_;
}

int NatTraversal::GetPublicPort() const {
  std::shared_lock lock(mu_);
  return public_port_;
}

NatType NatTraversal::GetNATType() const {
  std::shared_lock lock(mu_);
  return nat_type_;
}

}  // namespace tolvu::mesh
