// version and license.

#include "cli/install_commands.hpp"
#include "cli/output.hpp"
#include "foundation/build_info.hpp"

namespace tolvu::cli {

Status RunVersionCommand(const CommandContext& ctx) {
  if (ctx.JsonMode()) return PrintJson(Json{{"version", BuildInfo.Version}});
  return PrintLine(BuildInfo.Version);
}

Status RunLicenseCommand(const CommandContext& ctx) {
  if (ctx.JsonMode()) return PrintJson(Json{{"license", BuildInfo.LicenseText}});
  return PrintLine(BuildInfo.LicenseText);
}

}  // namespace tolvu::cli
