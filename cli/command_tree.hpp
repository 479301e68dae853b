#pragma once
// The command tree of the client, as data, and the application record built
// from it on every run.

#include <string>
#include <vector>

#include "cli/command_spec.hpp"
#include "cli/resource_commands.hpp"

namespace tolvu::cli {

// The shared flag records.
FlagSpec LogFormatFlag();
std::vector<FlagSpec> ApiConnectionFlags();
std::vector<FlagSpec> PaginationFlags();
std::vector<FlagSpec> LogQueryFlags();

// Builders for flag records.
FlagSpec StringFlag(std::string name, std::string usage, std::string def = {}, std::vector<std::string> aliases = {});
FlagSpec BoolFlag(std::string name, std::string usage, bool def = false, std::vector<std::string> aliases = {});
FlagSpec IntFlag(std::string name, std::string usage, int64_t def = 0, std::vector<std::string> aliases = {});
FlagSpec Int64Flag(std::string name, std::string usage, int64_t def = 0, std::vector<std::string> aliases = {});
FlagSpec ListFlag(std::string name, std::string usage, std::vector<std::string> aliases = {});
FlagSpec Required(FlagSpec f);

// A command without subcommands.
CommandSpec Leaf(std::string name, std::string usage, Action action, std::vector<FlagSpec> flags = {},
                 std::vector<std::string> usage_text = {}, bool takes_args = false);

// Checks that at least n positional arguments were given.
Status NeedArgs(const CommandContext& ctx, size_t n, const char* message);
ApiTarget ApiTargetOf(const CommandContext& ctx);

// The 22 top-level commands, in order; actions call `rc`.
std::vector<CommandSpec> TopLevelCommands(ResourceCommands& rc);

// The groups of the resource commands (in resource_groups.cpp).
CommandSpec ApiTokensGroup(ResourceCommands& rc);
CommandSpec ProxiesGroup(ResourceCommands& rc);
CommandSpec CertsGroup(ResourceCommands& rc);
CommandSpec DnsGroup(ResourceCommands& rc);
CommandSpec VolumesGroup(ResourceCommands& rc);
CommandSpec NetworksGroup(ResourceCommands& rc);
CommandSpec ServerletsGroup(ResourceCommands& rc);
CommandSpec CronsGroup(ResourceCommands& rc);

// A copy of the command with the output-format flag first in its flags and
// in those of every subcommand, to any depth.
CommandSpec AddOutputFormatFlag(const CommandSpec& command);

// The application record.
AppSpec NewApp(ResourceCommands& rc);

}  // namespace tolvu::cli
