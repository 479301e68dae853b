/*
 * Moves bytes between two non-blocking sockets on one event loop until either side ends. StartPipe
 * creates a connection object whose Begin picks splice or copying, registers both sockets and
 * makes the first attempt. Later events only set readiness flags and rerun the same pump, which
 * pushes each direction until it blocks. Any end or failure leads to one teardown that closes both
 * sockets, returns buffers and reports the totals. Copy buffers come from a locked pool shared by
 * the whole process.
 */
#include "proxy/pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::proxy {
namespace {

// With 131072 bytes a buffer, the idle pool holds at most 32 MiB.
constexpr size_t kPoolKeeps = 256;  // free buffers kept beyond that are given back to the allocator

// Edge-triggered: a readiness change is reported once, so it must be remembered in the flags and
// used until a call returns EAGAIN.
constexpr uint32_t kPipeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

Result<std::pair<UniqueFd, UniqueFd>> NewSplicePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe2", errno));
  // Owned before the fcntl calls, so a failure there closes both ends.
  UniqueFd r(fds[0]), w(fds[1]);
  for (int fd : fds) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return Fail(SysError("pipe non-blocking", errno));
  }
  return std::pair{std::move(r), std::move(w)};
}

class PipeConn : public IoHandler {
 public:
  PipeConn(EventLoop& loop, UniqueFd client, UniqueFd backend, std::function<void(const PipeResult&)> done)
      : loop_(loop), done_(std::move(done)) {
    fd_[0] = std::move(client);
    fd_[1] = std::move(backend);
    side_[0].conn = this;
    side_[0].idx = 0;
    side_[1].conn = this;
    side_[1].idx = 1;
    dir_[0].src = 0;
    dir_[0].dst = 1;
    dir_[1].src = 1;
    dir_[1].dst = 0;
  }

  void Begin(bool allow_splice) {
    if (allow_splice) {
      auto up = NewSplicePipe();
      // A failed first pipe passes its error on without trying a second; splice is used only when
      // both directions have a pipe.
      auto down = up ? NewSplicePipe() : decltype(up)(std::unexpected(up.error()));
      if (up && down) {
        splice_ = true;
        dir_[0].pr = std::move(up->first);
        dir_[0].pw = std::move(up->second);
        dir_[1].pr = std::move(down->first);
        dir_[1].pw = std::move(down->second);
      } else {
        LogDebug("Proxy: splice pipe could not be created, using plain copy: {}", up ? down.error() : up.error());
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (auto st = loop_.Add(fd_[i].get(), kPipeEvents, &side_[i]); !st) {
        LogDebug("Proxy: TCP pipe registration failed: {}", st.error());
        return Finish();
      }
    }
    Pump();
  }

  // Events arrive through the two Side handlers, which know their socket's index.
  void OnIo(uint32_t) override {}

 private:
  struct Side : IoHandler {
    PipeConn* conn = nullptr;
    int idx = 0;
    void OnIo(uint32_t events) override { conn->OnSide(idx, events); }
  };
  struct Dir {
    int src = 0, dst = 1;
    UniqueFd pr, pw;  // splice pipe ends
    std::unique_ptr<char[]> buf;
    size_t off = 0;
    size_t pending = 0;  // bytes read (into the pipe or the buffer) not yet written
    uint64_t total = 0;
  };
  enum class Step { kBlocked, kEnded };

  void OnSide(int idx, uint32_t events) {
    // An event for one socket may come after the other has already ended the pipe; the descriptors
    // are closed by then.
    if (retired()) return;
    // Hang-up and error set both flags so that the next read or write runs and meets the failure
    // itself, even in a direction that was waiting.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_[idx] = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_[idx] = true;
    Pump();
  }

  void Pump() {
    for (auto& d : dir_) {
      if (Move(d) == Step::kEnded) return Finish();
    }
  }

  // Alternates between writing what is pending and reading more, and reads only at pending 0. If
  // 100000 bytes were read and send takes 60000, off is 60000 and pending 40000; on EAGAIN the
  // direction stops there and resumes with those 40000 at the next EPOLLOUT.
  Step Move(Dir& d) {
    const int src = fd_[d.src].get(), dst = fd_[d.dst].get();
    for (;;) {
      if (d.pending > 0) {
        if (!writable_[d.dst]) return Step::kBlocked;
        ssize_t n = splice_ ? ::splice(d.pr.get(), nullptr, dst, nullptr, d.pending, SPLICE_F_NONBLOCK)
                            : ::send(dst, d.buf.get() + d.off, d.pending, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writable_[d.dst] = false;
            return Step::kBlocked;
          }
          return Step::kEnded;
        }
        if (n == 0) return Step::kEnded;
        d.pending -= static_cast<size_t>(n);
        d.off += static_cast<size_t>(n);
        d.total += static_cast<uint64_t>(n);
        if (d.pending == 0 && !splice_) {
          d.off = 0;
          CopyBufferPool::Process().Give(std::move(d.buf));
        }
        continue;
      }
      if (!readable_[d.src]) return Step::kBlocked;
      ssize_t n;
      if (splice_) {
        n = ::splice(src, nullptr, d.pw.get(), nullptr, kSpliceChunkBytes, SPLICE_F_NONBLOCK);
      } else {
        if (!d.buf) d.buf = CopyBufferPool::Process().Take();
        n = ::recv(src, d.buf.get(), kCopyBufferBytes, 0);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The splice pipe is empty at this point, so EAGAIN means the source has no data. With
          // bytes left in it, a full pipe would give the same error and the flag would be cleared
          // wrongly.
          readable_[d.src] = false;
          if (d.buf) CopyBufferPool::Process().Give(std::move(d.buf));
          return Step::kBlocked;
        }
        return Step::kEnded;
      }
      if (n == 0) return Step::kEnded;
      d.pending = static_cast<size_t>(n);
      d.off = 0;
    }
  }

  // Either direction's end closes both sockets, which ends the other one too.
  void Finish() {
    for (auto& fd : fd_) {
      if (!fd) continue;
      loop_.Remove(fd.get());
      fd.reset();
    }
    for (auto& d : dir_)
      if (d.buf) CopyBufferPool::Process().Give(std::move(d.buf));
    PipeResult r;
    r.bytes_up = dir_[0].total;
    r.bytes_down = dir_[1].total;
    r.spliced = splice_;
    // Taken out before the object is retired, so the callback runs from a local and no member is
    // touched afterwards.
    auto done = std::move(done_);
    loop_.Retire(this);
    if (done) done(r);
  }

  EventLoop& loop_;
  std::function<void(const PipeResult&)> done_;
  UniqueFd fd_[2];  // client, backend
  Side side_[2];
  Dir dir_[2];  // up (client to backend), down (backend to client)
  bool readable_[2] = {true, true};
  bool writable_[2] = {true, true};
  bool splice_ = false;
};

}  // namespace

CopyBufferPool& CopyBufferPool::Process() {
  static CopyBufferPool* pool = new CopyBufferPool();  // shared by every pump until exit
  return *pool;
}

std::unique_ptr<char[]> CopyBufferPool::Take() {
  {
    std::lock_guard l(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Allocated outside the lock and left uninitialised; the pump sends only the bytes that recv
  // stored.
  return std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
}

void CopyBufferPool::Give(std::unique_ptr<char[]> buffer) {
  if (!buffer) return;
  std::lock_guard l(mu_);
  if (free_.size() < kPoolKeeps) free_.push_back(std::move(buffer));
}

void StartPipe(EventLoop& loop, UniqueFd client, UniqueFd backend, bool allow_splice,
               std::function<void(const PipeResult&)> done) {
  // No owner is kept here: the object lives until Finish hands it to the loop. If the first pump
  // already ends the connection, done runs before StartPipe returns.
  auto* c = new PipeConn(loop, std::move(client), std::move(backend), std::move(done));
  c->Begin(allow_splice);
}

}  // namespace tolvu::proxy
