#pragma once
// Actions of the daemon lifecycle commands. The command tree calls exactly
// these; the context carries the command's flags (start: "daemonize",
// "version"; status: "lines") and JSON mode (ctx.JsonMode()).

#include "cli/command_context.hpp"
#include "foundation/result.hpp"

namespace tolvu::cli {

Status RunStartCommand(const CommandContext& ctx);
Status RunStopCommand(const CommandContext& ctx);
Status RunRestartCommand(const CommandContext& ctx);
Status RunReloadCommand(const CommandContext& ctx);
Status RunStatusCommand(const CommandContext& ctx);

}  // namespace tolvu::cli
