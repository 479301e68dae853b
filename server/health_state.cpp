#include "server/health_state.hpp"

#include <algorithm>

#include "foundation/format_duration.hpp"

namespace tolvu::server {

HealthState::HealthState() : state_(kStateStarting), state_time_(Time::Now()), start_time_(state_time_) {}

void HealthState::SetState(const ServerState& state, const std::string& error) {
  std::unique_lock lock(mu_);
  if (state == state_) return;
  state_ = state;
  state_time_ = Time::Now();
  error_ = error;
  if (state != kStateRecovering) recovery_progress_ = target_keys_ = recovered_keys_ = 0;
}

void HealthState::StartRecovery(int64_t target_keys) {
  std::unique_lock lock(mu_);
  state_ = kStateRecovering;
  state_time_ = Time::Now();
  target_keys_ = target_keys;
  recovered_keys_ = 0;
  recovery_progress_ = 0;
  error_.clear();
}

void HealthState::UpdateRecoveryProgress(int64_t recovered_keys) {
  std::unique_lock lock(mu_);
  recovered_keys_ = recovered_keys;
  if (target_keys_ <= 0)
    recovery_progress_ = 0;
  else
    recovery_progress_ = std::min<int64_t>(100, recovered_keys * 100 / target_keys_);
}

void HealthState::CompleteRecovery() {
  std::unique_lock lock(mu_);
  if (state_ != kStateRecovering) return;
  state_ = kStateHealthy;
  state_time_ = Time::Now();
  recovery_progress_ = 100;
  error_.clear();
}

void HealthState::SetError(const std::string& error) {
  std::unique_lock lock(mu_);
  error_ = error;
  if (state_ != kStateRecovering) {
    state_ = kStateDegraded;
    state_time_ = Time::Now();
  }
}

void HealthState::ClearError() {
  std::unique_lock lock(mu_);
  if (state_ != kStateDegraded) return;
  state_ = kStateHealthy;
  state_time_ = Time::Now();
  error_.clear();
}

Json HealthState::GetState() const {
  std::shared_lock lock(mu_);
  Time now = Time::Now();
  auto since_start = now.Sub(start_time_);
  auto in_state = now.Sub(state_time_);
  Json j = Json::object();
  j["state"] = state_;
  j["state_time"] = state_time_.ToRfc3339Nano();
  j["uptime"] = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  j["uptime_text"] = FormatDuration(since_start);
  if (state_ == kStateRecovering) {
    j["recovery_progress"] = recovery_progress_;
    j["recovered_keys"] = recovered_keys_;
    j["target_keys"] = target_keys_;
    j["keys_remaining"] = target_keys_ - recovered_keys_;
  }
  if (!error_.empty()) j["error"] = error_;
  j["state_duration_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(in_state).count();
  return j;
}

ServerState HealthState::GetCurrentState() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool HealthState::IsHealthy() const {
  std::shared_lock lock(mu_);
  return state_ == kStateHealthy;
}

bool HealthState::IsRecovering() const {
  std::shared_lock lock(mu_);
  return state_ == kStateRecovering;
}

void HealthState::ShiftTimesForTest(Duration back) {
  std::unique_lock lock(mu_);
  state_time_ = state_time_.Add(-back);
  start_time_ = start_time_.Add(-back);
}

}  // namespace tolvu::server
