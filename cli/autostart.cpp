// enable / disable: the SysV init script that starts the daemon at boot.

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "cli/install_commands.hpp"
#include "cli/output.hpp"
#include "foundation/go_quote.hpp"
#include "foundation/subprocess.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::cli {
namespace {

constexpr const char* kInitScriptPath = "/etc/init.d/tolvu";

Status RequireRoot(const char* command) {
  passwd* pw = ::getpwuid(::getuid());
  if (!pw) return Failf("failed to get current user: user: unknown userid {}", ::getuid());
  if (std::to_string(pw->pw_uid) != "0")
    return Failf("autostart requires root privileges. Please run: sudo {} {}", InvokedName(), command);
  return Ok();
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(SysError("failed to get executable path: readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// The directory a program name resolves to on PATH, or empty.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // An empty PATH entry means the current directory.
    std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

CommandOptions UpdateRcOptions() {
  CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  return o;
}

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

Json Report(bool enabled, const std::string& message, bool with_path) {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["message"] = message;
  if (with_path) j["scriptPath"] = kInitScriptPath;
  return j;
}

}  // namespace

// The script's text. Values are single-quoted; a quote inside one is refused.
Result<std::string> InitScript(const std::string& daemon_path, const std::string& home) {
  for (const auto* v : {&daemon_path, &home})
    if (v->find('\'') != std::string::npos)
      return Failf("path {} contains a single quote and cannot be written into the init script", GoQuote(*v));
  return fmt::format(R"(#!/bin/bash
### BEGIN INIT INFO
# Provides:          tolvu
# Required-Start:    $remote_fs $syslog
# Required-Stop:     $remote_fs $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: Tolvu proxy and serverlet server
# Description:       Tolvu is a proxy and serverlet server
### END INIT INFO

DAEMON='{}'
DAEMON_OPTS=(start --daemonize)
# The daemon keeps its PID file under $HOME: the same one at boot and for an administrator.
export HOME='{}'

case "$1" in
  start)
    echo "Starting Tolvu server..."
    "$DAEMON" "${{DAEMON_OPTS[@]}}"
    ;;
  stop)
    echo "Stopping Tolvu server..."
    "$DAEMON" stop
    ;;
  restart)
    echo "Restarting Tolvu server..."
    "$DAEMON" restart
    ;;
  status)
    "$DAEMON" status
    ;;
  *)
    echo "Usage: $0 {{start|stop|restart|status}}"
    exit 1
    ;;
esac

# The command's own status, so that a failed start or stop is seen as one.
exit $?
)",
                     daemon_path, home);
}

Status RunEnableCommand(const CommandContext& ctx) {
  if (auto st = RequireRoot("enable"); !st) return st;
  const bool json = ctx.JsonMode();
  if (Exists(kInitScriptPath)) {
    if (json) return PrintJson(Report(true, "Autostart is already enabled", false));
    return PrintLine("Autostart is already enabled");
  }
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  passwd* root = ::getpwuid(0);
  auto script = InitScript(*exe, root && root->pw_dir ? root->pw_dir : "/root");
  if (!script) return WrapFail("failed to write init.d script: ", script.error());
  {
    std::string tmp = std::string(kInitScriptPath) + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *script;
    out.close();
    if (!out || ::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), kInitScriptPath) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Fail(SysError(std::string("failed to write init.d script: open ") + kInitScriptPath, err ? err : EIO));
    }
  }
  if (std::string tool = FindOnPath("update-rc.d"); !tool.empty()) {
    auto r = RunCommandChecked({tool, "tolvu", "defaults"}, UpdateRcOptions());
    if (!r)
      std::fputs(fmt::format("Warning: failed to register with update-rc.d: {}\n", r.error().message()).c_str(),
                 stdout);
  }
  if (json) return PrintJson(Report(true, "Tolvu autostart enabled", true));
  return PrintLine(fmt::format("Tolvu autostart enabled\nInit.d script created at: {}", kInitScriptPath));
}

Status RunDisableCommand(const CommandContext& ctx) {
  if (auto st = RequireRoot("disable"); !st) return st;
  const bool json = ctx.JsonMode();
  if (!Exists(kInitScriptPath)) {
    if (json) return PrintJson(Report(false, "Autostart is not enabled", false));
    return PrintLine("Autostart is not enabled");
  }
  if (std::string tool = FindOnPath("update-rc.d"); !tool.empty()) {
    auto r = RunCommandChecked({tool, "-f", "tolvu", "remove"}, UpdateRcOptions());
    if (!r)
      std::fputs(fmt::format("Warning: failed to unregister with update-rc.d: {}\n", r.error().message()).c_str(),
                 stdout);
  }
  if (::unlink(kInitScriptPath) != 0)
    return Fail(SysError(std::string("failed to remove init.d script: remove ") + kInitScriptPath, errno));
  if (json) return PrintJson(Report(false, "Tolvu autostart disabled", true));
  return PrintLine(fmt::format("Tolvu autostart disabled\nInit.d script removed from: {}", kInitScriptPath));
}

}  // namespace tolvu::cli
