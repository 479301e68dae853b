#pragma once
// Waking a stopped serverlet that a target names: the pending instance the
// serverlets plugin starts, and the per-request decision after a pass in
// which no target answered (wait and try again, or the final answer). The
// pause itself is the caller's, so a blocking and an asynchronous request
// path share this logic.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::store {
class Database;
}

namespace tolvu::proxy {

using WakeClock = std::chrono::steady_clock;

inline constexpr Duration kWakePause = std::chrono::milliseconds(500);
inline constexpr Duration kWakeDeadline = std::chrono::seconds(20);

// How long a request waits for a woken serverlet: 20 s, unless the
// environment shortens it for tests.
Duration WakeDeadlineSetting();

// "20s", "1.5s", "750ms", "1m30s".
std::string DurationText(Duration d);

class ServerletWaker {
 public:
  ServerletWaker(std::shared_ptr<store::Database> db, std::string server_id)
      : db_(std::move(db)), server_id_(std::move(server_id)) {}

  struct Wake {
    bool wait = false;  // an instance is starting: wait for it
    WakeClock::time_point until{};
    bool created = false;  // this call created the pending instance
  };

  bool Exists(const std::string& serverlet_id);

  // Creates a pending instance owned by this server unless one is pending,
  // creating, starting or running. One already waking is waited for until
  // the deadline of the request that woke it (when this process woke it),
  // else until `deadline`; a running one is not waited for.
  Wake WakeServerlet(const std::string& serverlet_id, WakeClock::time_point deadline);

 private:
  std::shared_ptr<store::Database> db_;
  std::string server_id_;
  std::mutex mu_;  // one check-and-create at a time, so concurrent requests make one instance
  std::unordered_map<std::string, WakeClock::time_point> waking_;
};

// One request's passes over its targets.
class WakeFlow {
 public:
  WakeFlow(WakeClock::time_point deadline, Duration wait_text) : deadline_(deadline), wait_(wait_text) {}

  struct Next {
    bool retry = false;  // pause kWakePause, then make another pass
    int status = 0;      // else the answer
    std::string message;
  };

  // After a pass in which no candidate answered. `configured`: the record's
  // targets as written; `candidates_empty`: the pass had nothing to try.
  Next AfterPass(const std::vector<std::string>& configured, bool candidates_empty, const std::string& last_error,
                 ServerletWaker* waker, WakeClock::time_point now);

  const std::string& woken() const { return woken_; }

 private:
  WakeClock::time_point deadline_;
  Duration wait_;
  bool tried_ = false;
  std::string woken_;
  WakeClock::time_point until_{};
};

}  // namespace tolvu::proxy
