#include "cli/daemon_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "cli/output.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/build_info.hpp"
#include "foundation/log.hpp"
#include "foundation/signal_process.hpp"
#include "foundation/sys_error.hpp"
#include "plugins/certs/certs_plugin.hpp"
#include "plugins/cloud/cloud_plugin.hpp"
#include "plugins/core/core_plugin.hpp"
#include "plugins/crons/crons_plugin.hpp"
#include "plugins/debug/debug_plugin.hpp"
#include "plugins/dns/dns_plugin.hpp"
#include "plugins/networks/networks_plugin.hpp"
#include "plugins/proxy/proxy_plugin.hpp"
#include "plugins/serverlets/serverlets_plugin.hpp"
#include "plugins/volumes/volumes_plugin.hpp"
#include "plugins/waf/waf_plugin.hpp"
#include "server/lifecycle.hpp"
#include "server/server.hpp"

extern char** environ;

namespace tolvu::cli {

namespace {

using nlohmann::json;

void RegisterPlugins(server::Server& s) {
  s.Use(std::make_shared<plugins::core::CorePlugin>())
      .Use(std::make_shared<plugins::debug::DebugPlugin>())
      .Use(std::make_shared<plugins::cloud::CloudPlugin>())
      .Use(std::make_shared<plugins::serverlets::ServerletsPlugin>())
      .Use(std::make_shared<plugins::proxy::ProxyPlugin>())
      .Use(std::make_shared<plugins::waf::WafPlugin>())
      .Use(std::make_shared<plugins::certs::CertsPlugin>())
      .Use(std::make_shared<plugins::dns::DnsPlugin>())
      .Use(std::make_shared<plugins::volumes::VolumesPlugin>())
      .Use(std::make_shared<plugins::networks::NetworksPlugin>())
      .Use(std::make_shared<plugins::crons::CronsPlugin>());
}

Status StartServer() {
  // A stop or reload signal from here on is queued for the signal loop (a
  // daemon told to stop while still starting stops gracefully once up).
  if (auto st = server::CaptureSignals(); !st) Fatal("Failed to start server: {}", st.error());
  LogInfo("Starting {} {}...", BuildInfo.ProductName, BuildInfo.Version);
  // A client that goes away mid-answer must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  auto s = server::NewServer();
  RegisterPlugins(*s);
  if (auto st = s->Start(); !st) {
    server::RemovePidFileIfOwn(::getpid());
    Fatal("Failed to start server: {}", st.error());
  }
  s.reset();
  server::RemovePidFileIfOwn(::getpid());
  return Ok();
}

Status StartDaemon() {
  std::string log_path = server::LogFilePath();
  if (auto st = server::EnsureAppDir(); !st) {
    LogError("failed to create log directory: {}", st.error());
    return st;
  }
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    Error e = Error(fmt::format("open {}: {}", log_path, ErrnoText(errno)));
    LogError("failed to open log file: {}", e);
    return std::unexpected(e);
  }

  std::string exe = server::SelfExecutable();
  if (exe.empty()) exe = "/proc/self/exe";
  std::string version_arg = "--version=" + BuildInfo.Version;
  std::vector<std::string> args = {exe, "start", "--daemonize=false", version_arg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: a process group of its own, and no terminal whose
  // hang-up could reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fd);
  if (rc != 0) {
    Error e = Error(fmt::format("spawn {}: {}", exe, ErrnoText(rc)));
    LogError("failed to start daemon: {}", e);
    return std::unexpected(e);
  }
  if (auto st = server::WritePidFile(pid); !st) {
    LogError("failed to write PID: {}", st.error());
    return st;
  }
  LogInfo("Server started as daemon with PID {}", pid);
  return Ok();
}

// A PID file naming a process that is not a daemon of this program is stale.
bool StaleDaemon(int pid) { return !(server::ProcessAlive(pid) && server::IsSameExecutable(pid)); }

}  // namespace

Status RunStartCommand(const CommandContext& ctx) {
  if (ctx.Bool("daemonize")) return StartDaemon();
  return StartServer();
}

Status RunStopCommand(const CommandContext& ctx) {
  bool js = ctx.JsonMode();
  auto pid = server::ReadPidFile();
  if (!pid) {
    if (js) return PrintJson(json{{"message", "Server is not running"}, {"running", false}});
    return PrintLine("Server is not running");
  }
  if (StaleDaemon(*pid)) {
    (void)server::RemovePidFile();
    if (js) return PrintJson(json{{"message", "Server is not running"}, {"pid", *pid}, {"running", false}});
    fmt::print("Server with PID {} is not running\n", *pid);
    return Ok();
  }
  if (auto st = server::StopProcess(*pid); !st) return js ? st : WrapFail("failed to stop server: ", st.error());
  if (auto st = server::RemovePidFile(); !st) return js ? st : WrapFail("failed to remove PID file: ", st.error());
  if (js) return PrintJson(json{{"message", "Server stopped"}, {"pid", *pid}, {"running", false}});
  fmt::print("Server stopped (PID {})\n", *pid);
  return Ok();
}

Status RunRestartCommand(const CommandContext& ctx) {
  bool js = ctx.JsonMode();
  bool stopped = false;
  if (auto d = server::IsDaemonRunning(); d) {
    if (d->running) {
      if (auto st = server::StopProcess(d->pid); !st) return js ? st : WrapFail("failed to stop server: ", st.error());
      if (auto st = server::RemovePidFile(); !st) return js ? st : WrapFail("failed to remove PID file: ", st.error());
      stopped = true;
      if (!js) {
        fmt::print("Stopped server (PID {})\n", d->pid);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    } else {
      (void)server::RemovePidFile();
    }
  }
  if (auto st = StartDaemon(); !st) return st;
  if (js) return PrintJson(json{{"message", "Server restarted"}, {"stopped", stopped}});
  return Ok();
}

Status RunReloadCommand(const CommandContext& ctx) {
  bool js = ctx.JsonMode();
  auto d = server::IsDaemonRunning();
  if (!d) return WrapFail("failed to check server status: ", d.error());
  if (!d->running) {
    (void)server::RemovePidFile();
    if (js) return PrintJson(json{{"message", "server is not running"}, {"running", false}});
    return Fail("server is not running");
  }
  if (js) {
    if (auto st = SignalProcess(d->pid, SIGHUP); !st) return st;
    return PrintJson(json{{"message", "reload signal sent successfully"}, {"pid", d->pid}, {"running", true}});
  }
  fmt::print("Sending reload signal to server (PID {})...\n", d->pid);
  std::fflush(stdout);
  if (auto st = SignalProcess(d->pid, SIGHUP); !st) return WrapFail("failed to send reload signal: ", st.error());
  return PrintLine("Reload signal sent successfully!");
}

Status RunStatusCommand(const CommandContext& ctx) {
  bool js = ctx.JsonMode();
  int64_t lines = ctx.Int("lines");
  auto d = server::IsDaemonRunning();
  if (js) {
    json out = json::object();
    out["lines"] = lines;
    if (!d) {
      out["running"] = false;
      out["pid"] = 0;
      out["error"] = d.error().message();
    } else {
      out["running"] = d->running;
      out["pid"] = d->pid;
      if (!d->running) out["lastPid"] = d->pid;
    }
    if (lines > 0) out["logLines"] = server::ReadLogTail(static_cast<int>(lines));
    return PrintJson(out);
  }
  if (!d) return PrintLine("Status: stopped");
  if (d->running) {
    fmt::print("Status: running\nPID: {}\n", d->pid);
  } else {
    fmt::print("Status: stopped\nLast PID: {} (not running)\n", d->pid);
  }
  if (lines > 0) {
    auto tail = server::ReadLogTail(static_cast<int>(lines));
    if (!tail.empty()) {
      fmt::print("\nLast {} log lines:\n", tail.size());
      for (const auto& l : tail) fmt::print("{}\n", l);
    }
  }
  std::fflush(stdout);
  return Ok();
}

}  // namespace tolvu::cli
