#pragma once
// Commands that manage the installation: boot autostart, upgrade, the list of
// published releases, the installed version and the licence.

#include <string>

#include "cli/command_context.hpp"
#include "foundation/result.hpp"

namespace tolvu::cli {

// The program name as invoked (the first process argument), for advice texts.
void SetInvokedName(std::string name);
const std::string& InvokedName();

// The init script for the given executable and HOME; a value holding a single
// quote is refused.
Result<std::string> InitScript(const std::string& daemon_path, const std::string& home);

Status RunEnableCommand(const CommandContext& ctx);
Status RunDisableCommand(const CommandContext& ctx);
Status RunUpgradeCommand(const CommandContext& ctx);
Status RunVersionsCommand(const CommandContext& ctx);
Status RunVersionCommand(const CommandContext& ctx);
Status RunLicenseCommand(const CommandContext& ctx);

}  // namespace tolvu::cli
