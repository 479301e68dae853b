#pragma once
// Blocks of one type's size kept per thread for reuse. A type deriving from
// Recycled<T> gets its storage from the list of the thread that makes it and
// gives it back to the list of the thread that frees it; only the storage is
// reused, every object is constructed and destroyed as usual.
//
// For state that lives across a coroutine's suspension: held in the frame it
// makes the frame too large for the loop's recycled frame blocks, and every
// call reaches malloc and free instead.

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TOLVU_RECYCLED_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TOLVU_RECYCLED_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TOLVU_RECYCLED_POISON(p, n) ((void)(p), (void)(n))
#define TOLVU_RECYCLED_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tolvu {

template <class T>
class Recycled {
 public:
  // A thread keeps at most this many free blocks; beyond them a freed block
  // goes back to the heap. A loop serves hundreds of requests at once (each
  // HTTP/2 connection many), and they tend to start and end in bursts: a
  // short list would miss in each burst.
  static constexpr size_t kKeep = 1024;

  static void* operator new(size_t size) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the blocks have the heap's own alignment");
    if (size == sizeof(T)) {
      Blocks& b = Free();
      if (b.n > 0) {
        void* p = b.at[--b.n];
        TOLVU_RECYCLED_UNPOISON(p, sizeof(T));
        return p;
      }
    }
    return ::operator new(size);
  }

  static void operator delete(void* p, size_t size) noexcept {
    if (size == sizeof(T)) {
      Blocks& b = Free();
      if (!b.at && !b.closed) b.at = static_cast<void**>(::operator new(kKeep * sizeof(void*), std::nothrow));
      if (b.at && b.n < kKeep) {
        // A use after the free still fails under the address sanitizer.
        TOLVU_RECYCLED_POISON(p, sizeof(T));
        b.at[b.n++] = p;
        return;
      }
    }
    ::operator delete(p, size);
  }

  // Free blocks this thread holds now (for tests).
  static size_t Kept() { return Free().n; }

 private:
  // Trivially destructible, so still readable while the thread's other
  // objects are destroyed: a block freed after the drain goes to the heap.
  // The list's room is made at the first free, so threads that never free
  // one hold none.
  struct Blocks {
    void** at = nullptr;
    size_t n = 0;
    bool closed = false;
  };
  struct Drain {
    Blocks* b;
    ~Drain() {
      while (b->n > 0) {
        void* p = b->at[--b->n];
        TOLVU_RECYCLED_UNPOISON(p, sizeof(T));
        ::operator delete(p, sizeof(T));
      }
      ::operator delete(b->at);
      b->at = nullptr;
      b->closed = true;
    }
  };
  static Blocks& Free() {
    thread_local Blocks blocks;
    thread_local Drain drain{&blocks};
    (void)drain;
    return blocks;
  }
};

}  // namespace tolvu
