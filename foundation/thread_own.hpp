#pragma once
// One object of a kind per thread, made at the thread's first ask and null
// once the thread has destroyed it (at its exit), so code that runs during
// thread teardown can tell it is gone instead of touching a dead object.
// Users naming the same T and Tag share the object.

namespace tolvu {

template <class T, class Tag = void>
class ThreadOwn {
 public:
  static T* Mine() {
    if (gone_) return nullptr;
    thread_local ThreadOwn own;
    return &own.value_;
  }
  ~ThreadOwn() { gone_ = true; }

 private:
  static inline thread_local bool gone_ = false;
  T value_;
};

}  // namespace tolvu
