// The TCP proxy's byte pump on its own epoll loops beside the same splice
// pump driven by the shared Asio loops (descriptor waits on an io_context),
// over loopback TCP: a writer sends through client <-> pump <-> backend to a
// reader, STREAMS connections at once spread over LOOPS loops. Decides which
// loops the TCP and UDP pumps should run on.
//   PUMP_CORES=9-10 CLIENT_CORES=11-14 taskset -c 9-14 tolvu_bench_stream_loops
// The loops' threads are pinned to PUMP_CORES, the writers and readers to
// CLIENT_CORES (either unset: not pinned). Reports bytes per second; each
// iteration moves 512 MiB per stream.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "http/event_loops.hpp"
#include "proxy/event_loop.hpp"
#include "proxy/pipe.hpp"

namespace {

namespace asio = boost::asio;
using tolvu::UniqueFd;

constexpr size_t kBytesPerStream = 512u << 20;

// Pins the calling thread to the cores in the variable ("9-10", "9,11").
void PinTo(const char* var) {
  const char* v = std::getenv(var);
  // Unset and empty both leave the thread's affinity as it was.
  if (!v || !*v) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string text(v);
  size_t pos = 0;
  // Takes one comma-separated part per pass. "9-10,13" first gives lo 9 and hi 10, then "13",
  // which has no dash, so hi equals lo; the set ends up as 9, 10 and 13.
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dash = part.find('-');
    int lo = std::stoi(part.substr(0, dash)), hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

// Reads the current flags first, so adding O_NONBLOCK doesn't clear the others.
void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected loopback TCP pair.
std::pair<UniqueFd, UniqueFd> TcpPair() {
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l.get(), 1);
  // The address was bound with port 0, so the kernel chose a free port; getsockname writes it into
  // a, which connect then uses.
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the handshake through the listen backlog, so a blocking connect returns
  // before accept4 is called and one thread can make both ends.
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  UniqueFd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  int one = 1;
  ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::move(c), std::move(s)};
}

// The same splice pump as the proxy's, waiting through Asio descriptor waits.
class AsioPump : public std::enable_shared_from_this<AsioPump> {
 public:
  AsioPump(asio::io_context& io, UniqueFd client, UniqueFd backend, std::function<void()> done)
      : io_(io), done_(std::move(done)) {
    fds_[0] = std::move(client);
    fds_[1] = std::move(backend);
    // The Asio objects only wait on these descriptors; fds_ keeps ownership and closes them.
    for (int i = 0; i < 2; ++i) sd_[i] = std::make_unique<asio::posix::stream_descriptor>(io_, fds_[i].get());
    // splice needs a pipe on one side, so each direction gets its own to carry bytes from socket
    // to socket without copying them through user space.
    for (auto& d : dir_) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
      d.pr = UniqueFd(p[0]);
      d.pw = UniqueFd(p[1]);
    }
    dir_[0].src = 0;
    dir_[0].dst = 1;
    dir_[1].src = 1;
    dir_[1].dst = 0;
  }
  // Without release, the Asio object and fds_ would both close the same number, and the second
  // close could hit a descriptor opened in between.
  ~AsioPump() {
    for (auto& s : sd_) (void)s->release();  // the descriptors belong to fds_
  }
  // The pump must already be held by a shared_ptr. The posted handler and each later wait hold a
  // reference, so it lives as long as a handler is outstanding.
  void Start() {
    auto self = shared_from_this();
    asio::post(io_, [self] {
      self->Move(0);
      self->Move(1);
    });
  }

 private:
  struct Dir {
    int src = 0, dst = 1;
    UniqueFd pr, pw;
    // Bytes spliced into the pipe but not yet out to dst.
    size_t pending = 0;
    bool waiting = false;
  };

  // Moves one direction until a socket would block or the stream ends. The pipe is drained before
  // the source is read again: if 65536 bytes went in and 40000 came out, pending is 25536 and the
  // loop writes again. EAGAIN on the read side therefore means an empty socket, not a full pipe.
  void Move(int i) {
    if (ended_) return;
    Dir& d = dir_[i];
    for (;;) {
      if (d.pending > 0) {
        ssize_t n = ::splice(d.pr.get(), nullptr, fds_[d.dst].get(), nullptr, d.pending, SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait(i, d.dst, false);
        if (n <= 0) return End();
        d.pending -= static_cast<size_t>(n);
        continue;
      }
      ssize_t n =
          ::splice(fds_[d.src].get(), nullptr, d.pw.get(), nullptr, tolvu::proxy::kSpliceChunkBytes, SPLICE_F_NONBLOCK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait(i, d.src, true);
      // Zero is end of stream. The pipe is empty at this point, so whatever was read has already
      // gone to the destination socket. Ending one direction ends the whole pump.
      if (n <= 0) return End();
      d.pending = static_cast<size_t>(n);
    }
  }
  // Arms a single wait, which resumes Move for the same direction. The two directions may wait on
  // one socket at once, one to read and the other to write.
  void Wait(int i, int side, bool read) {
    auto self = shared_from_this();
    sd_[side]->async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                          [self, i](const boost::system::error_code& ec) {
                            if (ec) return self->End();
                            self->Move(i);
                          });
  }
  // Cancelling makes outstanding waits finish with an error, which calls End again; ended_ stops
  // that second pass. The exchange empties done_ before calling it, so it runs at most once.
  void End() {
    if (ended_) return;
    ended_ = true;
    for (auto& s : sd_) {
      boost::system::error_code ec;
      s->cancel(ec);
    }
    for (auto& f : fds_) ::shutdown(f.get(), SHUT_RDWR);
    if (done_) std::exchange(done_, nullptr)();
  }

  asio::io_context& io_;
  std::function<void()> done_;
  UniqueFd fds_[2];
  std::unique_ptr<asio::posix::stream_descriptor> sd_[2];
  Dir dir_[2];
  bool ended_ = false;
};

// Set left before any pump starts. Done notifies with the mutex held because the latch lives on
// the waiter's stack: the waiter can't return and destroy cv until the notifier has let go.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void Done() {
    std::lock_guard l(mu);
    if (--left == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return left == 0; });
  }
};

// One iteration: `streams` connections each moving kBytesPerStream client to backend.
template <typename StartPump>
void Move(benchmark::State& state, int streams, StartPump start_pump) {
  // These own the outer ends of the connections. The threads below hold plain descriptor numbers,
  // so both vectors must stay filled until the joins.
  std::vector<UniqueFd> writers, readers;
  Latch pumps;
  pumps.left = streams;
  for (int s = 0; s < streams; ++s) {
    auto [client, proxy_in] = TcpPair();
    auto [proxy_out, backend] = TcpPair();
    NonBlocking(proxy_in.get());
    NonBlocking(proxy_out.get());
    start_pump(s, std::move(proxy_in), std::move(proxy_out), [&pumps] { pumps.Done(); });
    writers.push_back(std::move(client));
    readers.push_back(std::move(backend));
  }
  std::atomic<uint64_t> received{0};
  // The clock starts once the sockets exist and the pumps have been handed over, so connecting
  // isn't timed.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([fd = writers[s].get()] {
      PinTo("CLIENT_CORES");
      std::vector<char> buf(1 << 20, 'x');
      for (size_t sent = 0; sent < kBytesPerStream;) {
        ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), kBytesPerStream - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    threads.emplace_back([fd = readers[s].get(), &received] {
      PinTo("CLIENT_CORES");
      std::vector<char> buf(1 << 20);
      // Ends through a chain: the writer shuts down its sending side, the pump reads zero and
      // shuts both its sockets, and recv here then returns 0.
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        received += static_cast<uint64_t>(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto t1 = std::chrono::steady_clock::now();
  // Closing the outer ends gives a pump that is still running an end of stream or an error, so the
  // wait below can finish. That wait must come before returning, as the callbacks refer to the
  // local latch.
  writers.clear();
  readers.clear();
  pumps.Wait();
  // Four streams must deliver 4 x 536870912 = 2147483648 bytes in total; a writer or reader that
  // gave up early shows up here.
  if (received != kBytesPerStream * static_cast<uint64_t>(streams)) state.SkipWithError("bytes lost");
  // Used as the iteration's time through UseManualTime, which leaves setup and teardown out.
  state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  // SetBytesProcessed replaces the total, so this iteration's bytes are added to the previous sum.
  state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(received.load()));
}

void BM_OwnEpollLoops(benchmark::State& state) {
  int streams = static_cast<int>(state.range(0));
  tolvu::proxy::EventLoops loops(static_cast<size_t>(state.range(1)));
  for (size_t i = 0; i < loops.size(); ++i) loops.Next().RunSync([] { PinTo("PUMP_CORES"); });
  for (auto _ : state) {
    Move(state, streams, [&](int, UniqueFd in, UniqueFd out, std::function<void()> done) {
      tolvu::proxy::EventLoop& loop = loops.Next();
      // The shared_ptrs make the closure copyable without duplicating a descriptor; ownership
      // moves out when it runs on the loop.
      loop.Post([&loop, in = std::make_shared<UniqueFd>(std::move(in)),
                 out = std::make_shared<UniqueFd>(std::move(out)), done = std::move(done)]() mutable {
        tolvu::proxy::StartPipe(loop, std::move(*in), std::move(*out), true,
                                [done = std::move(done)](const tolvu::proxy::PipeResult&) { done(); });
      });
    });
  }
}

void BM_SharedAsioLoops(benchmark::State& state) {
  int streams = static_cast<int>(state.range(0));
  tolvu::http::EventLoops loops(static_cast<size_t>(state.range(1)));
  for (size_t i = 0; i < loops.size(); ++i) {
    std::promise<void> pinned;
    // Affinity is set for the calling thread, so the pinning has to run on the loop's own thread.
    // Waiting on the future also keeps the captured promise alive until the handler has used it.
    asio::post(loops.loop(i), [&pinned] {
      PinTo("PUMP_CORES");
      pinned.set_value();
    });
    pinned.get_future().wait();
  }
  for (auto _ : state) {
    Move(state, streams, [&](int s, UniqueFd in, UniqueFd out, std::function<void()> done) {
      // The temporary shared_ptr goes away after this statement; the handler posted by Start keeps
      // the pump alive.
      std::make_shared<AsioPump>(loops.loop(static_cast<size_t>(s)), std::move(in), std::move(out), std::move(done))
          ->Start();
    });
  }
}

// {streams, loops}
BENCHMARK(BM_OwnEpollLoops)
    ->Args({1, 1})
    ->Args({4, 2})
    ->Args({4, 4})
    ->Args({16, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The last case moves 16 x 512 MiB = 8 GiB per iteration over two loops.
BENCHMARK(BM_SharedAsioLoops)
    ->Args({1, 1})
    ->Args({4, 2})
    ->Args({16, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
