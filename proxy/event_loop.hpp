#pragma once
// Event loops for the byte pumps of the TCP and UDP proxies: each loop is one
// thread waiting in epoll, so an idle connection or session costs a few
// descriptors and no thread. Handlers register descriptors with a loop and are
// called on that loop's thread; timers and posted tasks run there too.
//
// Ownership: a handler retired with Retire is deleted by its loop after the
// events of the current turn, so a later event of the same turn never reaches
// freed memory. The process loop set lives until exit, so connections being
// piped outlive the proxy service that accepted them (a reload does not cut them).
// Threads: Post, RunSync and the loop set's Next may be called from any thread;
// everything else only on the loop's own thread.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu::proxy {

class EventLoop;

class IoHandler {
 public:
  virtual ~IoHandler() = default;
  // `events`: the epoll bits seen for the descriptor registered with this handler.
  virtual void OnIo(uint32_t events) = 0;
  bool retired() const { return retired_; }

 private:
  friend class EventLoop;
  bool retired_ = false;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Status Add(int fd, uint32_t events, IoHandler* handler);
  Status Modify(int fd, uint32_t events, IoHandler* handler);
  void Remove(int fd);

  // The handler is deleted after this turn's events; it receives none from now on.
  void Retire(IoHandler* handler);

  TimerId AddTimer(Clock::duration after, std::function<void()> fn);
  void CancelTimer(TimerId id);

  // Runs fn on the loop thread (soon, in order).
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it (at once when already there).
  void RunSync(const std::function<void()>& fn);
  bool InLoop() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  void Run();
  void Wake();

  UniqueFd epoll_;
  UniqueFd wake_;
  std::unique_ptr<IoHandler> wake_handler_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stop_{false};

  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;

  std::vector<std::unique_ptr<IoHandler>> retired_;
  TimerId next_timer_ = 1;
  std::multimap<Clock::time_point, TimerId> timer_order_;
  std::unordered_map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
};

// A fixed set of loops, handed out in turn.
class EventLoops {
 public:
  explicit EventLoops(size_t count);
  // The loops of this process (a few, by the number of processors).
  static EventLoops& Process();
  EventLoop& Next();
  size_t size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace tolvu::proxy
