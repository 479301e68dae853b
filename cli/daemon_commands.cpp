// TEMPORARY: placeholder bodies until the daemon lifecycle commands land; this
// file is replaced by their implementation.

#include "cli/daemon_commands.hpp"

namespace tolvu::cli {

Status RunStartCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunStopCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunRestartCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunReloadCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunStatusCommand(const CommandContext&) { return Fail("not available in this build"); }

}  // namespace tolvu::cli
