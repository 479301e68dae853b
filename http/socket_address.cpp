/*
 * Turns a socket address into text by its family; a family it does not handle gives an empty
 * string.
 */
#include "http/socket_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace tolvu::http {

std::string FormatSockaddr(const sockaddr* sa, socklen_t len, bool unix_as_at) {
  // Sized for the longer IPv6 text, so IPv4 fits too; zeroed, so it reads as an empty string if
  // inet_ntop fails.
  char buf[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        inet_ntop(AF_INET, reinterpret_cast<const char*>(&in6->sin6_addr) + 12, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
      }
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      if (unix_as_at) return "@";
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      // Bytes of path the kernel reported; an unnamed socket has none, and strnlen copes with a
      // missing terminator.
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, std::min(max, sizeof un->sun_path)));
    }
    default:
      return "";
  }
}

}  // namespace tolvu::http
