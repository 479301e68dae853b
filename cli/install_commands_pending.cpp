// TEMPORARY: enable, disable, upgrade and versions land in the next change.

#include "cli/install_commands.hpp"

namespace tolvu::cli {

Status RunEnableCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunDisableCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunUpgradeCommand(const CommandContext&) { return Fail("not available in this build"); }
Status RunVersionsCommand(const CommandContext&) { return Fail("not available in this build"); }

}  // namespace tolvu::cli
