#pragma once
// Inside http/ only: socket addresses as text.

#include <sys/socket.h>

#include <string>

namespace tolvu::http {

// "192.0.2.7:51234", "[2001:db8::1]:443"; a unix socket gives its path, or
// "@" when unix_as_at (peers of a unix socket have no address of their own).
std::string FormatSockaddr(const sockaddr* sa, socklen_t len, bool unix_as_at);

}  // namespace tolvu::http
