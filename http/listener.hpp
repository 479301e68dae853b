#pragma once
// Listening sockets the HTTP engine accepts on: TCP (SO_REUSEPORT, so a newer
// process can bind while an older one still listens), unix stream sockets,
// or a listening descriptor made elsewhere.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::http {

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port with SO_REUSEADDR and SO_REUSEPORT and listens. An empty
  // host, "0.0.0.0" or "::" mean all interfaces; port 0 picks a free port.
  static Result<Listener> Tcp(std::string_view host, uint16_t port, int backlog = 4096);
  // Binds and listens on a unix stream socket at path. It neither removes an
  // existing file first nor changes the file's mode: the caller decides both.
  static Result<Listener> Unix(const std::string& path, int backlog = 4096);
  // Takes ownership of an already bound and listening stream socket (TCP or unix).
  static Result<Listener> FromFd(int fd);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool is_unix() const { return unix_; }
  // "127.0.0.1:8443", "[::1]:8443", or the socket path.
  const std::string& address() const { return address_; }
  // Bound TCP port (0 for unix sockets).
  uint16_t port() const { return port_; }
  // Gives the descriptor up to the caller.
  int Release();

 private:
  int fd_ = -1;
  bool unix_ = false;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace tolvu::http
