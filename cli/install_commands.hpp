#pragma once
// Commands that manage the installation: boot autostart, upgrade, the list of
// published releases, the installed version and the licence.

#include <string>

#include "cli/command_context.hpp"
#include "foundation/result.hpp"

namespace tolvu::cli {

Status RunEnableCommand(const CommandContext& ctx);
Status RunDisableCommand(const CommandContext& ctx);
Status RunUpgradeCommand(const CommandContext& ctx);
Status RunVersionsCommand(const CommandContext& ctx);
Status RunVersionCommand(const CommandContext& ctx);
Status RunLicenseCommand(const CommandContext& ctx);

}  // namespace tolvu::cli
