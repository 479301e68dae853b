/*
 * Drives a HealthState through its setters and checks the keyed snapshot GetState returns. Each
 * test builds its own objects, so nothing carries over between tests, but within a test the calls
 * build on one another and their order matters.
 */
#include "server/health_state.hpp"

#include <gtest/gtest.h>

namespace tolvu::server {
namespace {

TEST(HealthState, StartsStartingWithAlwaysPresentKeys) {
  HealthState h;
  EXPECT_EQ(h.GetCurrentState(), "starting");
  auto s = h.GetState();
  for (const char* k : {"state", "state_time", "uptime", "uptime_text", "state_duration_seconds"})
    EXPECT_TRUE(s.contains(k)) << k;
  EXPECT_FALSE(s.contains("error"));
  EXPECT_FALSE(s.contains("recovery_progress"));
  EXPECT_TRUE(Time::ParseRfc3339(s["state_time"].get<std::string>()));
}

TEST(HealthState, SetStateToSameStateChangesNothing) {
  HealthState h;
  h.SetState(kStateHealthy, "first");
  auto before = h.GetState();
  // A repeat of the current state is dropped whole, its text included, so state_time still marks
  // when the state was entered.
  h.SetState(kStateHealthy, "second");
  auto after = h.GetState();
  EXPECT_EQ(after["error"], "first");
  EXPECT_EQ(after["state_time"], before["state_time"]);
}

TEST(HealthState, RecoveryProgress) {
  HealthState h;
  h.StartRecovery(100);
  h.UpdateRecoveryProgress(150);
  auto s = h.GetState();
  // 150 of 100 keys is capped at 100 percent, but the remainder is not clamped: 100 - 150 = -50.
  EXPECT_EQ(s["recovery_progress"], 100);
  EXPECT_EQ(s["keys_remaining"], -50);
  h.UpdateRecoveryProgress(37);
  EXPECT_EQ(h.GetState()["recovery_progress"], 37);
  // With a target of zero the percentage stays 0 whatever the count.
  h.StartRecovery(0);
  h.UpdateRecoveryProgress(10);
  EXPECT_EQ(h.GetState()["recovery_progress"], 0);
  // An error during recovery is recorded without leaving that state; from healthy it would
  // degrade.
  h.SetError("disk slow");
  s = h.GetState();
  EXPECT_EQ(s["state"], "recovering");
  EXPECT_EQ(s["error"], "disk slow");
  EXPECT_TRUE(s.contains("target_keys"));
  h.CompleteRecovery();
  s = h.GetState();
  EXPECT_EQ(s["state"], "healthy");
  EXPECT_FALSE(s.contains("error"));
  EXPECT_FALSE(s.contains("recovered_keys"));
  EXPECT_TRUE(h.IsHealthy());
}

TEST(HealthState, ErrorsAndClearing) {
  HealthState h;
  h.SetState(kStateHealthy);
  h.ClearError();  // nothing while healthy
  h.SetError("x");
  EXPECT_EQ(h.GetCurrentState(), "degraded");
  h.ClearError();
  EXPECT_EQ(h.GetCurrentState(), "healthy");
  EXPECT_FALSE(h.GetState().contains("error"));

  // Text stored along with the healthy state survives ClearError.
  HealthState k;
  k.SetState(kStateHealthy, "kept");
  k.ClearError();
  EXPECT_EQ(k.GetState()["error"], "kept");
  k.CompleteRecovery();  // not recovering: nothing
  EXPECT_EQ(k.GetCurrentState(), "healthy");
  k.SetState(kStateDown);
  EXPECT_FALSE(k.IsHealthy());
  EXPECT_FALSE(k.IsRecovering());
}

TEST(HealthState, DurationsCutFractions) {
  HealthState h;
  // At 90.9 s the numeric fields drop the fraction and give 90, while the text counts 91 s.
  h.ShiftTimesForTest(std::chrono::milliseconds(90900));
  auto s = h.GetState();
  EXPECT_EQ(s["state_duration_seconds"], 90);
  EXPECT_EQ(s["uptime"], 90);
  EXPECT_EQ(s["uptime_text"], "1m 31s");
}

}  // namespace
}  // namespace tolvu::server
