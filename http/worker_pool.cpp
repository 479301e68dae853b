#include "http/worker_pool.hpp"

#include <algorithm>

namespace tolvu::http {
namespace {
constexpr auto kStall = std::chrono::milliseconds(2);
// How long the watcher keeps polling an empty queue before it sleeps until
// told: bursts then cost it no wake-up per task, and an idle pool none at all.
constexpr auto kWatchLinger = std::chrono::milliseconds(100);
}  // namespace

WorkerPool::WorkerPool(size_t max_threads, size_t eager_threads, bool spin)
    : max_threads_(std::max<size_t>(1, max_threads)),
      eager_threads_(std::clamp<size_t>(eager_threads, 1, std::max<size_t>(1, max_threads))),
      spin_(spin) {}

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
  // Whoever takes this task may block in it, and so may every thread after
  // it: the watcher must be looking whenever work waits.
  if (watcher_sleeping_) watch_cv_.notify_one();
  if (spinning_ > 0) return true;  // a polling thread takes it without a wake-up
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_.size() < eager_threads_) {
    SpawnLocked();
  }
  return true;
}

bool WorkerPool::SubmitBatch(std::vector<std::function<void()>>& batch) {
  if (batch.empty()) return true;
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  auto now = std::chrono::steady_clock::now();
  for (auto& t : batch) tasks_.push_back({std::move(t), now});
  batch.clear();
  queued_.store(tasks_.size(), std::memory_order_release);
  // A thread per few tasks: each one drains the queue until it is empty.
  size_t want = (tasks_.size() + 3) / 4;
  if (spinning_ > 0) want = want > 0 ? want - 1 : 0;
  size_t wake = std::min(want, idle_);
  for (size_t i = 0; i < wake; ++i) cv_.notify_one();
  for (size_t i = wake; i < want && threads_.size() < eager_threads_; ++i) SpawnLocked();
  if (watcher_sleeping_) watch_cv_.notify_one();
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
      // A backlog behind this one: share it with a sleeper. (Smaller queues
      // drain fast; the watcher wakes sleepers for work that waits regardless.)
      if (tasks_.size() >= 4 && spinning_ == 0 && idle_ > 0) cv_.notify_one();
      lock.unlock();
      slot->started.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      task();
      task = nullptr;
      slot->started.store(0, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (spin_ && spinning_ == 0 && !spun) {
      spun = true;
      // Quick handlers come in bursts: polling a little saves a sleep and a wake-up per task.
      ++spinning_;
      lock.unlock();
      // Roughly 20-50 us, counted in pauses rather than clock reads.
      for (int i = 0; i < 1000 && queued_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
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
  auto last_work = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (tasks_.empty()) {
      if (std::chrono::steady_clock::now() - last_work < kWatchLinger) {
        watch_cv_.wait_for(lock, kStall);
        continue;
      }
      watcher_sleeping_ = true;
      watch_cv_.wait(lock);
      watcher_sleeping_ = false;
      last_work = std::chrono::steady_clock::now();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    last_work = now;
    if (now - tasks_.front().queued >= kStall) {
      size_t stuck = 0;
      int64_t limit = (now - kStall).time_since_epoch().count();
      for (auto& s : slots_) {
        int64_t t = s.started.load(std::memory_order_relaxed);
        if (t != 0 && t <= limit) ++stuck;
      }
      size_t target = std::min(max_threads_, eager_threads_ + stuck);
      if (idle_ > 0)
        cv_.notify_all();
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
