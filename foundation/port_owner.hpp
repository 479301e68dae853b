#pragma once
// Which process listens on a TCP port (hand-over to another daemon instance).

#include <optional>
#include <string>

namespace tolvu {

// The id of a process holding a TCP socket in LISTEN state on `port` (any local
// address, IPv4 or IPv6), or none. Connected sockets and remote ports never
// match. Reads the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) and the
// descriptors under /proc/<pid>/fd, so only processes whose descriptors this
// process may inspect (its own user's, or all as root) are found. When several
// processes share the socket the lowest id is returned. Every failure gives none.
std::optional<int> FindPidListeningOnPort(int port);

// Same, with the /proc root given (tests point it at a fixture tree).
std::optional<int> FindPidListeningOnPort(int port, const std::string& proc_root);

}  // namespace tolvu
