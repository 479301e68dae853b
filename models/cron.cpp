#include "models/cron.hpp"

#include <chrono>

#include "foundation/ids.hpp"

namespace tolvu::models {

const FieldTable<Cron>& Cron::Fields() {
  static const FieldTable<Cron> t = WithBaseFields<Cron>({
      MakeField<Cron, &Cron::name>("name", "Name"),
      MakeField<Cron, &Cron::schedule>("schedule", "Schedule"),
      MakeField<Cron, &Cron::type>("type", "Type"),
      MakeField<Cron, &Cron::interval>("interval", "Interval"),
      MakeField<Cron, &Cron::startedAt>("startedAt", "StartedAt"),
      MakeField<Cron, &Cron::enabled>("enabled", "Enabled"),
      MakeField<Cron, &Cron::code>("code", "Code", Omit::kEmpty),
      MakeField<Cron, &Cron::method>("method", "Method", Omit::kEmpty),
      MakeField<Cron, &Cron::url>("url", "URL", Omit::kEmpty),
      MakeField<Cron, &Cron::headers>("headers", "Headers", Omit::kEmpty),
      MakeField<Cron, &Cron::body>("body", "Body", Omit::kEmpty),
  });
  return t;
}

void Cron::ApplyDefaults(const Json&) {
  if (type.empty()) type = "simple";
  if (method.empty()) method = "HEAD";
}

Cron NewCron(const std::string& name, const std::string& schedule, const std::string& type) {
  Cron c;
  c.id = NewId();
  c.createdAt = Time::Now();
  c.updatedAt = Time::Now();
  c.name = name;
  c.schedule = schedule;
  c.type = type;
  c.enabled = true;
  return c;
}

const FieldTable<CronExecution>& CronExecution::Fields() {
  using E = CronExecution;
  static const FieldTable<E> t = WithBaseFields<E>({
      MakeField<E, &E::cronId>("cronId", "CronID"),
      MakeField<E, &E::status>("status", "Status"),
      MakeField<E, &E::startedAt>("startedAt", "StartedAt"),
      MakeField<E, &E::endedAt>("endedAt", "EndedAt"),
      MakeField<E, &E::duration>("duration", "Duration"),
      MakeField<E, &E::output>("output", "Output"),
      MakeField<E, &E::error>("error", "Error"),
      MakeField<E, &E::statusCode>("statusCode", "StatusCode", Omit::kEmpty),
  });
  return t;
}

void CronExecution::ApplyDefaults(const Json&) {
  if (status.empty()) status = kExecutionPending;
}

void CronExecution::SetStarted() {
  startedAt = Time::Now();
  status = kExecutionRunning;
}

void CronExecution::Finish() {
  endedAt = Time::Now();
  if (startedAt) {
    // Whole milliseconds, the remainder dropped.
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt->Sub(*startedAt)).count();
  }
}

void CronExecution::SetSuccess(const std::string& output_text) {
  Finish();
  status = kExecutionSuccess;
  output = output_text;
}

void CronExecution::SetFailed(const std::string& error_message) {
  Finish();
  status = kExecutionFailed;
  error = error_message;
}

CronExecution NewCronExecution(const std::string& cron_id) {
  CronExecution e;
  e.id = NewId();
  e.createdAt = Time::Now();
  e.updatedAt = Time::Now();
  e.cronId = cron_id;
  e.status = kExecutionPending;
  return e;
}

}  // namespace tolvu::models
