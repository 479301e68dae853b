#include "store/callback_pool.hpp"

namespace tolvu::store {
namespace {
thread_local bool t_on_worker = false;
}

CallbackPool::CallbackPool(size_t slots, std::chrono::milliseconds idle_exit)
    : slots_(slots == 0 ? 1 : slots), idle_exit_(idle_exit) {}

CallbackPool::~CallbackPool() {
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    backpressure_ = false;
    workers.swap(workers_);
    finished_.clear();
  }
  work_ready_.notify_all();
  slot_free_.notify_all();
  for (auto& [id, t] : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from its own callback: cannot join itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool CallbackPool::OnWorkerThread() { return t_on_worker; }

size_t CallbackPool::in_flight() const {
  std::lock_guard l(mu_);
  return in_flight_;
}

size_t CallbackPool::workers() const {
  std::lock_guard l(mu_);
  return workers_.size() - finished_.size();
}

void CallbackPool::SetBackpressure(bool on) {
  {
    std::lock_guard l(mu_);
    backpressure_ = on;
  }
  if (!on) slot_free_.notify_all();
}

void CallbackPool::ReapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  finished_.clear();
}

void CallbackPool::Submit(std::function<void()> task, bool may_wait) {
  std::vector<std::thread> done;
  {
    std::unique_lock l(mu_);
    if (may_wait) {
      slot_free_.wait(l, [&] { return in_flight_ < slots_ || !backpressure_ || stopping_; });
    }
    ReapLocked(done);
    queue_.push_back(std::move(task));
    ++in_flight_;
    if (idle_workers_ > 0) work_ready_.notify_one();
    // Idle workers may already be claimed by earlier tasks that they have not
    // picked up yet: start one more whenever the queue outgrows them.
    if (queue_.size() > idle_workers_ && workers_.size() < slots_ && !stopping_) {
      uint64_t id = next_id_++;
      workers_.emplace(id, std::thread([this, id] { Work(id); }));
    }
  }
  for (auto& t : done) t.join();  // already ended; joined outside the lock
}

void CallbackPool::WaitIdle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return in_flight_ == 0; });
}

void CallbackPool::Work(uint64_t id) {
  t_on_worker = true;
  std::unique_lock l(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_workers_;
      bool woke = work_ready_.wait_for(l, idle_exit_, [&] { return stopping_ || !queue_.empty(); });
      --idle_workers_;
      if (!woke) {
        // Idle long enough: end, and let the next Submit join this thread.
        finished_.push_back(id);
        return;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    task();  // the task catches its own failures
    task = nullptr;
    l.lock();
    --in_flight_;
    slot_free_.notify_one();
    if (in_flight_ == 0) idle_.notify_all();
  }
}

}  // namespace tolvu::store
