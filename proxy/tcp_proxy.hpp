#pragma once
// The TCP proxy of one stored "tcp" record: a listener on the record's port on
// every address passing each accepted connection, byte for byte both ways, to
// the first reachable of the record's targets (healthy ones first, in the
// record's strategy). Also the two routines the UDP proxy shares: a target
// completed into connectable candidates, and the test whether a candidate
// points back at the proxy's own port on this server.
//
// Ownership: the listener holds a duplicate of the process socket registry's
// socket; Stop closes it and, when asked to release the port, the registry's
// too. Connections being piped belong to their loop and outlive the listener.
// The deps (cache, registry, loops, recorder) must outlive every connection:
// the process ones do. Threads: Start and Stop from any thread (not a loop's);
// accepting, dialling and piping run on the event loops.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/socket_registry.hpp"
#include "models/proxy.hpp"
#include "proxy/event_loop.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

// One counted connection or datagram.
struct StreamRecord {
  std::string_view proxy_id;
  int status = 200;
  std::string_view client;  // IP address text, no port
  uint64_t bytes_down = 0;
  uint64_t bytes_up = 0;
};
using StreamRecorder = std::function<void(const StreamRecord&)>;

struct StreamProxyDeps {
  EventLoops* loops = &EventLoops::Process();
  // Where listening sockets come from; unset: bound anew and closed at stop.
  SocketRegistry* sockets = nullptr;
  store::Cache* cache = nullptr;        // health marks and remembered orders; may be null
  std::set<std::string> own_addresses;  // this server's addresses besides loopback
  // A target naming a zone of the internal DNS becomes its addresses; unset: kept.
  std::function<std::vector<std::string>(const std::string&)> resolve_targets;
  // Counts; must be cheap and never block. Shared so a connection outliving the proxy keeps it.
  std::shared_ptr<const StreamRecorder> record;
  bool splice = true;  // false: the copy path for every connection
};

// "tcp://db:5432" -> "db:5432"; a target without port gets `default_port`
// ("2001:db8::5" -> "[2001:db8::5]:5432").
std::vector<std::string> ResolveTcpTargets(const StreamProxyDeps& deps, const std::string& target, int default_port);

// Whether the candidate names this server on `proxy_port` (none: never).
// A host name that does not resolve is no loop, and the error says why.
Result<bool> IsPortLoopTarget(const StreamProxyDeps& deps, const std::string& candidate,
                              std::optional<int64_t> proxy_port);

class TcpProxyListener {
 public:
  // Fails with "TCP proxy requires port to be specified" or
  // "failed to create TCP listener on :<port>: <cause>".
  static Result<std::unique_ptr<TcpProxyListener>> Start(StreamProxyDeps deps, const models::Proxy& record);
  ~TcpProxyListener();

  // New connections are no longer accepted; piped ones go on. `release_port`
  // also closes the registry's socket, so the port refuses connections.
  void Stop(bool release_port);

  const models::Proxy& record() const { return record_; }
  int port() const { return port_; }

 private:
  TcpProxyListener() = default;
  class Acceptor;
  StreamProxyDeps deps_;
  models::Proxy record_;
  int port_ = 0;
  std::string registry_key_;
  EventLoop* loop_ = nullptr;
  Acceptor* acceptor_ = nullptr;  // owned by its loop
};

}  // namespace tolvu::proxy
