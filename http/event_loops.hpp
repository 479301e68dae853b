#pragma once
// The process's event loops: one io_context, each on its own thread, per CPU
// the process may use (taskset, cpusets). The daemon's HTTP engines (API and
// proxy) serve their connections on these same loops instead of owning I/O
// threads each; blocking handlers still run on the engines' worker pools.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tolvu::http {

class EventLoops {
 public:
  // `count` loops; 0: one per usable CPU.
  explicit EventLoops(size_t count = 0);
  // Stops the loops and joins their threads.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loops of this process, started on first use, for the life of the process.
  static std::shared_ptr<EventLoops> Process();

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& loop(size_t i) { return *loops_[i % loops_.size()]; }
  // Connections served on loop i by every engine on these loops: a new
  // connection goes to the loop with the fewest.
  std::atomic<size_t>& connections(size_t i) { return connections_[i % loops_.size()]; }

 private:
  struct Guard;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::unique_ptr<std::atomic<size_t>[]> connections_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
};

// CPUs this process may run on (sched_getaffinity), at least 1.
size_t UsableCpus();

// An event loop's io_context, run by one thread. Its sockets go without the
// reactor's per-socket locks: every operation on them, their close and their
// adoption (assign) happen on that thread only. Posting to it, and timers,
// stay safe from any thread.
std::unique_ptr<boost::asio::io_context> NewLoop();

// Runs `fn` on the thread of `io`, which must be running, and waits for it;
// inline when called there.
void CallOnLoop(boost::asio::io_context& io, const std::function<void()>& fn);

}  // namespace tolvu::http
