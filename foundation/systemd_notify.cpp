#include "foundation/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu {

Status NotifySystemd(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) return Ok();
  std::string name = env;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() > sizeof addr.sun_path - (name[0] == '@' ? 0 : 1))
    return Failf("dial unixgram {}: socket path too long", name);
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@')
    addr.sun_path[0] = '\0';  // abstract: no terminating zero counted
  else
    len += 1;

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("dial unixgram " + name + ": socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return Fail(SysError("dial unixgram " + name + ": connect", errno));
  ssize_t n = ::send(fd.get(), state.data(), state.size(), MSG_NOSIGNAL);
  if (n < 0) return Fail(SysError("write unixgram " + name, errno));
  if (static_cast<size_t>(n) != state.size()) return Failf("write unixgram {}: short write", name);
  return Ok();
}

}  // namespace tolvu
