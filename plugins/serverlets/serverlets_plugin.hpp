#pragma once
// The serverlets plugin object as the server registers it. Its routes, tasks
// and settings arrive with the serverlets feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::serverlets {

class ServerletsPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "serverlets"; }
};

}  // namespace tolvu::plugins::serverlets
