#pragma once
// CacheSectionLock: a reader-writer lock whose readers do not share a cache
// line. Each reader counts itself in one of several padded slots (chosen per
// thread), so lookups from many threads on one section do not bounce a single
// lock word between cores; a writer raises its flag and waits until every slot
// is empty. Writers are serialised by a mutex and take precedence over new
// readers. Meets the SharedMutex requirements (std::shared_lock/unique_lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tolvu::store {

class CacheSectionLock {
 public:
  static constexpr int kSlots = 16;

  CacheSectionLock() = default;
  CacheSectionLock(const CacheSectionLock&) = delete;
  CacheSectionLock& operator=(const CacheSectionLock&) = delete;

  void lock_shared() {
    Slot& s = slots_[ThreadSlot()];
    for (;;) {
      // Store-load ordering against lock(): either this reader sees the
      // writer's flag, or the writer sees this reader's count.
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      s.readers.fetch_sub(1, std::memory_order_release);
      Backoff b;
      while (writer_.load(std::memory_order_acquire)) b.Pause();
    }
  }

  bool try_lock_shared() {
    Slot& s = slots_[ThreadSlot()];
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    s.readers.fetch_sub(1, std::memory_order_release);
    return false;
  }

  void unlock_shared() { slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    LockWriters();
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      Backoff b;
      while (s.readers.load(std::memory_order_seq_cst) != 0) b.Pause();
    }
  }

  bool try_lock() {
    if (!writers_.try_lock()) return false;
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      if (s.readers.load(std::memory_order_seq_cst) != 0) {
        writer_.store(false, std::memory_order_release);
        writers_.unlock();
        return false;
      }
    }
    return true;
  }

  void unlock() {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  struct alignas(64) Slot {
    std::atomic<int32_t> readers{0};
  };

  // Spins briefly, then yields, then sleeps: readers hold the lock for a
  // lookup, but a sweep or snapshot may hold it for milliseconds.
  struct Backoff {
    int n = 0;
    void Pause() {
      ++n;
      if (n < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else if (n < 128) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  };

  // Writers hold the lock for about a microsecond: spin that long before
  // sleeping in the mutex, which costs more than the wait.
  void LockWriters() {
    for (int i = 0; i < 200; ++i) {
      if (writers_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    writers_.lock();
  }

  static int ThreadSlot() {
    static std::atomic<uint32_t> next{0};
    thread_local const int slot = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kSlots);
    return slot;
  }

  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;
};

}  // namespace tolvu::store
