#pragma once
// One published immutable snapshot, replaced whole by writers and read on
// every request. A reader keeps, per thread, the snapshot it saw last with
// the slot's version, so the steady state is one atomic load and no shared
// write; only after a replacement does a reader copy the new reference,
// under a short spin guard (held for a reference-count increment).
//
// Written out instead of std::atomic<std::shared_ptr>: that one is not
// lock-free in this standard library either, and its guard is invisible to
// ThreadSanitizer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tolvu::waf {

template <typename T>
class SnapshotSlot {
 public:
  explicit SnapshotSlot(std::shared_ptr<const T> initial) : ptr_(std::move(initial)) {}
  SnapshotSlot(const SnapshotSlot&) = delete;
  SnapshotSlot& operator=(const SnapshotSlot&) = delete;

  std::shared_ptr<const T> Load() const { return Current(); }

  // The view for a caller that only reads within this call: no reference
  // count is touched when the thread's cache is current (a count shared by
  // every loop would be written twice per request otherwise).
  const T& Peek() const { return *Current(); }

  // Which snapshot Peek gave: one stamp per stored snapshot of any slot in
  // the process, never handed out again (an address may be).
  struct Stamp {
    uint64_t slot = 0;  // 0: none
    uint64_t version = 0;
    bool operator==(const Stamp&) const = default;
  };
  const T& Peek(Stamp& stamp) const {
    const T& t = *Current();
    stamp = {cache_.slot, cache_.version};
    return t;
  }

  void Store(std::shared_ptr<const T> next) {
    {
      Guard g(lock_);
      ptr_.swap(next);
      version_.fetch_add(1, std::memory_order_release);
    }
    // The old snapshot is released outside the guard.
  }

 private:
  struct Guard {
    explicit Guard(std::atomic_flag& f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Guard() { f_.clear(std::memory_order_release); }
    std::atomic_flag& f_;
  };
  struct Cache {
    uint64_t slot = 0;
    uint64_t version = 0;
    std::shared_ptr<const T> ptr;
  };
  // This thread's reference to the published snapshot, refreshed when the
  // slot has changed since.
  const std::shared_ptr<const T>& Current() const {
    auto& c = cache_;
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (c.slot == id_ && c.version == v) return c.ptr;
    std::shared_ptr<const T> fresh;
    uint64_t seen;
    {
      Guard g(lock_);
      fresh = ptr_;
      seen = version_.load(std::memory_order_relaxed);
    }
    c.slot = id_;
    c.version = seen;
    c.ptr = std::move(fresh);
    return c.ptr;
  }
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const uint64_t id_ = NextId();
  mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::atomic<uint64_t> version_{0};
  std::shared_ptr<const T> ptr_;
  static thread_local Cache cache_;
};

template <typename T>
thread_local typename SnapshotSlot<T>::Cache SnapshotSlot<T>::cache_;

}  // namespace tolvu::waf
