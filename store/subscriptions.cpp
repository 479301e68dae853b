/*
 * Keeps glob subscriptions in a map guarded by a shared mutex and runs their callbacks on three
 * worker pools. A write enters through Notify, which collects the matching subscriptions under the
 * shared lock, lets the lock go, and submits one job per match to the pool its priority picks.
 * Each job holds its own reference to its subscription, so a callback already submitted can still
 * run after Unsubscribe or Clear has returned. Patterns and keys both pass through NormalizeKey,
 * which is what makes "a/b" and "/a/b" the same key for matching.
 */
#include "store/subscriptions.hpp"

#include <exception>

#include "foundation/log.hpp"
#include "store/stored_value.hpp"

namespace tolvu::store {

std::string_view EventTypeName(EventType e) { return e == EventType::kSet ? "set" : "delete"; }

// The comparison is exact, so "Set" or an empty text is an error. The accepted words are those
// EventTypeName gives.
Result<EventType> ParseEventType(std::string_view text) {
  if (text == "set") return EventType::kSet;
  if (text == "delete") return EventType::kDelete;
  return Failf("unknown event type: {}", text);
}

SubscriptionManager::SubscriptionManager(std::string server_id) : server_id_(std::move(server_id)) {}

SubscriptionManager::~SubscriptionManager() {
  // With the map empty no callback can start another; let the running ones end
  // before the pools go away.
  Clear();
  // With backpressure off, a Notify no longer waits for a slot while the pools drain.
  SetBackpressure(false);
  WaitIdle();
}

// The checks come before the id is drawn, so a refused subscription uses up no number.
Result<std::string> SubscriptionManager::Subscribe(std::string_view pattern, bool include_replicated,
                                                   SubscriptionPriority priority, SubscriptionCallback callback) {
  if (pattern.empty()) return Fail("subscription pattern cannot be empty");
  if (!callback) return Fail("subscription callback cannot be nil");
  std::string normalised = NormalizeKey(pattern);
  auto glob = CompileGlob(normalised);
  if (!glob) return WrapFail("invalid glob pattern: ", glob.error());
  // fetch_add returns the old count, hence the + 1: the first subscription of server "s" is "s-1".
  // The number is drawn outside the lock, so ids are unique, but two threads may insert theirs in
  // the other order.
  int64_t n = counter_.fetch_add(1) + 1;
  auto sub = std::make_shared<Subscription>();
  sub->id = fmt::format("{}-{}", server_id_, n);
  sub->pattern = std::move(normalised);
  sub->glob = std::move(*glob);
  sub->callback = std::move(callback);
  sub->include_replicated = include_replicated;
  sub->priority = priority;
  sub->created_at = Time::Now();
  // Copied first because sub is moved into the map below. From then on the map offers it as const,
  // so jobs can read it without holding the lock.
  std::string id = sub->id;
  std::unique_lock l(mu_);
  subs_.emplace(id, std::move(sub));
  return id;
}

Status SubscriptionManager::Unsubscribe(std::string_view id) {
  {
    std::unique_lock l(mu_);
    auto it = subs_.find(std::string(id));
    if (it == subs_.end()) return Failf("subscription not found: {}", id);
    subs_.erase(it);
  }
  LogDebug("Subscription removed: Id={}", id);
  return Ok();
}

int SubscriptionManager::UnsubscribeAll(std::string_view pattern) {
  int count = 0;
  {
    std::unique_lock l(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      if (it->second->pattern == pattern) {
        it = subs_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
  }
  LogDebug("Unsubscribed all matching pattern={}, count={}", pattern, count);
  return count;
}

std::vector<Subscription> SubscriptionManager::List() const {
  std::shared_lock l(mu_);
  std::vector<Subscription> out;
  out.reserve(subs_.size());
  for (const auto& [id, s] : subs_) out.push_back(*s);
  return out;
}

void SubscriptionManager::Clear() {
  std::unique_lock l(mu_);
  subs_.clear();
}

std::vector<std::shared_ptr<const Subscription>> SubscriptionManager::Match(std::string_view key,
                                                                            bool replicated) const {
  std::vector<std::shared_ptr<const Subscription>> out;
  std::shared_lock l(mu_);
  // Skips normalising the key when nobody is subscribed, which keeps such writes cheap.
  if (subs_.empty()) return out;
  std::string k = NormalizeKey(key);
  for (const auto& [id, s] : subs_) {
    // The flag only holds back replicated writes; local ones reach every subscription whose
    // pattern matches.
    if (replicated && !s->include_replicated) continue;
    if (s->glob.Match(k)) out.push_back(s);
  }
  return out;
}

bool SubscriptionManager::HasMatch(std::string_view key, bool replicated) const {
  std::shared_lock l(mu_);
  if (subs_.empty()) return false;
  std::string k = NormalizeKey(key);
  for (const auto& [id, s] : subs_) {
    if (replicated && !s->include_replicated) continue;
    if (s->glob.Match(k)) return true;
  }
  return false;
}

// Numbers without a constant are accepted too: priority 7 goes to the normal pool.
CallbackPool& SubscriptionManager::PoolFor(SubscriptionPriority p) {
  if (p == kPriorityHigh) return high_;
  if (p == kPriorityMetrics) return metrics_;
  return normal_;
}

void SubscriptionManager::Notify(EventType event, std::string_view key, std::string_view value, bool replicated,
                                 std::string_view old_value) {
  auto matches = Match(key, replicated);
  if (matches.empty()) return;
  // The views end with this call but the jobs run later, so the texts are copied once and shared
  // by all of them. The callback gets the key as the caller wrote it: "a/b" matches as "/a/b" but
  // is reported as "a/b".
  auto k = std::make_shared<const std::string>(key);
  auto v = std::make_shared<const std::string>(value);
  auto old = std::make_shared<const std::string>(old_value);
  // A callback writing to the database must never wait for a slot that only
  // it (or its siblings, all doing the same) could free.
  const bool may_wait = !CallbackPool::OnWorkerThread();
  for (auto& sub : matches) {
    PoolFor(sub->priority)
        .Submit(
            [sub, event, k, v, old] {
              // Nothing thrown by a callback leaves the job; it is logged with the subscription's
              // id and pattern, and the other matches run as their own jobs.
              try {
                sub->callback(event, *k, *v, *old);
              } catch (const std::exception& e) {
                LogError("Subscription callback panicked (Id={}, Pattern={}): {}", sub->id, sub->pattern, e.what());
              } catch (...) {
                LogError("Subscription callback panicked (Id={}, Pattern={}): {}", sub->id, sub->pattern,
                         "unknown exception");
              }
            },
            may_wait);
  }
}

void SubscriptionManager::SetBackpressure(bool on) {
  high_.SetBackpressure(on);
  normal_.SetBackpressure(on);
  metrics_.SetBackpressure(on);
}

void SubscriptionManager::WaitIdle() {
  high_.WaitIdle();
  normal_.WaitIdle();
  metrics_.WaitIdle();
}

}  // namespace tolvu::store
