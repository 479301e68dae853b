// Per-thread parts of one owner (a metrics collector, the request log): a
// recording thread finds its own part without a lock after its first use,
// and readers walk every part under the list's lock. Parts live as long as
// their owner, so what a thread recorded still counts after it ended.
// Threads: any; Local() from the recording thread, ForEach() from any.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvu::proxy {

// A number for the calling thread that no other thread is ever given (thread
// ids are reused once a thread ends).
uint64_t ThisThreadSerial();

// A part's own lock: its thread takes it per record and a reader once per
// sample, so it is next to never contended. Its release is one plain store,
// where a mutex's is a second atomic exchange; a waiter spins a little, then
// yields its turn.
class PartLock {
 public:
  void lock() {
    int spins = 0;
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed))
        if (++spins > 64) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

template <class Part>
class ThreadParts {
 public:
  ThreadParts() : serial_(next_serial_.fetch_add(1, std::memory_order_relaxed) + 1) {}
  ThreadParts(const ThreadParts&) = delete;
  ThreadParts& operator=(const ThreadParts&) = delete;

  Part& Local() {
    for (const auto& m : memo_)
      if (m.serial == serial_) return *m.part;
    Part* part;
    {
      std::lock_guard l(mu_);
      auto& known = by_thread_[ThisThreadSerial()];
      if (!known) {
        parts_.push_back(std::make_unique<Part>());
        known = parts_.back().get();
      }
      part = known;
    }
    memo_[memo_next_++ % kMemos] = Memo{serial_, part};
    return *part;
  }

  // f(Part&) for every part, holding the list's lock (not the parts' own).
  template <class F>
  void ForEach(F&& f) {
    std::lock_guard l(mu_);
    for (auto& p : parts_) f(*p);
  }

 private:
  // Which part of which owner this thread uses: a few owners at once (tests
  // make many); the serial tells an owner from an earlier one at the same
  // address.
  struct Memo {
    uint64_t serial = 0;
    Part* part = nullptr;
  };
  static constexpr size_t kMemos = 4;
  static inline std::atomic<uint64_t> next_serial_{0};
  static inline thread_local Memo memo_[kMemos];
  static inline thread_local size_t memo_next_ = 0;

  const uint64_t serial_;
  std::mutex mu_;  // the list, not the parts
  std::vector<std::unique_ptr<Part>> parts_;
  std::unordered_map<uint64_t, Part*> by_thread_;  // by ThisThreadSerial
};

}  // namespace tolvu::proxy
