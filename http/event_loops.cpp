/*
 * Builds a fixed set of io_contexts and keeps each one running on a thread of its own until the
 * set is destroyed. The constructor creates every loop and its work guard before it starts a
 * thread, so no loop runs out of work while idle. CallOnLoop gives other threads a blocking way to
 * run code on a loop.
 */
#include "http/event_loops.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>

#include "foundation/log.hpp"

namespace tolvu::http {

namespace asio = boost::asio;

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<unsigned>(1, std::thread::hardware_concurrency());
}

std::unique_ptr<asio::io_context> NewLoop() {
  return std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
}

void CallOnLoop(asio::io_context& io, const std::function<void()>& fn) {
  if (io.get_executor().running_in_this_thread()) return fn();
  std::promise<void> done;
  // Capturing done and fn by reference works because the caller blocks on the future below until
  // this task has set it; an exception from fn is rethrown there, in the caller.
  asio::post(io, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

struct EventLoops::Guard {
  explicit Guard(asio::io_context& io) : work(asio::make_work_guard(io)) {}
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

EventLoops::EventLoops(size_t count) {
  size_t n = count ? count : UsableCpus();
  connections_ = std::make_unique<std::atomic<size_t>[]>(n);
  for (size_t i = 0; i < n; ++i) {
    loops_.push_back(NewLoop());
    guards_.push_back(std::make_unique<Guard>(*loops_.back()));
  }
  for (auto& l : loops_) {
    threads_.emplace_back([io = l.get()] {
      for (;;) {
        try {
          // With the guard held, run() returns normally only after stop(). After an exception it
          // is simply called again, so one failing handler does not take down the other
          // connections on this loop.
          io->run();
          return;
        } catch (const std::exception& e) {
          LogError("HTTP Server: unexpected error on I/O thread: {}", e.what());
        }
      }
    });
  }
}

EventLoops::~EventLoops() {
  guards_.clear();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<EventLoops> EventLoops::Process() {
  static std::once_flag once;
  static std::shared_ptr<EventLoops> loops;
  std::call_once(once, [] { loops = std::make_shared<EventLoops>(); });
  return loops;
}

}  // namespace tolvu::http
