#pragma once
// Blocks of one size kept per thread for reuse, for objects made and dropped
// by the hundred per turn of a busy loop: more of one size than the C
// allocator's per-thread cache holds, so most took its slow path.
//
// ThreadBlocks<kBytes, kCount> is the store: a trivially destroyed list per
// thread, drained at the thread's end (a block given after that goes to the
// heap), its blocks poisoned while kept under ASan. A block freed on another
// thread joins that thread's list.
//
// Recycled<T>: a type deriving from it gets its storage from the store of
// its size, for state that lives across a coroutine's suspension: held in
// the frame it makes the frame too large for the loop's recycled frame
// blocks, and every call reaches malloc and free instead. Only the storage
// is reused, every object is constructed and destroyed as usual.

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tolvu {

template <size_t kBytes, size_t kCount>
class ThreadBlocks {
 public:
  static void* Take() {
    List& l = t_list;
    if (Link* b = l.head) {
      Unpoison(b);
      l.head = b->next;
      // The list runs through blocks freed long ago: the next take would
      // wait on its block's first line, so that line is fetched now.
      __builtin_prefetch(l.head, 1);
      --l.count;
      return b;
    }
    return ::operator new(kBytes);
  }
  static void Give(void* p) {
    List& l = t_list;
    if (l.dead || l.count >= kCount) {
      ::operator delete(p);
      return;
    }
    if (!l.armed) {
      t_reaper.on = true;  // its destructor now runs at the thread's end
      l.armed = true;
    }
    auto* b = static_cast<Link*>(p);
    b->next = l.head;
    Poison(b);
    l.head = b;
    ++l.count;
  }
  // Blocks this thread keeps now (for tests).
  static size_t Kept() { return t_list.count; }

 private:
  struct Link {
    Link* next;
  };
  static_assert(kBytes >= sizeof(Link) && kBytes % alignof(std::max_align_t) == 0);
  struct List {
    Link* head;
    size_t count;
    bool armed, dead;
  };
  struct Reaper {
    bool on = false;
    ~Reaper() {
      for (Link* b = t_list.head; b;) {
        Unpoison(b);
        Link* next = b->next;
        ::operator delete(b);
        b = next;
      }
      t_list = {};
      t_list.dead = true;
    }
  };
#if defined(__SANITIZE_ADDRESS__)
  // The link stays readable: the leak checker skips pointers in poisoned
  // memory, and would take every kept block after the first for a leak.
  static constexpr size_t kLink = sizeof(Link);
  static void Poison(void* p) { ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + kLink, kBytes - kLink); }
  static void Unpoison(void* p) { ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(p) + kLink, kBytes - kLink); }
#else
  static void Poison(void*) {}
  static void Unpoison(void*) {}
#endif
  static inline thread_local List t_list{};
  static inline thread_local Reaper t_reaper;
};

// The store's block size for objects of `n` bytes.
constexpr size_t ThreadBlockSize(size_t n) {
  constexpr size_t a = alignof(std::max_align_t);
  return (n + a - 1) / a * a;
}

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
    if (size == sizeof(T)) return Store<>::Take();
    return ::operator new(size);
  }

  static void operator delete(void* p, size_t size) noexcept {
    if (size == sizeof(T)) return Store<>::Give(p);
    ::operator delete(p, size);
  }

  // Free blocks this thread holds now (for tests).
  static size_t Kept() { return Store<>::Kept(); }

 private:
  // Named where used, where T is complete.
  template <class U = T>
  using Store = ThreadBlocks<ThreadBlockSize(sizeof(U)), kKeep>;
};

}  // namespace tolvu
