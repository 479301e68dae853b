// Passing the process's sockets to a newer instance over the private
// hand-over socket: every socket arrives and keeps its queue, and nobody but
// the same user (and the process found on the API port) gets them.

#include "server/handover.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "foundation/reuse_port.hpp"
#include "foundation/sys_error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::server {
namespace {

UniqueFd ConnectUnix(const std::string& path, int type = SOCK_STREAM) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 1000) == 1;
}

// An old instance's registry: a TCP and a unix listener and a UDP socket.
struct OldInstance {
  test::TempDir dir;
  SocketRegistry sockets;
  int tcp_port = 0;
  int udp_port = 0;
  std::string unix_path = dir.File("api.sock");

  OldInstance() {
    auto tcp = sockets.Acquire("tcp:127.0.0.1:0", [] { return ListenTcpReusePort("tcp4", "127.0.0.1:0"); });
    auto udp = sockets.Acquire("udp:127.0.0.1:0", [] { return ListenUdpReusePort("udp4", "127.0.0.1:0"); });
    auto unx = sockets.Acquire("unix:" + unix_path, [&]() -> Result<UniqueFd> {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0)
        return Fail("bind");
      return fd;
    });
    if (tcp && udp && unx) {
      tcp_port = SocketLocalPort(tcp->get()).value_or(0);
      udp_port = SocketLocalPort(udp->get()).value_or(0);
    }
  }
};

TEST(Handover, EverySocketArrivesAndKeepsServing) {
  OldInstance old;
  ASSERT_NE(old.tcp_port, 0);
  ASSERT_EQ(old.sockets.size(), 3u);
  const std::string path = HandoverSocketPath(old.dir.path());
  auto service = HandoverService::Start(path, old.sockets);
  ASSERT_TRUE(service) << service.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE((*service)->handed_over());

  SocketRegistry fresh;
  auto taken = TakeOverSockets(path, ::getpid(), fresh);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, 3u);
  EXPECT_TRUE((*service)->handed_over());
  EXPECT_TRUE(fresh.Holds("tcp:127.0.0.1:0"));
  EXPECT_TRUE(fresh.Holds("udp:127.0.0.1:0"));
  EXPECT_TRUE(fresh.Holds("unix:" + old.unix_path));

  // The old instance lets go of everything; what clients send now reaches the new one.
  old.sockets.CloseAll();
  service->reset();
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the hand-over socket file was left behind";

  UniqueFd tcp_client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto ta = Loopback(old.tcp_port);
  ASSERT_EQ(::connect(tcp_client.get(), reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0) << tolvu::ErrnoText(errno);
  UniqueFd unix_client = ConnectUnix(old.unix_path);
  ASSERT_TRUE(unix_client) << tolvu::ErrnoText(errno);
  UniqueFd udp_client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto ua = Loopback(old.udp_port);
  ASSERT_EQ(::sendto(udp_client.get(), "d", 1, 0, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 1);

  // The new instance binds nothing: every opener would fail.
  auto none = [] { return Result<UniqueFd>(Fail("bound anew")); };
  auto tcp = fresh.Acquire("tcp:127.0.0.1:0", none);
  auto unx = fresh.Acquire("unix:" + old.unix_path, none);
  auto udp = fresh.Acquire("udp:127.0.0.1:0", none);
  ASSERT_TRUE(tcp && unx && udp);
  ASSERT_TRUE(Readable(tcp->get()));
  EXPECT_GE(UniqueFd(::accept4(tcp->get(), nullptr, nullptr, SOCK_CLOEXEC)).get(), 0);
  ASSERT_TRUE(Readable(unx->get()));
  EXPECT_GE(UniqueFd(::accept4(unx->get(), nullptr, nullptr, SOCK_CLOEXEC)).get(), 0);
  ASSERT_TRUE(Readable(udp->get()));
  char b = 0;
  EXPECT_EQ(::recv(udp->get(), &b, 1, 0), 1);
  EXPECT_EQ(b, 'd');
}

TEST(Handover, OnlyTheInstanceOnThePortAndThisUserTakePart) {
  OldInstance old;
  const std::string path = HandoverSocketPath(old.dir.path());
  auto service = HandoverService::Start(path, old.sockets);
  ASSERT_TRUE(service) << service.error().message();

  // The answering process is not the one found on the API port: nothing is taken.
  SocketRegistry fresh;
  auto wrong = TakeOverSockets(path, ::getpid() + 1, fresh);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("not by the instance on the API port"), std::string::npos)
      << wrong.error().message();
  EXPECT_EQ(fresh.size(), 0u);

  // A request that is not the hand-over's gets no socket.
  UniqueFd raw = ConnectUnix(path, SOCK_SEQPACKET);
  ASSERT_TRUE(raw);
  ASSERT_EQ(::send(raw.get(), "GET / HTTP/1.1", 14, MSG_NOSIGNAL), 14);
  char buf[64];
  ASSERT_TRUE(Readable(raw.get()));
  EXPECT_EQ(::recv(raw.get(), buf, sizeof buf, 0), 0);
  EXPECT_FALSE((*service)->handed_over());

  if (::geteuid() != 0) GTEST_SKIP() << "another user's attempt needs root to switch users";
  ASSERT_EQ(::chmod(old.dir.path().c_str(), 0755), 0);
  // Another user: the file's mode keeps it out, and where the mode would let
  // it in, the peer check does.
  auto other_user_try = [&]() -> int {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      UniqueFd c = ConnectUnix(path, SOCK_SEQPACKET);
      if (!c) ::_exit(errno == EACCES ? 10 : 4);
      // The request exactly as a newer instance sends it.
      const char req[] = "tolvu-handover/1 sockets";
      // The service may have closed on it already (before the request went out).
      if (::send(c.get(), req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1))
        ::_exit(errno == EPIPE || errno == ECONNRESET ? 11 : 6);
      char data[256];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Closed on it (reset when the request was left unread), never a descriptor.
      ssize_t n = ::recvmsg(c.get(), &msg, 0);
      bool refused = n == 0 || (n < 0 && errno == ECONNRESET);
      ::_exit(refused && (n < 0 || msg.msg_controllen == 0) ? 11 : 5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(other_user_try(), 10) << "another user could connect to the 0600 socket";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(other_user_try(), 11) << "another user was handed sockets";
  EXPECT_FALSE((*service)->handed_over());
}

}  // namespace
}  // namespace tolvu::server
