// The web shell: a master-token holder gets bash on a pseudo-terminal over a
// websocket. The session runs on the API connection's event loop (the
// handler returns once the websocket is open); when the socket closes, or
// the daemon stops and cuts it, bash and the job in the foreground are
// killed and the terminal closed.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "api/api_context.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "http/websocket.hpp"
#include "models/api_token.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"

extern char** environ;

namespace tolvu::plugins::core {
namespace {

// "scheme://host[:port]" of an Origin value, lower case.
std::string OriginOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return AsciiLower(url);
  auto end = url.find_first_of("/?#", scheme + 3);
  return AsciiLower(url.substr(0, end));
}

std::string FindOnPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

struct ShellProcess {
  pid_t pid = -1;
  int master = -1;
  int pidfd = -1;
};

// bash on a new terminal: working directory "/", the daemon's environment
// with TERM=xterm-256color. Everything the child needs is made before the
// fork, so the child calls only what is safe after forking a threaded process.
Result<ShellProcess> StartShell() {
  std::string bash = FindOnPath("bash");
  if (bash.empty()) return Fail("exec: \"bash\": executable file not found in $PATH");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("TERM=")) env.emplace_back(*e);
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {bash.data(), nullptr};

  ShellProcess p;
  p.pid = ::forkpty(&p.master, nullptr, nullptr, nullptr);
  if (p.pid < 0) return Failf("fork/exec {}: {}", bash, std::strerror(errno));
  if (p.pid == 0) {
    // The daemon's descriptors (listeners, database files) stay with the daemon.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
      ::sigaction(s, &dfl, nullptr);
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(bash.c_str(), argv, envp.data());
    ::_exit(127);
  }
  p.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (p.pidfd < 0) {
    int err = errno;
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.master);
    return Failf("pidfd_open: {}", std::strerror(err));
  }
  ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
  return p;
}

// Kills bash and the job it runs in the foreground (its own process group),
// then reaps bash. Background jobs are left alone.
void EndShell(pid_t pid, int master) {
  pid_t fg = master >= 0 ? ::tcgetpgrp(master) : -1;
  if (fg > 0 && fg != pid) ::kill(-fg, SIGKILL);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void CorePlugin::HandleShell(api::ApiContext& ctx) {
  if (!server_ || !IsLocalServer(*server_, ctx.Param("serverId"))) return ctx.Error("Unknown server Id", 404);
  if (!authenticator_) return ctx.Error("Authentication service not configured", 500);
  if (auto refused = authenticator_(ctx)) {
    LogDebug("Shell: Failed to authenticate request: {}", refused->message);
    return ctx.Error(refused->message, 401);
  }
  const auto* token = std::any_cast<models::ApiToken>(&ctx.auth.token);
  if (!token || token->type != models::kTokenTypeMaster) {
    LogDebug("Shell: Forbidden: Master token required for shell access");
    return ctx.Error("Forbidden: Master token required for shell access", 403);
  }
  auto& req = ctx.request();
  http::IncomingRequest* raw = req.raw;
  http::ResponseWriter* writer = ctx.response().writer();
  if (!raw || !writer) return ctx.Error("Failed to upgrade WebSocket", 500);
  // A page of another site must not open a shell with the browser's credentials.
  std::string origin = req.GetHeader("Origin");
  std::string own = (raw->tls ? "https://" : "http://") + AsciiLower(req.host);
  if (!origin.empty() && OriginOf(origin) != own) {
    LogDebug("Shell: Forbidden: Origin {} is not the API's own origin", origin);
    return ctx.Error("Forbidden: Shell access is only allowed from the API's own origin", 403);
  }

  std::string client = raw->remote_addr;
  auto state = std::make_shared<ShellProcess>();
  http::WebSocketBridge bridge;
  bridge.open = [state, client]() -> Result<http::BridgeDescriptors> {
    LogDebug("Shell: WebSocket connection established from {}", client);
    auto p = StartShell();
    if (!p) {
      LogError("Shell: Failed to start bash with PTY: {}", p.error());
      return Fail(p.error());
    }
    *state = *p;
    LogDebug("Shell: Started bash process with PTY (PID: {})", p->pid);
    return http::BridgeDescriptors{p->master, p->pidfd};
  };
  bridge.read_size = 4096;
  bridge.on_message = [](size_t n) { LogDebug("Shell: Received message from WebSocket (size: {})", n); };
  bridge.on_write_error = [](const Error& e) { LogDebug("Shell: Failed to write to PTY: {}", e); };
  bridge.on_end = [state](const std::string& why, bool by_client) {
    if (by_client)
      LogDebug("Shell: WebSocket closed: {}", why);
    else
      LogDebug("Shell: Bash process exited");
    if (state->pid > 0) EndShell(state->pid, state->master);
    state->pid = -1;
  };
  Status st = http::AcceptWebSocketBridge(*writer, *raw, std::move(bridge));
  // Whatever happened, the framework must not write on this connection again.
  ctx.response().ended = true;
  if (!st) LogError("Shell: Failed to upgrade WebSocket: {}", st.error());
}

}  // namespace tolvu::plugins::core
