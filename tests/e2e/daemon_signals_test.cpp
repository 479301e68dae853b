// The daemon's process life: readiness to the service manager, reload on
// SIGHUP, graceful stop on SIGTERM, hand-over to a second instance.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

int CurlStatus(const DaemonSetup& s, const std::string& url_path, bool socket = false) {
  std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
  if (socket) {
    args.insert(args.end(), {"--unix-socket", s.Socket(), "https://localhost" + url_path});
  } else {
    args.push_back(s.ApiUrl(url_path));
  }
  auto r = Curl(s, args);
  return r.exit_code == 0 ? std::stoi(r.out) : -r.exit_code;
}

// A datagram socket standing in for the service manager.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FakeNotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::optional<std::string> Receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(DaemonSignals, ReadyReloadAndStop) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  DaemonSetup setup;
  FakeNotifySocket notify(setup.dir.File("notify.sock"));
  ASSERT_TRUE(notify.ok());
  DaemonProcess d(setup, "daemon.log", {{"NOTIFY_SOCKET", notify.path()}});

  auto ready = notify.Receive(30000);
  ASSERT_TRUE(ready.has_value()) << d.Log();
  EXPECT_EQ(*ready, "READY=1\nMAINPID=" + std::to_string(d.pid()));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  EXPECT_EQ(CurlStatus(setup, "/robots.txt"), 200);

  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("Server reloaded successfully")) << d.Log();
  std::string log = d.Log();
  EXPECT_NE(log.find("Received reload signal: hangup"), std::string::npos);
  // A reload is a new start: readiness again, and both servers answer.
  auto again = notify.Receive(30000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "READY=1\nMAINPID=" + std::to_string(d.pid()));
  EXPECT_EQ(CurlStatus(setup, "/robots.txt"), 200);
  EXPECT_EQ(CurlStatus(setup, "/v2/openapi.json", true), 200);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log();
  log = d.Log();
  EXPECT_NE(log.find("Received shutdown signal: terminated"), std::string::npos) << log;
  EXPECT_NE(log.find("All servers stopped gracefully"), std::string::npos) << log;
  struct stat st {};
  EXPECT_NE(::lstat(setup.Socket().c_str(), &st), 0) << "socket file left behind";
  EXPECT_FALSE(WaitForTcpPort(setup.api_port, std::chrono::milliseconds(200)));
}

// A stop requested while the daemon is still starting is not lost and does
// not kill it mid-start: it comes up, then stops gracefully with status 0.
TEST(DaemonSignals, StopWhileStartingIsGraceful) {
  DaemonSetup setup;
  DaemonProcess d(setup, "daemon.log");
  ASSERT_TRUE(d.WaitForLog("Starting Tolvu")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log();
  std::string log = d.Log();
  EXPECT_NE(log.find("Received shutdown signal: terminated"), std::string::npos) << log;
  EXPECT_NE(log.find("All servers stopped gracefully"), std::string::npos) << log;
}

// A process of another program on the API port is never sent the hand-over
// signal: the start says so and fails to bind, and that process lives on.
TEST(DaemonSignals, ForeignListenerOnTheApiPortIsLeftAlone) {
  if (!HaveProgram("python3")) TOLVU_MISSING_PEER() << "python3 is not installed";
  DaemonSetup setup;
  TempDir d;
  const std::string ready = d.File("ready");
  const std::string code =
                        "import signal,socket,sys,time\n"
                        "signal.signal(signal.SIGUSR1, lambda *a: open(sys.argv[2], 'w').write('usr1'))\n"
                        "s=socket.socket(); s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen()\n"
                        "open(sys.argv[3], 'w').write('up')\n"
                        "time.sleep(60)\n",
                    port = std::to_string(setup.api_port), got = d.File("got");
  BackgroundChild child({"python3", "-c", code, port, got, ready});
  const pid_t foreign = child.pid();
  ASSERT_GT(foreign, 0);
  for (int i = 0; i < 1500 && ReadFile(ready) != "up"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ReadFile(ready), "up");

  DaemonProcess daemon(setup, "daemon.log");
  EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(60)), std::optional<int>(1)) << daemon.Log();
  EXPECT_NE(daemon.Log().find("Process " + std::to_string(foreign) + " listening on API port " + port +
                              " is not this program; leaving it alone"),
            std::string::npos)
      << daemon.Log();
  EXPECT_EQ(ReadFile(got), "") << "the foreign process was signalled";
  EXPECT_EQ(::kill(foreign, 0), 0);
  int st = 0;
  EXPECT_EQ(::waitpid(foreign, &st, WNOHANG), 0);
}

// A port past 65535 would wrap to another port: the start refuses the file,
// naming the key, before anything listens.
TEST(DaemonSignals, PortOutsideTheRangeIsRefusedAtStart) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {R"({"api": {"port": 99999}})", "\"api\".\"port\" is 99999: a port must be between 1 and 65535"},
      {R"({"cluster": {"port": 100000}})", "\"cluster\".\"port\" is 100000: a port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    DaemonSetup setup;
    ::mkdir(setup.ConfigDir().c_str(), 0755);
    ASSERT_TRUE(WriteFile(setup.ConfigDir() + "/config.json", c.file, 0600));
    DaemonProcess d(setup, "daemon.log");
    EXPECT_EQ(d.WaitExit(std::chrono::seconds(60)), std::optional<int>(1)) << d.Log();
    std::string log = d.Log();
    EXPECT_NE(log.find("Failed to load config: config " + setup.ConfigDir() + "/config.json: " + c.message),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Starting API TCP server"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(setup.ConfigDir() + "/config.json"), c.file);
  }
}

TEST(DaemonSignals, SecondInstanceTakesOver) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  DaemonSetup setup;
  DaemonProcess first(setup, "first.log");
  ASSERT_TRUE(first.WaitReady()) << first.Log();
  // Alone, it names no other instance (its own listeners are not one).
  EXPECT_EQ(first.Log().find("Detected another instance"), std::string::npos) << first.Log();

  DaemonProcess second(setup, "second.log");
  EXPECT_EQ(first.WaitExit(), std::optional<int>(0)) << first.Log();
  EXPECT_NE(first.Log().find("Received switch signal: user defined signal 1"), std::string::npos) << first.Log();
  ASSERT_TRUE(second.WaitReady()) << second.Log();
  // The first start made the API certificate; the second loads it.
  const std::string made =
      "API certificate file not found, generating new one: " + setup.dir.File("config/api/api.crt");
  EXPECT_NE(first.Log().find(made), std::string::npos) << first.Log();
  EXPECT_EQ(second.Log().find("API certificate file not found"), std::string::npos) << second.Log();
  EXPECT_NE(second.Log().find("Detected another instance (PID: " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.Log();

  // The newer instance holds the database and its socket survived the older one's stop.
  struct stat st {};
  ASSERT_EQ(::lstat(setup.Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(CurlStatus(setup, "/v2/openapi.json", true), 200);
  EXPECT_EQ(CurlStatus(setup, "/robots.txt"), 200);
  // A token check reads the database: a refusal, not a server error.
  auto token = Curl(setup, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer nope",
                            setup.ApiUrl("/v2/no/such/route")});
  EXPECT_EQ(token.out, "401") << token.err << second.Log();
  EXPECT_EQ(second.Log().find("FATAL"), std::string::npos) << second.Log();

  second.Signal(SIGINT);
  EXPECT_EQ(second.WaitExit(), std::optional<int>(0)) << second.Log();
}

}  // namespace
}  // namespace tolvu::test
