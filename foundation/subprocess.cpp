#include "foundation/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"

extern char** environ;

namespace tolvu {
namespace {

// A child that exits before reading all its input must fail the write (EPIPE),
// not end this whole process with SIGPIPE. The signal is held back on this
// thread for the write and, when the write raised it, taken off again, unless
// it was already pending for some other reason.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  (void)sigpending(&pending);  // cannot fail with a valid set
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Fail("no command given");

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!MakePipe(in_r, in_w) || (opts.capture_stdout && !MakePipe(out_r, out_w)) ||
      (opts.capture_stderr && !MakePipe(err_r, err_w)))
    return Failf("failed to create pipe: {}", ErrnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  if (opts.capture_stdout)
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.capture_stderr)
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opts.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&def, s);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!opts.env_set.empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      std::string key(kv.substr(0, eq));
      if (!opts.env_set.contains(key)) env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : opts.env_set) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("exec: \"{}\": {}", argv[0], ErrnoText(rc));

  in_r.Close();
  out_w.Close();
  err_w.Close();

  CommandResult res;
  std::string input = opts.stdin_data.value_or("");
  size_t in_off = 0;
  if (input.empty())
    in_w.Close();
  else
    fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool limited = opts.timeout.count() > 0;
  char buf[16384];
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.fd >= 0) {
      idx_out = n;
      fds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (err_r.fd >= 0) {
      idx_err = n;
      fds[n++] = {err_r.fd, POLLIN, 0};
    }
    if (in_w.fd >= 0) {
      idx_in = n;
      fds[n++] = {in_w.fd, POLLOUT, 0};
    }
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    int pr = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        fd.Close();
    };
    drain(idx_out, out_r, res.out);
    drain(idx_err, err_r, res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteWithoutSigpipe(in_w.fd, input.data() + in_off, input.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.Close();
      if (in_off >= input.size()) in_w.Close();
    }
  }

  int status = 0;
  // The streams may close long before the child ends; the limit still holds.
  while (limited && !res.timed_out) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return Failf("wait: {}", ErrnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      break;
    }
    ::usleep(10000);
  }
  if (res.timed_out) {
    ::kill(pid, SIGKILL);
  }
  if (!limited || res.timed_out) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Failf("wait: {}", ErrnoText(errno));
    }
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

Result<CommandResult> RunCommandChecked(const std::vector<std::string>& argv, const CommandOptions& opts) {
  auto r = RunCommand(argv, opts);
  if (!r) return r;
  if (r->timed_out) return Fail(Error("signal: killed (time limit)", ErrorKind::kTimedOut));
  if (r->exit_code != 0) {
    std::string msg = r->term_signal ? fmt::format("signal: {}", strsignal(r->term_signal))
                                     : fmt::format("exit status {}", r->exit_code);
    std::string err(Trim(r->err));
    if (!err.empty()) msg += ": " + err;
    return Fail(Error(msg, ErrorKind::kChildExit, r->exit_code));
  }
  return r;
}

}  // namespace tolvu
