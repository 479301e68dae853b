#pragma once
// Between the asynchronous handler form and blocking code: a small bounded
// pool that runs the steps an event loop must not wait on (a database read,
// a subprocess, a blocking client) and resumes the awaiting coroutine on its
// own loop, and a way to run a blocking Handler from an AsyncHandler there.

#include <functional>
#include <memory>

#include "foundation/result.hpp"
#include "http/async_handler.hpp"
#include "http/transport.hpp"

namespace tolvu::http {

class WorkerPool;

class BlockingPool {
 public:
  // At most `max_threads` steps run at once; the rest wait their turn.
  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread; the coroutine resumes on its own executor
  // once it returned. An exception from `fn` comes back as a failure. Fails
  // without running `fn` once the pool is stopped.
  asio::awaitable<Status> Run(std::function<void()> fn);
  // Runs `fn` on a pool thread without waiting for it; false (and `fn` not
  // run) once the pool is stopped.
  bool Submit(std::function<void()> fn);
  // Finishes what is queued, then joins the threads; later Runs fail.
  void Stop();

 private:
  std::unique_ptr<WorkerPool> pool_;
};

// Runs a blocking handler on `pool` for an asynchronous exchange: its body
// reads and response writes become awaited operations on the exchange's
// loop, so the loop serves other connections meanwhile. The byte-stream
// Hijack is not offered; an HTTP/1.1 exchange can still be taken over by the
// upgrade helpers (http/websocket.hpp). An exception from the handler is rethrown on the loop; a stopped
// pool answers 503.
asio::awaitable<void> RunBlockingHandler(BlockingPool& pool, AsyncResponseWriter& w, IncomingRequest& req,
                                         const Handler& handler);

}  // namespace tolvu::http
