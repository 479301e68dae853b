#pragma once
// What the server knows of its plugins beyond the hook contract: the type
// name an API client addresses a plugin by, and the plugin's "enabled"
// setting in its configuration section (when it has one).

#include <string>
#include <string_view>

#include "foundation/config.hpp"
#include "server/plugin.hpp"

namespace tolvu::server {

// The name of the plugin object's concrete type ("tolvu::plugins::core::CorePlugin").
std::string PluginTypeName(const Plugin& plugin);

// The "enabled" member of the configuration section that switches the plugin
// of that name, or null for a plugin without one (core, volumes, networks).
bool* PluginEnabledSetting(ConfigData& config, std::string_view plugin_name);

}  // namespace tolvu::server
