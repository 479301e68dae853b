#pragma once
// A small thread-safe free list for per-request records. Objects taken from
// an empty pool are made with `new`; returned objects are kept up to a cap so
// a burst does not pin memory for the life of the process.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvu::api {

template <typename T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t cap = 4096) : cap_(cap) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  std::unique_ptr<T> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::unique_ptr<T>(new T());
  }

  void Give(std::unique_ptr<T> p) {
    if (!p) return;
    std::lock_guard lock(mu_);
    if (free_.size() < cap_) free_.push_back(std::move(p));
  }

  size_t Idle() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
  size_t cap_;
};

}  // namespace tolvu::api
