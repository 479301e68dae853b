#pragma once
// One in-process HTTP server on a unix socket for the HTTP fuzz targets, and
// the client side of one input: a fresh connection that writes the input
// (after a fixed opening), half-closes and reads until the server closes.
// The handler reads the whole body and answers with the target, so every
// input travels the request path end to end. The server must answer or close,
// never crash, and stay up for the next input. One fuzzing thread.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/listener.hpp"
#include "http/server.hpp"

namespace tolvu::fuzz {

// The socket path of the one server (started on the first call).
inline const std::string& FuzzServerSocket(bool http2_prior_knowledge) {
  static const std::string path = [http2_prior_knowledge] {
    char dir[] = "/tmp/tolvu-fuzz-http-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    std::string p = std::string(dir) + "/s.sock";
    http::ServerOptions opts;
    opts.http2_prior_knowledge = http2_prior_knowledge;
    opts.read_timeout = std::chrono::milliseconds(200);
    opts.write_timeout = std::chrono::milliseconds(200);
    opts.idle_timeout = std::chrono::milliseconds(200);
    opts.io_threads = 1;
    opts.error_log = [](std::string_view) {};
    opts.handler = [](http::ResponseWriter& w, http::IncomingRequest& req) {
      std::array<char, 4096> buf;
      while (req.body) {
        auto n = req.body->Read(buf);
        if (!n || *n == 0) break;
      }
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(req.target);  // a failed write is the client's leaving
    };
    static http::HttpServer* server = new http::HttpServer(std::move(opts));  // lives as long as the process
    auto listener = http::Listener::Unix(p);
    if (!listener) std::abort();
    std::vector<http::Listener> ls;
    ls.push_back(std::move(*listener));
    if (!server->Start(std::move(ls))) std::abort();
    return p;
  }();
  return path;
}

inline void SendAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

inline void RunOneInput(const std::string& socket_path, std::string_view opening, const uint8_t* data, size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();  // the server died
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SendAll(fd, opening);
  SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace tolvu::fuzz
