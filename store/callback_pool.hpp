#pragma once
// A bounded pool of running-callback slots. Each submitted task occupies one
// slot from submission until it returns; workers are started lazily, at most one
// per slot, and end after a while without work. A submitter waits for a free slot only when it is allowed to (see
// Submit): that is what keeps a busy pool from ever waiting on itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvu::store {

class CallbackPool {
 public:
  explicit CallbackPool(size_t slots, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~CallbackPool();  // runs what is queued, then joins the workers
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  // Queues the task. With may_wait, blocks while every slot is taken (unless
  // backpressure is off); without it, the task queues behind the busy slots.
  void Submit(std::function<void()> task, bool may_wait);

  // Off: every waiting and later submitter queues without waiting.
  void SetBackpressure(bool on);

  // Waits until nothing is queued or running (tests, shutdown).
  void WaitIdle();

  size_t slots() const { return slots_; }
  size_t in_flight() const;
  size_t workers() const;  // running worker threads

  // True on a pool worker thread (inside a callback).
  static bool OnWorkerThread();

 private:
  void Work(uint64_t id);
  void ReapLocked(std::vector<std::thread>& out);

  const size_t slots_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable slot_free_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;  // ended workers not joined yet
  uint64_t next_id_ = 0;
  size_t in_flight_ = 0;  // queued + running
  size_t idle_workers_ = 0;
  bool backpressure_ = true;
  bool stopping_ = false;
};

}  // namespace tolvu::store
