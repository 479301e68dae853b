// A client making a new connection per request, over the API's TCP port and
// unix socket and over the proxy's plain and TLS ports, while the daemon hands
// over to a second instance and while it reloads: no connection is refused or
// reset, no request fails, the socket file always names a socket, and the old
// instance exits with 0.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

enum class Target { kApiTcp, kApiSocket, kProxyPlain, kProxyTls };

// One curl per request, so each is a new connection (and TLS handshake).
class RequestLoop {
 public:
  RequestLoop(const DaemonSetup& s, Target target) {
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
    if (target == Target::kProxyPlain || target == Target::kProxyTls) {
      // No site is stored: the proxy's own answer for an unknown host.
      std::string https = std::to_string(s.https_port);
      if (target == Target::kProxyPlain)
        args.insert(args.end(), {"-H", "Host: nosite.test", "http://127.0.0.1:" + std::to_string(s.http_port) + "/"});
      else
        args.insert(args.end(),
                    {"-k", "--resolve", "nosite.test:" + https + ":127.0.0.1", "https://nosite.test:" + https + "/"});
      expect_ = "404";
    } else if (target == Target::kApiSocket) {
      // Admitted without a token; the reference files need no database.
      args.insert(args.end(), {"--unix-socket", s.Socket(), "https://localhost/robots.txt"});
      expect_ = "200";
    } else {
      // A token of the stored form is looked up in the database.
      args.insert(args.end(), {"-H", "Authorization: Bearer 00000000-0000-0000-0000-000000000000-nope",
                               s.ApiUrl("/v2/no/such/route")});
      expect_ = "401";
    }
    thread_ = std::thread([this, &s, args] {
      while (!stop_) {
        auto r = Curl(s, args);
        std::lock_guard l(mu_);
        if (r.exit_code == 0 && r.out == expect_) {
          ++ok_;
        } else {
          failures_.push_back("curl exit " + std::to_string(r.exit_code) + ", status " + r.out + ": " + r.err);
        }
      }
    });
  }
  ~RequestLoop() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int ok() {
    std::lock_guard l(mu_);
    return ok_;
  }
  std::vector<std::string> failures() {
    std::lock_guard l(mu_);
    return failures_;
  }
  // Waits until `more` further requests have succeeded (false when time ran out).
  bool WaitForMore(int more, std::chrono::seconds limit = std::chrono::seconds(60)) {
    int target = ok() + more;
    auto end = std::chrono::steady_clock::now() + limit;
    while (ok() < target) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string expect_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int ok_ = 0;
  std::vector<std::string> failures_;
  std::thread thread_;
};

// Looks at the socket path every millisecond and counts the moments it named no socket.
class SocketFileWatch {
 public:
  explicit SocketFileWatch(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) ++missing_;
        ++looks_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~SocketFileWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int missing() const { return missing_; }
  int looks() const { return looks_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> missing_{0};
  std::atomic<int> looks_{0};
  std::thread thread_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DaemonHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  }
};

TEST_F(DaemonHandover, SecondInstanceRefusesNoConnection) {
  DaemonSetup setup;
  DaemonProcess first(setup, "first.log");
  ASSERT_TRUE(first.WaitReady()) << first.Log();

  SocketFileWatch watch(setup.Socket());
  RequestLoop tcp(setup, Target::kApiTcp), sock(setup, Target::kApiSocket);
  RequestLoop plain(setup, Target::kProxyPlain), tls(setup, Target::kProxyTls);
  ASSERT_TRUE(tcp.WaitForMore(3)) << Joined(tcp.failures()) << first.Log();
  ASSERT_TRUE(sock.WaitForMore(3)) << Joined(sock.failures()) << first.Log();
  ASSERT_TRUE(plain.WaitForMore(3)) << Joined(plain.failures()) << first.Log();
  ASSERT_TRUE(tls.WaitForMore(3)) << Joined(tls.failures()) << first.Log();

  DaemonProcess second(setup, "second.log");
  EXPECT_EQ(first.WaitExit(std::chrono::seconds(60)), std::optional<int>(0)) << first.Log();
  ASSERT_TRUE(second.WaitReady()) << second.Log();
  // Requests go on being served by the new instance alone.
  EXPECT_TRUE(tcp.WaitForMore(5)) << second.Log();
  EXPECT_TRUE(sock.WaitForMore(5)) << second.Log();
  EXPECT_TRUE(plain.WaitForMore(5)) << second.Log();
  EXPECT_TRUE(tls.WaitForMore(5)) << second.Log();
  tcp.Stop();
  sock.Stop();
  plain.Stop();
  tls.Stop();
  watch.Stop();

  EXPECT_EQ(Joined(tcp.failures()), "") << first.Log() << second.Log();
  EXPECT_EQ(Joined(sock.failures()), "") << first.Log() << second.Log();
  EXPECT_EQ(Joined(plain.failures()), "") << first.Log() << second.Log();
  EXPECT_EQ(Joined(tls.failures()), "") << first.Log() << second.Log();
  EXPECT_GT(watch.looks(), 100);
  EXPECT_EQ(watch.missing(), 0) << "the socket path named no socket for a moment";

  const std::string f = first.Log(), s = second.Log();
  EXPECT_NE(f.find("Received switch signal: user defined signal 1"), std::string::npos) << f;
  EXPECT_NE(f.find("Handed 4 listening sockets over to PID " + std::to_string(second.pid())), std::string::npos) << f;
  EXPECT_NE(s.find("Took over 4 listening sockets from PID " + std::to_string(first.pid())), std::string::npos) << s;
  EXPECT_EQ(s.find("binding new ones"), std::string::npos) << s;

  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(), std::optional<int>(0)) << second.Log();
  struct stat st {};
  EXPECT_NE(::lstat(setup.Socket().c_str(), &st), 0) << "the last instance left its socket file behind";
}

TEST_F(DaemonHandover, ReloadRefusesNoConnection) {
  DaemonSetup setup;
  DaemonProcess d(setup, "daemon.log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();

  SocketFileWatch watch(setup.Socket());
  RequestLoop tcp(setup, Target::kApiTcp), sock(setup, Target::kApiSocket);
  RequestLoop plain(setup, Target::kProxyPlain), tls(setup, Target::kProxyTls);
  ASSERT_TRUE(tcp.WaitForMore(3)) << Joined(tcp.failures()) << d.Log();
  ASSERT_TRUE(sock.WaitForMore(3)) << Joined(sock.failures()) << d.Log();
  ASSERT_TRUE(plain.WaitForMore(3)) << Joined(plain.failures()) << d.Log();
  ASSERT_TRUE(tls.WaitForMore(3)) << Joined(tls.failures()) << d.Log();
  for (int i = 1; i <= 3; ++i) {
    d.Signal(SIGHUP);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Count(d.Log(), "Server reloaded successfully") < static_cast<size_t>(i) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Count(d.Log(), "Server reloaded successfully"), static_cast<size_t>(i)) << d.Log();
    EXPECT_TRUE(tcp.WaitForMore(2)) << d.Log();
    EXPECT_TRUE(sock.WaitForMore(2)) << d.Log();
    EXPECT_TRUE(plain.WaitForMore(2)) << d.Log();
    EXPECT_TRUE(tls.WaitForMore(2)) << d.Log();
  }
  tcp.Stop();
  sock.Stop();
  plain.Stop();
  tls.Stop();
  watch.Stop();
  EXPECT_EQ(Joined(tcp.failures()), "") << d.Log();
  EXPECT_EQ(Joined(sock.failures()), "") << d.Log();
  EXPECT_EQ(Joined(plain.failures()), "") << d.Log();
  EXPECT_EQ(Joined(tls.failures()), "") << d.Log();
  EXPECT_EQ(watch.missing(), 0) << "the socket path named no socket for a moment";
  // The restarts took the sockets they had: nothing was bound or closed anew.
  EXPECT_EQ(d.Log().find("Closed listening socket"), std::string::npos) << d.Log();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log();
  EXPECT_FALSE(WaitForTcpPort(setup.api_port, std::chrono::milliseconds(200)));
  EXPECT_FALSE(WaitForTcpPort(setup.http_port, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace tolvu::test
