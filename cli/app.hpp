#pragma once
// The command-line application: entry of every invocation of `tolvu`.

#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/resource_commands.hpp"

namespace tolvu::cli {

// Process start-up (build information, environment files, logger), then the
// application with the resource commands of this build. Returns the exit status.
int Main(int argc, char** argv);

// Runs the application with the given resource commands and ends the run the
// way the process would: the exit status, after the error exit's output.
int RunApp(const std::vector<std::string>& argv, ResourceCommands& rc);

// Switches the logger's output format: "json" (any case) or text.
void SetOutputFormat(const std::string& log_format);

// Reports a failed run: in JSON mode (log-format exactly "json") the JSON
// error document on standard error and status 1; otherwise an error with its
// own exit code prints its message and keeps that code, and any other error
// ends the process through the fatal log line "Error executing command: ...".
int HandleExitError(const RunOutcome& outcome);

}  // namespace tolvu::cli
