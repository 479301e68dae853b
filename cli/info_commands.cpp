// version and license.

#include "cli/install_commands.hpp"
#include "cli/output.hpp"
#include "foundation/build_info.hpp"

namespace tolvu::cli {

namespace {
std::string& InvokedNameStorage() {
  static std::string name = "tolvu";
  return name;
}
}  // namespace

void SetInvokedName(std::string name) { InvokedNameStorage() = std::move(name); }
const std::string& InvokedName() { return InvokedNameStorage(); }

Status RunVersionCommand(const CommandContext& ctx) {
  if (ctx.JsonMode()) return PrintJson(Json{{"version", BuildInfo.Version}});
  return PrintLine(BuildInfo.Version);
}

Status RunLicenseCommand(const CommandContext& ctx) {
  if (ctx.JsonMode()) return PrintJson(Json{{"license", BuildInfo.LicenseText}});
  return PrintLine(BuildInfo.LicenseText);
}

}  // namespace tolvu::cli
