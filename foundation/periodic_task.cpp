/*
 * Runs a function on its own thread at each due time. The control calls change the due time or the
 * stop flag under the mutex and wake the loop, which then checks both again. Stopping is final, as
 * the flag is never cleared.
 */
#include "foundation/periodic_task.hpp"

#include <utility>

#include "foundation/log.hpp"

namespace tolvu {

PeriodicTask::PeriodicTask(Duration period, std::function<void()> fn, std::string stopped_line)
    : period_(period), fn_(std::move(fn)), stopped_line_(std::move(stopped_line)) {}

PeriodicTask::~PeriodicTask() {
  Stop();
  Join();
}

void PeriodicTask::Start() {
  Resume();
  std::lock_guard l(mu_);
  if (thread_.joinable() || stop_) return;
  // Started under the lock, which Run needs first, so thread_ is assigned before fn_ can ask
  // OnThisThread.
  thread_ = std::thread([this] { Run(); });
}

void PeriodicTask::Pause() {
  std::lock_guard l(mu_);
  due_.reset();
}

void PeriodicTask::Resume() {
  {
    std::lock_guard l(mu_);
    due_ = std::chrono::steady_clock::now() + period_;
  }
  cv_.notify_all();
}

void PeriodicTask::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void PeriodicTask::Join() {
  // A thread cannot join itself, so a call from inside fn_ returns at once.
  if (thread_.joinable() && !OnThisThread()) thread_.join();
}

void PeriodicTask::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock l(mu_);
  while (!stop_) {
    if (due_) {
      cv_.wait_until(l, *due_, [&] { return stop_ || !due_ || Clock::now() >= *due_; });
    } else {
      cv_.wait(l, [&] { return stop_ || due_.has_value(); });
    }
    if (stop_) break;
    if (!due_ || Clock::now() < *due_) continue;
    *due_ += period_;
    // With a 10 s period and a beat due at 10 but reached at 25, the next would be 20, already
    // past, so it becomes 35.
    if (auto now = Clock::now(); *due_ <= now) *due_ = now + period_;
    // Unlocked during the call so that fn_ itself may call Pause, Resume or Stop, which take the
    // mutex.
    l.unlock();
    fn_();
    l.lock();
    // A run that overran its beat skips what it missed.
    if (auto now = Clock::now(); due_ && *due_ <= now) *due_ = now + period_;
  }
  l.unlock();
  if (!stopped_line_.empty()) LogDebug("{}", stopped_line_);
}

}  // namespace tolvu
