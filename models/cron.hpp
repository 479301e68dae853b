#pragma once
// Cron (a scheduled job, "/crons/" + id) and CronExecution (one run,
// "/crons/" + cronId + "/executions/" + id).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "models/base_model.hpp"

namespace tolvu::models {

class Cron : public Record<Cron> {
 public:
  static constexpr std::string_view kSchemaName = "Cron";

  std::string name;
  std::string schedule;
  std::string type;  // "simple" (an HTTP request) or "code"
  int64_t interval = 0;
  std::optional<Time> startedAt;
  bool enabled = false;
  std::string code;                            // left out when empty
  std::string method;                          // left out when empty; "HEAD" after decoding
  std::string url;                             // left out when empty
  std::map<std::string, std::string> headers;  // left out when empty
  std::string body;                            // left out when empty

  static const FieldTable<Cron>& Fields();
  KeyPath KeyParts() const { return {{"/crons/", id, "id"}}; }
  void ApplyDefaults(const Json& decoded);
};

// Enabled, empty headers.
Cron NewCron(const std::string& name, const std::string& schedule, const std::string& type);

inline constexpr std::string_view kExecutionPending = "pending";
inline constexpr std::string_view kExecutionRunning = "running";
inline constexpr std::string_view kExecutionSuccess = "success";
inline constexpr std::string_view kExecutionFailed = "failed";

class CronExecution : public Record<CronExecution> {
 public:
  static constexpr std::string_view kSchemaName = "CronExecution";

  std::string cronId;
  std::string status;
  std::optional<Time> startedAt;
  std::optional<Time> endedAt;
  int64_t duration = 0;  // milliseconds
  std::string output;
  std::string error;
  int64_t statusCode = 0;  // left out when 0

  static const FieldTable<CronExecution>& Fields();
  KeyPath KeyParts() const { return {{"/crons/", cronId, "cronId"}, {"/executions/", id, "id"}}; }
  void ApplyDefaults(const Json& decoded);

  // None of the three touches updatedAt; Update moves it.
  void SetStarted();
  void SetSuccess(const std::string& output_text);
  void SetFailed(const std::string& error_message);

 private:
  void Finish();
};

CronExecution NewCronExecution(const std::string& cron_id);

}  // namespace tolvu::models
