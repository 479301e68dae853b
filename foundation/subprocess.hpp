#pragma once
// Runs an external program from an argv vector (posix_spawnp, never a shell),
// capturing its output, with an optional time limit.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu {

struct CommandOptions {
  std::optional<std::string> stdin_data;       // written to the child, then closed; empty stdin when absent
  bool capture_stdout = true;                  // otherwise discarded (/dev/null)
  bool capture_stderr = true;                  // otherwise discarded
  Duration timeout{0};                         // 0: no limit; on expiry the child is killed (SIGKILL)
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::string working_dir;                     // empty: the caller's
};

struct CommandResult {
  int exit_code = -1;      // exit status, or -1 when killed by a signal
  int term_signal = 0;     // the signal that ended the child, if any
  bool timed_out = false;  // the time limit ended it
  std::string out;         // captured standard output
  std::string err;         // captured standard error
  bool Success() const { return exit_code == 0 && !timed_out; }
};

// Starting failures (program not found, ...) are errors; a child that ran and
// failed is a result with its status. argv[0] is looked up on PATH.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// Like RunCommand, but a child that does not exit 0 is an error:
// "exit status N" (with the trimmed standard error appended after ": " when there is any).
Result<CommandResult> RunCommandChecked(const std::vector<std::string>& argv, const CommandOptions& opts = {});

}  // namespace tolvu
