#pragma once
// Runs one command line against an application record: builds the parser
// from the records, parses, shows help or the version, checks required flags
// and calls the invoked command's action.

#include <functional>
#include <string>
#include <vector>

#include "cli/command_context.hpp"
#include "cli/command_spec.hpp"
#include "foundation/result.hpp"

namespace tolvu::cli {

// An error that carries its own exit status (in Error::code()).
inline Error ExitCoderError(std::string message, int exit_code) {
  return Error(std::move(message), ErrorKind::kExitStatus, exit_code);
}

struct RunOutcome {
  Status status;
  // The output-format value seen by the failing or invoked command; when the
  // command line could not be parsed, the last value given in argv, else the
  // environment, else "text".
  std::string log_format = "text";
};

// argv[0] is the program name as invoked; help shows its base name.
// before: called once the command line is parsed, with the output-format
// value, before help, the version or any action.
RunOutcome RunCommandLine(const AppSpec& app, const std::vector<std::string>& argv,
                          const std::function<void(const std::string& log_format)>& before = {});

// Help texts (also used by the help command and by groups invoked alone).
std::string RenderAppHelp(const AppSpec& app, const std::string& program);
// path: the command records from the top-level command down to the one shown.
std::string RenderCommandHelp(const AppSpec& app, const std::vector<const CommandSpec*>& path,
                              const std::string& program);

}  // namespace tolvu::cli
