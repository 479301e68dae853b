#pragma once
// One-shot notifications between threads. Notification: fired once, then every
// Wait returns at once. OneShotValue<T>: the first value Set wins, and one
// waiter takes it. Both may be used from any thread; the object must outlive
// every waiter (share it through a shared_ptr when the notifier may be gone).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvu {

class Notification {
 public:
  // Notifies under the lock: a waiter that returns may destroy the object at
  // once, so nothing here may touch it after the unlock.
  void Notify() {
    std::lock_guard l(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  bool HasBeenNotified() const {
    std::lock_guard l(mu_);
    return notified_;
  }
  void Wait() const {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return notified_; });
  }
  // True when notified before the time ran out.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return notified_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
};

template <class T>
class OneShotValue {
 public:
  // Later values are dropped: the first answer is the answer.
  // Under the lock, as Notification::Notify: the taker may destroy the object
  // as soon as it has the value.
  void Set(T value) {
    std::lock_guard l(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  // Waits for the value and moves it out; for a single waiter.
  T Take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace tolvu
