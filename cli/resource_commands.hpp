/*
 * Separates reading a command line from carrying the command out. Code that holds a reference to
 * the abstract class calls it with plain values, with the structs below for the larger sets, or
 * with a JSON body for proxies and servers. A result travels back as a Status, or as a Result
 * where the caller needs a value for its next step. The dns and proxies log commands are such a
 * chain: they parse the filters first, then form an endpoint, then fetch, and a filter error ends
 * the chain before the fetch. The free functions at the end hold the path and filter building that
 * implementations have in common.
 */
#pragma once
// The functions the resource commands' actions call: one per command. The
// actions read and check the command line and pass the values; the
// implementation talks to the daemon, prints, and returns the error value the
// exit handler reports.
//
// Update commands pass each change as "given or not" (std::optional), so an
// update changes only what was given on the command line.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/api_error.hpp"
#include "cli/command_context.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::cli {

// "--header 'Key: Value'" values turned into a map.
using HeaderMap = std::map<std::string, std::string>;

// Criteria for one log query, produced by ParseLogFilters and consumed by FetchLogs. The two times
// are optional independently, so the type can express a range open at either end: start_at set
// with end_at empty is a query without an upper bound.
struct LogFilters {
  std::string search;
  std::string ip;
  std::optional<Time> start_at;
  std::optional<Time> end_at;
};

// Complete input for a new cron. The create action overwrites every field from its flags, so what
// applies when a flag is left out is the flag's default (type "simple", method "HEAD"). The
// initialisers here matter only to a caller that fills in part of the struct.
struct CronCreate {
  std::string name, schedule, type;
  int64_t interval = 0;
  bool enabled = true;
  HeaderMap headers;
  // Going by the flags' help, method, url, body and the headers serve the 'simple' type and code
  // serves the 'code' type. The struct carries them side by side and does not tie them to the
  // value of type.
  std::string method, url, body, code;
};

// There is no type member, so an update cannot turn a 'simple' cron into a 'code' one.
struct CronUpdate {
  std::optional<std::string> name, schedule;
  std::optional<int64_t> interval;
  std::optional<bool> enabled;
  // An engaged but empty map is different from nullopt. It arises when --header was given but no
  // value contained ": ", because the action sets this field on the flag's presence, not on the
  // parsed content.
  std::optional<HeaderMap> headers;
  std::optional<std::string> method, url, body, code;
};

struct ServerletCreate {
  std::string name, image;
  // These numbers repeat the create flags' defaults. The create action copies every flag in, so a
  // new number here alone does not change what the command passes on; the flag default needs the
  // same edit. cpu is in millicores and ram in MB, both per instance, and the scaling values are
  // percentages.
  int64_t min_instances = 1, max_instances = 2, cpu = 500, ram = 512, scaling_cpu = 75, scaling_ram = 75;
  // The "runsc" default belongs to the flag, so a caller that fills the struct by hand gets an
  // empty runtime unless it sets one.
  std::string runtime;
  std::vector<std::string> env;
};

// Zero is a real value in the numeric fields: --min-instances 0 gives an engaged 0, leaving the
// flag out gives nullopt. Test has_value() instead of comparing with 0.
struct ServerletUpdate {
  std::optional<std::string> name, image;
  std::optional<int64_t> min_instances, max_instances, cpu, ram, scaling_cpu, scaling_ram;
  std::optional<std::string> runtime;
  std::optional<std::vector<std::string>> env;
};

// API connection values of a group: empty when not given.
struct ApiTarget {
  std::string token;
  std::string url;
};

// The methods are pure virtual, so a new one needs an override in each concrete implementation
// before that class can be instantiated again. Command actions keep a reference to the object
// inside their lambdas, so it must outlive the command tree built from it.
class ResourceCommands {
 public:
  virtual ~ResourceCommands() = default;

  // api-tokens
  virtual Status RunApiTokensCreate(const std::string& name, const std::string& type, const std::string& expires_at,
                                    const ApiTarget& api) = 0;
  virtual Status RunApiTokensCreateMaster() = 0;
  virtual Status RunApiTokensList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) = 0;
  virtual Status RunApiTokensGet(const std::string& id, const ApiTarget& api) = 0;
  // expires_at has three states: nullopt keeps the current expiry, an empty string (from
  // --expires-at "") removes it according to the flag's help, and other text is the new time.
  virtual Status RunApiTokensUpdate(const std::string& id, const std::optional<std::string>& name,
                                    const std::optional<std::string>& type,
                                    const std::optional<std::string>& expires_at, const ApiTarget& api) = 0;
  virtual Status RunApiTokensDelete(const std::string& id, const ApiTarget& api) = 0;

  // certs
  virtual Status RunCertsCreate(const std::string& name, const std::string& cert, const std::string& key,
                                const ApiTarget& api) = 0;
  virtual Status RunCertsList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) = 0;
  virtual Status RunCertsGet(const std::string& id, const ApiTarget& api) = 0;
  virtual Status RunCertsUpdate(const std::string& id, const std::optional<std::string>& name,
                                const std::optional<std::string>& cert, const std::optional<std::string>& key,
                                const ApiTarget& api) = 0;
  // The ids arrive exactly as typed. wild says that they are patterns, so matching them against
  // existing certificates is left to the implementation.
  virtual Status RunCertsDelete(const std::vector<std::string>& ids, bool wild, const ApiTarget& api) = 0;
  virtual Status RunCertsRenew(const std::string& domain, const ApiTarget& api) = 0;
  virtual Status RunCertsRevoke(const std::string& domain, const ApiTarget& api) = 0;

  // cloud (the implementation reads the join token and api-url itself)
  virtual Status RunCloudJoin(const CommandContext& ctx) = 0;
  virtual Status RunCloudStatus(const CommandContext& ctx) = 0;
  virtual Status RunCloudLeave(const CommandContext& ctx) = 0;

  // crons
  virtual Status RunCronsList(int64_t page, int64_t offset, int64_t limit) = 0;
  virtual Status RunCronsGet(const std::string& id) = 0;
  virtual Status RunCronsCreate(const CronCreate& cron) = 0;
  virtual Status RunCronsUpdate(const std::string& id, const CronUpdate& update) = 0;
  virtual Status RunCronsDelete(const std::vector<std::string>& ids) = 0;
  // The cron methods that take just one id share a signature because the crons group passes them
  // around as pointers to members. One that gains a parameter needs a lambda of its own there.
  virtual Status RunCronsEnable(const std::string& id) = 0;
  virtual Status RunCronsDisable(const std::string& id) = 0;
  virtual Status RunCronsTrigger(const std::string& id) = 0;
  virtual Status RunCronsExecutionsList(const std::string& id) = 0;
  virtual Status RunCronsExecutionsGet(const std::string& id, const std::string& execution_id) = 0;

  // db
  virtual Status RunDbStatus() = 0;
  virtual Status RunDbSize() = 0;
  virtual Status RunDbBackup(const std::string& name) = 0;
  virtual Status RunDbLoad(const std::string& name, bool yes) = 0;
  virtual Status RunDbExists(const std::string& key) = 0;
  virtual Status RunDbTtl(const std::string& key) = 0;
  virtual Status RunDbDelete(const std::vector<std::string>& keys) = 0;
  virtual Status RunDbGet(const std::string& key) = 0;
  virtual Status RunDbSet(const std::string& key, const std::string& value, int64_t ttl_seconds) = 0;
  // The paging order here is offset, limit, page, while the other list methods take page, offset,
  // limit. All three are int64_t, so the compiler does not notice swapped arguments.
  virtual Status RunDbList(const std::string& prefix, int64_t offset, int64_t limit, int64_t page) = 0;
  virtual Status RunDbWipe(bool yes) = 0;

  // dns
  virtual Status RunDnsCreate(const std::string& domain, const ApiTarget& api, bool json) = 0;
  virtual Status RunDnsList(const ApiTarget& api, bool json, int64_t page, int64_t offset, int64_t limit) = 0;
  virtual Status RunDnsListRecords(const std::string& domain, const ApiTarget& api, bool json) = 0;
  virtual Status RunDnsGet(const std::string& domain, const ApiTarget& api, bool json) = 0;
  virtual Status RunDnsUpdate(const std::string& domain, const std::optional<std::string>& new_domain,
                              const ApiTarget& api, bool json) = 0;
  virtual Status RunDnsDelete(const std::vector<std::string>& domains, bool wild, const ApiTarget& api) = 0;
  virtual Status RunDnsMetrics(const CommandContext& ctx) = 0;

  // networks
  virtual Status RunNetworksCreate(const std::string& name, const ApiTarget& api) = 0;
  virtual Status RunNetworksList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) = 0;
  virtual Status RunNetworksGet(const std::string& id, const ApiTarget& api) = 0;
  virtual Status RunNetworksDelete(const std::vector<std::string>& ids, bool wild, const ApiTarget& api) = 0;

  // proxies
  virtual Status RunProxiesCreate(const JsonValue& body, const ApiTarget& api, bool json) = 0;
  // port: the port filter, -1 for none.
  virtual Status RunProxiesList(const ApiTarget& api, const std::string& type, int64_t port, bool json, int64_t page,
                                int64_t offset, int64_t limit) = 0;
  virtual Status RunProxiesGet(const std::string& id, const ApiTarget& api, bool json) = 0;
  // domain names the proxy to change. A rename travels inside updates under the key "domain", so
  // the two can hold different names in one call.
  virtual Status RunProxiesUpdate(const std::string& domain, const JsonValue& updates, const ApiTarget& api,
                                  bool json) = 0;
  virtual Status RunProxiesDelete(const std::vector<std::string>& ids, bool wild, const ApiTarget& api) = 0;
  virtual Status RunProxiesMetrics(const CommandContext& ctx) = 0;

  // serverlets
  virtual Status RunServerletsList(bool json, int64_t page, int64_t offset, int64_t limit) = 0;
  // Get, start, stop and restart keep the same (id, json) signature, since the serverlets group
  // builds their actions from one pointer-to-member type.
  virtual Status RunServerletsGet(const std::string& id, bool json) = 0;
  virtual Status RunServerletsCreate(const ServerletCreate& serverlet, bool json) = 0;
  virtual Status RunServerletsUpdate(const std::string& id, const ServerletUpdate& update, bool json) = 0;
  virtual Status RunServerletsDelete(const std::vector<std::string>& ids, bool wild) = 0;
  virtual Status RunServerletsStart(const std::string& id, bool json) = 0;
  virtual Status RunServerletsStop(const std::string& id, bool json) = 0;
  virtual Status RunServerletsRestart(const std::string& id, bool json) = 0;
  virtual Status RunServerletsLogs(const std::string& id, const std::string& instance_id, bool json) = 0;
  // An empty instance_id stands for the serverlet as a whole; window is the text of the flag, such
  // as "5min", not a parsed duration.
  virtual Status RunServerletsMetrics(const std::string& id, const std::string& instance_id, const std::string& window,
                                      bool json) = 0;

  // servers
  virtual Status RunServersList(const ApiTarget& api, bool json) = 0;
  virtual Status RunServersGet(const std::string& server, const ApiTarget& api, bool json) = 0;
  virtual Status RunServersUpdate(const std::string& server, const JsonValue& updates, const ApiTarget& api,
                                  bool json) = 0;
  virtual Status RunServersMetrics(const std::string& server, const std::string& window, const ApiTarget& api,
                                   bool json) = 0;

  // logs
  virtual Result<std::string> ServerLogsEndpoint(const std::string& server, const std::string& log_type,
                                                 const std::string& source_id, const std::string& instance_id) = 0;
  virtual Result<LogFilters> ParseLogFilters(const CommandContext& ctx) = 0;
  // endpoint has to be complete on arrival. The dns and proxies log commands have already added
  // "/tail" when live is true, so adding it again here would double it.
  virtual Status FetchLogs(const std::string& endpoint, const ApiTarget& api, int64_t offset, int64_t limit, bool live,
                           const LogFilters& filters) = 0;

  // volumes
  virtual Status RunVolumesCreate(const std::string& name, const std::string& type, int64_t size_gb,
                                  const ApiTarget& api) = 0;
  virtual Status RunVolumesList(const ApiTarget& api, int64_t page, int64_t offset, int64_t limit) = 0;
  virtual Status RunVolumesGet(const std::string& name, const ApiTarget& api) = 0;
  virtual Status RunVolumesDelete(const std::vector<std::string>& names, bool wild, const ApiTarget& api) = 0;
  virtual Status RunVolumesMetrics(const std::string& name, const ApiTarget& api) = 0;
};

// The implementation linked into this build.
ResourceCommands& DefaultResourceCommands();

// Shared by implementations: the log filters of a log command's flags, and the
// server log endpoint path.
Result<LogFilters> ParseLogFiltersFromFlags(const CommandContext& ctx);
Result<std::string> BuildServerLogsEndpoint(const std::string& server, const std::string& log_type,
                                            const std::string& source_id, const std::string& instance_id);

// Percent-escapes one path segment (RFC 3986 unreserved characters stay).
std::string EscapePathSegment(const std::string& segment);
// The same per "/"-separated segment, keeping the slashes: for routes that
// take a key with slashes (database keys).
std::string EscapePathKeepingSlashes(const std::string& path);
// Percent-escapes a query value.
std::string EscapeQueryValue(const std::string& value);

}  // namespace tolvu::cli
