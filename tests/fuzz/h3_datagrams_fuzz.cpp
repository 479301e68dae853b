// Datagrams into the HTTP/3 server: each input is a run of datagrams (a
// two-byte big-endian length, then that many bytes; the rest of a short input
// is the last one) sent from one client socket to one in-process server on a
// single loop. A version-negotiation probe follows each input, and its answer
// proves the server took every datagram before it and still serves. Short
// idle limits keep connections that valid-looking Initials opened from piling
// up across inputs.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/h3_server.hpp"
#include "tests/proxy/test_certs.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> Answer(tolvu::http::AsyncResponseWriter& w, tolvu::http::IncomingRequest& r) {
  (void)co_await w.Write(r.target);  // a failed write is the client's leaving
}

int ClientSocket() {
  static const int fd = [] {
    auto pem = tolvu::test::MakeSelfSigned("fuzz.test");
    tolvu::http::H3ServerOptions o;
    o.handler = Answer;
    o.loops = std::make_shared<tolvu::http::EventLoops>(1);
    o.cert_pem = pem.cert;
    o.key_pem = pem.key;
    o.idle_timeout = std::chrono::milliseconds(200);
    o.read_timeout = std::chrono::milliseconds(200);
    o.write_timeout = std::chrono::milliseconds(200);
    o.error_log = [](std::string_view) {};
    static auto* server = new tolvu::http::H3Server(std::move(o));  // lives as long as the process
    if (!server->Start("127.0.0.1:0")) std::abort();
    std::string addr = server->Address();
    int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
    return s;
  }();
  return fd;
}

// A long-header packet of an unknown version with `marker` as its source id:
// the server answers with a version negotiation naming `marker` back.
void Probe(int fd, uint64_t marker) {
  uint8_t p[1200] = {};
  p[0] = 0xc0;
  const uint8_t version[4] = {0x1a, 0x2a, 0x3a, 0x4a};
  std::memcpy(p + 1, version, 4);
  p[5] = 8;
  std::memcpy(p + 6, &marker, 8);
  p[14] = 8;
  std::memcpy(p + 15, &marker, 8);
  (void)::send(fd, p, sizeof p, 0);  // a lost probe shows as no answer below
}

bool AnsweredProbe(int fd, uint64_t marker) {
  uint8_t buf[65536];
  for (int waits = 0; waits < 50;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) {
      ++waits;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Version negotiation: long header, version 0, then our id as its destination.
    if (n >= 14 && (buf[0] & 0x80) && std::memcmp(buf + 1, "\0\0\0\0", 4) == 0 && buf[5] == 8 &&
        std::memcmp(buf + 6, &marker, 8) == 0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ClientSocket();
  for (int i = 0; i < 16 && size > 0; ++i) {
    size_t len = size;
    if (size >= 2) {
      len = std::min<size_t>((static_cast<size_t>(data[0]) << 8) | data[1], size - 2);
      data += 2;
      size -= 2;
    }
    if (len > 0) (void)::send(fd, data, len, 0);  // loopback: nothing is lost at this rate
    data += len;
    size -= len;
  }
  static uint64_t probes = 0;
  uint64_t marker = 0x5052'4f42'4500'0000ULL + ++probes;
  Probe(fd, marker);
  if (!AnsweredProbe(fd, marker)) std::abort();  // the server stopped serving
  return 0;
}
