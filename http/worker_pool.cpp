#include "http/worker_pool.hpp"

#include <algorithm>

namespace tolvu::http {
namespace {
constexpr auto kStall = std::chrono::milliseconds(2);
}

WorkerPool::WorkerPool(size_t max_threads, size_t eager_threads)
    : max_threads_(std::max<size_t>(1, max_threads)),
      eager_threads_(std::clamp<size_t>(eager_threads, 1, std::max<size_t>(1, max_threads))) {}

void WorkerPool::SpawnLocked() {
  Slot* slot = &slots_.emplace_back();
  threads_.emplace_back([this, slot] { Loop(slot); });
  if (!watcher_.joinable() && max_threads_ > eager_threads_) watcher_ = std::thread([this] { Watch(); });
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  tasks_.push_back({std::move(task), std::chrono::steady_clock::now()});
  queued_.store(tasks_.size(), std::memory_order_release);
  if (spinning_ > 0) return true;  // a polling thread takes it without a wake-up
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_.size() < eager_threads_) {
    SpawnLocked();
  } else if (tasks_.size() == 1) {
    watch_cv_.notify_one();
  }
  return true;
}

void WorkerPool::Loop(Slot* slot) {
  std::unique_lock lock(mu_);
  bool spun = false;
  for (;;) {
    if (!tasks_.empty()) {
      spun = false;
      auto task = std::move(tasks_.front().fn);
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_release);
      // More work behind this one: hand it to a sleeper rather than let it wait.
      if (!tasks_.empty() && spinning_ == 0 && idle_ > 0) cv_.notify_one();
      lock.unlock();
      slot->started.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      task();
      task = nullptr;
      slot->started.store(0, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (spinning_ == 0 && !spun) {
      spun = true;
      // Quick handlers come in bursts: polling a little saves a sleep and a wake-up per task.
      ++spinning_;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      --spinning_;
      continue;
    }
    spun = false;
    ++idle_;
    cv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
  }
}

// Keeps `eager` threads free of long-running handlers while work is queued.
void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      watch_cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - tasks_.front().queued >= kStall) {
      size_t stuck = 0;
      int64_t limit = (now - kStall).time_since_epoch().count();
      for (auto& s : slots_) {
        int64_t t = s.started.load(std::memory_order_relaxed);
        if (t != 0 && t <= limit) ++stuck;
      }
      size_t target = std::min(max_threads_, eager_threads_ + stuck);
      if (idle_ > 0) cv_.notify_all();
      else
        for (size_t n = threads_.size(); n < target; ++n) SpawnLocked();
    }
    watch_cv_.wait_for(lock, kStall);
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::thread watcher;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    watcher.swap(watcher_);
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  if (watcher.joinable()) watcher.join();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tolvu::http
