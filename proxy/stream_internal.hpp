#pragma once
// Pieces the TCP and UDP proxies share: candidate addresses, name lookups
// beside the event loops, the loop test on resolved addresses, and the
// listening sockets taken from the process registry.
// Ownership: values only; the resolver pool lives until exit.
// Threads: all may be called from any thread.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/socket_registry.hpp"
#include "foundation/unique_fd.hpp"
#include "http/worker_pool.hpp"
#include "proxy/tcp_proxy.hpp"

namespace tolvu::proxy {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

struct CandidateHostPort {
  std::string host;  // "127.0.0.1" when the candidate has none
  int port = 0;      // 0 when there is none or it is not a number
};

int64_t NowNanos();
CandidateHostPort SplitCandidate(const std::string& candidate);
bool IsIpLiteral(const std::string& host);
// An IP literal is its own address; a name is looked up (blocking).
Result<std::vector<SockAddr>> LookupHost(const std::string& host, int port, int socktype);
// The candidate's port is the proxy's and its host (as written or resolved) is loopback or this server.
bool IsLoopAddress(const StreamProxyDeps& deps, const std::string& candidate, const std::vector<SockAddr>& addrs,
                   std::optional<int64_t> proxy_port);
// Threads for name lookups, so a slow resolver never holds up a loop.
http::WorkerPool& ResolverPool();
// A duplicate of the registry's socket for ":<port>" (made there when none is
// held), or a socket of its own without a registry or for port 0.
Result<UniqueFd> OpenStreamSocket(SocketRegistry* sockets, bool tcp, int port);

}  // namespace tolvu::proxy
