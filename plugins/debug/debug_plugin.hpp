#pragma once
// The debug plugin object as the server registers it. Its routes, tasks
// and settings arrive with the debug feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::debug {

class DebugPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "debug"; }
};

}  // namespace tolvu::plugins::debug
