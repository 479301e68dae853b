#pragma once
// STUN peers for tests: Debian's coturn started on loopback, and a small UDP
// responder in the test for the answers a real server would not give.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys_error.hpp"
#include "mesh/stun_client.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace tolvu::mesh::test {

// coturn in STUN-only mode on 127.0.0.1 and ::1, one port for both.
class Coturn {
 public:
  Coturn() = default;
  ~Coturn() { Stop(); }

  // Empty on success, else why it could not run.
  std::string Start() {
    if (!tolvu::test::HaveProgram("turnserver")) return "turnserver (package coturn) is not installed";
    port_ = tolvu::test::FreeUdpPort();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--stun-only",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--listening-ip",
                                     "127.0.0.1",
                                     "--listening-ip",
                                     "::1",
                                     "--listening-port",
                                     std::to_string(port_),
                                     "--pidfile",
                                     dir_.File("pid"),
                                     "--userdb",
                                     dir_.File("turndb"),
                                     "--log-file",
                                     dir_.File("turn.log"),
                                     "--simple-log",
                                     "--no-stdout-log",
                                     "--no-software-attribute"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return std::string("cannot start turnserver: ") + tolvu::ErrnoText(rc);
    }
    // Ready once it answers a Binding Request.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      StunQueryOptions o;
      o.timeout = std::chrono::milliseconds(200);
      if (StunQuery("127.0.0.1", port_, o)) return {};
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "turnserver exited at start: " + tolvu::test::ReadFile(dir_.File("turn.log")).substr(0, 2000);
      }
    }
    return "turnserver did not answer within 10s";
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }

 private:
  tolvu::test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Answers each datagram with whatever `reply` makes of it (nothing when it
// returns none). Runs on 127.0.0.1 or ::1 until destroyed.
class StunResponder {
 public:
  struct Peer {
    std::string ip;
    int port = 0;
  };
  using Reply = std::function<std::optional<std::string>(const std::string& request, const Peer& from)>;

  explicit StunResponder(Reply reply, bool ipv6 = false) : reply_(std::move(reply)) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void Run() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      requests_++;
      Peer peer;
      char text[INET6_ADDRSTRLEN] = {};
      if (from.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        peer.port = ntohs(a->sin6_port);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        peer.port = ntohs(a->sin_port);
      }
      peer.ip = text;
      auto answer = reply_(std::string(buf, static_cast<size_t>(n)), peer);
      if (answer) sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Builders of STUN answers.
inline std::string StunHeader(uint16_t type, const std::string& tid, size_t attr_len) {
  std::string m(8, '\0');
  m[0] = static_cast<char>(type >> 8);
  m[1] = static_cast<char>(type & 0xff);
  m[2] = static_cast<char>(attr_len >> 8);
  m[3] = static_cast<char>(attr_len & 0xff);
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = static_cast<char>(0xA4);
  m[7] = 0x42;
  return m + tid;
}

// MAPPED-ADDRESS (xored = false) or XOR-MAPPED-ADDRESS for an IPv4 address.
inline std::string StunAddressAttr(bool xored, const std::string& ip, int port, const std::string& tid) {
  in6_addr a6{};
  in_addr a4{};
  bool v6 = ip.find(':') != std::string::npos;
  if (v6)
    inet_pton(AF_INET6, ip.c_str(), &a6);
  else
    inet_pton(AF_INET, ip.c_str(), &a4);
  std::string v;
  v += '\0';
  v += static_cast<char>(v6 ? 2 : 1);
  uint16_t p = static_cast<uint16_t>(port);
  if (xored) p ^= 0x2112;
  v += static_cast<char>(p >> 8);
  v += static_cast<char>(p & 0xff);
  const unsigned char key[16] = {0x21, 0x12, 0xA4, 0x42};
  std::string k(reinterpret_cast<const char*>(key), 4);
  k += tid;
  const uint8_t* raw = v6 ? reinterpret_cast<const uint8_t*>(&a6) : reinterpret_cast<const uint8_t*>(&a4);
  for (int i = 0; i < (v6 ? 16 : 4); ++i) v += static_cast<char>(raw[i] ^ (xored ? static_cast<uint8_t>(k[i]) : 0));
  uint16_t type = xored ? 0x0020 : 0x0001;
  std::string attr;
  attr += static_cast<char>(type >> 8);
  attr += static_cast<char>(type & 0xff);
  attr += static_cast<char>(v.size() >> 8);
  attr += static_cast<char>(v.size() & 0xff);
  return attr + v;
}

inline std::string StunTid(const std::string& request) { return request.size() >= 20 ? request.substr(8, 12) : ""; }

inline std::string StunSuccess(const std::string& tid, const std::string& attrs) {
  return StunHeader(0x0101, tid, attrs.size()) + attrs;
}

}  // namespace tolvu::mesh::test
