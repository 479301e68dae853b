/*
 * Opens bound SO_REUSEPORT sockets for TCP and UDP along one path. The network name is checked,
 * the address split and the host turned into a single socket address; then the socket is created,
 * given its options, bound and, for TCP, set to listen. The options must come before bind, because
 * that is when the kernel decides whether the port may be shared. A failure at a required step
 * returns an error whose text starts with the network and address asked for.
 */
#include "foundation/reuse_port.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "foundation/sys_error.hpp"

namespace tolvu {
namespace {

constexpr int kUdpBufferBytes = 7500000;

// Read again for each listener, so a changed system limit applies to the next one. The kernel caps
// a larger backlog at this value; SOMAXCONN stands in when the file is unreadable or holds no
// positive number.
int MaxBacklog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int v = 0;
  if (f >> v && v > 0) return v;
  return SOMAXCONN;
}

// Asks the kernel by creating a socket of that family and closing it. This shows that the family
// is supported, not that an IPv6 address is configured.
bool HostHasIpv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct Target {
  // Large enough for either family; `len` holds the size of the address really stored, which bind
  // needs.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  bool dual_stack = false;
};

// Resolves the host for the network's family. Names (e.g. "localhost") are
// looked up; the first address of the wanted family is taken.
Result<Target> Resolve(std::string_view network, const std::string& host, int port, int socktype) {
  // The last character picks the family: "tcp4" gives AF_INET, "udp6" AF_INET6, and plain "tcp" or
  // "udp" leave it open. The name must not be empty, which Listen ensures by checking it first.
  char last = network.back();
  int want = last == '4' ? AF_INET : last == '6' ? AF_INET6 : AF_UNSPEC;
  Target t;
  if (host.empty()) {
    bool v6 = want == AF_INET6 || (want == AF_UNSPEC && HostHasIpv6());
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&t.addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      t.len = sizeof(sockaddr_in6);
      t.family = AF_INET6;
      // Only a plain network name with an empty host also takes IPv4 on this socket; "tcp6" stays
      // with IPv6.
      t.dual_stack = want == AF_UNSPEC;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(port));
      t.len = sizeof(sockaddr_in);
      t.family = AF_INET;
    }
    return t;
  }
  addrinfo hints{};
  hints.ai_family = want;
  hints.ai_socktype = socktype;
  // The service is a decimal port, so no service name needs to be looked up.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  // Prefer IPv4 for a name that has both, as clients of "localhost" usually do.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (!pick || (ai->ai_family == AF_INET && pick->ai_family != AF_INET)) pick = ai;
  if (!pick) {
    ::freeaddrinfo(res);
    return Failf("lookup {}: no suitable address", host);
  }
  // `pick` points into the list, so the address is copied out before the list is freed.
  std::memcpy(&t.addr, pick->ai_addr, pick->ai_addrlen);
  t.len = pick->ai_addrlen;
  t.family = pick->ai_family;
  ::freeaddrinfo(res);
  return t;
}

Result<UniqueFd> Listen(std::string_view network, std::string_view address, bool tcp) {
  std::string ctx = fmt::format("listen {} {}", network, address);
  bool ok_net = tcp ? (network == "tcp" || network == "tcp4" || network == "tcp6")
                    : (network == "udp" || network == "udp4" || network == "udp6");
  if (!ok_net) return Failf("{}: unknown network {}", ctx, network);
  auto hp = SplitHostPort(address);
  if (!hp) return WrapFail(ctx + ": ", hp.error());
  int socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  auto target = Resolve(network, hp->first, hp->second, socktype);
  if (!target) return WrapFail(ctx + ": ", target.error());

  UniqueFd fd(::socket(target->family, socktype | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError(ctx + ": socket", errno));
  int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (tcp && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail(SysError(ctx + ": setsockopt SO_REUSEADDR", errno));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return Fail(SysError(ctx + ": setsockopt SO_REUSEPORT", errno));
  if (!tcp) {
    int size = kUdpBufferBytes;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (target->family == AF_INET6) {
    // Set explicitly because the default is a system setting. With "tcp", ":80" serves both
    // families, while "[::]:80" has a host and so serves IPv6 only.
    int v6only = target->dual_stack ? 0 : 1;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&target->addr), target->len) != 0)
    return Fail(SysError(ctx + ": bind", errno));
  if (tcp && ::listen(fd.get(), MaxBacklog()) != 0) return Fail(SysError(ctx + ": listen", errno));
  return fd;
}

}  // namespace

Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  std::string host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", address);
    host = std::string(address.substr(1, close - 1));
    // The port must follow the bracket directly: "[::1]:80" gives host "::1" and port "80", while
    // "[::1]" and "[::1]80" are refused.
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return Failf("address {}: missing port in address", address);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
    host = std::string(address.substr(0, colon));
    // The split is at the last colon, so "::1:80" would leave "::1" as host; an IPv6 address has
    // to be written in brackets.
    if (host.find(':') != std::string::npos) return Failf("address {}: too many colons in address", address);
    port = address.substr(colon + 1);
  }
  int p = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end pointer check refuses trailing text such as "80x". Port 0 passes: bind then chooses a
  // free port, which SocketLocalPort can report.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535)
    return Failf("address {}: invalid port", address);
  return std::pair{host, p};
}

Result<UniqueFd> ListenTcpReusePort(std::string_view network, std::string_view address) {
  return Listen(network, address, true);
}

Result<UniqueFd> ListenUdpReusePort(std::string_view network, std::string_view address) {
  return Listen(network, address, false);
}

Result<int> SocketLocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(SysError("getsockname", errno));
  // The stored family decides which address layout may be read; the port is in network byte order
  // in both.
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return Fail("getsockname: not an internet socket");
}

}  // namespace tolvu
