#pragma once
// A coroutine's yield to the rest of its event loop: it goes on after what
// the loop had ready when it yielded, as after co_await post(use_awaitable).
// The yields of one pass share one posted handler, which resumes them in the
// order they came: a yield after every answer then costs a place in a list,
// not a pass through the scheduler (its queue, its lock and its bookkeeping)
// of its own. A yield that joins an open pass goes on ahead of what was
// posted after that pass was: such work waits at most one pass more, and
// always runs before the yielder's next resumption.
//
// For a loop one thread runs (NewLoop's): the open list is the thread's own.

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tolvu::http {

namespace loop_turn_detail {

// Bumped whenever a pass is dropped unrun (its loop shut down): a thread's
// open list may be gone then, and is no longer trusted.
inline std::atomic<uint64_t> dropped_passes{0};

template <class Handler>
struct Pass;

// The thread's open pass: where this loop pass's yields go.
template <class Handler>
struct Open {
  boost::asio::io_context* io = nullptr;
  std::vector<Handler>* waiting = nullptr;                   // owned by the posted pass
  uint64_t dropped = 0;                                      // dropped_passes when it opened
  std::vector<std::unique_ptr<std::vector<Handler>>> spare;  // lists with room, for the next passes
};

template <class Handler>
Open<Handler>& Mine() {
  thread_local Open<Handler> open;
  return open;
}

template <class Handler>
struct Pass {
  boost::asio::io_context* io;
  std::unique_ptr<std::vector<Handler>> waiting;

  Pass(boost::asio::io_context& i, std::unique_ptr<std::vector<Handler>> w) : io(&i), waiting(std::move(w)) {}
  Pass(Pass&&) noexcept = default;
  Pass& operator=(Pass&&) = delete;
  ~Pass() {
    if (!waiting) return;
    // Dropped with its loop: the coroutines it holds end with it, as
    // queued handlers do.
    Open<Handler>& open = Mine<Handler>();
    if (open.waiting == waiting.get()) open.waiting = nullptr;
    dropped_passes.fetch_add(1, std::memory_order_relaxed);
  }

  void operator()() {
    Open<Handler>& open = Mine<Handler>();
    // Yields made while this pass runs go to the next one.
    if (open.waiting == waiting.get()) open.waiting = nullptr;
    auto list = std::move(waiting);
    size_t i = 0;
    try {
      for (; i < list->size(); ++i) std::move((*list)[i])();
    } catch (...) {
      // What has not run yet goes on in a pass of its own.
      auto rest = std::make_unique<std::vector<Handler>>();
      for (size_t k = i + 1; k < list->size(); ++k) rest->push_back(std::move((*list)[k]));
      if (!rest->empty()) boost::asio::post(*io, Pass(*io, std::move(rest)));
      throw;
    }
    list->clear();
    if (open.spare.size() < 2) open.spare.push_back(std::move(list));
  }
};

template <class Handler>
void Queue(boost::asio::io_context& io, Handler&& h) {
  using H = std::decay_t<Handler>;
  Open<H>& open = Mine<H>();
  if (!open.waiting || open.io != &io || open.dropped != dropped_passes.load(std::memory_order_relaxed)) {
    std::unique_ptr<std::vector<H>> list;
    if (!open.spare.empty()) {
      list = std::move(open.spare.back());
      open.spare.pop_back();
    } else {
      list = std::make_unique<std::vector<H>>();
    }
    list->push_back(std::forward<Handler>(h));
    open.io = &io;
    open.waiting = list.get();
    open.dropped = dropped_passes.load(std::memory_order_relaxed);
    boost::asio::post(io, Pass<H>(io, std::move(list)));
    return;
  }
  open.waiting->push_back(std::forward<Handler>(h));
}

}  // namespace loop_turn_detail

// co_await YieldTurn(io) from a coroutine running on `io`'s thread.
inline auto YieldTurn(boost::asio::io_context& io) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&io](auto handler) { loop_turn_detail::Queue(io, std::move(handler)); }, boost::asio::use_awaitable);
}

}  // namespace tolvu::http
