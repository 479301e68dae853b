// The application record, the shared flag sets, the flat daemon and system
// commands, and the db, servers and cloud groups.

#include "cli/command_tree.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "cli/daemon_commands.hpp"
#include "cli/install_commands.hpp"
#include "foundation/build_info.hpp"
#include "foundation/strings.hpp"

namespace tolvu::cli {

FlagSpec StringFlag(std::string name, std::string usage, std::string def, std::vector<std::string> aliases) {
  FlagSpec f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  f.aliases = std::move(aliases);
  f.kind = FlagKind::String;
  return f;
}

FlagSpec BoolFlag(std::string name, std::string usage, bool def, std::vector<std::string> aliases) {
  FlagSpec f = StringFlag(std::move(name), std::move(usage), def ? "true" : "false", std::move(aliases));
  f.kind = FlagKind::Bool;
  return f;
}

FlagSpec IntFlag(std::string name, std::string usage, int64_t def, std::vector<std::string> aliases) {
  FlagSpec f = StringFlag(std::move(name), std::move(usage), std::to_string(def), std::move(aliases));
  f.kind = FlagKind::Int;
  return f;
}

FlagSpec Int64Flag(std::string name, std::string usage, int64_t def, std::vector<std::string> aliases) {
  FlagSpec f = IntFlag(std::move(name), std::move(usage), def, std::move(aliases));
  f.kind = FlagKind::Int64;
  return f;
}

FlagSpec ListFlag(std::string name, std::string usage, std::vector<std::string> aliases) {
  FlagSpec f = StringFlag(std::move(name), std::move(usage), "", std::move(aliases));
  f.kind = FlagKind::StringList;
  return f;
}

FlagSpec Required(FlagSpec f) {
  f.required = true;
  return f;
}

FlagSpec LogFormatFlag() {
  FlagSpec f = StringFlag("log-format", "Output format: text or json (default: text)", "text");
  f.env = "LOG_FORMAT";
  f.inherited = true;
  return f;
}

std::vector<FlagSpec> ApiConnectionFlags() {
  FlagSpec token = StringFlag("api-token", "Tolvu API Token for authentication");
  // Lets the token stay out of the process list.
  token.env = "TOLVU_API_TOKEN";
  return {token, StringFlag("api-url", "Tolvu API URL (defaults to local Unix socket)")};
}

std::vector<FlagSpec> PaginationFlags() {
  return {
      IntFlag("page", "Page number (1-based). Uses a default page size of 50 when limit is omitted."),
      IntFlag("offset", "Zero-based offset into the full result set."),
      IntFlag("limit", "Maximum number of items to return (0 returns all remaining items)."),
  };
}

std::vector<FlagSpec> LogQueryFlags() {
  return {
      IntFlag("offset", "Number of log lines to skip"),
      IntFlag("limit", "Maximum number of log lines to return", 1000),
      BoolFlag("live", "Keep polling for new log lines until Ctrl+C"),
      StringFlag("search", "Filter log lines containing this text"),
      StringFlag("ip", "Filter log lines containing this IP address"),
      StringFlag("start-at", "Only include log lines at or after this ISO 8601 time"),
      StringFlag("end-at", "Only include log lines at or before this ISO 8601 time"),
  };
}

Status NeedArgs(const CommandContext& ctx, size_t n, const char* message) {
  if (ctx.Args().size() < n) return Fail(message);
  return Ok();
}

ApiTarget ApiTargetOf(const CommandContext& ctx) { return {ctx.String("api-token"), ctx.String("api-url")}; }

CommandSpec Leaf(std::string name, std::string usage, Action action, std::vector<FlagSpec> flags,
                 std::vector<std::string> usage_text, bool takes_args) {
  CommandSpec c;
  c.name = std::move(name);
  c.usage = std::move(usage);
  c.action = std::move(action);
  c.flags = std::move(flags);
  c.usage_text = std::move(usage_text);
  c.takes_args = takes_args;
  return c;
}

namespace {

CommandSpec DbGroup(ResourceCommands& rc) {
  CommandSpec g;
  g.name = "db";
  g.usage = "Manage Tolvu's internal database";
  auto yes = [] { return BoolFlag("yes", "Skip confirmation prompt", false, {"y"}); };
  g.subcommands = {
      Leaf("status", "Show database statistics", [&rc](const CommandContext&) { return rc.RunDbStatus(); }),
      Leaf("size", "Show current database size", [&rc](const CommandContext&) { return rc.RunDbSize(); }),
      Leaf(
          "exists", "Check if a key exists",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "key required\n\nExample: tolvu db exists my-key"); !s) return s;
            return rc.RunDbExists(ctx.FirstArg());
          },
          {}, {"tolvu db exists my-key"}, true),
      Leaf(
          "ttl", "Get remaining TTL for a key",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "key required\n\nExample: tolvu db ttl my-key"); !s) return s;
            return rc.RunDbTtl(ctx.FirstArg());
          },
          {}, {"tolvu db ttl my-key"}, true),
      Leaf(
          "delete", "Delete one or more keys",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "at least one key required"); !s) return s;
            return rc.RunDbDelete(ctx.Args());
          },
          {}, {}, true),
      Leaf(
          "get", "Retrieve a value from the database",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "key required\n\nExample: tolvu db get my-key"); !s) return s;
            return rc.RunDbGet(ctx.FirstArg());
          },
          {}, {"tolvu db get my-key"}, true),
      Leaf(
          "set", "Store a value in the database",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 2, "key and value required\n\nExample: tolvu db set my-key my-value"); !s)
              return s;
            return rc.RunDbSet(ctx.FirstArg(), ctx.SecondArg(), ctx.Int("ttl"));
          },
          {Int64Flag("ttl", "Time to live in seconds (0 = never expires)", 0, {"t"})},
          {"tolvu db set my-key my-value", "tolvu db set my-key my-value --ttl 3600"}, true),
      Leaf("list", "List keys with prefix (use '/**' or no argument to list all keys)",
           [&rc](const CommandContext& ctx) -> Status {
             std::string prefix = ctx.Args().empty() ? "/**" : ctx.FirstArg();
             int64_t limit = std::max<int64_t>(0, ctx.Int("limit"));
             int64_t offset = std::max<int64_t>(0, ctx.Int("offset"));
             int64_t page = std::max<int64_t>(0, ctx.Int("page"));
             if (page > 0) {
               if (limit == 0) limit = 50;
               // A page beyond any list lands past its end rather than wrapping around.
               offset = page - 1 > INT64_MAX / limit ? INT64_MAX : (page - 1) * limit;
             }
             return rc.RunDbList(prefix, offset, limit, page);
           },
           {IntFlag("offset", "Number of keys to skip (default: 0)"),
            IntFlag("limit", "Maximum number of keys to return per page (0 returns all)"),
            IntFlag("page", "Page number (1-based, overrides offset)")},
           {"tolvu db list", "tolvu db list /proxies", "tolvu db list /proxies --offset 10 --limit 20",
            "tolvu db list /proxies --page 2"}),
      Leaf("backup", "Create a database backup",
           [&rc](const CommandContext& ctx) { return rc.RunDbBackup(ctx.FirstArg()); }),
      Leaf("load", "Load a database backup (if no name specified, loads the most recent backup)",
           [&rc](const CommandContext& ctx) { return rc.RunDbLoad(ctx.FirstArg(), ctx.Bool("yes")); }, {yes()}),
      Leaf("wipe", "Wipe the entire database",
           [&rc](const CommandContext& ctx) { return rc.RunDbWipe(ctx.Bool("yes")); }, {yes()}),
  };
  return g;
}

std::string TrimLower(std::string_view s) { return AsciiLower(Trim(s)); }

CommandSpec ServersGroup(ResourceCommands& rc) {
  CommandSpec g;
  g.name = "servers";
  g.usage = "Manage servers in cluster";
  g.flags = ApiConnectionFlags();
  std::vector<FlagSpec> log_flags = {
      StringFlag("type", "Log source: stdout, stderr, dns, proxy, or serverlet", "stdout"),
      StringFlag("id", "Optional log source Id (dns zone, proxy, or serverlet)"),
      StringFlag("instance", "Optional serverlet instance Id when type is serverlet"),
  };
  for (auto& f : LogQueryFlags()) log_flags.push_back(f);
  g.subcommands = {
      Leaf("list", "List all servers in the cluster",
           [&rc](const CommandContext& ctx) { return rc.RunServersList(ApiTargetOf(ctx), ctx.JsonMode()); }, {},
           {"tolvu servers list"}),
      Leaf(
          "get", "Get a server's state",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "server ID or name required\n\nExample: tolvu servers get self"); !s)
              return s;
            return rc.RunServersGet(ctx.FirstArg(), ApiTargetOf(ctx), ctx.JsonMode());
          },
          {}, {"tolvu servers get self", "tolvu servers get <server-id-or-name>"}, true),
      Leaf(
          "update", "Update a server's name and/or domain",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s =
                    NeedArgs(ctx, 1, "server ID or name required\n\nExample: tolvu servers update self --name local");
                !s)
              return s;
            JsonValue updates = JsonValue::object();
            if (ctx.IsSet("name")) updates["name"] = ctx.String("name");
            if (ctx.IsSet("domain")) updates["domain"] = ctx.String("domain");
            if (updates.empty()) return Fail("at least one of --name or --domain is required");
            return rc.RunServersUpdate(ctx.FirstArg(), updates, ApiTargetOf(ctx), ctx.JsonMode());
          },
          {StringFlag("name", "New server name"), StringFlag("domain", "New server domain")},
          {"tolvu servers update self --name local", "tolvu servers update self --domain node1.example.com"}, true),
      Leaf(
          "metrics", "Get metrics for a server (CPU, RAM, disk, IO, network)",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "server ID or name required\n\nExample: tolvu servers metrics self"); !s)
              return s;
            return rc.RunServersMetrics(ctx.FirstArg(), ctx.String("window"), ApiTargetOf(ctx), ctx.JsonMode());
          },
          {StringFlag("window", "Time window for metrics: 30s, 1h, 7d, 30d (default: all windows)", "", {"w"})},
          {"tolvu servers metrics self", "tolvu servers metrics <server-id-or-name> --window 1h"}, true),
      Leaf(
          "logs", "Stream server logs (daemon, DNS, proxy, or serverlet)",
          [&rc](const CommandContext& ctx) -> Status {
            if (auto s = NeedArgs(ctx, 1, "server ID or name required\n\nExample: tolvu servers logs self"); !s)
              return s;
            std::string type = TrimLower(ctx.String("type"));
            if (type.empty()) type = "stdout";
            auto filters = rc.ParseLogFilters(ctx);
            if (!filters) return Fail(filters.error());
            auto endpoint = rc.ServerLogsEndpoint(ctx.FirstArg(), type, ctx.String("id"), ctx.String("instance"));
            if (!endpoint) return Fail(endpoint.error());
            return rc.FetchLogs(*endpoint, ApiTargetOf(ctx), ctx.Int("offset"), ctx.Int("limit"), ctx.Bool("live"),
                                *filters);
          },
          log_flags,
          {"tolvu servers logs self", "tolvu servers logs self --type dns --id example.com",
           "tolvu servers logs self --type serverlet --id my-app --instance instance-abc123"},
          true),
  };
  return g;
}

CommandSpec CloudGroup(ResourceCommands& rc) {
  CommandSpec g;
  g.name = "cloud";
  g.usage = "Manage Molvex Cloud integration";
  CommandSpec join =
      Leaf("join", "Join a cloud cluster", [&rc](const CommandContext& ctx) { return rc.RunCloudJoin(ctx); },
           {StringFlag("api-url", "Cloud API URL (e.g., https://api.molvex.cloud)")});
  join.args_usage = "<token>";
  g.subcommands = {
      join,
      Leaf("status", "Display current cloud cluster status",
           [&rc](const CommandContext& ctx) { return rc.RunCloudStatus(ctx); }),
      Leaf("leave", "Leave the cloud cluster", [&rc](const CommandContext& ctx) { return rc.RunCloudLeave(ctx); }),
  };
  return g;
}

}  // namespace

std::vector<CommandSpec> TopLevelCommands(ResourceCommands& rc) {
  CommandSpec upgrade =
      Leaf("upgrade", "Upgrade Tolvu to a specific version or the latest", RunUpgradeCommand, {}, {}, true);
  upgrade.args_usage = "[version]";
  return {
      Leaf("start", "Start the Tolvu server", RunStartCommand,
           {BoolFlag("daemonize", "Start server as a background daemon", false, {"d"}),
            StringFlag("version", "Version indicator")}),
      Leaf("stop", "Stop the Tolvu server daemon", RunStopCommand),
      Leaf("restart", "Restart the Tolvu server daemon", RunRestartCommand),
      Leaf("reload", "Reload the Tolvu server and configuration without downtime", RunReloadCommand),
      Leaf("status", "Show the status of the Tolvu server daemon", RunStatusCommand,
           {IntFlag("lines", "Number of log lines to display", 10, {"l"})}),
      ServersGroup(rc),
      Leaf("enable", "Enable Tolvu server autostart on system boot", RunEnableCommand),
      Leaf("disable", "Disable Tolvu server autostart on system boot", RunDisableCommand),
      DbGroup(rc),
      ApiTokensGroup(rc),
      ProxiesGroup(rc),
      CertsGroup(rc),
      DnsGroup(rc),
      CloudGroup(rc),
      VolumesGroup(rc),
      NetworksGroup(rc),
      ServerletsGroup(rc),
      CronsGroup(rc),
      upgrade,
      Leaf("license", "Display the Tolvu license", RunLicenseCommand),
      Leaf("versions", "Display available Tolvu versions", RunVersionsCommand),
      Leaf("version", "Print the installed version of Tolvu", RunVersionCommand),
  };
}

CommandSpec AddOutputFormatFlag(const CommandSpec& command) {
  CommandSpec copy = command;
  copy.flags.clear();
  copy.flags.push_back(LogFormatFlag());
  for (const auto& f : command.flags) copy.flags.push_back(f);
  copy.subcommands.clear();
  for (const auto& sub : command.subcommands) copy.subcommands.push_back(AddOutputFormatFlag(sub));
  return copy;
}

AppSpec NewApp(ResourceCommands& rc) {
  AppSpec app;
  app.name = BuildInfo.ProductName;
  app.usage = BuildInfo.ProductTitle;
  app.version = BuildInfo.Version;
  app.flags = {LogFormatFlag()};
  for (const auto& c : TopLevelCommands(rc)) app.commands.push_back(AddOutputFormatFlag(c));
  return app;
}

}  // namespace tolvu::cli
