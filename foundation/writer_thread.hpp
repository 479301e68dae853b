#pragma once
// The start and stop of one background writer thread whose loop waits on its
// owner's mutex and condition variable (the log writers' queues): Start runs
// the loop unless it runs already, Stop raises the stop flag under the
// owner's mutex, wakes every waiter and joins.
//
// Ownership: borrows the owner's mutex and condition variable, which must
// outlive it; owns the thread. Threads: StartLocked and stopping() with the
// owner's mutex held, Stop without it, from one controlling thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvu {

class WriterThread {
 public:
  WriterThread(std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {}
  ~WriterThread() { Stop(); }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // With the owner's mutex held: starts `loop` unless a thread runs; false then.
  bool StartLocked(std::function<void()> loop) {
    if (thread_.joinable()) return false;
    stopping_ = false;
    thread_ = std::thread(std::move(loop));
    return true;
  }
  // Without the owner's mutex: the loop sees stopping(), is woken and joined.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // With the owner's mutex held.
  bool stopping() const { return stopping_; }
  bool running() const { return thread_.joinable(); }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvu
