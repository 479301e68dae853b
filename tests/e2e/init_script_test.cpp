// The init script that `enable` installs, run the way the boot does: its start
// case must come back at once with the daemon detached, and its status and
// stop cases must find that daemon through the PID file.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>

#include "cli/install_commands.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

int ReadPid(const std::string& path) {
  std::string t = ReadFile(path);
  return t.empty() ? 0 : std::stoi(t);
}

// A daemon this test started is ended whatever the test's outcome.
struct KillOnExit {
  std::string pid_file;
  ~KillOnExit() {
    if (int pid = ReadPid(pid_file); pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(InitScript, StartDetachesAndStatusAndStopUseThePidFile) {
  DaemonSetup s;
  auto script = cli::InitScript(std::filesystem::canonical(TOLVU_BINARY).string(), s.Home());
  ASSERT_TRUE(script.has_value()) << script.error().message();
  const std::string path = s.dir.File("init.d-tolvu");
  ASSERT_TRUE(WriteFile(path, *script, 0755));
  const std::string pid_file = s.Home() + "/.tolvu/tolvu.pid";
  const std::string log_file = s.Home() + "/.tolvu/tolvu.log";
  KillOnExit guard{pid_file};

  // The boot runs the script without the administrator's HOME; the script sets its own.
  auto env = s.Env();
  env["HOME"] = s.dir.File("elsewhere");
  auto start = RunChild({"bash", path, "start"}, env, "", std::chrono::seconds(60));
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_EQ(start.out.rfind("Starting Tolvu server...\n", 0), 0u) << start.out;
  const int pid = ReadPid(pid_file);
  ASSERT_GT(pid, 0) << start.out;
  EXPECT_NE(start.out.find("Server started as daemon with PID " + std::to_string(pid)), std::string::npos) << start.out;
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log_file).find("Starting API Socket server") != std::string::npos; },
                      std::chrono::seconds(30)))
      << ReadFile(log_file);

  auto status = RunChild({"bash", path, "status"}, env, "", std::chrono::seconds(60));
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_EQ(status.out.rfind("Status: running\nPID: " + std::to_string(pid) + "\n", 0), 0u) << status.out;

  auto stop = RunChild({"bash", path, "stop"}, env, "", std::chrono::seconds(60));
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "Stopping Tolvu server...\nServer stopped (PID " + std::to_string(pid) + ")\n") << stop.err;
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  // The daemon is not our child; it is gone once /proc no longer lists it (or shows a zombie).
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
      },
      std::chrono::seconds(40)));

  auto usage = RunChild({"bash", path, "bogus"}, env);
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.out, "Usage: " + path + " {start|stop|restart|status}\n");
}

}  // namespace
}  // namespace tolvu::test
