#include "proxy/stream_internal.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "foundation/reuse_port.hpp"
#include "mesh/mesh_net.hpp"

namespace tolvu::proxy {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CandidateHostPort SplitCandidate(const std::string& candidate) {
  CandidateHostPort out;
  if (auto hp = SplitHostPort(candidate)) {
    out.host = hp->first;
    out.port = hp->second;
  } else {
    out.host = candidate;
  }
  if (out.host.empty()) out.host = "127.0.0.1";
  return out;
}

bool IsIpLiteral(const std::string& host) { return mesh::IpAddr::Parse(host).has_value(); }

Result<std::vector<SockAddr>> LookupHost(const std::string& host, int port, int socktype) {
  std::vector<SockAddr> out;
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    out.push_back(a);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    out.push_back(a);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr s;
    std::memcpy(&s.storage, ai->ai_addr, ai->ai_addrlen);
    s.len = ai->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Failf("lookup {}: no such host", host);
  return out;
}

bool IsLoopAddress(const StreamProxyDeps& deps, const std::string& candidate, const std::vector<SockAddr>& addrs,
                   std::optional<int64_t> proxy_port) {
  if (!proxy_port) return false;
  auto hp = SplitCandidate(candidate);
  if (hp.port != *proxy_port) return false;
  if (deps.own_addresses.count(hp.host)) return true;
  for (const auto& a : addrs) {
    auto ip = mesh::IpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&a.storage));
    if (ip && (ip->IsLoopback() || deps.own_addresses.count(ip->ToString()))) return true;
  }
  return false;
}

http::WorkerPool& ResolverPool() {
  static http::WorkerPool* pool = new http::WorkerPool(16, 1, false);  // lives until exit, like the loops
  return *pool;
}

Result<UniqueFd> OpenStreamSocket(SocketRegistry* sockets, bool tcp, int port) {
  std::string address = fmt::format(":{}", port);
  auto open = [&]() -> Result<UniqueFd> {
    return tcp ? ListenTcpReusePort("tcp", address) : ListenUdpReusePort("udp", address);
  };
  if (!sockets || port == 0) return open();
  return sockets->Acquire(tcp ? SocketRegistry::TcpKey("", port) : SocketRegistry::UdpKey("", port), open);
}

}  // namespace tolvu::proxy
