/*
 * Stands in for the real resource commands in tests, so that a test can check which command was
 * reached and with which arguments. Each override hands its parameters to Record, which turns them
 * into JSON through the ToJ overloads, appends a RecordedCall to calls and returns the preset
 * result. Two methods differ: ServerLogsEndpoint and ParseLogFilters record the call but then
 * compute their answer with the real functions. A test sets result beforehand if it needs a
 * failure, runs the code and then compares calls with the expected JSON.
 */
#pragma once
// A ResourceCommands that records every call with its arguments as JSON.

#include <string>
#include <vector>

#include "cli/resource_commands.hpp"
#include "foundation/json.hpp"

namespace tolvu::cli::test {

inline nlohmann::json ToJ(const std::string& s) { return s; }
// Without this overload a string literal would pick the bool one, because pointer to bool is a
// standard conversion and beats the user-defined conversion to std::string.
inline nlohmann::json ToJ(const char* s) { return s; }
// A plain int argument does not compile: its conversions to int64_t and to bool rank equally, so
// the call is ambiguous. Numbers have to arrive here as int64_t.
inline nlohmann::json ToJ(int64_t v) { return v; }
inline nlohmann::json ToJ(bool v) { return v; }
inline nlohmann::json ToJ(const std::vector<std::string>& v) { return v; }
inline nlohmann::json ToJ(const HeaderMap& m) { return nlohmann::json(m); }
inline nlohmann::json ToJ(const JsonValue& v) { return v; }
// The nested braces build an object, since nlohmann reads a list made up of pairs with a string
// first as keys and values.
inline nlohmann::json ToJ(const ApiTarget& a) { return {{"token", a.token}, {"url", a.url}}; }
// Keeps "not given" apart from "given but empty": an unset optional becomes "<unset>", while an
// optional holding "" becomes "". The overloads for standard types such as std::string must stay
// declared above this template, because argument-dependent lookup for them searches namespace std
// and would not find a ToJ declared later in this namespace.
template <typename T>
nlohmann::json ToJ(const std::optional<T>& v) {
  return v ? ToJ(*v) : nlohmann::json("<unset>");
}
// A missing time bound is recorded as an empty string here, not as the "<unset>" that the optional
// overload gives. Expected values for startAt and endAt must follow that.
inline nlohmann::json ToJ(const LogFilters& f) {
  return {{"search", f.search},
          {"ip", f.ip},
          {"startAt", f.start_at ? f.start_at->ToRfc3339NanoUtc() : ""},
          {"endAt", f.end_at ? f.end_at->ToRfc3339NanoUtc() : ""}};
}
// Reduces the context to the command path, the positional arguments, the two API flags and the
// JSON mode. Other flags given on the command line do not show up in a record, so a test cannot
// check them through it.
inline nlohmann::json ToJ(const CommandContext& c) {
  return {{"command", c.CommandPath()},
          {"args", c.Args()},
          {"api-token", c.String("api-token")},
          {"api-url", c.String("api-url")},
          {"json", c.JsonMode()}};
}
// The fields are stored as plain values, so a field left at its default is recorded with that
// default and cannot be told from one that was set to it.
inline nlohmann::json ToJ(const CronCreate& c) {
  return {{"name", c.name},         {"schedule", c.schedule}, {"type", c.type},
          {"interval", c.interval}, {"enabled", c.enabled},   {"headers", ToJ(c.headers)},
          {"method", c.method},     {"url", c.url},           {"body", c.body},
          {"code", c.code}};
}
// Unlike the create form, each field goes through ToJ, so an optional field that was not given
// appears as "<unset>". An update that only switches a cron off shows "enabled": false and
// "<unset>" for its other optional fields.
inline nlohmann::json ToJ(const CronUpdate& c) {
  return {{"name", ToJ(c.name)},       {"schedule", ToJ(c.schedule)}, {"interval", ToJ(c.interval)},
          {"enabled", ToJ(c.enabled)}, {"headers", ToJ(c.headers)},   {"method", ToJ(c.method)},
          {"url", ToJ(c.url)},         {"body", ToJ(c.body)},         {"code", ToJ(c.code)}};
}
// Some keys are shorter than the members they come from: min_instances is recorded as "min" and
// max_instances as "max". Expected JSON has to use the short keys.
inline nlohmann::json ToJ(const ServerletCreate& s) {
  return {{"name", s.name},       {"image", s.image}, {"min", s.min_instances},      {"max", s.max_instances},
          {"cpu", s.cpu},         {"ram", s.ram},     {"scalingCpu", s.scaling_cpu}, {"scalingRam", s.scaling_ram},
          {"runtime", s.runtime}, {"env", s.env}};
}
// Uses the same keys as the create form, but with each value passed through ToJ so that an absent
// optional stays visible as "<unset>".
inline nlohmann::json ToJ(const ServerletUpdate& s) {
  return {{"name", ToJ(s.name)},
          {"image", ToJ(s.image)},
          {"min", ToJ(s.min_instances)},
          {"max", ToJ(s.max_instances)},
          {"cpu", ToJ(s.cpu)},
          {"ram", ToJ(s.ram)},
          {"scalingCpu", ToJ(s.scaling_cpu)},
          {"scalingRam", ToJ(s.scaling_ram)},
          {"runtime", ToJ(s.runtime)},
          {"env", ToJ(s.env)}};
}

// One call as a test sees it. The name is the literal passed to Record, which has to be kept equal
// to the method name by hand.
struct RecordedCall {
  std::string name;
  nlohmann::json args;  // array, in parameter order
};

// Because each method is marked override, a signature that changes in ResourceCommands breaks the
// build here instead of silently leaving a call unrecorded. A new method needs a Record call with
// its parameters in declared order, plus a ToJ overload for any new parameter type, declared above
// this class.
class RecordingResourceCommands final : public ResourceCommands {
 public:
  // Grows in call order across all methods and is not cleared by this class. A test that reuses
  // one recorder has to clear it between runs or compare the whole sequence.
  std::vector<RecordedCall> calls;
  // ServerLogsEndpoint and ParseLogFilters drop this value and return their own Result, so an
  // error set here does not reach their callers.
  Status result;  // what every recorded call answers

  // The explicit array() matters. With a plain braced list, the single argument ["a", "b"] would
  // look like a key and a value and turn into the object {"a": "b"}; this way RunCronsDelete with
  // ids a and b is recorded as [["a", "b"]]. The arguments are copied into JSON at once, so a
  // record stays valid after the caller's objects are gone.
  template <typename... A>
  Status Record(const char* name, const A&... a) {
    calls.push_back({name, nlohmann::json::array({ToJ(a)...})});
    return result;
  }
  // Chosen over the template for calls without arguments. The args are then an empty array and not
  // null, so an expectation has to be written as [] too.
  Status Record(const char* name) {
    calls.push_back({name, nlohmann::json::array()});
    return result;
  }

  Status RunApiTokensCreate(const std::string& name, const std::string& type, const std::string& expires_at,
                            const ApiTarget& api) override {
    return Record("RunApiTokensCreate", name, type, expires_at, api);
  }
  Status RunApiTokensCreateMaster() override { return Record("RunApiTokensCreateMaster"); }
  // The three numbers share one type, so swapping them would still compile. The recorded order is
  // what lets a test notice it: [api, page, offset, limit].
  Status RunApiTokensList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunApiTokensList", api, page, offset, limit);
  }
  Status RunApiTokensGet(const std::string& id, const ApiTarget& api) override {
    return Record("RunApiTokensGet", id, api);
  }
  // The id and the API target are always present, while the three values between them are recorded
  // as "<unset>" if they were not given. Changing only the name of token 7 to "ci" gives ["7",
  // "ci", "<unset>", "<unset>", {"token": ..., "url": ...}].
  Status RunApiTokensUpdate(const std::string& id, const std::optional<std::string>& name,
                            const std::optional<std::string>& type, const std::optional<std::string>& expires_at,
                            const ApiTarget& api) override {
    return Record("RunApiTokensUpdate", id, name, type, expires_at, api);
  }
  Status RunApiTokensDelete(const std::string& id, const ApiTarget& api) override {
    return Record("RunApiTokensDelete", id, api);
  }
  // Certificate and key are adjacent strings, so only their position in the record tells them
  // apart: cert is at index 1 and key at index 2.
  Status RunCertsCreate(const std::string& name, const std::string& cert, const std::string& key,
                        const ApiTarget& api) override {
    return Record("RunCertsCreate", name, cert, key, api);
  }
  Status RunCertsList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunCertsList", api, page, offset, limit);
  }
  Status RunCertsGet(const std::string& id, const ApiTarget& api) override { return Record("RunCertsGet", id, api); }
  Status RunCertsUpdate(const std::string& id, const std::optional<std::string>& name,
                        const std::optional<std::string>& cert, const std::optional<std::string>& key,
                        const ApiTarget& api) override {
    return Record("RunCertsUpdate", id, name, cert, key, api);
  }
  // The ids are nested as one array element, and wild is recorded beside them even if the list is
  // empty. Deleting a with wild off gives [["a"], false, {"token": ..., "url": ...}].
  Status RunCertsDelete(const std::vector<std::string>& ids, bool wild, const ApiTarget& api) override {
    return Record("RunCertsDelete", ids, wild, api);
  }
  Status RunCertsRenew(const std::string& domain, const ApiTarget& api) override {
    return Record("RunCertsRenew", domain, api);
  }
  Status RunCertsRevoke(const std::string& domain, const ApiTarget& api) override {
    return Record("RunCertsRevoke", domain, api);
  }
  // The cloud commands take the whole context, so their record is one object with the fields
  // picked by the CommandContext overload.
  Status RunCloudJoin(const CommandContext& ctx) override { return Record("RunCloudJoin", ctx); }
  Status RunCloudStatus(const CommandContext& ctx) override { return Record("RunCloudStatus", ctx); }
  Status RunCloudLeave(const CommandContext& ctx) override { return Record("RunCloudLeave", ctx); }
  Status RunCronsList(int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunCronsList", page, offset, limit);
  }
  Status RunCronsGet(const std::string& id) override { return Record("RunCronsGet", id); }
  Status RunCronsCreate(const CronCreate& cron) override { return Record("RunCronsCreate", cron); }
  // Recorded as the id followed by one object holding the update, not as a flat list of fields.
  Status RunCronsUpdate(const std::string& id, const CronUpdate& update) override {
    return Record("RunCronsUpdate", id, update);
  }
  Status RunCronsDelete(const std::vector<std::string>& ids) override { return Record("RunCronsDelete", ids); }
  Status RunCronsEnable(const std::string& id) override { return Record("RunCronsEnable", id); }
  Status RunCronsDisable(const std::string& id) override { return Record("RunCronsDisable", id); }
  Status RunCronsTrigger(const std::string& id) override { return Record("RunCronsTrigger", id); }
  Status RunCronsExecutionsList(const std::string& id) override { return Record("RunCronsExecutionsList", id); }
  Status RunCronsExecutionsGet(const std::string& id, const std::string& execution_id) override {
    return Record("RunCronsExecutionsGet", id, execution_id);
  }
  Status RunDbStatus() override { return Record("RunDbStatus"); }
  Status RunDbSize() override { return Record("RunDbSize"); }
  Status RunDbBackup(const std::string& name) override { return Record("RunDbBackup", name); }
  // The yes flag is only recorded. Nothing is loaded and no confirmation is asked for, whatever
  // its value.
  Status RunDbLoad(const std::string& name, bool yes) override { return Record("RunDbLoad", name, yes); }
  Status RunDbExists(const std::string& key) override { return Record("RunDbExists", key); }
  Status RunDbTtl(const std::string& key) override { return Record("RunDbTtl", key); }
  Status RunDbDelete(const std::vector<std::string>& keys) override { return Record("RunDbDelete", keys); }
  Status RunDbGet(const std::string& key) override { return Record("RunDbGet", key); }
  Status RunDbSet(const std::string& key, const std::string& value, int64_t ttl_seconds) override {
    return Record("RunDbSet", key, value, ttl_seconds);
  }
  // The order differs from the other list commands: page comes last here, after offset and limit.
  // All three are int64_t, so an expectation copied from another list command would compare the
  // wrong numbers.
  Status RunDbList(const std::string& prefix, int64_t offset, int64_t limit, int64_t page) override {
    return Record("RunDbList", prefix, offset, limit, page);
  }
  Status RunDbWipe(bool yes) override { return Record("RunDbWipe", yes); }
  Status RunDnsCreate(const std::string& domain, const ApiTarget& api, bool json) override {
    return Record("RunDnsCreate", domain, api, json);
  }
  // In the paged list commands that take json, it stands before the paging numbers. In the DNS
  // commands for a single domain it comes last.
  Status RunDnsList(const ApiTarget& api, bool json, int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunDnsList", api, json, page, offset, limit);
  }
  Status RunDnsListRecords(const std::string& domain, const ApiTarget& api, bool json) override {
    return Record("RunDnsListRecords", domain, api, json);
  }
  Status RunDnsGet(const std::string& domain, const ApiTarget& api, bool json) override {
    return Record("RunDnsGet", domain, api, json);
  }
  // An absent new domain is recorded as "<unset>", which separates "no new domain given" from a
  // change to an empty one.
  Status RunDnsUpdate(const std::string& domain, const std::optional<std::string>& new_domain, const ApiTarget& api,
                      bool json) override {
    return Record("RunDnsUpdate", domain, new_domain, api, json);
  }
  Status RunDnsDelete(const std::vector<std::string>& domains, bool wild, const ApiTarget& api) override {
    return Record("RunDnsDelete", domains, wild, api);
  }
  Status RunDnsMetrics(const CommandContext& ctx) override { return Record("RunDnsMetrics", ctx); }
  Status RunNetworksCreate(const std::string& name, const ApiTarget& api) override {
    return Record("RunNetworksCreate", name, api);
  }
  Status RunNetworksList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunNetworksList", api, page, offset, limit);
  }
  Status RunNetworksGet(const std::string& id, const ApiTarget& api) override {
    return Record("RunNetworksGet", id, api);
  }
  Status RunNetworksDelete(const std::vector<std::string>& ids, bool wild, const ApiTarget& api) override {
    return Record("RunNetworksDelete", ids, wild, api);
  }
  // The request body is already JSON and is embedded as it is, so a test can compare nested fields
  // without parsing text.
  Status RunProxiesCreate(const JsonValue& body, const ApiTarget& api, bool json) override {
    return Record("RunProxiesCreate", body, api, json);
  }
  // The two proxy filters sit between the API target and json, and port is always recorded as a
  // number, also when the caller passes a default for it.
  Status RunProxiesList(const ApiTarget& api, const std::string& type, int64_t port, bool json, int64_t page,
                        int64_t offset, int64_t limit) override {
    return Record("RunProxiesList", api, type, port, json, page, offset, limit);
  }
  Status RunProxiesGet(const std::string& id, const ApiTarget& api, bool json) override {
    return Record("RunProxiesGet", id, api, json);
  }
  Status RunProxiesUpdate(const std::string& domain, const JsonValue& updates, const ApiTarget& api,
                          bool json) override {
    return Record("RunProxiesUpdate", domain, updates, api, json);
  }
  Status RunProxiesDelete(const std::vector<std::string>& ids, bool wild, const ApiTarget& api) override {
    return Record("RunProxiesDelete", ids, wild, api);
  }
  Status RunProxiesMetrics(const CommandContext& ctx) override { return Record("RunProxiesMetrics", ctx); }
  Status RunServerletsList(bool json, int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunServerletsList", json, page, offset, limit);
  }
  Status RunServerletsGet(const std::string& id, bool json) override { return Record("RunServerletsGet", id, json); }
  Status RunServerletsCreate(const ServerletCreate& serverlet, bool json) override {
    return Record("RunServerletsCreate", serverlet, json);
  }
  // Yields three elements: the id, the update object with "<unset>" for absent optionals, and the
  // json flag.
  Status RunServerletsUpdate(const std::string& id, const ServerletUpdate& update, bool json) override {
    return Record("RunServerletsUpdate", id, update, json);
  }
  Status RunServerletsDelete(const std::vector<std::string>& ids, bool wild) override {
    return Record("RunServerletsDelete", ids, wild);
  }
  Status RunServerletsStart(const std::string& id, bool json) override {
    return Record("RunServerletsStart", id, json);
  }
  Status RunServerletsStop(const std::string& id, bool json) override { return Record("RunServerletsStop", id, json); }
  Status RunServerletsRestart(const std::string& id, bool json) override {
    return Record("RunServerletsRestart", id, json);
  }
  Status RunServerletsLogs(const std::string& id, const std::string& instance_id, bool json) override {
    return Record("RunServerletsLogs", id, instance_id, json);
  }
  // Three strings in a row, recorded as id, instance and window. An empty instance id still takes
  // its place, so the later positions do not shift.
  Status RunServerletsMetrics(const std::string& id, const std::string& instance_id, const std::string& window,
                              bool json) override {
    return Record("RunServerletsMetrics", id, instance_id, window, json);
  }
  Status RunServersList(const ApiTarget& api, bool json) override { return Record("RunServersList", api, json); }
  Status RunServersGet(const std::string& server, const ApiTarget& api, bool json) override {
    return Record("RunServersGet", server, api, json);
  }
  Status RunServersUpdate(const std::string& server, const JsonValue& updates, const ApiTarget& api,
                          bool json) override {
    return Record("RunServersUpdate", server, updates, api, json);
  }
  Status RunServersMetrics(const std::string& server, const std::string& window, const ApiTarget& api,
                           bool json) override {
    return Record("RunServersMetrics", server, window, api, json);
  }
  // The caller needs a usable endpoint to go on to FetchLogs, so a canned answer would not do. Bad
  // input yields whatever the real builder returns for it, and the call is in calls either way.
  Result<std::string> ServerLogsEndpoint(const std::string& server, const std::string& log_type,
                                         const std::string& source_id, const std::string& instance_id) override {
    // Only the call is recorded; the answer comes from the real builder.
    (void)Record("ServerLogsEndpoint", server, log_type, source_id, instance_id);
    return BuildServerLogsEndpoint(server, log_type, source_id, instance_id);
  }
  // The record holds the context as passed in, not the parsed filters. Those can be checked in the
  // later FetchLogs record, provided parsing succeeds and the caller goes on to fetch.
  Result<LogFilters> ParseLogFilters(const CommandContext& ctx) override {
    // As above: recorded, then parsed for real.
    (void)Record("ParseLogFilters", ctx);
    return ParseLogFiltersFromFlags(ctx);
  }
  // The filters arrive already parsed and are written out as an object in the last position, after
  // the live flag.
  Status FetchLogs(const std::string& endpoint, const ApiTarget& api, int64_t offset, int64_t limit, bool live,
                   const LogFilters& filters) override {
    return Record("FetchLogs", endpoint, api, offset, limit, live, filters);
  }
  Status RunVolumesCreate(const std::string& name, const std::string& type, int64_t size_gb,
                          const ApiTarget& api) override {
    return Record("RunVolumesCreate", name, type, size_gb, api);
  }
  Status RunVolumesList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) override {
    return Record("RunVolumesList", api, page, offset, limit);
  }
  Status RunVolumesGet(const std::string& name, const ApiTarget& api) override {
    return Record("RunVolumesGet", name, api);
  }
  Status RunVolumesDelete(const std::vector<std::string>& names, bool wild, const ApiTarget& api) override {
    return Record("RunVolumesDelete", names, wild, api);
  }
  Status RunVolumesMetrics(const std::string& name, const ApiTarget& api) override {
    return Record("RunVolumesMetrics", name, api);
  }
};

}  // namespace tolvu::cli::test
