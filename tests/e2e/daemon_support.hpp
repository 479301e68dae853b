#pragma once
// Runs the real daemon for the e2e tests: a private configuration, data, log
// and home directory, free ports, output captured in a file, bounded waits.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

extern char** environ;

namespace tolvu::test {

// Directories and ports of one test's daemon; every instance started with it
// shares them (a hand-over needs exactly that).
struct DaemonSetup {
  TempDir dir;
  int api_port = FreeTcpPort();
  int http_port = FreeTcpPort();
  int https_port = FreeTcpPort();

  std::string ConfigDir() const { return dir.File("config"); }
  std::string Ca() const { return dir.File("config/api/ca.pem"); }
  std::string Socket() const { return dir.File("config/api/api.sock"); }
  std::string Home() const { return dir.File("home"); }
  std::string ApiUrl(const std::string& path) const { return "https://localhost:" + std::to_string(api_port) + path; }

  std::map<std::string, std::string> Env() const {
    ::mkdir(Home().c_str(), 0755);
    return {
        {"CONFIG_DIR", ConfigDir()},
        {"CONFIG_PATH", ""},
        {"DATA_DIR", dir.File("data")},
        {"LOGS_DIR", dir.File("logs")},
        {"HOME", Home()},
        {"API_PORT", std::to_string(api_port)},
        {"HTTP_PORT", std::to_string(http_port)},
        {"HTTPS_PORT", std::to_string(https_port)},
        {"WIREGUARD_PORT", std::to_string(FreeUdpPort())},
        {"LOG_FORMAT", ""},
        {"TOLVU_LOG_LEVEL", ""},
        {"NOTIFY_SOCKET", ""},
    };
  }

  // Runs a tolvu command to its end with this setup's environment.
  ChildResult Tolvu(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), TOLVU_BINARY);
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    return RunChild(args, env, "", std::chrono::seconds(60));
  }
};

// One `tolvu start` in the foreground, its output in a file.
class DaemonProcess {
 public:
  DaemonProcess(const DaemonSetup& setup, const std::string& log_name, std::map<std::string, std::string> extra = {})
      : log_path_(setup.dir.File(log_name)) {
    auto env = setup.Env();
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env)
      if (!v.empty()) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = TOLVU_BINARY, start = "start";
    char* argv[] = {bin.data(), start.data(), nullptr};
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_path_); }

  // Waits until the log holds `text` (false when the process ended first or time ran out).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (Exited()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Both API servers are up.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitForLog("Starting API Socket server", limit);
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or none when still running after `limit` (-1: killed by a signal).
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (Exited()) return status_;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  bool Exited() {
    if (exited_) return true;
    if (pid_ <= 0) return exited_ = true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return exited_;
  }

  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// curl with the daemon's CA; `-w` output appended after a line feed.
inline ChildResult Curl(const DaemonSetup& s, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", s.Ca()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv, {}, "", std::chrono::seconds(30));
}

}  // namespace tolvu::test
