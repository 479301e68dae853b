#pragma once
// Passing the process's sockets to a newer instance of the program. The
// running daemon answers on a private unix socket in its data directory
// (mode 0600, and the peer must be this same user); a newer instance connects
// before it asks the old one to stop, receives every held socket with
// SCM_RIGHTS and adopts them under the same keys. The sockets themselves
// never close, so a connection made at any moment of the switch waits in the
// backlog and is served by one instance or the other, and the API socket's
// file always names a listening socket.
//
// Ownership: the service holds its private socket and refers to the registry
// it hands out from, which must outlive it; adopted sockets belong to the
// registry they were adopted into.
// Threads: the service answers on a thread of its own, one request at a time;
// destroying it stops that thread. TakeOverSockets blocks (bounded by a few
// seconds per message) on the calling thread.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundation/result.hpp"
#include "foundation/socket_registry.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu::server {

// <dataDir>/handover.sock
std::string HandoverSocketPath(const std::string& data_dir);

class HandoverService {
 public:
  // Binds the private socket at `path` (replacing what is there) and answers
  // on a thread of its own until destroyed.
  static Result<std::unique_ptr<HandoverService>> Start(const std::string& path, SocketRegistry& registry);
  // Stops answering and removes the socket file when it is still this one's.
  ~HandoverService();
  HandoverService(const HandoverService&) = delete;
  HandoverService& operator=(const HandoverService&) = delete;

  // Whether a newer instance has been given the sockets.
  bool handed_over() const { return handed_over_.load(); }
  const std::string& path() const { return path_; }

 private:
  HandoverService() = default;
  void Run();
  void Serve(UniqueFd conn);

  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  SocketRegistry* registry_ = nullptr;
  UniqueFd listen_;
  UniqueFd wake_[2];
  std::atomic<bool> handed_over_{false};
  std::thread thread_;
};

// Asks the instance answering at `path`, which must be process `expected_pid`
// of this same user, for its sockets and adopts them into `registry`.
// Returns how many were adopted.
Result<size_t> TakeOverSockets(const std::string& path, pid_t expected_pid, SocketRegistry& registry);

}  // namespace tolvu::server
