/*
 * Lists the loaded plugins by type name and switches one on or off through the server, turning the
 * outcome into an HTTP status.
 */
#include <fmt/format.h>

#include "api/api_context.hpp"
#include "foundation/log.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/plugin_host.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::core {

void CorePlugin::HandleListPlugins(api::ApiContext& ctx) {
  Json out = Json::array();
  for (const auto& p : server_->plugins()) {
    Json entry = Json::object();
    entry["type"] = server::PluginTypeName(*p);
    out.push_back(std::move(entry));
  }
  (void)ctx.response().WriteJson(out);
}

void CorePlugin::HandleEnablePlugin(api::ApiContext& ctx) { SwitchPlugin(ctx, true); }
void CorePlugin::HandleDisablePlugin(api::ApiContext& ctx) { SwitchPlugin(ctx, false); }

// Looks the plugin up by its type name, the same value the list route gives out, and takes the
// first match.
void CorePlugin::SwitchPlugin(api::ApiContext& ctx, bool enabled) {
  std::string name = ctx.Param("name");
  server::Plugin* found = nullptr;
  for (const auto& p : server_->plugins()) {
    if (server::PluginTypeName(*p) == name) {
      // A borrowed pointer; the server's list keeps ownership.
      found = p.get();
      break;
    }
  }
  auto& res = ctx.response();
  if (!found) {
    res.status = 404;
    Json out = Json::object();
    out["error"] = "plugin not found";
    (void)res.WriteJson(out);
    res.End();
    return;
  }
  auto changed = server_->SetPluginEnabled(*found, enabled);
  if (!changed) {
    // A plugin that cannot be switched is a conflict with its state, hence 409; other errors count
    // as a failed save.
    if (changed.error().Is(ErrorKind::kNotApplicable)) return ctx.Error(changed.error().message(), 409);
    return ctx.Error(fmt::format("Failed to save config: {}", changed.error()), 500);
  }
  // The result's value tells whether the setting really changed.
  LogInfo("Core: plugin {} {}{}", found->Name(), enabled ? "enabled" : "disabled", *changed ? "" : " (no change)");
}

}  // namespace tolvu::plugins::core
