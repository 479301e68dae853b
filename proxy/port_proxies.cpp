/*
 * Keeps one listener per proxy id in a TCP and a UDP table and makes them follow record changes.
 * Starting checks the port, starts the new listener, then swaps it into the table; stopping takes
 * it out. Both tables share one lock, held for table access but not while a listener starts or
 * stops. A set event goes through Apply, which stops what ran under the id before starting anew,
 * while other events stop the matching listeners and release their ports.
 */
#include "proxy/port_proxies.hpp"

#include <set>

#include "foundation/log.hpp"

namespace tolvu::proxy {

PortProxies::PortProxies(StreamProxyDeps deps, std::vector<models::ReservedPort> reserved, UdpSettings udp)
    : deps_(std::move(deps)), reserved_(std::move(reserved)), udp_settings_(udp) {}

PortProxies::~PortProxies() { Stop(); }

// Copies the running records under the lock and compares them after releasing it.
Status PortProxies::CheckPort(const models::Proxy& record) const {
  std::vector<models::Proxy> running;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, t] : tcp_) running.push_back(t->record());
    for (const auto& [id, u] : udp_) running.push_back(u->record());
  }
  return models::CheckProxyPort(record, reserved_, running);
}

// The new listener is up before the old one under the same id is touched, so a failed check or
// start leaves the old one running and the table unchanged.
Status PortProxies::StartTcp(const models::Proxy& record) {
  if (auto st = CheckPort(record); !st) return st;
  auto l = TcpProxyListener::Start(deps_, record);
  if (!l) return std::unexpected(l.error());
  int port = (*l)->port();
  std::unique_ptr<TcpProxyListener> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = tcp_[record.id];
    old = std::move(slot);
    slot = std::move(*l);
  }
  // The slot is empty for a new id. Otherwise the old port is released only if it differs: from
  // 9000 to 9001 closes 9000, while 9000 to 9000 keeps the socket the new listener uses.
  if (old) old->Stop(old->port() != port);
  return Ok();
}

void PortProxies::StopTcp(const std::string& id, bool release_port) {
  std::unique_ptr<TcpProxyListener> l;
  {
    std::lock_guard lock(mu_);
    auto it = tcp_.find(id);
    if (it == tcp_.end()) return;
    l = std::move(it->second);
    tcp_.erase(it);
  }
  // Stopped after the lock is released, so calls about other proxies don't wait for it.
  l->Stop(release_port);
  LogInfo("Proxy: TCP proxy stopped for {} (immediate shutdown)", id);
}

Status PortProxies::StartUdp(const models::Proxy& record) {
  if (auto st = CheckPort(record); !st) return st;
  auto l = UdpProxyListener::Start(deps_, record, udp_settings_);
  if (!l) return std::unexpected(l.error());
  int port = (*l)->port();
  std::unique_ptr<UdpProxyListener> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = udp_[record.id];
    old = std::move(slot);
    slot = std::move(*l);
  }
  if (old) old->Stop(old->port() != port);
  return Ok();
}

void PortProxies::StopUdp(const std::string& id, bool release_port) {
  std::unique_ptr<UdpProxyListener> l;
  {
    std::lock_guard lock(mu_);
    auto it = udp_.find(id);
    if (it == udp_.end()) return;
    l = std::move(it->second);
    udp_.erase(it);
  }
  l->Stop(release_port);
  LogInfo("Proxy: UDP proxy stopped for {}", id);
}

// Order matters when two records want the same port: the earlier one gets it. Records of other
// types are passed over.
void PortProxies::StartStored(const std::vector<models::Proxy>& records) {
  for (const auto& p : records) {
    if (p.type == "tcp") {
      if (auto st = StartTcp(p); !st) LogWarn("Proxy: Failed to start TCP proxy for {}: {}", p.domain, st.error());
    } else if (p.type == "udp") {
      if (auto st = StartUdp(p); !st) LogWarn("Proxy: Failed to start UDP proxy for {}: {}", p.domain, st.error());
    }
  }
}

// A changed record may have moved its port or changed its type: whatever ran
// under its id stops first, and the port is given up unless the new record
// listens on it again.
void PortProxies::Apply(const models::Proxy& record) {
  // -1 means nothing runs under this id for that protocol.
  int tcp_port = -1, udp_port = -1;
  {
    std::lock_guard lock(mu_);
    if (auto it = tcp_.find(record.id); it != tcp_.end()) tcp_port = it->second->port();
    if (auto it = udp_.find(record.id); it != udp_.end()) udp_port = it->second->port();
  }
  // True only if both type and port stay. A TCP record on 9000 that becomes UDP on 9000 still
  // releases the TCP port.
  auto keeps = [&](const char* type, int port) { return record.type == type && record.port && *record.port == port; };
  // Stopping first also takes the old record out of the list the port check sees. If the start
  // below then fails, nothing runs under this id.
  if (tcp_port >= 0) StopTcp(record.id, !keeps("tcp", tcp_port));
  if (udp_port >= 0) StopUdp(record.id, !keeps("udp", udp_port));
  if (record.type == "tcp") {
    if (auto st = StartTcp(record); !st)
      LogWarn("Proxy: Failed to restart TCP proxy for {}: {}", record.domain, st.error());
  } else if (record.type == "udp") {
    if (auto st = StartUdp(record); !st)
      LogWarn("Proxy: Failed to restart UDP proxy for {}: {}", record.domain, st.error());
  }
}

void PortProxies::HandleChange(store::EventType type, const std::string& key, const std::string& value,
                               const std::string& old_value) {
  if (type == store::EventType::kSet) {
    models::Proxy p;
    // An unreadable new record changes nothing; the listener already running stays.
    if (auto st = p.FromJsonText(value); !st) {
      LogError("Proxy: Failed to parse proxy config: {}", st.error());
      return;
    }
    Apply(p);
    return;
  }
  // A delete replicated from another member may come without the old record:
  // the listeners started from the record stored under the key stop as well.
  std::set<std::string> tcp_ids, udp_ids;
  models::Proxy p;
  if (!old_value.empty()) {
    if (auto st = p.FromJsonText(old_value); !st) {
      // Not a return: the search by key below can still find the listeners.
      LogError("Proxy: Failed to parse proxy config for deletion: {}", st.error());
    } else {
      tcp_ids.insert(p.id);
      udp_ids.insert(p.id);
    }
  }
  {
    // Ids are only collected here, because StopTcp and StopUdp take this same non-recursive lock
    // and erase from the maps being walked. The sets keep an id found both ways from being stopped
    // twice, and an id with no listener is ignored.
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : tcp_)
      if (l->record().Key() == key) tcp_ids.insert(id);
    for (const auto& [id, l] : udp_)
      if (l->record().Key() == key) udp_ids.insert(id);
  }
  for (const auto& id : tcp_ids) StopTcp(id, true);
  for (const auto& id : udp_ids) StopUdp(id, true);
}

void PortProxies::Stop() {
  std::map<std::string, std::unique_ptr<TcpProxyListener>> tcp;
  std::map<std::string, std::unique_ptr<UdpProxyListener>> udp;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves the tables empty, so a second call, such as the destructor's after an
    // explicit Stop, finds nothing to do.
    tcp.swap(tcp_);
    udp.swap(udp_);
  }
  for (auto& [id, l] : tcp) {
    l->Stop(false);
    LogInfo("Proxy: TCP proxy stopped for {} (immediate shutdown)", id);
  }
  for (auto& [id, l] : udp) {
    l->Stop(false);
    LogInfo("Proxy: UDP proxy stopped for {}", id);
  }
}

// Returns a snapshot; listeners may start or stop once the lock is released.
std::map<std::string, int> PortProxies::TcpPorts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [id, l] : tcp_) out[id] = l->port();
  return out;
}

}  // namespace tolvu::proxy

namespace tolvu::proxy {

std::map<std::string, int> PortProxies::UdpPorts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [id, l] : udp_) out[id] = l->port();
  return out;
}

size_t PortProxies::UdpSessions(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = udp_.find(id);
  // Read under the lock, which keeps StopUdp from taking the listener out and destroying it during
  // the call.
  return it == udp_.end() ? 0 : it->second->SessionCount();
}

}  // namespace tolvu::proxy
