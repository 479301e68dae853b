#include "store/callback_pool.hpp"

namespace tolvu::store {
namespace {
thread_local bool t_on_worker = false;
}

CallbackPool::CallbackPool(size_t slots) : slots_(slots == 0 ? 1 : slots) {}

CallbackPool::~CallbackPool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    backpressure_ = false;
  }
  work_ready_.notify_all();
  slot_free_.notify_all();
  for (auto& t : workers_) {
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

void CallbackPool::SetBackpressure(bool on) {
  {
    std::lock_guard l(mu_);
    backpressure_ = on;
  }
  if (!on) slot_free_.notify_all();
}

void CallbackPool::Submit(std::function<void()> task, bool may_wait) {
  std::unique_lock l(mu_);
  if (may_wait) {
    slot_free_.wait(l, [&] { return in_flight_ < slots_ || !backpressure_ || stopping_; });
  }
  queue_.push_back(std::move(task));
  ++in_flight_;
  if (idle_workers_ > 0) work_ready_.notify_one();
  // Idle workers may already be claimed by earlier tasks that they have not
  // picked up yet: start one more whenever the queue outgrows them.
  if (queue_.size() > idle_workers_ && workers_.size() < slots_ && !stopping_) {
    workers_.emplace_back([this] { Work(); });
  }
}

void CallbackPool::WaitIdle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return in_flight_ == 0; });
}

void CallbackPool::Work() {
  t_on_worker = true;
  std::unique_lock l(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_workers_;
      work_ready_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      --idle_workers_;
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
