// argv lines -> the ResourceCommands calls they make, with their exact arguments.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/command_tree.hpp"
#include "foundation/build_info.hpp"
#include "tests/cli/recording_resource_commands.hpp"

namespace tolvu::cli {
namespace {

using nlohmann::json;

// Runs command lines through the command tree with a recorder in place of the functions that would
// do the work, and compares what reaches it. RunArgs is the common path: it builds a new recorder
// and tree, parses one argv and returns the final status with the recorded calls. One table lists
// lines that succeed along with their calls, another lists lines that fail along with their
// messages. Smaller tests cover the token from the environment, malformed log times and unknown
// commands. Flags, defaults and call order are thereby checked without a server.
struct RunResult {
  // Has a value on success. Failing runs are judged by the message and code of the error it then
  // holds.
  Status status;
  // In the order they were made. A failing run can still hold calls, so status and calls are
  // checked separately.
  std::vector<test::RecordedCall> calls;
};

// Every run gets its own recorder and its own command tree, so neither recorded calls nor parsed
// flag values can carry over from one table row to the next. The arguments come without the
// program name.
RunResult RunArgs(const std::vector<std::string>& args) {
  InitBuildInfo();
  // The actions of the tree record into this object while the command line runs, so it has to be
  // created before the tree and outlive the run.
  test::RecordingResourceCommands rec;
  AppSpec app = NewApp(rec);
  // The parser expects the program name in first place, as in main(), so the table rows can start
  // with the command itself.
  std::vector<std::string> argv{"tolvu"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOutcome out = RunCommandLine(app, argv);
  // The calls are copied out here, because the recorder is destroyed when the function returns.
  return {out.status, rec.calls};
}

// What a command receives when neither --api-token nor --api-url is given: both keys are present
// with empty strings. It only holds while TOLVU_API_TOKEN is not set, since a token from the
// environment would fill the first one.
const json kNoApi = {{"token", ""}, {"url", ""}};
// The log filters when none is given. All four keys are always recorded, so a row that uses one
// filter has to spell out the other three as empty.
const json kNoFilters = {{"search", ""}, {"ip", ""}, {"startAt", ""}, {"endAt", ""}};

// Builds the body expected from proxies create. The base holds the defaults plus the domain and
// target used by the table rows, so a row lists only what its flags change. For example,
// --verify-tls=false with --port 0 needs {"verifyTls", false} and {"port", 0}.
json ProxyBody(json overrides) {
  // There is no "port" here on purpose: create sends it only when the flag is given, and then even
  // as 0. The domain and target have to match the argv of the rows that use this body.
  json body = {{"domain", "app.example.com"},
               {"target", "http://localhost:3000"},
               {"type", "http"},
               {"strategy", "round_robin"},
               {"verifyTls", true},
               {"preserveHost", true},
               {"preserveQuery", true},
               {"preservePath", true},
               {"preserveHeaders", true},
               {"followRedirects", false}};
  // update() replaces keys that exist and adds those that do not, such as "port". The guard is
  // needed for ProxyBody({}): the empty braces give a null value, not an empty object, and
  // update() throws on a value that is not an object.
  if (overrides.is_object()) body.update(overrides);
  return body;
}

// One row of the success table.
struct CallCase {
  // Without the program name, which RunArgs puts in front.
  std::vector<std::string> argv;
  // Every call made, in order: name and argument array.
  std::vector<std::pair<std::string, json>> calls;
};

// Each row pins the complete list of calls, so a missing, additional or reordered call fails as
// well as a wrong argument. Log commands make several: "servers logs" records ParseLogFilters,
// then ServerLogsEndpoint, then FetchLogs with the endpoint built from the values. There the type
// "  DNS " arrives trimmed and in lower case as "dns", a blank type falls back to "stdout", and
// the name "node 1" is escaped to node%201 in the path.
TEST(CommandActions, ArgvMapsToRecordedCalls) {
  // Marks an option that was not given, in commands that must tell this apart from an empty or
  // zero value. "crons update c1 --interval 0" expects 0 for the interval and this marker for the
  // other fields, and --expires-at with an empty argument expects an empty string.
  const json unset = "<unset>";
  // For db list the offset is (page - 1) * limit: page 3 with limit 20 gives 40, and page 2
  // without a limit uses 50 and gives 50. Other lists pass page, offset and limit on as given.
  // When writing rows, mind that nlohmann::json turns a braced list into an object if every
  // element is a pair starting with a string. {{"a", "b"}} would become {"a": "b"}, so the crons
  // delete row uses json::array, as do the rows with no arguments, where plain braces would give
  // null.
  const std::vector<CallCase> cases = {
      // db list: paging turned into offset and limit; the daemon pages.
      {{"db", "list"}, {{"RunDbList", {"/**", 0, 0, 0}}}},
      {{"db", "list", "/proxies", "--page", "2"}, {{"RunDbList", {"/proxies", 50, 50, 2}}}},
      {{"db", "list", "--page", "3", "--limit", "20"}, {{"RunDbList", {"/**", 40, 20, 3}}}},
      {{"db", "list", "/proxies", "--offset", "10", "--limit", "20"}, {{"RunDbList", {"/proxies", 10, 20, 0}}}},
      {{"db", "list", "--offset", "-5", "--limit", "-1"}, {{"RunDbList", {"/**", 0, 0, 0}}}},
      // A page far beyond any list lands past the end instead of wrapping to a negative offset.
      {{"db", "list", "--page", "9223372036854775807"}, {{"RunDbList", {"/**", INT64_MAX, 50, INT64_MAX}}}},
      {{"db", "list", "--page", "3", "--limit", "9223372036854775807"},
       {{"RunDbList", {"/**", INT64_MAX, INT64_MAX, 3}}}},
      {{"db", "set", "my-key", "my-value", "-t", "3600"}, {{"RunDbSet", {"my-key", "my-value", 3600}}}},
      {{"db", "set", "k", "v"}, {{"RunDbSet", {"k", "v", 0}}}},
      // One dash works like two, also for long names and with "=".
      {{"db", "set", "k", "v", "-t=61"}, {{"RunDbSet", {"k", "v", 61}}}},
      {{"db", "set", "k", "v", "-ttl", "63"}, {{"RunDbSet", {"k", "v", 63}}}},
      {{"db", "set", "k", "v", "-ttl=64"}, {{"RunDbSet", {"k", "v", 64}}}},
      {{"db", "set", "k", "-5", "--t=60"}, {{"RunDbSet", {"k", "-5", 60}}}},
      // A word that names a sibling or top-level command is an argument here.
      {{"db", "get", "status"}, {{"RunDbGet", {"status"}}}},
      // After "--" every word is an argument, also one that looks like a flag.
      {{"db", "get", "--", "-odd-key"}, {{"RunDbGet", {"-odd-key"}}}},
      {{"db", "set", "k", "--ttl", "5", "--", "--value", "-x"}, {{"RunDbSet", {"k", "--value", 5}}}},
      {{"db", "set", "version", "db"}, {{"RunDbSet", {"version", "db", 0}}}},
      {{"db", "delete", "a", "b", "c"}, {{"RunDbDelete", {{"a", "b", "c"}}}}},
      {{"db", "load"}, {{"RunDbLoad", {"", false}}}},
      {{"db", "load", "backup-1", "-y"}, {{"RunDbLoad", {"backup-1", true}}}},
      {{"db", "wipe", "--yes"}, {{"RunDbWipe", {true}}}},
      {{"db", "backup"}, {{"RunDbBackup", {""}}}},
      // proxies create: the body map with defaults; "port" only when given.
      {{"proxies", "create", "--domain", "app.example.com", "--target", "http://localhost:3000"},
       {{"RunProxiesCreate", {ProxyBody({}), kNoApi, false}}}},
      {{"proxies", "create", "-d", "app.example.com", "-t", "http://localhost:3000", "--port", "0",
        "--verify-tls=false", "-y", "tcp", "--follow-redirects"},
       {{"RunProxiesCreate",
         {ProxyBody({{"port", 0}, {"verifyTls", false}, {"type", "tcp"}, {"followRedirects", true}}), kNoApi, false}}}},
      // Group flags between group and subcommand reach the action.
      {{"proxies", "--api-url", "https://10.0.0.1:8585", "--api-token", "tok", "list"},
       {{"RunProxiesList", {{{"token", "tok"}, {"url", "https://10.0.0.1:8585"}}, "", -1, false, 0, 0, 0}}}},
      {{"proxies", "list", "--port", "0", "--type", "http", "--page", "2"},
       {{"RunProxiesList", {kNoApi, "http", 0, false, 2, 0, 0}}}},
      {{"proxies", "list", "--port", "443"}, {{"RunProxiesList", {kNoApi, "", 443, false, 0, 0, 0}}}},
      // proxies update: only what was given.
      {{"proxies", "update", "--domain", "app.example.com"},
       {{"RunProxiesUpdate", {"app.example.com", json::object(), kNoApi, false}}}},
      {{"proxies", "update", "-domain", "a.example.com", "-verify-tls=false", "-enforce-https"},
       {{"RunProxiesUpdate", {"a.example.com", {{"verifyTls", false}, {"enforceHttps", true}}, kNoApi, false}}}},
      {{"proxies", "update", "-d", "a.example.com", "--new-domain", "b.example.com", "--port", "8080",
        "--enforce-https", "--preserve-host=false"},
       {{"RunProxiesUpdate",
         {"a.example.com",
          {{"domain", "b.example.com"}, {"port", 8080}, {"enforceHttps", true}, {"preserveHost", false}},
          kNoApi,
          false}}}},
      {{"proxies", "delete", "*.example.com", "-w"}, {{"RunProxiesDelete", {{"*.example.com"}, true, kNoApi}}}},
      {{"proxies", "metrics", "p1"},
       {{"RunProxiesMetrics",
         {{{"command", "proxies metrics"}, {"args", {"p1"}}, {"api-token", ""}, {"api-url", ""}, {"json", false}}}}}},
      // Log endpoints.
      {{"proxies", "logs"},
       {{"ParseLogFilters",
         {{{"command", "proxies logs"}, {"args", json::array()}, {"api-token", ""}, {"api-url", ""}, {"json", false}}}},
        {"FetchLogs", {"/v2/proxies/logs", kNoApi, 0, 1000, false, kNoFilters}}}},
      {{"dns", "logs", "example.com", "--live", "--search", "NXDOMAIN", "--offset", "5", "--limit", "10"},
       {{"ParseLogFilters",
         {{{"command", "dns logs"}, {"args", {"example.com"}}, {"api-token", ""}, {"api-url", ""}, {"json", false}}}},
        {"FetchLogs",
         {"/v2/dns/example.com/logs/tail",
          kNoApi,
          5,
          10,
          true,
          {{"search", "NXDOMAIN"}, {"ip", ""}, {"startAt", ""}, {"endAt", ""}}}}}},
      {{"dns", "logs", "--start-at", "2026-01-02T03:04:05Z", "--end-at", "2026-01-02T03:04:05Z"},
       {{"ParseLogFilters",
         {{{"command", "dns logs"}, {"args", json::array()}, {"api-token", ""}, {"api-url", ""}, {"json", false}}}},
        {"FetchLogs",
         {"/v2/dns/logs",
          kNoApi,
          0,
          1000,
          false,
          {{"search", ""}, {"ip", ""}, {"startAt", "2026-01-02T03:04:05Z"}, {"endAt", "2026-01-02T03:04:05Z"}}}}}},
      {{"servers", "logs", "self", "--type", "  DNS ", "--id", "example.com", "--live"},
       {{"ParseLogFilters",
         {{{"command", "servers logs"}, {"args", {"self"}}, {"api-token", ""}, {"api-url", ""}, {"json", false}}}},
        {"ServerLogsEndpoint", {"self", "dns", "example.com", ""}},
        {"FetchLogs", {"/v2/servers/self/logs?id=example.com&type=dns", kNoApi, 0, 1000, true, kNoFilters}}}},
      {{"servers", "logs", "node 1", "--type", " ", "--instance", "i1"},
       {{"ParseLogFilters",
         {{{"command", "servers logs"}, {"args", {"node 1"}}, {"api-token", ""}, {"api-url", ""}, {"json", false}}}},
        {"ServerLogsEndpoint", {"node 1", "stdout", "", "i1"}},
        {"FetchLogs", {"/v2/servers/node%201/logs?instanceId=i1&type=stdout", kNoApi, 0, 1000, false, kNoFilters}}}},
      // servers
      {{"servers", "update", "self", "--name", "local"},
       {{"RunServersUpdate", {"self", {{"name", "local"}}, kNoApi, false}}}},
      {{"servers", "update", "self", "--domain", ""},
       {{"RunServersUpdate", {"self", {{"domain", ""}}, kNoApi, false}}}},
      {{"servers", "metrics", "self", "-w", "1h"}, {{"RunServersMetrics", {"self", "1h", kNoApi, false}}}},
      {{"servers", "list"}, {{"RunServersList", {kNoApi, false}}}},
      // JSON mode before or after the command name, any depth; "JSON" is not JSON mode.
      {{"--log-format", "json", "dns", "get", "example.com"}, {{"RunDnsGet", {"example.com", kNoApi, true}}}},
      {{"dns", "get", "example.com", "--log-format", "json"}, {{"RunDnsGet", {"example.com", kNoApi, true}}}},
      {{"dns", "--log-format=json", "get", "example.com"}, {{"RunDnsGet", {"example.com", kNoApi, true}}}},
      {{"--log-format", "JSON", "dns", "get", "example.com"}, {{"RunDnsGet", {"example.com", kNoApi, false}}}},
      {{"--log-format", "json", "dns", "get", "example.com", "--log-format", "text"},
       {{"RunDnsGet", {"example.com", kNoApi, false}}}},
      {{"dns", "update", "-d", "a.example.com"}, {{"RunDnsUpdate", {"a.example.com", unset, kNoApi, false}}}},
      {{"dns", "create", "a.example.com", "b.example.com"}, {{"RunDnsCreate", {"a.example.com", kNoApi, false}}}},
      // crons: header map, given-or-not updates.
      {{"crons", "create", "--name", "backup", "--schedule", "0 2 * * *", "--interval", "86400", "--header", "A: b: c",
        "--header", "NoColon", "--header", "X:  y"},
       {{"RunCronsCreate",
         {{{"name", "backup"},
           {"schedule", "0 2 * * *"},
           {"type", "simple"},
           {"interval", 86400},
           {"enabled", true},
           {"headers", {{"A", "b: c"}, {"X", " y"}}},
           {"method", "HEAD"},
           {"url", ""},
           {"body", ""},
           {"code", ""}}}}}},
      {{"crons", "create", "-n", "n", "-s", "* * * * *", "-i", "60", "--header", "K: 1", "--header", "K: 2",
        "--enabled=false", "-t", "code"},
       {{"RunCronsCreate",
         {{{"name", "n"},
           {"schedule", "* * * * *"},
           {"type", "code"},
           {"interval", 60},
           {"enabled", false},
           {"headers", {{"K", "2"}}},
           {"method", "HEAD"},
           {"url", ""},
           {"body", ""},
           {"code", ""}}}}}},
      {{"crons", "update", "c1"},
       {{"RunCronsUpdate",
         {"c1",
          {{"name", unset},
           {"schedule", unset},
           {"interval", unset},
           {"enabled", unset},
           {"headers", unset},
           {"method", unset},
           {"url", unset},
           {"body", unset},
           {"code", unset}}}}}},
      {{"crons", "update", "c1", "--enabled=false", "--interval", "0", "--header", "A: 1"},
       {{"RunCronsUpdate",
         {"c1",
          {{"name", unset},
           {"schedule", unset},
           {"interval", 0},
           {"enabled", false},
           {"headers", {{"A", "1"}}},
           {"method", unset},
           {"url", unset},
           {"body", unset},
           {"code", unset}}}}}},
      {{"crons", "executions", "get", "c1", "e1"}, {{"RunCronsExecutionsGet", {"c1", "e1"}}}},
      {{"crons", "delete", "a", "b"}, {{"RunCronsDelete", json::array({json::array({"a", "b"})})}}},
      {{"crons", "list", "--page", "2", "--limit", "5"}, {{"RunCronsList", {2, 0, 5}}}},
      // serverlets
      {{"serverlets", "logs", "my-app"}, {{"RunServerletsLogs", {"my-app", "", false}}}},
      {{"serverlets", "logs", "my-app", "instance-abc123"},
       {{"RunServerletsLogs", {"my-app", "instance-abc123", false}}}},
      {{"serverlets", "create", "--name", "api", "--image", "nginx:latest", "--min", "2", "--max", "5", "-e", "A=1",
        "-e", "B=2"},
       {{"RunServerletsCreate",
         {{{"name", "api"},
           {"image", "nginx:latest"},
           {"min", 2},
           {"max", 5},
           {"cpu", 500},
           {"ram", 512},
           {"scalingCpu", 75},
           {"scalingRam", 75},
           {"runtime", "runsc"},
           {"env", {"A=1", "B=2"}}},
          false}}}},
      {{"serverlets", "update", "my-app", "--min-instances", "0"},
       {{"RunServerletsUpdate",
         {"my-app",
          {{"name", unset},
           {"image", unset},
           {"min", 0},
           {"max", unset},
           {"cpu", unset},
           {"ram", unset},
           {"scalingCpu", unset},
           {"scalingRam", unset},
           {"runtime", unset},
           {"env", unset}},
          false}}}},
      {{"serverlets", "metrics", "my-app"}, {{"RunServerletsMetrics", {"my-app", "", "1min", false}}}},
      {{"serverlets", "delete", "test-*", "-w"}, {{"RunServerletsDelete", {{"test-*"}, true}}}},
      // api-tokens, certs, volumes, networks, cloud
      {{"api-tokens", "update", "--Id", "t1", "--expires-at", ""},
       {{"RunApiTokensUpdate", {"t1", unset, unset, "", kNoApi}}}},
      {{"api-tokens", "create", "-n", "ci", "-t", "read"}, {{"RunApiTokensCreate", {"ci", "read", "", kNoApi}}}},
      {{"api-tokens", "create-master"}, {{"RunApiTokensCreateMaster", json::array()}}},
      {{"certs", "update", "-i", "c1", "--key", "K"}, {{"RunCertsUpdate", {"c1", unset, unset, "K", kNoApi}}}},
      {{"volumes", "create", "data", "--size", "100"}, {{"RunVolumesCreate", {"data", "local", 100, kNoApi}}}},
      {{"networks", "list", "--offset", "3"}, {{"RunNetworksList", {kNoApi, 0, 3, 0}}}},
      {{"cloud", "join", "join-token", "--api-url", "https://cloud.example.com"},
       {{"RunCloudJoin",
         {{{"command", "cloud join"},
           {"args", {"join-token"}},
           {"api-token", ""},
           {"api-url", "https://cloud.example.com"},
           {"json", false}}}}}},
      // Positional arguments beyond those a command uses are ignored.
      {{"volumes", "get", "v1", "v2"}, {{"RunVolumesGet", {"v1", kNoApi}}}},
      // Every other leaf reaches its own function with its values in order
      // (distinct numbers, so a swapped page/offset/limit shows).
      {{"api-tokens", "--api-token", "t", "--api-url", "https://h:1", "list", "--page", "1", "--offset", "2", "--limit",
        "3"},
       {{"RunApiTokensList", {{{"token", "t"}, {"url", "https://h:1"}}, 1, 2, 3}}}},
      {{"api-tokens", "get", "t1"}, {{"RunApiTokensGet", {"t1", kNoApi}}}},
      {{"api-tokens", "delete", "t1"}, {{"RunApiTokensDelete", {"t1", kNoApi}}}},
      {{"certs", "--api-token", "t", "create", "-n", "c", "-c", "CERT", "-k", "KEY"},
       {{"RunCertsCreate", {"c", "CERT", "KEY", {{"token", "t"}, {"url", ""}}}}}},
      {{"certs", "list", "--page", "4", "--offset", "5", "--limit", "6"}, {{"RunCertsList", {kNoApi, 4, 5, 6}}}},
      {{"certs", "get", "c1"}, {{"RunCertsGet", {"c1", kNoApi}}}},
      {{"certs", "delete", "c1", "c2"}, {{"RunCertsDelete", {{"c1", "c2"}, false, kNoApi}}}},
      {{"certs", "renew", "a.example.com"}, {{"RunCertsRenew", {"a.example.com", kNoApi}}}},
      {{"certs", "revoke", "a.example.com"}, {{"RunCertsRevoke", {"a.example.com", kNoApi}}}},
      {{"cloud", "status"},
       {{"RunCloudStatus",
         {{{"command", "cloud status"},
           {"args", json::array()},
           {"api-token", ""},
           {"api-url", ""},
           {"json", false}}}}}},
      {{"cloud", "leave", "--log-format", "json"},
       {{"RunCloudLeave",
         {{{"command", "cloud leave"}, {"args", json::array()}, {"api-token", ""}, {"api-url", ""}, {"json", true}}}}}},
      {{"crons", "get", "c1"}, {{"RunCronsGet", {"c1"}}}},
      {{"crons", "enable", "c1"}, {{"RunCronsEnable", {"c1"}}}},
      {{"crons", "disable", "c1"}, {{"RunCronsDisable", {"c1"}}}},
      {{"crons", "trigger", "c1"}, {{"RunCronsTrigger", {"c1"}}}},
      {{"crons", "executions", "list", "c1"}, {{"RunCronsExecutionsList", {"c1"}}}},
      {{"db", "status"}, {{"RunDbStatus", json::array()}}},
      {{"db", "size"}, {{"RunDbSize", json::array()}}},
      {{"db", "exists", "/k"}, {{"RunDbExists", {"/k"}}}},
      {{"db", "ttl", "/k"}, {{"RunDbTtl", {"/k"}}}},
      {{"dns", "list", "--page", "7", "--offset", "8", "--limit", "9", "--log-format", "json"},
       {{"RunDnsList", {kNoApi, true, 7, 8, 9}}}},
      {{"dns", "list-records", "a.example.com"}, {{"RunDnsListRecords", {"a.example.com", kNoApi, false}}}},
      {{"dns", "delete", "*.example.com", "--wild"}, {{"RunDnsDelete", {{"*.example.com"}, true, kNoApi}}}},
      {{"dns", "--api-url", "https://h:2", "metrics", "a.example.com"},
       {{"RunDnsMetrics",
         {{{"command", "dns metrics"},
           {"args", {"a.example.com"}},
           {"api-token", ""},
           {"api-url", "https://h:2"},
           {"json", false}}}}}},
      {{"networks", "create", "n1"}, {{"RunNetworksCreate", {"n1", kNoApi}}}},
      {{"networks", "get", "n1"}, {{"RunNetworksGet", {"n1", kNoApi}}}},
      {{"networks", "delete", "test-*", "-w"}, {{"RunNetworksDelete", {{"test-*"}, true, kNoApi}}}},
      {{"proxies", "get", "p1", "--log-format", "json"}, {{"RunProxiesGet", {"p1", kNoApi, true}}}},
      {{"serverlets", "list", "--page", "1", "--offset", "2", "--limit", "3"},
       {{"RunServerletsList", {false, 1, 2, 3}}}},
      {{"serverlets", "get", "s1"}, {{"RunServerletsGet", {"s1", false}}}},
      {{"serverlets", "start", "s1"}, {{"RunServerletsStart", {"s1", false}}}},
      {{"serverlets", "stop", "s1"}, {{"RunServerletsStop", {"s1", false}}}},
      {{"serverlets", "restart", "s1", "--log-format", "json"}, {{"RunServerletsRestart", {"s1", true}}}},
      {{"serverlets", "metrics", "s1", "-i", "i1", "-w", "5min"},
       {{"RunServerletsMetrics", {"s1", "i1", "5min", false}}}},
      {{"servers", "get", "self"}, {{"RunServersGet", {"self", kNoApi, false}}}},
      {{"volumes", "list", "--page", "4", "--offset", "5", "--limit", "6"}, {{"RunVolumesList", {kNoApi, 4, 5, 6}}}},
      {{"volumes", "delete", "data-*", "-w"}, {{"RunVolumesDelete", {{"data-*"}, true, kNoApi}}}},
      {{"volumes", "metrics", "v1"}, {{"RunVolumesMetrics", {"v1", kNoApi}}}},
  };
  // Runs every row on its own and compares its calls as a whole.
  for (const auto& c : cases) {
    // The arguments joined with spaces, used only to show in a failure message which row it was.
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    RunResult r = RunArgs(c.argv);
    // Fatal, unlike the comparison below: a row that is rejected ends the test at once and shows
    // the error of the command line. The message is only evaluated when the check fails, so
    // error() is not called on a success.
    ASSERT_TRUE(r.status.has_value()) << line << ": " << r.status.error().message();
    // The recorded calls are turned into the same pair type the table uses, so that one comparison
    // covers number, order, names and arguments, and a mismatch prints both lists.
    std::vector<std::pair<std::string, json>> got;
    for (const auto& call : r.calls) got.emplace_back(call.name, call.args);
    // Not fatal, so one run of the test reports all rows whose calls differ.
    EXPECT_EQ(got, c.calls) << line;
  }
}

// The token may come from TOLVU_API_TOKEN, and a flag on the command line overrides it. Both runs
// happen while the variable is set.
TEST(CommandActions, ApiTokenFromEnvironment) {
  ::setenv("TOLVU_API_TOKEN", "from-env", 1);
  // The variable must be unset again before any ASSERT below, because a failing ASSERT returns
  // from the test at once. A variable left behind would put a token into the calls of later tests
  // in this process, where kNoApi expects none.
  RunResult env_only = RunArgs({"networks", "get", "n1"});
  // The flag stands between the group and its subcommand, where the group's own flags belong.
  RunResult flag_wins = RunArgs({"networks", "--api-token", "from-flag", "get", "n1"});
  ::unsetenv("TOLVU_API_TOKEN");
  // Fatal, because the next line indexes the first call.
  ASSERT_EQ(env_only.calls.size(), 1u);
  // RunNetworksGet records the network ID at index 0 and the API settings at index 1.
  EXPECT_EQ(env_only.calls[0].args[1]["token"], "from-env");
  ASSERT_EQ(flag_wins.calls.size(), 1u);
  EXPECT_EQ(flag_wins.calls[0].args[1]["token"], "from-flag");
}

// One row of the failure table. No calls are listed, since the test applies the same rule about
// them to every row.
struct ErrorCase {
  std::vector<std::string> argv;
  // Compared in full, including the example that follows the blank line, so changing a help text
  // means changing its row here.
  std::string message;
};

// A command line with a missing argument or a bad flag must fail with its exact message before any
// work is started. That matters most for commands such as delete, where a call made before the
// check could not be taken back.
TEST(CommandActions, ArgumentAndFlagErrorsCallNothing) {
  // Rows worth knowing when adding others: missing required flags are reported together, so
  // "proxies create" names domain and target in one message, and with --target given the text
  // switches to the singular. An undefined flag is quoted as it was typed, --api-url or -w, while
  // a bad value names the flag with a single dash, so --wild=maybe is reported as -wild. In the
  // last row the end lies a day before the start; equal times are accepted, as the success table
  // shows.
  const std::vector<ErrorCase> cases = {
      {{"api-tokens", "get"}, "token ID required\n\nExample: tolvu api-tokens get my-token"},
      {{"api-tokens", "delete"}, "token Id required"},
      {{"certs", "get"}, "certificate ID required\n\nExample: tolvu certs get my-cert"},
      {{"certs", "delete"}, "at least one certificate ID required"},
      {{"certs", "renew"}, "certificate domain required\n\nExample: tolvu certs renew example.com"},
      {{"certs", "revoke"}, "certificate domain required\n\nExample: tolvu certs revoke example.com"},
      {{"crons", "get"}, "cron ID required\n\nExample: tolvu crons get my-cron"},
      {{"crons", "update"}, "cron ID required\n\nExample: tolvu crons update my-cron --name updated-cron"},
      {{"crons", "delete"}, "at least one cron ID required"},
      {{"crons", "enable"}, "cron ID required\n\nExample: tolvu crons enable my-cron"},
      {{"crons", "disable"}, "cron ID required\n\nExample: tolvu crons disable my-cron"},
      {{"crons", "trigger"}, "cron ID required\n\nExample: tolvu crons trigger my-cron"},
      {{"crons", "executions", "list"}, "cron ID required\n\nExample: tolvu crons executions list my-cron"},
      {{"crons", "executions", "get", "c1"},
       "cron ID and execution ID required\n\nExample: tolvu crons executions get my-cron exec-abc123"},
      {{"db", "exists"}, "key required\n\nExample: tolvu db exists my-key"},
      {{"db", "ttl"}, "key required\n\nExample: tolvu db ttl my-key"},
      {{"db", "delete"}, "at least one key required"},
      {{"db", "get"}, "key required\n\nExample: tolvu db get my-key"},
      {{"db", "set", "k"}, "key and value required\n\nExample: tolvu db set my-key my-value"},
      {{"dns", "create"}, "domain name required\n\nExample: tolvu dns create example.com"},
      {{"dns", "list-records"}, "domain name required\n\nExample: tolvu dns list-records example.com"},
      {{"dns", "get"}, "domain name required\n\nExample: tolvu dns get example.com"},
      {{"dns", "delete"}, "at least one domain name required"},
      {{"dns", "metrics"}, "domain name required"},
      {{"networks", "create"}, "network name required\n\nExample: tolvu networks create my-network"},
      {{"networks", "get"}, "network ID required\n\nExample: tolvu networks get my-network"},
      {{"networks", "delete"}, "at least one network ID required"},
      {{"proxies", "get"}, "proxy ID required\n\nExample: tolvu proxies get my-proxy"},
      {{"proxies", "delete"}, "at least one proxy ID required"},
      {{"proxies", "metrics"}, "proxy ID required"},
      {{"serverlets", "get"}, "serverlet ID required\n\nExample: tolvu serverlets get my-app"},
      {{"serverlets", "update"},
       "serverlet ID required\n\nExample: tolvu serverlets update my-app --image nginx:latest"},
      {{"serverlets", "delete"}, "at least one serverlet ID required"},
      {{"serverlets", "start"}, "serverlet ID required\n\nExample: tolvu serverlets start my-app"},
      {{"serverlets", "stop"}, "serverlet ID required\n\nExample: tolvu serverlets stop my-app"},
      {{"serverlets", "restart"}, "serverlet ID required\n\nExample: tolvu serverlets restart my-app"},
      {{"serverlets", "logs"}, "serverlet ID required\n\nExample: tolvu serverlets logs my-app"},
      {{"serverlets", "metrics"}, "serverlet ID required\n\nExample: tolvu serverlets metrics my-app"},
      {{"servers", "get"}, "server ID or name required\n\nExample: tolvu servers get self"},
      {{"servers", "update"}, "server ID or name required\n\nExample: tolvu servers update self --name local"},
      {{"servers", "metrics"}, "server ID or name required\n\nExample: tolvu servers metrics self"},
      {{"servers", "logs"}, "server ID or name required\n\nExample: tolvu servers logs self"},
      {{"volumes", "create"}, "volume name required\n\nExample: tolvu volumes create my-volume"},
      {{"volumes", "get"}, "volume name required\n\nExample: tolvu volumes get my-volume"},
      {{"volumes", "delete"}, "at least one volume name required"},
      {{"volumes", "metrics"}, "volume name required\n\nExample: tolvu volumes metrics my-volume"},
      // servers update with nothing to change.
      {{"servers", "update", "self"}, "at least one of --name or --domain is required"},
      // Required flags are checked before the action.
      {{"proxies", "create"}, "Required flags \"domain, target\" not set"},
      {{"proxies", "create", "--target", "http://localhost:3000"}, "Required flag \"domain\" not set"},
      {{"proxies", "update"}, "Required flag \"domain\" not set"},
      {{"crons", "create", "--name", "n"}, "Required flags \"schedule, interval\" not set"},
      {{"api-tokens", "update"}, "Required flag \"Id\" not set"},
      // Group flags after the subcommand are not the subcommand's; crons delete has no -w.
      {{"proxies", "list", "--api-url", "https://x"}, "flag provided but not defined: --api-url"},
      {{"crons", "delete", "c1", "-w"}, "flag provided but not defined: -w"},
      {{"db", "list", "--page", "two"}, "invalid value \"two\" for flag -page: parse error"},
      {{"proxies", "delete", "p", "--wild=maybe"}, "invalid boolean value \"maybe\" for -wild: parse error"},
      {{"dns", "logs", "--start-at", "2026-01-02T03:04:05Z", "--end-at", "2026-01-01T00:00:00Z"},
       "--end-at must be the same as or after --start-at"},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, as in the success table.
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    RunResult r = RunArgs(c.argv);
    // Fatal, since the next line reads the error, which exists only if the run failed.
    ASSERT_FALSE(r.status.has_value()) << line;
    EXPECT_EQ(r.status.error().message(), c.message) << line;
    // ParseLogFilters is tolerated because the log commands record it ahead of the fetch, so a run
    // that fails on its time range may already hold it. A call to anything else means that the
    // command went on despite the error.
    for (const auto& call : r.calls) EXPECT_TRUE(call.name == "ParseLogFilters") << line << " called " << call.name;
  }
}

// A time that cannot be parsed must be reported with the name of the flag it came from. Each flag
// is tried without the other, so neither depends on its counterpart being present.
TEST(CommandActions, BadLogTimesAreReported) {
  // Not a timestamp at all, as opposed to the second value below, which has the right shape but
  // names month 13.
  RunResult r = RunArgs({"proxies", "logs", "--start-at", "yesterday"});
  ASSERT_FALSE(r.status.has_value());
  // rfind with position 0 only matches at the start of the text. What follows the prefix is the
  // detail of the parse failure, which this test leaves open.
  EXPECT_EQ(r.status.error().message().rfind("invalid --start-at: ", 0), 0u) << r.status.error().message();
  // The result is assigned anew, so the checks that follow see only this second run.
  r = RunArgs({"dns", "logs", "--end-at", "2026-13-01T00:00:00Z"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message().rfind("invalid --end-at: ", 0), 0u) << r.status.error().message();
}

// An unknown word is an error with its own exit code, which lets a script tell a mistyped command
// from one that ran and failed.
TEST(CommandActions, UnknownCommandsCarryExitCodeThree) {
  // The unknown word appears at the top level, inside a group, inside a nested group and as an
  // argument of help, and the outcome has to be the same in all four places. The first element
  // spells out its type because the element type of the list is deduced from it; the bare braces
  // after it could not supply one.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"nope"}, {"db", "nope"}, {"crons", "executions", "nope"}, {"help", "nope"}}) {
    // A group name alone does not count as a match: "db nope" finds the group but no subcommand,
    // and must not fall back to some action of the group.
    RunResult r = RunArgs(argv);
    ASSERT_FALSE(r.status.has_value()) << argv.back();
    // The kind says that the error carries an exit status, which gives the code checked next its
    // meaning.
    EXPECT_TRUE(r.status.error().Is(ErrorKind::kExitStatus));
    EXPECT_EQ(r.status.error().code(), 3);
    // Only the unknown word is quoted, not the path to it: "crons executions nope" gives the same
    // text as "nope" alone.
    EXPECT_EQ(r.status.error().message(), "No help topic for 'nope'");
    // Stricter than the check in the failure table: here not even ParseLogFilters may have been
    // recorded, as no command was found.
    EXPECT_TRUE(r.calls.empty());
  }
}

}  // namespace
}  // namespace tolvu::cli
