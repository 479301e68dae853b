#pragma once
// Listening and bound sockets that belong to the process, not to one server
// object. Engines come and go (a reload restarts them, a plugin is stopped and
// started again) but take their sockets from here, so a connection that
// arrives while no engine accepts waits in the kernel's backlog and is served
// by the next one instead of being refused. A hand-over passes every held
// socket to the next process, which adopts them under the same keys.
//
// Ownership: the registry owns every held socket until CloseUnused, Close or
// CloseAll; what Acquire and Duplicates return are the caller's own
// duplicates (close-on-exec). The process registry lives until exit.
// Threads: every operation may be called from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu {

class SocketRegistry {
 public:
  // The registry of this process.
  static SocketRegistry& Process();

  // Keys name what was asked for, so a restart with the same settings finds
  // the same socket: "tcp:<host>:<port>", "udp:<host>:<port>", "unix:<path>".
  static std::string TcpKey(std::string_view host, int port);
  static std::string UdpKey(std::string_view host, int port);
  static std::string UnixKey(std::string_view path);

  // A duplicate of the socket held under `key`; when none is held, `open`
  // makes one and the registry keeps it. Closing the duplicate only stops the
  // caller's use of it: the socket stays open (and listening) in the registry.
  Result<UniqueFd> Acquire(const std::string& key, const std::function<Result<UniqueFd>()>& open);
  bool Holds(const std::string& key) const;

  // Takes a socket another process handed over. When the key is already held
  // the registry keeps its own and `fd` is closed; returns whether it was taken.
  bool Adopt(const std::string& key, UniqueFd fd);

  // Duplicates of every held socket with its key, in key order (for the hand-over).
  std::vector<std::pair<std::string, UniqueFd>> Duplicates() const;

  // A restart asks for its sockets between these two: every held socket no
  // one asked for since BeginGeneration (a port the configuration dropped, a
  // socket handed over that this build does not use) is closed by
  // CloseUnused, which returns their keys.
  void BeginGeneration();
  std::vector<std::string> CloseUnused();

  // Closes one socket (e.g. a unix socket whose file was removed) or all of them.
  void Close(const std::string& key);
  void CloseAll();
  size_t size() const;

 private:
  struct Held {
    UniqueFd fd;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Held> held_;
};

}  // namespace tolvu
