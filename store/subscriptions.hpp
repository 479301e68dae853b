#pragma once
// Subscriptions to database changes: a glob pattern and a callback, told of
// every matching write. Each callback runs on a pool worker; the priority only
// picks the pool (2: 256 slots, 0: 232 slots, any other: 512 slots).

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "store/callback_pool.hpp"
#include "store/glob_pattern.hpp"

namespace tolvu::store {

enum class EventType { kSet, kDelete };
// "set" / "delete".
std::string_view EventTypeName(EventType e);
Result<EventType> ParseEventType(std::string_view text);

// (event, key, value, old value). An absent value is the empty string. The
// references stay valid for the duration of the call only.
using SubscriptionCallback = std::function<void(EventType event, const std::string& key, const std::string& value,
                                                const std::string& old_value)>;
using SubscriptionPriority = int;

inline constexpr SubscriptionPriority kPriorityMetrics = 0;
inline constexpr SubscriptionPriority kPriorityDefault = 1;
inline constexpr SubscriptionPriority kPriorityHigh = 2;

struct Subscription {
  std::string id;       // "<server id>-<n>"
  std::string pattern;  // normalised to begin with "/"
  GlobPattern glob;
  SubscriptionCallback callback;
  bool include_replicated = true;
  SubscriptionPriority priority = kPriorityDefault;
  Time created_at;
};

class SubscriptionManager {
 public:
  explicit SubscriptionManager(std::string server_id);
  ~SubscriptionManager();  // lets queued and running callbacks finish
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  Result<std::string> Subscribe(std::string_view pattern, bool include_replicated, SubscriptionPriority priority,
                                SubscriptionCallback callback);
  Status Unsubscribe(std::string_view id);
  // Removes the subscriptions whose pattern equals `pattern` byte for byte.
  int UnsubscribeAll(std::string_view pattern);
  // Snapshot (callbacks included), in no particular order.
  std::vector<Subscription> List() const;
  // Drops every subscription; the id counter keeps counting.
  void Clear();

  // True when some subscription would be told of a change of this key.
  bool HasMatch(std::string_view key, bool replicated) const;

  // Starts every matching callback and returns. It waits for a free slot of a
  // full pool only when that cannot wait on itself: never on a callback's own
  // thread, never while backpressure is off (the database turns it off while
  // it yields or closes).
  void Notify(EventType event, std::string_view key, std::string_view value, bool replicated,
              std::string_view old_value);

  void SetBackpressure(bool on);
  // Waits until no callback is queued or running.
  void WaitIdle();

 private:
  std::vector<std::shared_ptr<const Subscription>> Match(std::string_view key, bool replicated) const;
  CallbackPool& PoolFor(SubscriptionPriority p);

  const std::string server_id_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Subscription>> subs_;
  std::atomic<int64_t> counter_{0};
  CallbackPool high_{256};
  CallbackPool normal_{512};
  CallbackPool metrics_{232};
};

}  // namespace tolvu::store
