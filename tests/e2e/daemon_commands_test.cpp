// The lifecycle commands against the real detached daemon: start -d, status,
// reload, restart and stop in text and JSON, and the PID-file checks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/json.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

std::string PidFile(const DaemonSetup& s) { return s.Home() + "/.tolvu/tolvu.pid"; }

int ReadPid(const DaemonSetup& s) {
  std::string t = ReadFile(PidFile(s));
  return t.empty() ? 0 : std::stoi(t);
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool WaitGone(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The daemon is not our child (its parent, the start command, has ended);
    // a zombie still answers signal 0 until init reaps it, so read its state.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitLogHas(const DaemonSetup& s, const std::string& text, size_t from, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string log = ReadFile(s.Home() + "/.tolvu/tolvu.log");
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Detached daemons a test started are not its children: a test that ends
// early must not leave them running.
struct KillLeftDaemons {
  const DaemonSetup& s;
  std::vector<int> pids;
  ~KillLeftDaemons() {
    pids.push_back(ReadPid(s));
    for (int pid : pids) {
      // Only a daemon of this test's home: the id may have been reused meanwhile.
      std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
      if (pid > 0 && env.find(std::string("HOME=") + s.Home() + '\0') != std::string::npos) ::kill(pid, SIGKILL);
    }
  }
};

TEST(DaemonCommands, DetachedLifecycleTextAndJson) {
  DaemonSetup s;
  KillLeftDaemons left{s, {}};
  std::string log_path = s.Home() + "/.tolvu/tolvu.log";

  auto st0 = s.Tolvu({"status"});
  EXPECT_EQ(st0.exit_code, 0);
  EXPECT_EQ(st0.out, "Status: stopped\n");

  auto started = s.Tolvu({"start", "-d"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  int pid = ReadPid(s);
  left.pids.push_back(pid);
  ASSERT_GT(pid, 0);
  EXPECT_NE(started.out.find("Server started as daemon with PID " + std::to_string(pid)), std::string::npos)
      << started.out;
  ASSERT_TRUE(WaitLogHas(s, "Starting API Socket server", 0, std::chrono::seconds(30))) << ReadFile(log_path);

  auto text = s.Tolvu({"status", "-l", "2"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_TRUE(text.out.starts_with("Status: running\nPID: " + std::to_string(pid) + "\n\nLast 2 log lines:\n"))
      << text.out;

  auto js = s.Tolvu({"status", "--log-format", "json", "-l", "0"});
  ASSERT_EQ(js.exit_code, 0);
  EXPECT_EQ(js.out, "{\n  \"lines\": 0,\n  \"pid\": " + std::to_string(pid) + ",\n  \"running\": true\n}\n");

  size_t mark = ReadFile(log_path).size();
  auto rl = s.Tolvu({"reload"});
  EXPECT_EQ(rl.exit_code, 0) << rl.err;
  EXPECT_EQ(rl.out,
            "Sending reload signal to server (PID " + std::to_string(pid) + ")...\nReload signal sent successfully!\n");
  ASSERT_TRUE(WaitLogHas(s, "Server reloaded successfully", mark, std::chrono::seconds(30))) << ReadFile(log_path);

  // The mark goes before the signal: the reload may be done before the command returns.
  mark = ReadFile(log_path).size();
  auto rlj = s.Tolvu({"reload", "--log-format", "json"});
  EXPECT_EQ(rlj.out, "{\n  \"message\": \"reload signal sent successfully\",\n  \"pid\": " + std::to_string(pid) +
                         ",\n  \"running\": true\n}\n");
  ASSERT_TRUE(WaitLogHas(s, "Server reloaded successfully", mark, std::chrono::seconds(30))) << ReadFile(log_path);

  mark = ReadFile(log_path).size();
  auto rs = s.Tolvu({"restart", "--log-format", "json"});
  ASSERT_EQ(rs.exit_code, 0) << rs.err;
  // The detached start logs its line first (a JSON log line in this mode).
  EXPECT_TRUE(rs.out.ends_with("\n{\n  \"message\": \"Server restarted\",\n  \"stopped\": true\n}\n")) << rs.out;
  int pid2 = ReadPid(s);
  left.pids.push_back(pid2);
  EXPECT_NE(pid2, pid);
  EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(40)));
  // The new daemon's own start, not a line of the old one's.
  ASSERT_TRUE(WaitLogHas(s, "Starting Tolvu", mark, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitLogHas(s, "Starting API Socket server", ReadFile(log_path).find("Starting Tolvu", mark),
                         std::chrono::seconds(40)))
      << ReadFile(log_path);

  auto stop = s.Tolvu({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Server stopped (PID " + std::to_string(pid2) + ")\n");
  EXPECT_TRUE(WaitGone(pid2, std::chrono::seconds(40))) << ReadFile(log_path);
  EXPECT_TRUE(ReadFile(PidFile(s)).empty());

  auto stopj = s.Tolvu({"stop", "--log-format", "json"});
  EXPECT_EQ(stopj.out, "{\n  \"message\": \"Server is not running\",\n  \"running\": false\n}\n");
  auto rlt = s.Tolvu({"reload"});
  EXPECT_EQ(rlt.exit_code, 1);
  auto stj = s.Tolvu({"status", "--log-format", "json", "-l", "1"});
  auto doc = JsonParse(stj.out);
  ASSERT_TRUE(doc) << stj.out;
  EXPECT_EQ((*doc)["running"], false);
  EXPECT_EQ((*doc)["pid"], 0);
  EXPECT_TRUE(doc->contains("error"));
  ASSERT_EQ((*doc)["logLines"].size(), 1u);
  EXPECT_NE(std::string((*doc)["logLines"][0]).find("All servers stopped gracefully"), std::string::npos)
      << stj.out << ReadFile(log_path);
}

// A daemon stopped by a signal from elsewhere removes its own PID file.
TEST(DaemonCommands, DaemonRemovesItsPidFile) {
  DaemonSetup s;
  KillLeftDaemons left{s, {}};
  auto started = s.Tolvu({"start", "-d"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  int pid = ReadPid(s);
  left.pids.push_back(pid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitLogHas(s, "Starting API Socket server", 0, std::chrono::seconds(30)))
      << ReadFile(s.Home() + "/.tolvu/tolvu.log");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(40)));
  struct stat st {};
  EXPECT_NE(::stat(PidFile(s).c_str(), &st), 0) << "PID file left behind";
  auto status = s.Tolvu({"status", "-l", "0"});
  EXPECT_EQ(status.out, "Status: stopped\n");
}

// A PID file naming a live process that is not the daemon: nothing is signalled.
TEST(DaemonCommands, PidFileOfAnUnrelatedProcess) {
  DaemonSetup s;
  BackgroundChild child({"/bin/sleep", "30"});
  const pid_t sleeper = child.pid();
  ASSERT_GT(sleeper, 0);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const std::string id = std::to_string(sleeper);
  const std::vector<Case> cases = {
      {{"status"}, 0, "Status: stopped\nLast PID: " + id + " (not running)\n"},
      {{"stop"}, 0, "Server with PID " + id + " is not running\n"},
      {{"stop", "--log-format", "json"},
       0,
       "{\n  \"message\": \"Server is not running\",\n  \"pid\": " + id + ",\n  \"running\": false\n}\n"},
      {{"reload", "--log-format", "json"},
       0,
       "{\n  \"message\": \"server is not running\",\n  \"running\": false\n}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(PidFile(s), id));
    auto r = s.Tolvu(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Alive(sleeper)) << c.args[0] << " signalled an unrelated process";
    int st = 0;
    EXPECT_EQ(::waitpid(sleeper, &st, WNOHANG), 0) << c.args[0];
  }
  // The stale file is reported and removed.
  EXPECT_TRUE(ReadFile(PidFile(s)).empty());

  // An unreadable PID file is no daemon.
  ASSERT_TRUE(WriteFile(PidFile(s), id + "\n"));
  auto stop = s.Tolvu({"stop"});
  EXPECT_EQ(stop.out, "Server is not running\n");
  auto reload = s.Tolvu({"reload"});
  EXPECT_EQ(reload.exit_code, 1);
  EXPECT_NE(reload.err.find("failed to check server status: "), std::string::npos) << reload.err;
  EXPECT_TRUE(Alive(sleeper));
}

}  // namespace
}  // namespace tolvu::test
