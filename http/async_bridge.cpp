/*
 * Carries work both ways between an event loop and blocking code. A coroutine awaits Run, which
 * does the step on a pool thread and posts the outcome back to the coroutine's executor. A
 * blocking handler run that way gets a reader and writer whose reads, writes and flushes start a
 * coroutine on the loop and wait for its future. The two sides take turns: the awaiting coroutine
 * stays suspended while the handler uses the request and the writer, so they share both without a
 * lock.
 */
#include "http/async_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

#include "http/engine_internal.hpp"
#include "http/worker_pool.hpp"

namespace tolvu::http {

// A `max_threads` of 0 becomes 1, so a queued step has a thread to run it.
BlockingPool::BlockingPool(size_t max_threads)
    : pool_(std::make_unique<WorkerPool>(std::max<size_t>(1, max_threads), 1, /*spin=*/false)) {}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() { pool_->Stop(); }

bool BlockingPool::Submit(std::function<void()> fn) { return pool_->Submit(std::move(fn)); }

asio::awaitable<Status> BlockingPool::Run(std::function<void()> fn) {
  // Runs only when the returned awaitable is awaited, so nothing is queued before that and the
  // pool must still exist then.
  auto initiate = [this](auto handler, std::function<void()> fn) {
    // The completion handler can only be moved; behind a shared_ptr, `resume` can be copied into
    // the job and still be at hand here if Submit refuses it.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h](Status st) {
      auto ex = asio::get_associated_executor(*h);
      // Posted, not called: a direct call would continue the coroutine on the pool thread, or
      // inside its own initiation when the pool is stopped.
      asio::post(ex, [h, st = std::move(st)]() mutable { std::move (*h)(std::move(st)); });
    };
    bool queued = pool_->Submit([fn = std::move(fn), resume]() mutable {
      Status st = Ok();
      try {
        fn();
      } catch (const std::exception& e) {
        st = Failf("blocking step failed: {}", e.what());
      } catch (...) {
        st = Fail("blocking step failed: unknown exception");
      }
      resume(std::move(st));
    });
    if (!queued) resume(Fail("blocking pool stopped"));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(std::move(initiate), asio::use_awaitable,
                                                                           std::move(fn));
}

namespace {

// Each call waits on the pool thread while the operation runs on the loop.
template <class T>
T OnLoop(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  // Blocks until the loop has finished `op`, so calling it on the loop's only thread would wait
  // forever. get() rethrows what `op` threw, hence the catch blocks in the callers.
  return asio::co_spawn(ex, std::move(op), asio::use_future).get();
}

class BridgeBodyReader final : public BodyReader {
 public:
  BridgeBodyReader(std::shared_ptr<AsyncBodyReader> body, asio::any_io_executor ex)
      : body_(std::move(body)), ex_(std::move(ex)) {}
  Result<size_t> Read(std::span<char> buf) override {
    try {
      return OnLoop(ex_, body_->Read(buf));
    } catch (const std::exception& e) {
      return Failf("http: request body read: {}", e.what());
    }
  }
  void Close() override { body_->Close(); }

 private:
  std::shared_ptr<AsyncBodyReader> body_;
  asio::any_io_executor ex_;
};

// Touches the exchange's state from the pool thread only while the handler
// coroutine that owns it is suspended; I/O goes to the loop.
class BridgeWriter final : public ResponseWriter, public LoopUpgradable {
 public:
  explicit BridgeWriter(AsyncResponseWriter& w) : w_(w), ex_(w.executor()) {
    // Goes from the outermost writer inwards and keeps the first that supports upgrades, so a
    // recording wrapper does not hide the connection beneath it.
    for (AsyncResponseWriter* a = &w; a && !upgradable_; a = a->wrapped())
      upgradable_ = dynamic_cast<LoopUpgradable*>(a);
  }
  // An HTTP/1.1 exchange can be taken over for an upgrade from here too.
  bool CanHijack() const override { return upgradable_ != nullptr; }
  bool RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) override {
    return upgradable_ && upgradable_->RunOnLoop(std::move(fn));
  }
  Result<std::shared_ptr<LoopConnection>> HijackToLoop() override {
    if (!upgradable_) return Fail("connection does not support hijacking");
    return upgradable_->HijackToLoop();
  }
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Result<size_t> Write(std::string_view data) override {
    try {
      return OnLoop(ex_, w_.Write(data));
    } catch (const std::exception& e) {
      return Failf("http: write: {}", e.what());
    }
  }
  Status SendBody(std::shared_ptr<BodySource> body) override { return w_.SendBody(std::move(body)); }
  Status Flush() override {
    try {
      return OnLoop(ex_, w_.Flush());
    } catch (const std::exception& e) {
      return Failf("http: write: {}", e.what());
    }
  }
  bool Refuse() override { return w_.Refuse(); }
  bool Abort() override { return w_.Abort(); }

 private:
  AsyncResponseWriter& w_;
  asio::any_io_executor ex_;
  LoopUpgradable* upgradable_ = nullptr;
};

}  // namespace

asio::awaitable<void> RunBlockingHandler(BlockingPool& pool, AsyncResponseWriter& w, IncomingRequest& req,
                                         const Handler& handler) {
  BridgeWriter bw(w);
  auto saved = req.body;
  if (req.async_body && !req.body) req.body = std::make_shared<BridgeBodyReader>(req.async_body, w.executor());
  // Kept apart from Run's Status, which would reduce the exception to text; the original is
  // rethrown on the loop.
  std::exception_ptr thrown;
  auto ran = co_await pool.Run([&] {
    try {
      handler(bw, req);
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // Put back before any rethrow: a bridge reader left in the request would block the loop if read
  // from there.
  req.body = std::move(saved);
  if (thrown) std::rethrow_exception(thrown);
  // The lambda catches everything the handler throws, so a failure here means the pool refused the
  // job and the handler wrote nothing.
  if (!ran) {
    w.WriteHeader(503);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)co_await w.Write("503 Service Unavailable\n");  // the response ends with the handler either way
  }
}

}  // namespace tolvu::http
