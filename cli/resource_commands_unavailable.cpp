// The resource commands' implementation of this build. The commands' bodies
// come with the resource-command subsystem; until then every call answers
// that it is not available (exit status 1). The pure helpers work already.

#include "cli/resource_commands.hpp"

namespace tolvu::cli {
namespace {

// Builds the one error that the unimplemented methods return. std::unexpected converts implicitly
// to a std::expected with the same error type, so the result can be returned directly from a
// method declared to return Status. A change of wording here reaches all of those methods at once.
std::unexpected<Error> Unavailable() { return Fail("not available in this build"); }

// Stateless implementation in which two methods do real work, ServerLogsEndpoint and
// ParseLogFilters, and the rest fail at once without reading their arguments. It has to override
// the whole interface: with one pure virtual method left over, the class would be abstract and the
// static object in DefaultResourceCommands would not compile.
class UnavailableResourceCommands final : public ResourceCommands {
 public:
  // Parameters stay unnamed where the body ignores them, which avoids unused-parameter warnings.
  // With `override`, a signature that drifts from the interface is a compile error instead of a
  // new, unrelated method.
  Status RunApiTokensCreate(const std::string&, const std::string&, const std::string&, const ApiTarget&) override {
    return Unavailable();
  }
  Status RunApiTokensCreateMaster() override { return Unavailable(); }
  Status RunApiTokensList(const ApiTarget&, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunApiTokensGet(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunApiTokensUpdate(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                            const std::optional<std::string>&, const ApiTarget&) override {
    return Unavailable();
  }
  Status RunApiTokensDelete(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunCertsCreate(const std::string&, const std::string&, const std::string&, const ApiTarget&) override {
    return Unavailable();
  }
  Status RunCertsList(const ApiTarget&, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunCertsGet(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunCertsUpdate(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&, const ApiTarget&) override {
    return Unavailable();
  }
  Status RunCertsDelete(const std::vector<std::string>&, bool, const ApiTarget&) override { return Unavailable(); }
  Status RunCertsRenew(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunCertsRevoke(const std::string&, const ApiTarget&) override { return Unavailable(); }
  // The context is not looked at, so joining fails in the same way with or without a token on the
  // command line.
  Status RunCloudJoin(const CommandContext&) override { return Unavailable(); }
  Status RunCloudStatus(const CommandContext&) override { return Unavailable(); }
  Status RunCloudLeave(const CommandContext&) override { return Unavailable(); }
  Status RunCronsList(int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunCronsGet(const std::string&) override { return Unavailable(); }
  Status RunCronsCreate(const CronCreate&) override { return Unavailable(); }
  Status RunCronsUpdate(const std::string&, const CronUpdate&) override { return Unavailable(); }
  Status RunCronsDelete(const std::vector<std::string>&) override { return Unavailable(); }
  Status RunCronsEnable(const std::string&) override { return Unavailable(); }
  Status RunCronsDisable(const std::string&) override { return Unavailable(); }
  Status RunCronsTrigger(const std::string&) override { return Unavailable(); }
  Status RunCronsExecutionsList(const std::string&) override { return Unavailable(); }
  Status RunCronsExecutionsGet(const std::string&, const std::string&) override { return Unavailable(); }
  Status RunDbStatus() override { return Unavailable(); }
  Status RunDbSize() override { return Unavailable(); }
  Status RunDbBackup(const std::string&) override { return Unavailable(); }
  // The bool has no influence here: whether it is true or false, nothing is loaded. The same holds
  // for RunDbWipe, which leaves the data alone.
  Status RunDbLoad(const std::string&, bool) override { return Unavailable(); }
  Status RunDbExists(const std::string&) override { return Unavailable(); }
  Status RunDbTtl(const std::string&) override { return Unavailable(); }
  Status RunDbDelete(const std::vector<std::string>&) override { return Unavailable(); }
  Status RunDbGet(const std::string&) override { return Unavailable(); }
  Status RunDbSet(const std::string&, const std::string&, int64_t) override { return Unavailable(); }
  Status RunDbList(const std::string&, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunDbWipe(bool) override { return Unavailable(); }
  Status RunDnsCreate(const std::string&, const ApiTarget&, bool) override { return Unavailable(); }
  Status RunDnsList(const ApiTarget&, bool, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunDnsListRecords(const std::string&, const ApiTarget&, bool) override { return Unavailable(); }
  Status RunDnsGet(const std::string&, const ApiTarget&, bool) override { return Unavailable(); }
  Status RunDnsUpdate(const std::string&, const std::optional<std::string>&, const ApiTarget&, bool) override {
    return Unavailable();
  }
  Status RunDnsDelete(const std::vector<std::string>&, bool, const ApiTarget&) override { return Unavailable(); }
  Status RunDnsMetrics(const CommandContext&) override { return Unavailable(); }
  Status RunNetworksCreate(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunNetworksList(const ApiTarget&, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunNetworksGet(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunNetworksDelete(const std::vector<std::string>&, bool, const ApiTarget&) override { return Unavailable(); }
  // The action has already built the JSON body when this runs, and the body is dropped. Argument
  // checks made in the actions come earlier, so they still report their own errors, and a command
  // has to pass them before it gets this answer.
  Status RunProxiesCreate(const JsonValue&, const ApiTarget&, bool) override { return Unavailable(); }
  Status RunProxiesList(const ApiTarget&, const std::string&, int64_t, bool, int64_t, int64_t, int64_t) override {
    return Unavailable();
  }
  Status RunProxiesGet(const std::string&, const ApiTarget&, bool) override { return Unavailable(); }
  Status RunProxiesUpdate(const std::string&, const JsonValue&, const ApiTarget&, bool) override {
    return Unavailable();
  }
  Status RunProxiesDelete(const std::vector<std::string>&, bool, const ApiTarget&) override { return Unavailable(); }
  Status RunProxiesMetrics(const CommandContext&) override { return Unavailable(); }
  Status RunServerletsList(bool, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunServerletsGet(const std::string&, bool) override { return Unavailable(); }
  Status RunServerletsCreate(const ServerletCreate&, bool) override { return Unavailable(); }
  Status RunServerletsUpdate(const std::string&, const ServerletUpdate&, bool) override { return Unavailable(); }
  // Patterns are not expanded and no id is looked up, so an id that does not exist gives the same
  // error as one that does.
  Status RunServerletsDelete(const std::vector<std::string>&, bool) override { return Unavailable(); }
  Status RunServerletsStart(const std::string&, bool) override { return Unavailable(); }
  Status RunServerletsStop(const std::string&, bool) override { return Unavailable(); }
  Status RunServerletsRestart(const std::string&, bool) override { return Unavailable(); }
  Status RunServerletsLogs(const std::string&, const std::string&, bool) override { return Unavailable(); }
  Status RunServerletsMetrics(const std::string&, const std::string&, const std::string&, bool) override {
    return Unavailable();
  }
  Status RunServersList(const ApiTarget&, bool) override { return Unavailable(); }
  Status RunServersGet(const std::string&, const ApiTarget&, bool) override { return Unavailable(); }
  Status RunServersUpdate(const std::string&, const JsonValue&, const ApiTarget&, bool) override {
    return Unavailable();
  }
  Status RunServersMetrics(const std::string&, const std::string&, const ApiTarget&, bool) override {
    return Unavailable();
  }
  // Parameters are named here because they are used. The path depends only on these four values,
  // so it can be built although FetchLogs below cannot fetch from it.
  Result<std::string> ServerLogsEndpoint(const std::string& server, const std::string& log_type,
                                         const std::string& source_id, const std::string& instance_id) override {
    return BuildServerLogsEndpoint(server, log_type, source_id, instance_id);
  }
  // Works in this build, so a log command with bad filter flags is told about the flags, not about
  // availability. Valid filters let the command go on to FetchLogs.
  Result<LogFilters> ParseLogFilters(const CommandContext& ctx) override { return ParseLogFiltersFromFlags(ctx); }
  // Last step of the log commands and the point where they end in this build: the endpoint and
  // filters handed in are valid by now but stay unused.
  Status FetchLogs(const std::string&, const ApiTarget&, int64_t, int64_t, bool, const LogFilters&) override {
    return Unavailable();
  }
  Status RunVolumesCreate(const std::string&, const std::string&, int64_t, const ApiTarget&) override {
    return Unavailable();
  }
  Status RunVolumesList(const ApiTarget&, int64_t, int64_t, int64_t) override { return Unavailable(); }
  Status RunVolumesGet(const std::string&, const ApiTarget&) override { return Unavailable(); }
  Status RunVolumesDelete(const std::vector<std::string>&, bool, const ApiTarget&) override { return Unavailable(); }
  Status RunVolumesMetrics(const std::string&, const ApiTarget&) override { return Unavailable(); }
};

}  // namespace

// Hands out the same object on each call. Callers get a reference and must not delete it.
ResourceCommands& DefaultResourceCommands() {
  // A function-local static is constructed on the first call, once even if several threads arrive
  // together, and lives until the program exits. Command lambdas that captured the reference
  // therefore stay valid for as long as commands can run. A plain local here would leave them with
  // a dangling reference.
  static UnavailableResourceCommands impl;
  return impl;
}

}  // namespace tolvu::cli
