/*
 * Opens or adopts a listening stream socket and holds its descriptor for as long as the object
 * lives. Tcp and Unix both bind and listen, then pass the descriptor through FromFd, which checks
 * it and reads its address back from the kernel. A descriptor of -1 means nothing is owned, and
 * moves and Release rely on that to prevent a second close.
 */
#include "http/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/sys_error.hpp"
#include "http/socket_address.hpp"

namespace tolvu::http {
namespace {}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), unix_(o.unix_), address_(std::move(o.address_)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check, a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    unix_ = o.unix_;
    address_ = std::move(o.address_);
    port_ = o.port_;
  }
  return *this;
}

// Afterwards valid() is false and the destructor closes nothing, while address() and port() still
// answer.
int Listener::Release() { return std::exchange(fd_, -1); }

Result<Listener> Listener::Tcp(std::string_view host_in, uint16_t port, int backlog) {
  std::string host(host_in);
  // getaddrinfo takes IPv6 literals without brackets: "[::1]" has 5 characters, so substr(1, 3)
  // leaves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  bool any = host.empty() || host == "0.0.0.0" || host == "::";
  if (host.empty()) hints.ai_family = AF_INET6;  // dual-stack wildcard
  int rc = getaddrinfo(any && host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  // Where the IPv6 wildcard cannot be resolved, fall back to the IPv4 one.
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, service.c_str(), &hints, &res);
  }
  if (rc != 0) return Failf("listen tcp {}:{}: {}", host, port, gai_strerror(rc));
  std::string last_error = "no address";
  // The first address that binds and listens wins; if none does, the error reported is that of the
  // last one tried.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      // Read errno before close, which may overwrite it.
      last_error = ErrnoText(errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    // With port 0 the kernel has chosen the port by now, and FromFd picks up the real number.
    return FromFd(fd);
  }
  freeaddrinfo(res);
  return Failf("listen tcp {}:{}: {}", host, port, last_error);
}

Result<Listener> Listener::Unix(const std::string& path, int backlog) {
  sockaddr_un sa{};
  // A path that fills sun_path would leave no room for the terminating NUL, which the zeroed
  // struct provides.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Failf("listen unix {}: invalid socket path", path);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("listen unix {}: {}", path, ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    auto err = ErrnoText(errno);
    ::close(fd);
    return Failf("listen unix {}: {}", path, err);
  }
  return FromFd(fd);
}

// Ownership passes only on success: each failure returns before l holds fd, leaving it open.
Result<Listener> Listener::FromFd(int fd) {
  if (fd < 0) return Fail("listener: invalid descriptor");
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Failf("listener: {}", ErrnoText(errno));
  if (type != SOCK_STREAM) return Fail("listener: not a stream socket");
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting)
    return Fail("listener: socket is not listening");
  sockaddr_storage ss{};
  // getsockname reads len as the buffer's size and overwrites it with the address's length, which
  // FormatSockaddr then needs.
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Failf("listener: {}", ErrnoText(errno));
  Listener l;
  l.fd_ = fd;
  l.unix_ = ss.ss_family == AF_UNIX;
  l.address_ = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len, /*unix_as_at=*/false);
  if (ss.ss_family == AF_INET) l.port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) l.port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return l;
}

}  // namespace tolvu::http
