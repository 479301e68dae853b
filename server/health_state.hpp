#pragma once
// The server's health: state with the time it was entered, process start,
// an optional error text and recovery progress. Safe from any thread.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/json.hpp"
#include "foundation/time.hpp"

namespace tolvu::server {

using ServerState = std::string;
inline const ServerState kStateStarting = "starting";
inline const ServerState kStateHealthy = "healthy";
inline const ServerState kStateRecovering = "recovering";
inline const ServerState kStateDegraded = "degraded";
inline const ServerState kStateDown = "down";

class HealthState {
 public:
  HealthState();

  void SetState(const ServerState& state, const std::string& error = {});
  void StartRecovery(int64_t target_keys);
  void UpdateRecoveryProgress(int64_t recovered_keys);
  void CompleteRecovery();
  void SetError(const std::string& error);
  void ClearError();

  // {"state", "state_time", "uptime", "uptime_text", recovery keys while
  // recovering, "error" when set, "state_duration_seconds"}.
  Json GetState() const;
  ServerState GetCurrentState() const;
  bool IsHealthy() const;
  bool IsRecovering() const;

  // For tests: pretend the state and the process started earlier.
  void ShiftTimesForTest(Duration back);

 private:
  mutable std::shared_mutex mu_;
  ServerState state_;
  Time state_time_;
  Time start_time_;
  int64_t recovery_progress_ = 0;
  int64_t target_keys_ = 0;
  int64_t recovered_keys_ = 0;
  std::string error_;
};

}  // namespace tolvu::server
