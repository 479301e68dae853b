/*
 * Runs one epoll thread per loop, which delivers descriptor events, then posted functions, then
 * due timers, and last drops retired handlers. Other threads hand in work through Post or RunSync,
 * which use a locked queue and an eventfd to wake the thread. The timers and the retired list have
 * no lock, so they belong to the loop's thread.
 */
#include "proxy/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::proxy {
namespace {

// The wake-up descriptor's registration; never retired.
class WakeHandler : public IoHandler {
 public:
  explicit WakeHandler(int fd) : fd_(fd) {}
  void OnIo(uint32_t) override {
    uint64_t v = 0;
    // A read sets the counter back to zero, and the next one fails because the descriptor does not
    // block. Left unread, the counter would make every epoll_wait return at once.
    while (::read(fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  int fd_;
};

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epoll_ || !wake_) Fatal("Proxy: cannot create an event loop: {}", ErrnoText(errno));
  wake_handler_ = std::make_unique<WakeHandler>(wake_.get());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = wake_handler_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0)
    Fatal("Proxy: cannot create an event loop: {}", ErrnoText(errno));
  // Started last, because Run uses both descriptors and the registration at once.
  thread_ = std::thread([this] { Run(); });
}

EventLoop::~EventLoop() {
  // Set before the wake-up: the other way round, the loop could use up the wake-up, still see
  // false and sleep again.
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
}

Status EventLoop::Add(int fd, uint32_t events, IoHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(SysError("epoll add", errno));
  return Ok();
}

Status EventLoop::Modify(int fd, uint32_t events, IoHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return Fail(SysError("epoll modify", errno));
  return Ok();
}

void EventLoop::Remove(int fd) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}  // closed fds leave anyway

// The handler must stay alive until the end of the pass, since events already fetched may still
// point to it. The flag keeps it from entering the list twice.
void EventLoop::Retire(IoHandler* handler) {
  if (handler->retired_) return;
  handler->retired_ = true;
  retired_.emplace_back(handler);
}

// Each timer is in two maps, by due time for the loop and by id for cancelling; both must change
// together.
EventLoop::TimerId EventLoop::AddTimer(Clock::duration after, std::function<void()> fn) {
  TimerId id = next_timer_++;
  auto at = Clock::now() + after;
  timer_order_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Several timers can share a due time, so the id decides which entry goes.
  auto range = timer_order_.equal_range(it->second.first);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard l(post_mu_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void EventLoop::RunSync(const std::function<void()>& fn) {
  // On the loop's own thread, waiting would block the very thread that has to run the function.
  if (InLoop()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  Post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

void EventLoop::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);  // a full counter already wakes the loop
}

void EventLoop::Run() {
  thread_id_.store(std::this_thread::get_id());
  std::vector<epoll_event> events(256);
  std::vector<std::function<void()>> work;
  while (!stop_.load(std::memory_order_relaxed)) {
    int timeout = -1;
    if (!timer_order_.empty()) {
      auto wait = timer_order_.begin()->first - Clock::now();
      // Rounded up: with 0.4 ms left, a wait of 0 would spin until the timer is due. Overdue
      // timers give 0, and a wait cut at 60 seconds is simply worked out again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      LogError("Proxy: event loop wait failed: {}", ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto* h = static_cast<IoHandler*>(events[i].data.ptr);
      // An earlier handler in this batch may have retired this one.
      if (!h->retired_) h->OnIo(events[i].events);
    }
    {
      std::lock_guard l(post_mu_);
      // Swapped out so that the functions run without the lock and may call Post themselves; what
      // they add runs in the next pass.
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    work.clear();
    auto now = Clock::now();
    while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
      TimerId id = timer_order_.begin()->second;
      timer_order_.erase(timer_order_.begin());
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      auto fn = std::move(it->second.second);
      // Removed before the call, so the callback may add timers or cancel its own id without harm.
      timers_.erase(it);
      fn();
    }
    retired_.clear();
  }
}

EventLoops::EventLoops(size_t count) {
  // Next divides by the number of loops, so there must be at least one.
  count = std::max<size_t>(count, 1);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>());
}

EventLoops& EventLoops::Process() {
  // Lives until exit: pipes keep running across a stop and start of the proxy.
  static EventLoops* loops = new EventLoops(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4));
  return *loops;
}

EventLoop& EventLoops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

}  // namespace tolvu::proxy
