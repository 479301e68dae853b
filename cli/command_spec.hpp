#pragma once
// The command tree as plain data: command records holding flag records and
// subcommands. The command-line parser is built from these on every run.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::cli {

class CommandContext;

enum class FlagKind { String, Bool, Int, Int64, StringList };

struct FlagSpec {
  std::string name;
  std::vector<std::string> aliases;
  FlagKind kind = FlagKind::String;
  std::string default_value;  // textual default: "", "true", "0", "http" ...
  std::string usage;
  bool required = false;
  std::string env;  // environment variable read when the flag is not given
  // The value given on any command of the path counts (innermost wins), not
  // only on the command that declares it: the global output-format flag.
  bool inherited = false;
};

using Action = std::function<Status(const CommandContext&)>;

struct CommandSpec {
  std::string name;
  std::string usage;                    // one line
  std::vector<std::string> usage_text;  // example lines
  std::string args_usage;               // "[version]"
  bool takes_args = false;              // help shows that positional arguments follow
  Action action;                        // empty for groups: invoking one shows its help
  std::vector<CommandSpec> subcommands;
  std::vector<FlagSpec> flags;
};

// The application record.
struct AppSpec {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<FlagSpec> flags;
  std::vector<CommandSpec> commands;
};

}  // namespace tolvu::cli
