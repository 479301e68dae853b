// The process's socket registry: a held socket keeps queueing connections and
// datagrams while no engine uses it, and the next one taken from it gets them.

#include "foundation/socket_registry.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/reuse_port.hpp"
#include "foundation/sys_error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

// Checks that a registry keeps sockets open while their users come and go. A test acquires a
// descriptor under a key, closes it as a stopping engine would, lets a client connect or send, and
// acquires the key again to read what waited. The open helpers count their calls, which shows
// whether a socket was bound anew or taken from the registry. Descriptors handed out must be
// closed before a test checks that the registry's own closing works, since a leftover one would
// keep the port listening.
UniqueFd ConnectTcp(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

UniqueFd ConnectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Accepts one connection within a second and reads the byte the client sent.
std::string AcceptAndRead(int listen_fd) {
  // The wait is bounded so that a lost connection fails the test rather than hanging it. Failures
  // come back as text, so the comparison in the caller shows which step went wrong.
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return "no connection";
  UniqueFd c(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c) return "accept failed";
  char b = 0;
  if (::recv(c.get(), &b, 1, 0) != 1) return "no byte";
  return std::string(1, b);
}

// Port 0 lets the system choose, so a second call would be likely to land on another port. The
// counter tells the tests whether the registry called the opener at all.
Result<UniqueFd> OpenTcp(int* opened) {
  ++*opened;
  return ListenTcpReusePort("tcp4", "127.0.0.1:0");
}

// Binding to a path that already exists fails, so an unwanted second call shows up as an error as
// well as in the counter.
Result<UniqueFd> OpenUnix(const std::string& path, int* opened) {
  ++*opened;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0)
    return Failf("bind {}: {}", path, tolvu::ErrnoText(errno));
  return fd;
}

TEST(SocketRegistry, ConnectionsWaitWhileNobodyAcceptsAndTheNextTakerGetsThem) {
  test::TempDir dir;
  SocketRegistry reg;
  int opened = 0;
  // The key carries the requested port 0, not the one the system assigned, which is why the test
  // asks SocketLocalPort for the real number.
  const std::string tcp_key = SocketRegistry::TcpKey("127.0.0.1", 0);
  const std::string unix_path = dir.File("api.sock");
  const std::string unix_key = SocketRegistry::UnixKey(unix_path);
  EXPECT_EQ(tcp_key, "tcp:127.0.0.1:0");
  EXPECT_EQ(unix_key, "unix:" + unix_path);

  auto first = reg.Acquire(tcp_key, [&] { return OpenTcp(&opened); });
  ASSERT_TRUE(first) << first.error().message();
  auto port = SocketLocalPort(first->get());
  ASSERT_TRUE(port);
  auto first_unix = reg.Acquire(unix_key, [&] { return OpenUnix(unix_path, &opened); });
  ASSERT_TRUE(first_unix) << first_unix.error().message();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(reg.size(), 2u);

  // The engine that used them stops: its descriptors close, the sockets do not.
  first->reset();
  first_unix->reset();
  // The kernel completes these connections and queues them in the listening socket's backlog,
  // together with the byte sent on each, without an accept.
  UniqueFd tcp_client = ConnectTcp(*port);
  UniqueFd unix_client = ConnectUnix(unix_path);
  ASSERT_TRUE(tcp_client) << "refused while no engine accepted: " << tolvu::ErrnoText(errno);
  ASSERT_TRUE(unix_client) << "refused while no engine accepted: " << tolvu::ErrnoText(errno);
  ASSERT_EQ(::send(tcp_client.get(), "t", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::send(unix_client.get(), "u", 1, MSG_NOSIGNAL), 1);

  // The next engine takes the same sockets (nothing is bound anew) and serves what waited.
  auto second = reg.Acquire(tcp_key, [&] { return OpenTcp(&opened); });
  auto second_unix = reg.Acquire(unix_key, [&] { return OpenUnix(unix_path, &opened); });
  ASSERT_TRUE(second);
  ASSERT_TRUE(second_unix);
  // Still two: the openers passed to the second pair of calls did not run.
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(AcceptAndRead(second->get()), "t");
  EXPECT_EQ(AcceptAndRead(second_unix->get()), "u");
  EXPECT_EQ(SocketLocalPort(second->get()).value_or(-1), *port);
}

TEST(SocketRegistry, DatagramsWaitInAHeldSocket) {
  SocketRegistry reg;
  const std::string key = SocketRegistry::UdpKey("127.0.0.1", 0);
  auto fd = reg.Acquire(key, [] { return ListenUdpReusePort("udp4", "127.0.0.1:0"); });
  ASSERT_TRUE(fd) << fd.error().message();
  auto port = SocketLocalPort(fd->get());
  ASSERT_TRUE(port);
  // Closes the test's descriptor, so the datagram sent below can wait only in the socket the
  // registry holds.
  fd->reset();

  UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(client.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);

  // This opener fails when called, so an attempt to bind again would break the assertion below.
  auto again = reg.Acquire(key, [] { return Result<UniqueFd>(Fail("must not bind again")); });
  ASSERT_TRUE(again) << again.error().message();
  pollfd p{again->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  char b = 0;
  EXPECT_EQ(::recv(again->get(), &b, 1, 0), 1);
  EXPECT_EQ(b, 'q');
}

// Acquiring a key after BeginGeneration counts as using it. CloseUnused then closes the keys not
// taken since and returns their names, here "tcp:dropped".
TEST(SocketRegistry, GenerationsCloseWhatNobodyTookAgain) {
  SocketRegistry reg;
  int opened = 0;
  auto kept = reg.Acquire("tcp:kept", [&] { return OpenTcp(&opened); });
  auto dropped = reg.Acquire("tcp:dropped", [&] { return OpenTcp(&opened); });
  ASSERT_TRUE(kept);
  ASSERT_TRUE(dropped);
  int kept_port = SocketLocalPort(kept->get()).value_or(-1);
  int dropped_port = SocketLocalPort(dropped->get()).value_or(-1);
  // Both descriptors are closed first. If the test kept its copy of the dropped one, the port
  // would go on accepting connections after CloseUnused.
  kept->reset();
  dropped->reset();

  // A restart that takes only one of them again.
  reg.BeginGeneration();
  auto again = reg.Acquire("tcp:kept", [&] { return OpenTcp(&opened); });
  ASSERT_TRUE(again);
  EXPECT_EQ(reg.CloseUnused(), std::vector<std::string>{"tcp:dropped"});
  EXPECT_FALSE(reg.Holds("tcp:dropped"));
  EXPECT_TRUE(reg.Holds("tcp:kept"));
  EXPECT_FALSE(ConnectTcp(dropped_port)) << "a dropped socket still listens";
  UniqueFd c = ConnectTcp(kept_port);
  ASSERT_TRUE(c);
  ASSERT_EQ(::send(c.get(), "k", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(AcceptAndRead(again->get()), "k");

  // A failing opener holds nothing; closing everything refuses from then on.
  auto failed = reg.Acquire("tcp:bad", [] { return Result<UniqueFd>(Fail("bind: address in use")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bind: address in use");
  EXPECT_FALSE(reg.Holds("tcp:bad"));
  again->reset();
  reg.CloseAll();
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_FALSE(ConnectTcp(kept_port));
}

// Adopt refuses a key that is already held and an empty descriptor. The two entries in Duplicates
// show that neither refusal left anything behind.
TEST(SocketRegistry, AdoptingAHeldKeyKeepsTheHeldSocket) {
  SocketRegistry reg;
  int opened = 0;
  auto mine = reg.Acquire("tcp:api", [&] { return OpenTcp(&opened); });
  ASSERT_TRUE(mine);
  int mine_port = SocketLocalPort(mine->get()).value_or(-1);
  auto other = ListenTcpReusePort("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(other);
  EXPECT_FALSE(reg.Adopt("tcp:api", std::move(*other)));
  EXPECT_TRUE(reg.Adopt("tcp:new", *ListenTcpReusePort("tcp4", "127.0.0.1:0")));
  EXPECT_FALSE(reg.Adopt("tcp:none", UniqueFd()));
  auto dups = reg.Duplicates();
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].first, "tcp:api");
  EXPECT_EQ(dups[1].first, "tcp:new");
  // The fallbacks differ, -2 here and -1 above, so two failed lookups cannot compare equal.
  EXPECT_EQ(SocketLocalPort(dups[0].second.get()).value_or(-2), mine_port);
}

}  // namespace
}  // namespace tolvu
