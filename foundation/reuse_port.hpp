#pragma once
// Listening sockets several processes (or engines) may bind to the same port
// with SO_REUSEPORT: the API's TCP listener and the proxy's TCP/UDP sockets.

#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu {

// network: "tcp", "tcp4" or "tcp6"; address: "host:port", "[v6]:port" or ":port"
// (empty host: all addresses; with "tcp" that is the dual-stack [::] when the
// host has IPv6, else 0.0.0.0). SO_REUSEADDR and SO_REUSEPORT are set before
// bind; the socket listens with the system's maximum backlog. The descriptor is
// blocking and close-on-exec.
Result<UniqueFd> ListenTcpReusePort(std::string_view network, std::string_view address);

// network: "udp", "udp4" or "udp6". SO_REUSEPORT is set (its failure fails the
// call), then 7500000-byte receive and send buffers are asked for (the kernel may
// cap them; failures are ignored). Blocking and close-on-exec.
Result<UniqueFd> ListenUdpReusePort(std::string_view network, std::string_view address);

// Local port the socket is bound to.
Result<int> SocketLocalPort(int fd);

// Splits "host:port", "[host]:port" or ":port"; the port must be 0-65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

}  // namespace tolvu
