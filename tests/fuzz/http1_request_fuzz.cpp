// The HTTP/1.1 request parser, driven as a client drives it: every input is
// written to a fresh connection of one in-process server on a unix socket,
// whose handler reads the whole body and answers. The server must answer or
// close, never crash, and stay up for the next input.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/listener.hpp"
#include "http/server.hpp"

namespace {

std::string g_socket_path;

tolvu::http::HttpServer* Server() {
  static tolvu::http::HttpServer* server = [] {
    char dir[] = "/tmp/tolvu-fuzz-http1-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    g_socket_path = std::string(dir) + "/s.sock";
    tolvu::http::ServerOptions opts;
    opts.read_timeout = std::chrono::milliseconds(200);
    opts.idle_timeout = std::chrono::milliseconds(200);
    opts.io_threads = 1;
    opts.error_log = [](std::string_view) {};
    opts.handler = [](tolvu::http::ResponseWriter& w, tolvu::http::IncomingRequest& req) {
      std::array<char, 4096> buf;
      while (req.body) {
        auto n = req.body->Read(buf);
        if (!n || *n == 0) break;
      }
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(req.target);  // a failed write is the client's leaving
    };
    auto* s = new tolvu::http::HttpServer(std::move(opts));
    auto listener = tolvu::http::Listener::Unix(g_socket_path);
    if (!listener) std::abort();
    std::vector<tolvu::http::Listener> ls;
    ls.push_back(std::move(*listener));
    if (!s->Start(std::move(ls))) std::abort();
    return s;
  }();
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  g_socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();  // the server died
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
