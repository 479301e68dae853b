/*
 * Passes listening sockets from a running instance to its successor over a Unix socket, so that
 * the ports need not be bound again. HandoverService serves from its own thread, one connection at
 * a time, and TakeOverSockets is the client. The client sends the request, gets one message with
 * one descriptor per socket, then an end message with the count, and confirms with "done". Both
 * sides check the peer's credentials before the exchange begins. The descriptors come from one
 * SocketRegistry and go into the other under the same keys.
 */
#include "server/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/config_paths.hpp"
#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::server {
namespace {

// These texts are the wire format between two processes that may be different builds; a change on
// one side alone makes the exchange fail.
constexpr std::string_view kRequest = "tolvu-handover/1 sockets";
constexpr std::string_view kSocketPrefix = "socket ";
constexpr std::string_view kEndPrefix = "end ";
constexpr std::string_view kDone = "done";
// Applies to a single send or receive on either side, not to the exchange as a whole.
constexpr int kServeTimeoutMs = 5000;
// A longer message is refused as truncated. After the seven bytes of "socket " this leaves 1017
// for a key.
constexpr size_t kMaxMessage = 1024;
// Ancillary room for more descriptors than a message may carry, so extra ones
// are seen (and closed) instead of cut off silently.
constexpr size_t kMaxFdsPerMessage = 4;

// Must be called before anything else can overwrite errno.
std::string Errno() { return ErrnoText(errno); }

bool FillAddress(const std::string& path, sockaddr_un& sa) {
  // A path that fills sun_path completely is refused too, since the zeroed struct then has no room
  // for the terminating NUL.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  sa = {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

void SetTimeouts(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel supplies these values, not the peer. On the connecting side they describe the process
// that called listen, which lets TakeOverSockets compare the PID.
Result<ucred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Failf("peer credentials: {}", Errno());
  return cred;
}

// Nobody but this user may reach the socket even for a moment: it is bound
// inside a fresh private directory, given mode 0600 there, then renamed into place.
Result<UniqueFd> BindPrivately(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  // The directory sits beside the final path because rename works only within one file system.
  std::string tmpl = parent + "/.handover-XXXXXX";
  sockaddr_un probe{};
  // Both names are measured up front, so FillAddress cannot fail on the staged path below.
  if (tmpl.size() + std::strlen("/h.sock") >= sizeof probe.sun_path || path.size() >= sizeof probe.sun_path)
    return Failf("hand-over socket path too long: {}", path);
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (::mkdtemp(dir.data()) == nullptr) return Failf("mkdtemp {}: {}", tmpl, Errno());
  std::string staged = std::string(dir.data()) + "/h.sock";
  auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(dir.data());
  };
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) {
    cleanup();
    return Failf("socket: {}", Errno());
  }
  sockaddr_un sa{};
  FillAddress(staged, sa);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::chmod(staged.c_str(), 0600) != 0 || ::rename(staged.c_str(), path.c_str()) != 0) {
    // Taken before cleanup, whose own system calls may change errno.
    std::string why = Errno();
    cleanup();
    return Failf("bind {}: {}", path, why);
  }
  ::rmdir(dir.data());
  return fd;
}

// A negative pass_fd sends text alone. The socket is SOCK_SEQPACKET, so one call is one whole
// message, and the text and its descriptor arrive together.
Status SendMessage(int fd, std::string_view text, int pass_fd) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) return Failf("send: {}", n < 0 ? Errno() : "short write");
  return Ok();
}

// Owns the received descriptors: those not moved out are closed with the message.
struct Message {
  std::string text;
  std::vector<UniqueFd> fds;
};

Result<Message> ReceiveMessage(int fd) {
  char buf[kMaxMessage];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // Sets close-on-exec as the descriptors arrive, leaving no gap in which a child process could
    // inherit them.
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  Message out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload is the length without its header: with 4-byte ints, a header of 16 and a
    // cmsg_len of 24 mean two descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      out.fds.emplace_back(got);
    }
  }
  if (n < 0) return Failf("receive: {}", errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : Errno());
  if (n == 0) return Fail("receive: connection closed");
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return Fail("receive: message truncated");
  out.text.assign(buf, static_cast<size_t>(n));
  return out;
}

// A received descriptor must be the kind of socket its key names.
Status CheckSocketKind(const std::string& key, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return Failf("{}: not a socket", key);
  // `listening` starts at 0, so if the SO_ACCEPTCONN query fails, a stream socket is refused.
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Failf("{}: {}", key, Errno());
  len = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  bool stream_key = key.starts_with("tcp:") || key.starts_with("unix:");
  if (stream_key && (type != SOCK_STREAM || !listening)) return Failf("{}: not a listening stream socket", key);
  if (key.starts_with("udp:") && type != SOCK_DGRAM) return Failf("{}: not a datagram socket", key);
  if (!stream_key && !key.starts_with("udp:")) return Failf("{}: unknown socket kind", key);
  return Ok();
}

}  // namespace

std::string HandoverSocketPath(const std::string& data_dir) { return JoinPath({data_dir, "handover.sock"}); }

Result<std::unique_ptr<HandoverService>> HandoverService::Start(const std::string& path, SocketRegistry& registry) {
  std::unique_ptr<HandoverService> s(new HandoverService());
  s->path_ = path;
  s->registry_ = &registry;
  auto fd = BindPrivately(path);
  if (!fd) return std::unexpected(fd.error());
  s->listen_ = std::move(*fd);
  struct stat st {};
  // Remembers which file is ours, for the destructor to compare. The rename in BindPrivately kept
  // the inode.
  if (::lstat(path.c_str(), &st) == 0) {
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
  }
  int p[2];
  // On failure `s` is destroyed, and its destructor copes with a missing pipe and a thread that
  // never started.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Failf("pipe: {}", Errno());
  s->wake_[0].reset(p[0]);
  s->wake_[1].reset(p[1]);
  // Started last, because Run uses the listening socket and the pipe at once. The raw pointer
  // stays valid: moving the unique_ptr does not move the object, and the destructor joins the
  // thread.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

HandoverService::~HandoverService() {
  if (wake_[1]) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1].get(), &b, 1);
  }
  // Waits for a Serve in progress, which may take until its socket timeouts run out. Only after
  // that is it right to close the listening socket that Run polls.
  if (thread_.joinable()) thread_.join();
  listen_.reset();
  // A newer instance may already have put its own socket at the path.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void HandoverService::Run() {
  for (;;) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      LogError("Hand-over: poll failed: {}", Errno());
      return;
    }
    // Looked at before the listening socket, so a stop request wins over a waiting connection.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Serve(UniqueFd(c));
  }
}

void HandoverService::Serve(UniqueFd conn) {
  auto cred = PeerCredentials(conn.get());
  if (!cred) {
    LogWarn("Hand-over: {}", cred.error());
    return;
  }
  // File mode 0600 already limits who can connect; this also refuses a process under another uid,
  // root included.
  if (cred->uid != ::geteuid()) {
    LogWarn("Hand-over: refused a connection from PID {} (uid {}): not this user", cred->pid, cred->uid);
    return;
  }
  SetTimeouts(conn.get(), kServeTimeoutMs);
  auto req = ReceiveMessage(conn.get());
  if (!req || req->text != kRequest || !req->fds.empty()) {
    LogWarn("Hand-over: refused a request from PID {}: {}", cred->pid,
            req ? "not a hand-over request" : req.error().message());
    return;
  }
  // Passing a descriptor gives the receiver its own reference, so these can close when the
  // function returns.
  auto sockets = registry_->Duplicates();
  size_t sent = 0;
  for (auto& [key, fd] : sockets) {
    if (auto st = SendMessage(conn.get(), fmt::format("{}{}", kSocketPrefix, key), fd.get()); !st) {
      LogWarn("Hand-over to PID {} failed: {}", cred->pid, st.error());
      if (sent > 0) handed_over_ = true;  // what went out may be in use there
      return;
    }
    ++sent;
  }
  // Set before the end message and the confirmation, since the other side may use the sockets even
  // if those fail.
  if (sent > 0) handed_over_ = true;
  // After three sockets this sends "end 3", which the receiver compares with its own count.
  if (auto st = SendMessage(conn.get(), fmt::format("{}{}", kEndPrefix, sent), -1); !st) {
    LogWarn("Hand-over to PID {} failed: {}", cred->pid, st.error());
    return;
  }
  auto ack = ReceiveMessage(conn.get());
  if (!ack || ack->text != kDone) {
    LogWarn("Hand-over to PID {}: no confirmation ({})", cred->pid, ack ? "unexpected reply" : ack.error().message());
    return;
  }
  LogInfo("Handed {} listening sockets over to PID {}", sent, cred->pid);
}

Result<size_t> TakeOverSockets(const std::string& path, pid_t expected_pid, SocketRegistry& registry) {
  sockaddr_un sa{};
  if (!FillAddress(path, sa)) return Failf("hand-over socket path too long: {}", path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return Failf("socket: {}", Errno());
  SetTimeouts(fd.get(), kServeTimeoutMs);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Failf("connect {}: {}", path, Errno());
  auto cred = PeerCredentials(fd.get());
  if (!cred) return std::unexpected(cred.error());
  // The uid alone would accept any process of this user; the PID ties the answer to the instance
  // the caller expects.
  if (cred->uid != ::geteuid() || cred->pid != expected_pid)
    return Failf("{} is answered by PID {} (uid {}), not by the instance on the API port", path, cred->pid, cred->uid);
  if (auto st = SendMessage(fd.get(), kRequest, -1); !st) return std::unexpected(st.error());
  // `received` counts skipped sockets as well, `adopted` only those the registry took. With three
  // sent and one of the wrong kind, "end 3" still matches and 2 is returned.
  size_t adopted = 0, received = 0;
  for (;;) {
    auto m = ReceiveMessage(fd.get());
    if (!m) return std::unexpected(m.error());
    std::string_view text = m->text;
    if (text.starts_with(kEndPrefix)) {
      if (!m->fds.empty()) return Fail("hand-over: unexpected descriptor with the end message");
      if (text.substr(kEndPrefix.size()) != std::to_string(received))
        return Failf("hand-over: {} sockets announced, {} received", text.substr(kEndPrefix.size()), received);
      break;
    }
    if (!text.starts_with(kSocketPrefix) || m->fds.size() != 1)
      return Failf("hand-over: unexpected message ({} descriptors)", m->fds.size());
    // Counted before the kind check, or a skipped socket would make the end message look wrong.
    ++received;
    std::string key(text.substr(kSocketPrefix.size()));
    // A socket of the wrong kind costs only itself; `continue` drops the message, which closes the
    // descriptor.
    if (auto st = CheckSocketKind(key, m->fds[0].get()); !st) {
      LogWarn("Hand-over: skipped a socket: {}", st.error());
      continue;
    }
    if (registry.Adopt(key, std::move(m->fds[0]))) ++adopted;
  }
  (void)SendMessage(fd.get(), kDone, -1);  // the sockets are ours now either way
  return adopted;
}

}  // namespace tolvu::server
