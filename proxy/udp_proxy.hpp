#pragma once
// The UDP proxy of one stored "udp" record: datagrams on the record's port on
// every address are relayed to the first reachable of its targets. Each client
// (source address and port) gets a session: a UDP socket connected to the
// chosen backend, through which its datagrams leave and the answers come back,
// sent to the client from the proxy's own port. Sessions end after a quiet
// spell, when the backend refuses (an ICMP refusal or a failed send: the next
// datagram opens a fresh session), or when the table is full for newcomers.
//
// Ownership: the proxy and its sessions live on one event loop; Stop closes
// every session's socket and the proxy's duplicate of the registry's socket
// (and the registry's own when asked to release the port). The deps must
// outlive the proxy. Threads: Start, Stop and SessionCount from any thread
// but a loop's; relaying runs on the loop.

#include <chrono>
#include <cstddef>
#include <memory>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "models/proxy.hpp"
#include "proxy/tcp_proxy.hpp"

namespace tolvu::proxy {

struct UdpSettings {
  Duration idle = std::chrono::seconds(60);   // a session quiet for longer than this is closed
  Duration sweep = std::chrono::seconds(30);  // how often quiet sessions are looked for
  size_t max_sessions = 16384;                // a sender beyond this many is dropped (counted 503)
};

class UdpProxyListener {
 public:
  // Fails with "UDP proxy requires port to be specified" or
  // "failed to create UDP listener on :<port>: <cause>".
  static Result<std::unique_ptr<UdpProxyListener>> Start(StreamProxyDeps deps, const models::Proxy& record,
                                                         UdpSettings settings = {});
  ~UdpProxyListener();

  void Stop(bool release_port);
  size_t SessionCount() const;

  const models::Proxy& record() const { return record_; }
  int port() const { return port_; }

 private:
  UdpProxyListener() = default;
  class Core;
  StreamProxyDeps deps_;
  models::Proxy record_;
  int port_ = 0;
  std::string registry_key_;
  EventLoop* loop_ = nullptr;
  Core* core_ = nullptr;  // owned by its loop
};

}  // namespace tolvu::proxy
