#pragma once
// The running TCP and UDP proxies of this server, following the stored
// records: every stored "tcp" or "udp" record gets its listener at start, a
// changed record moves it (stop, then start from the new record), a deleted
// one closes its port. A record whose port is taken (one of the daemon's own
// or another proxy's) is logged and skipped.
//
// Ownership: owns the listeners; Stop ends them but leaves their sockets in
// the process registry, so a restart serves the very sockets and refuses no
// connection. Threads: every call may come from any thread but a loop's; the
// table is guarded by one lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/proxy.hpp"
#include "models/proxy_ports.hpp"
#include "proxy/tcp_proxy.hpp"
#include "proxy/udp_proxy.hpp"
#include "store/subscriptions.hpp"

namespace tolvu::proxy {

class PortProxies {
 public:
  PortProxies(StreamProxyDeps deps, std::vector<models::ReservedPort> reserved, UdpSettings udp = {});
  ~PortProxies();
  PortProxies(const PortProxies&) = delete;
  PortProxies& operator=(const PortProxies&) = delete;

  // Starts each record of type "tcp" or "udp", in order; failures are logged.
  void StartStored(const std::vector<models::Proxy>& records);
  // The record subscription's callback ("/proxies/*", local and replicated).
  void HandleChange(store::EventType type, const std::string& key, const std::string& value,
                    const std::string& old_value);

  Status StartTcp(const models::Proxy& record);
  // `release_port`: the port is closed for good (record deleted or moved).
  void StopTcp(const std::string& id, bool release_port);

  Status StartUdp(const models::Proxy& record);
  void StopUdp(const std::string& id, bool release_port);

  // Stops every listener; their sockets stay in the registry.
  void Stop();

  // Ports listened on, by proxy id (for tests and status).
  std::map<std::string, int> TcpPorts() const;
  std::map<std::string, int> UdpPorts() const;
  // Open sessions of one UDP proxy (0 when none runs).
  size_t UdpSessions(const std::string& id) const;

 private:
  Status CheckPort(const models::Proxy& record) const;
  void Apply(const models::Proxy& record);

  StreamProxyDeps deps_;
  std::vector<models::ReservedPort> reserved_;
  mutable std::mutex mu_;
  UdpSettings udp_settings_;
  std::map<std::string, std::unique_ptr<TcpProxyListener>> tcp_;
  std::map<std::string, std::unique_ptr<UdpProxyListener>> udp_;
};

}  // namespace tolvu::proxy
