#include "server/lifecycle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/atomic_file.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/signal_process.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::server {

namespace {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return out->pw_dir;
  return "";
}

// A directory outside a home must not be one somebody else prepared for us.
Status CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failf("failed to inspect {}: {}", dir, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  if (st.st_uid != ::getuid()) return Failf("{} is not owned by this user", dir);
  if ((st.st_mode & 0077) != 0) return Failf("{} is accessible by other users", dir);
  return Ok();
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  // The kernel marks a replaced binary; the path is still the program's.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

// Holds the daemon directory's lock for its lifetime. A stopping daemon reads
// the PID file and removes it only if it names itself; without the lock a
// restart's new file could land between that read and the unlink and be lost.
class AppDirLock {
 public:
  AppDirLock() : fd_(::open(AppDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~AppDirLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  AppDirLock(const AppDirLock&) = delete;
  AppDirLock& operator=(const AppDirLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string AppDir() {
  std::string home = HomeDir();
  if (!home.empty()) return JoinPath({home, ".tolvu"});
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return JoinPath({r, "tolvu"});
  const char* tmp = std::getenv("TMPDIR");
  return JoinPath({tmp && *tmp ? tmp : "/tmp", fmt::format("tolvu-{}", ::getuid())});
}

std::string PidFilePath() { return JoinPath({AppDir(), "tolvu.pid"}); }
std::string LogFilePath() { return JoinPath({AppDir(), "tolvu.log"}); }

Status EnsureAppDir() {
  std::string dir = AppDir();
  bool in_home = !HomeDir().empty();
  if (::mkdir(dir.c_str(), in_home ? 0755 : 0700) != 0 && errno != EEXIST)
    return Failf("failed to create {}: {}", dir, ErrnoText(errno));
  if (!in_home) return CheckPrivateDir(dir);
  return Ok();
}

Status WritePidFile(int pid) {
  if (auto st = EnsureAppDir(); !st) return st;
  AppDirLock lock;
  return WriteFileAtomic(PidFilePath(), std::to_string(pid), 0644);
}

Result<int> ReadPidFile() {
  std::string path = PidFilePath();
  auto read = ReadWholeFile(path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;
  if (text.empty() || text.size() > 10) return Failf("invalid pid file content: {:?}", text);
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Failf("invalid pid file content: {:?}", text);
    value = value * 10 + (c - '0');
  }
  return value;
}

Status RemovePidFile() {
  // Already gone is done: a stopped daemon removes its own file, and may do so
  // before the stop command gets to it.
  if (::unlink(PidFilePath().c_str()) != 0 && errno != ENOENT)
    return Failf("remove {}: {}", PidFilePath(), ErrnoText(errno));
  return Ok();
}

void RemovePidFileIfOwn(int pid) {
  AppDirLock lock;
  auto current = ReadPidFile();
  if (current && *current == pid) (void)RemovePidFile();
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

std::string SelfExecutable() { return ReadLink("/proc/self/exe"); }

bool IsSameExecutable(int pid) {
  if (pid <= 0) return false;
  std::string self = SelfExecutable();
  std::string other = ReadLink(fmt::format("/proc/{}/exe", pid));
  return !self.empty() && self == other;
}

Result<DaemonStatus> IsDaemonRunning() {
  auto pid = ReadPidFile();
  if (!pid) return std::unexpected(pid.error());
  return DaemonStatus{.running = ProcessAlive(*pid) && IsSameExecutable(*pid), .pid = *pid};
}

Status StopProcess(int pid) {
  if (pid <= 0) return Failf("invalid pid: {}", pid);
  return SignalProcess(pid, SIGTERM);
}

std::vector<std::string> ReadFileTail(const std::string& path, int count) {
  std::vector<std::string> lines;
  if (count <= 0) return lines;
  auto read = ReadWholeFile(path);
  if (!read) return lines;
  const std::string& text = *read;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() > static_cast<size_t>(count)) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

std::vector<std::string> ReadLogTail(int count) { return ReadFileTail(LogFilePath(), count); }

}  // namespace tolvu::server
