#pragma once
// What an action sees of its command line: positional arguments and flag
// values, looked up through the chain of commands from the invoked one up to
// the application (a group's flags are read by its subcommands this way).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_spec.hpp"

namespace tolvu::cli {

struct FlagValue {
  const FlagSpec* spec = nullptr;
  bool given = false;               // on the command line
  std::vector<std::string> values;  // every occurrence, in order (already checked for its kind)
};

class CommandContext {
 public:
  struct Level {
    std::string name;                        // command name ("" for the application)
    std::map<std::string, FlagValue> flags;  // by flag name
  };

  // levels: innermost (the invoked command) first, the application last.
  CommandContext(std::vector<Level> levels, std::vector<std::string> args)
      : levels_(std::move(levels)), args_(std::move(args)) {}

  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  std::string FirstArg() const { return Arg(0); }
  std::string SecondArg() const { return Arg(1); }

  // Value of a flag: given on the command line, else its environment variable
  // when set, else its default. Unknown names give the zero value.
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  std::vector<std::string> StringList(const std::string& name) const;
  // True when the flag was given on the command line (for the inherited flag: on any level).
  bool IsSet(const std::string& name) const;

  template <typename T>
  std::optional<T> IfSet(const std::string& name) const;

  // The output-format flag's value, and whether it is exactly "json".
  std::string LogFormat() const { return String("log-format"); }
  bool JsonMode() const { return LogFormat() == "json"; }

  // The path of the invoked command ("db list").
  std::string CommandPath() const;

 private:
  const FlagValue* Find(const std::string& name) const;
  std::optional<std::string> Raw(const std::string& name) const;

  std::vector<Level> levels_;
  std::vector<std::string> args_;
};

template <>
inline std::optional<std::string> CommandContext::IfSet(const std::string& name) const {
  return IsSet(name) ? std::optional<std::string>(String(name)) : std::nullopt;
}
template <>
inline std::optional<bool> CommandContext::IfSet(const std::string& name) const {
  return IsSet(name) ? std::optional<bool>(Bool(name)) : std::nullopt;
}
template <>
inline std::optional<int64_t> CommandContext::IfSet(const std::string& name) const {
  return IsSet(name) ? std::optional<int64_t>(Int(name)) : std::nullopt;
}

// Value checks shared with the parser: Go-style integers and booleans.
std::optional<int64_t> ParseFlagInt(const std::string& text);
std::optional<bool> ParseFlagBool(const std::string& text);

}  // namespace tolvu::cli
