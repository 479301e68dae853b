#pragma once
// Host -> stored proxy record: the exact name, then the wildcard parents
// nearest first, then the catch-all; hits and misses remembered for 5 s.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/proxy.hpp"

namespace tolvu::proxy {

class ProxyLookup {
 public:
  // reader: the record at a database key ("/proxies/a.b"), or none (read failures count as none).
  using Reader = std::function<std::optional<models::Proxy>(const std::string& key)>;
  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  explicit ProxyLookup(Reader reader, Clock clock = {});

  // host: without port, any case.
  std::shared_ptr<const models::Proxy> Find(std::string_view host);
  // The remembered answer (a record, or null for a remembered miss) without
  // reading the database: nullopt when nothing current is remembered. A hit
  // is served from a memo of the calling thread's own, so event loops meet
  // on no lock for hosts they have seen, and the record handed out counts
  // its holders on a reference of that thread's own, not on one every loop
  // shares.
  std::optional<std::shared_ptr<const models::Proxy>> Remembered(std::string_view host);
  // A stored proxy changed: forget every remembered answer.
  void Forget();

 private:
  struct Memo {
    std::shared_ptr<const models::Proxy> record;  // null: remembered miss
    int64_t expires = 0;
  };
  int64_t Now() const;
  std::optional<models::Proxy> Read(const std::string& key);

  Reader reader_;
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Memo> memo_;
  // Bumped (under mu_) by Forget; the per-thread memos compare it to know they are stale.
  std::atomic<uint64_t> generation_{0};
  const uint64_t id_;  // tells per-thread memos of different lookups apart
};

}  // namespace tolvu::proxy
