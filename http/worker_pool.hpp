#pragma once
// Threads that run request handlers. Up to `eager` threads start as soon as
// work finds none idle. Beyond that a watcher adds one thread for every
// handler that has been running for more than a couple of milliseconds (up to
// the bound), so there are always `eager` threads free for quick work: fast
// handlers share a few threads without a wake-up storm, and handlers that
// block (database, upstream, slow clients) never hold up the ones behind them
// for longer than that. Threads stay for reuse until Stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvu::http {

class WorkerPool {
 public:
  // `spin`: an idle thread polls briefly for the next task before it sleeps;
  // worth it only with cores to spare beside the I/O threads.
  WorkerPool(size_t max_threads, size_t eager_threads, bool spin = true);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once stopped.
  bool Submit(std::function<void()> task);
  // Queues several at once: one lock, and as few wake-ups as keep them moving.
  bool SubmitBatch(std::vector<std::function<void()>>& tasks);
  // Runs what is queued, then joins every thread.
  void Stop();
  size_t threads() const;

 private:
  struct Task {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  struct Slot {
    std::atomic<int64_t> started{0};  // steady-clock ticks of the running task's start, 0 when idle
  };
  void Loop(Slot* slot);
  void Watch();
  void SpawnLocked();

  const size_t max_threads_;
  const size_t eager_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::deque<Slot> slots_;  // one per thread; a deque keeps addresses stable
  std::thread watcher_;
  size_t idle_ = 0;
  size_t spinning_ = 0;  // threads briefly polling for work before they sleep
  bool spin_ = true;
  std::atomic<size_t> queued_{0};  // tasks_.size(), readable without the lock
  bool stopping_ = false;
  bool watcher_sleeping_ = false;  // waiting for a Submit, not polling
};

}  // namespace tolvu::http
